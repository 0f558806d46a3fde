// libFuzzer target: arbitrary bytes as a downloaded archive through the extraction, and as an
// entry name through the path check. Nothing may be written outside the scratch folder, nor more
// than the limits allow, nor a link.
#include "common/FuzzSupport.h"
#include "content/Depot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
void CheckEntryPath(const std::string& name)
{
    const auto path = SafeZipEntryPath(name);
    if (!path)
        return;
    if (!path->empty() && (path->front() == '/' || path->find('\\') != std::string::npos))
        std::abort();
    for (const auto& part : fs::path(*path))
        if (part == "..")
            std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = []
    {
        kelvo::fuzz::QuietLogging();
        return true;
    }();
    (void)quiet;
    CheckEntryPath(std::string(reinterpret_cast<const char*>(data), size));

    // Small limits keep each run quick; the bounds themselves are part of what is checked.
    const KelvoZipLimits limits{1 << 20, 1 << 16, 1 << 18, 256, 50, 4096};
    ZipLimits() = limits;
    // The logger's file lives in the scratch folder too: the box gets a folder of its own to watch.
    const fs::path scratch = fs::path(kelvo::fuzz::ScratchFolder()) / "zip";
    const fs::path box = scratch / "box";
    const fs::path archive = box / "dl" / "item.zip";
    fs::create_directories(archive.parent_path());
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
    if (ExtractZip(archive.string(), (box / "item").string(), true, nullptr))
    {
        // What an archive may write is bounded, and it never leaves a link behind.
        uint64_t written = 0;
        for (const auto& entry : fs::recursive_directory_iterator(box / "item"))
        {
            if (entry.is_symlink())
                std::abort();
            if (entry.is_regular_file())
                written += entry.file_size();
        }
        if (written > limits.max_total_bytes)
            std::abort();
    }
    // Only the box may hold anything: an entry that got out would appear beside it.
    for (const auto& entry : fs::directory_iterator(scratch))
        if (entry.path().filename() != "box")
            std::abort();
    std::error_code ignored;
    fs::remove_all(box, ignored);
    return 0;
}
