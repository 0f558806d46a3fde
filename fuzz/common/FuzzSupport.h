// Set-up shared by the fuzz targets: the logger stays quiet and, when it writes a file at all,
// writes it into a folder of this process's own that is removed at exit, so long runs never
// fill a shared temporary folder.
#pragma once

#include "foundation/Log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvo::fuzz
{
inline void NoConsole(const std::string&, int) {}

inline void QuietLogging()
{
    static const std::string folder = []
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fuzz-XXXXXX").string();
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
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    g_LogFolder = folder;
    SetLogConsolePrinter(&NoConsole);
}
} // namespace kelvo::fuzz
