// Helpers of the content tests: a private working folder, small file helpers and a capture of the
// log lines a call writes.
#pragma once

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace content_test
{
namespace fs = std::filesystem;

// Makes a fresh folder, makes it the working folder, and removes it afterwards.
class TempWorkDir
{
public:
    TempWorkDir()
    {
        old_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "kelvo-content-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
        fs::current_path(path_);
    }
    ~TempWorkDir()
    {
        std::error_code error;
        fs::current_path(old_, error);
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path old_;
    fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bytes that differ from position to position, so a shifted or repeated chunk is noticed.
inline std::string PatternBytes(size_t size, unsigned seed = 1)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

struct LoggedLine
{
    int level;
    std::string text;
};

// Switches the logger to queued mode and reads what was queued. Every switch is turned on so the
// Verbose and Debug lines can be checked too.
class LogCapture
{
public:
    LogCapture()
    {
        g_LogVerbose = false; // no thread prefix
        g_LogDebug = true;
        g_LogWarnings = true;
        g_LogSynchronous = false;
        Take();
        verbose_on_ = true;
    }
    ~LogCapture()
    {
        Take();
        g_LogSynchronous = true;
    }
    // Verbose lines are written only while the verbose switch is on; it also adds a thread prefix,
    // which Take() removes.
    void EnableVerbose() { g_LogVerbose = true; }

    std::vector<LoggedLine> Take()
    {
        std::vector<LoggedLine> lines;
        {
            std::lock_guard lock(g_LogQueueMutex);
            for (const LogLine& line : g_LogQueue)
            {
                std::string text = line.text;
                if (text.rfind("[thread #", 0) == 0)
                    text = text.substr(text.find("] ") + 2);
                lines.push_back({line.level, text});
            }
            g_LogQueue.clear();
        }
        {
            std::lock_guard lock(g_LogEntryQueueMutex);
            g_LogEntryQueue.clear();
        }
        for (auto& line : lines)
            all_.push_back(line);
        return lines;
    }
    // Every line captured so far.
    const std::vector<LoggedLine>& All()
    {
        Take();
        return all_;
    }
    bool Has(int level, const std::string& text)
    {
        const auto& lines = All();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LoggedLine& line) { return line.level == level && line.text == text; });
    }
    bool HasContaining(int level, const std::string& part)
    {
        const auto& lines = All();
        return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
            return line.level == level && line.text.find(part) != std::string::npos;
        });
    }
    size_t Count(int level)
    {
        const auto& lines = All();
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& line) { return line.level == level; }));
    }
    std::string Dump()
    {
        std::string text;
        for (const auto& line : All())
            text += std::to_string(line.level) + ": " + line.text + "\n";
        return text;
    }
    void Clear()
    {
        Take();
        all_.clear();
    }

private:
    std::vector<LoggedLine> all_;
    bool verbose_on_ = false;
};
} // namespace content_test
