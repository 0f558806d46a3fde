// Set-up shared by the fuzz targets: the logger stays quiet and, when it writes a file at all,
// writes it into a folder of this process's own that is removed at exit, so long runs never
// fill a shared temporary folder.
#pragma once

#include "foundation/Log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kelvo::fuzz
{
inline void NoConsole(const std::string&, int) {}

// This process's own scratch folder, removed at exit. In memory where the system offers it: the
// parsers under test write their files back (with fsync), and a disk would set the pace.
inline const std::string& ScratchFolder()
{
    static const std::string folder = []
    {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kelvo-fuzz-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        return std::string(made != nullptr ? made : ".");
    }();
    static const bool cleanup = []
    {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

inline void QuietLogging()
{
    const std::string& folder = ScratchFolder();
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    g_LogFolder = folder;
    SetLogConsolePrinter(&NoConsole);
}
} // namespace kelvo::fuzz
