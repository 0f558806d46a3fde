// libFuzzer target: arbitrary bytes as a downloaded archive through the extraction, and as an
// entry name through the path check. Nothing may be written outside the scratch folder.
#include "content/Depot.h"
#include "foundation/Log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// A scratch folder of this run, removed when the fuzzer exits.
struct ScratchFolder
{
    fs::path path;
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kelvo-fuzz-zip-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& Scratch()
{
    static const ScratchFolder scratch;
    return scratch.path;
}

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
    g_LogDebug = false;
    g_LogVerbose = false;
    g_LogWarnings = false;
    CheckEntryPath(std::string(reinterpret_cast<const char*>(data), size));

    // Small limits keep each run quick; the bounds themselves are part of what is checked.
    ZipLimits() = KelvoZipLimits{1 << 20, 1 << 16, 1 << 18, 256};
    const fs::path box = Scratch() / "box";
    const fs::path archive = box / "dl" / "item.zip";
    fs::create_directories(archive.parent_path());
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
    ExtractZip(archive.string(), (box / "item").string(), true, nullptr);
    // Only the box may hold anything: an entry that got out would appear beside it.
    for (const auto& entry : fs::directory_iterator(Scratch()))
        if (entry.path().filename() != "box")
            std::abort();
    std::error_code ignored;
    fs::remove_all(box, ignored);
    return 0;
}
