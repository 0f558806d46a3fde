// Captures the logger's lines for assertions (synchronous mode, printed lines only).
#pragma once

#include "foundation/Log.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

class LogCapture
{
public:
    LogCapture()
    {
        {
            std::lock_guard lock(Mutex());
            Lines().clear();
        }
        // The log file goes to the temporary folder, not the working directory.
        if (g_LogFolder.empty())
        {
            const char* tmp = std::getenv("TMPDIR");
            g_LogFolder = tmp && *tmp ? tmp : "/tmp";
            CloseLogFile();
        }
        g_LogSynchronous = true;
        g_LogDebug = true;
        g_LogVerbose = true;
        g_LogWarnings = true;
        SetLogConsolePrinter(&LogCapture::Print);
    }
    ~LogCapture() { SetLogConsolePrinter(nullptr); }

    std::vector<std::string> Take()
    {
        std::lock_guard lock(Mutex());
        std::vector<std::string> out;
        out.swap(Lines());
        return out;
    }
    // Number of captured lines containing text (and, when given, the level's tag).
    int Count(const std::string& text, const std::string& tag = "")
    {
        std::lock_guard lock(Mutex());
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos && (tag.empty() || l.find(tag) != std::string::npos))
                ++n;
        return n;
    }
    std::size_t Size()
    {
        std::lock_guard lock(Mutex());
        return Lines().size();
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Print(const std::string& line, int)
    {
        std::lock_guard lock(Mutex());
        Lines().push_back(line);
    }
};
