// Shared by the natives tests: a thread-safe recorder of log lines and a temporary working folder
// that stands for the server folder.
#pragma once

#include "foundation/Log.h"
#include "../foundation/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvo::test
{
namespace fs = std::filesystem;

struct LogRecord
{
    int level;
    std::string text;
};

class LogRecorder
{
public:
    static LogRecorder& Get()
    {
        static LogRecorder recorder;
        return recorder;
    }
    void Start()
    {
        Clear();
        g_LogVerbose = true;
        g_LogDebug = true;
        g_LogWarnings = true;
        SetLogConsolePrinter([](const std::string& line, int level) { Get().Add(level, kelvo::test::AsLogged(line)); });
    }
    void Stop() { SetLogConsolePrinter(nullptr); }
    void Add(int level, const std::string& line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, line});
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // How many lines at level contain text (level -1: any level).
    int Count(int level, const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_)
            if ((level < 0 || l.level == level) && l.text.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::string All() const
    {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_)
            all += std::to_string(l.level) + ": " + l.text + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> lines_;
};

// A fresh folder made the working folder for the test, so that it is "the server folder"; the log
// file goes there too.
class ServerFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = fs::current_path();
        static int counter = 0;
        base_ = fs::temp_directory_path() /
                ("kelvo-natives-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(base_);
        root_ = base_ / "server";
        fs::create_directories(root_);
        fs::current_path(root_);
        g_LogFolder = root_.string();
        LogRecorder::Get().Start();
    }
    void TearDown() override
    {
        LogRecorder::Get().Stop();
        CloseLogFile();
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    static int Logged(int level, const std::string& text) { return LogRecorder::Get().Count(level, text); }

    fs::path base_; // holds the server folder and its neighbours
    fs::path root_; // the server folder (working folder)
    fs::path previous_;
};
} // namespace kelvo::test
