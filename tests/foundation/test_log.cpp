// The logger: line form, level filter, thread prefix, appending, colours only on a terminal, and the
// two queues of queued mode.
#include "../e2e/harness/WaitScale.h"
#include "TestSupport.h"
#include "foundation/Log.h"
#include "platform/os/Console.h"
#include "platform/os/Process.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::WriteFile;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace log_tests
{
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class Logger : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CloseLogFile();
        g_LogFolder = dir_.Path().string();
        g_LogSynchronous = true;
        g_LogColorful = true;
        g_LogVerbose = false;
        g_LogDebug = true;
        g_LogWarnings = true;
        g_ConsoleReady = false;
        g_InLogEntryCallback = false;
        g_LogQueue.clear();
        g_LogEntryQueue.clear();
        kelvo::platform::os::OverrideStdoutIsTerminal(0);
    }
    void TearDown() override
    {
        CloseLogFile();
        g_LogFolder.clear();
        g_LogSynchronous = true;
        g_LogVerbose = true;
        g_ConsoleReady = false;
        g_LogQueue.clear();
        g_LogEntryQueue.clear();
        kelvo::platform::os::OverrideStdoutIsTerminal(-1);
    }

    std::vector<std::string> FileLines() { return Lines(ReadFile(LogFilePath())); }

    TempDir dir_;
};
} // namespace log_tests
using namespace log_tests;

TEST_F(Logger, EveryLevelHasItsNineCharacterTag)
{
    const char* tags[] = {"[display]", "[warning]", "[error]  ", "[debug]  ", "[verbose]", "[script] ",
                          "[script] ", "[script] ", "[chat]   ", "[webui]  ", "[display]"};
    g_LogVerbose = true;
    for (int level = 0; level <= 10; ++level)
        Log(level, "message %d", level);
    g_LogVerbose = false;
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 11u);
    const std::string prefix = "[thread #" + std::to_string(kelvo::platform::os::CurrentThreadId()) + "] ";
    for (int level = 0; level <= 10; ++level)
    {
        const std::string& line = lines[static_cast<size_t>(level)];
        EXPECT_TRUE(kelvo::test::HasLogLineForm(line)) << line;
        EXPECT_EQ(line.substr(22),
                  std::string(tags[level]) + "  " + prefix + "message " + std::to_string(level));
        EXPECT_EQ(g_LogLevelTags.at(level), tags[level]);
    }
    EXPECT_EQ(g_LogLevelTags.size(), 11u);
}

TEST_F(Logger, FormatLogLineShape)
{
    const std::string line = FormatLogLine(KelvoLog::Warning, "text");
    EXPECT_TRUE(kelvo::test::HasLogTimestamp(line)) << line;
    EXPECT_EQ(line.size(), 22u + 9 + 2 + 4);
    EXPECT_EQ(line.substr(22), "[warning]  text");
    // A level outside the table is written like Display.
    EXPECT_EQ(FormatLogLine(42, "x").substr(22), "[display]  x");
}

TEST_F(Logger, LevelFilter)
{
    struct Case
    {
        bool warnings, debug, verbose;
        int level;
        bool written;
    };
    const Case cases[] = {
        {false, true, true, KelvoLog::Warning, false},  {false, true, true, KelvoLog::ScriptWarning, false},
        {true, true, true, KelvoLog::Warning, true},    {true, false, true, KelvoLog::Debug, false},
        {true, true, true, KelvoLog::Debug, true},      {true, true, false, KelvoLog::Verbose, false},
        {true, true, true, KelvoLog::Verbose, true},    {false, false, false, KelvoLog::Error, true},
        {false, false, false, KelvoLog::Display, true}, {false, false, false, KelvoLog::ScriptError, true},
        {false, false, false, KelvoLog::Chat, true},    {false, false, false, KelvoLog::Success, true},
    };
    for (const Case& c : cases)
    {
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        g_LogWarnings = c.warnings;
        g_LogDebug = c.debug;
        g_LogVerbose = c.verbose;
        Log(c.level, "x");
        EXPECT_EQ(FileLines().size(), c.written ? 1u : 0u) << "level " << c.level;
    }
}

// The log file is appended to only as a regular file of its folder: a FIFO, a folder or a link at
// its name is left as it is (and nothing is written through it), the console keeps the line.
TEST_F(Logger, TheLogFileIsWrittenOnlyAsARegularFileOfItsFolder)
{
    const std::string outside = dir_.File("outside.txt");
    const struct
    {
        const char* name;
        std::function<void(const std::string&)> place;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"a link to a file",
         [&](const std::string& p) {
             WriteFile(outside, "kept\n");
             std::filesystem::create_symlink(outside, p);
         }},
        {"a link that leads nowhere",
         [&](const std::string& p) { std::filesystem::create_symlink(dir_.File("made.txt"), p); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CloseLogFile();
        std::filesystem::remove_all(LogFilePath());
        c.place(LogFilePath());
        // A reader of the FIFO's own: whatever the logger wrote into it would wait there.
        const int reader = std::filesystem::is_fifo(std::filesystem::symlink_status(LogFilePath()))
                               ? ::open(LogFilePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                               : -1;
        Log(KelvoLog::Display, "a line");
        char buffer[64];
        if (reader >= 0)
        {
            EXPECT_LE(::read(reader, buffer, sizeof(buffer)), 0);
            ::close(reader);
        }
        EXPECT_EQ(std::filesystem::exists(outside) ? ReadFile(outside) : "kept\n", "kept\n");
        EXPECT_FALSE(std::filesystem::exists(dir_.File("made.txt")));
    }
    CloseLogFile();
    std::filesystem::remove_all(LogFilePath());
}

TEST_F(Logger, AppendsAndCutsLongMessages)
{
    WriteFile(LogFilePath(), "earlier line\n");
    const std::string longText(10000, 'y');
    Log(KelvoLog::Display, "%s", longText.c_str());
    Log(KelvoLog::Display, "%s", "100% literal %s text"); // outside text only ever as an argument
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1].substr(22 + 11), std::string(8191, 'y'));
    EXPECT_EQ(lines[2].substr(22 + 11), "100% literal %s text");
}

TEST_F(Logger, TheCutNeverSplitsACharacter)
{
    const struct
    {
        std::string text;
        std::string kept; // what the line holds after its tag
    } cases[] = {
        {std::string(8190, 'y') + "\xC3\xA9z", std::string(8190, 'y')},          // a 2-byte character across the cut
        {std::string(8189, 'y') + "\xE2\x82\xACz", std::string(8189, 'y')},      // 3 bytes
        {std::string(8188, 'y') + "\xF0\x9F\x98\x80z", std::string(8188, 'y')}, // 4 bytes
        {std::string(8189, 'y') + "\xC3\xA9z", std::string(8189, 'y') + "\xC3\xA9"}, // ends right at the cut
        // Not UTF-8 at all: cut where it stands (and each byte shown as its escape).
        {std::string(9000, '\x80'),
         [] {
             std::string shown;
             for (int i = 0; i < 8191; ++i)
                 shown += "\\x80";
             return shown;
         }()},
    };
    for (const auto& c : cases)
    {
        CloseLogFile();
        WriteFile(LogFilePath(), "");
        Log(KelvoLog::Display, "%s", c.text.c_str());
        const std::vector<std::string> lines = FileLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(22 + 11), c.kept) << c.kept.size();
    }
}

TEST_F(Logger, ColoursOnlyOnATerminalAndNeverInTheFile)
{
    struct Case
    {
        int terminal;
        bool consoleReady, colorful;
        bool colored;
    };
    const Case cases[] = {
        {1, true, true, true}, {0, true, true, false}, {1, false, true, false}, {1, true, false, false}};
    for (const Case& c : cases)
    {
        kelvo::platform::os::OverrideStdoutIsTerminal(c.terminal);
        g_ConsoleReady = c.consoleReady;
        g_LogColorful = c.colorful;
        testing::internal::CaptureStdout();
        Log(KelvoLog::Warning, "coloured?");
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.colored)
        {
            // The level's colour before the line, cyan after it for whatever is typed next.
            EXPECT_EQ(out.substr(0, 5), "\x1b[33m");
            EXPECT_NE(out.find("coloured?\n\x1b[36m"), std::string::npos) << out;
        }
        else
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
    g_ConsoleReady = false;
    EXPECT_EQ(ReadFile(LogFilePath()).find('\x1b'), std::string::npos);
}

TEST_F(Logger, QueuedModeAndEntryForwarding)
{
    g_LogSynchronous = false;
    g_LogDebug = false;
    Log(KelvoLog::Display, "first");
    Log(KelvoLog::Debug, "filtered");
    Log(KelvoLog::Warning, "second");
    EXPECT_TRUE(FileLines().empty()) << "queued lines wait for the log thread";
    EXPECT_EQ(g_LogQueue.size(), 2u);

    std::vector<std::pair<std::string, int>> forwarded;
    FlushLogEntries(
        [&](const std::string& text, int level)
        {
            forwarded.emplace_back(text, level);
            // A handler that logs while entries are forwarded: takes the line-queue lock without deadlock,
            // and its line is not forwarded again.
            g_InLogEntryCallback = true;
            Log(KelvoLog::Warning, "from handler");
            g_InLogEntryCallback = false;
        });
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0], (std::pair<std::string, int>{"first", KelvoLog::Display}));
    EXPECT_EQ(forwarded[1], (std::pair<std::string, int>{"second", KelvoLog::Warning}));
    EXPECT_TRUE(g_LogEntryQueue.empty());

    int written = 0;
    while (!FlushNextLogLine())
        ++written;
    EXPECT_EQ(written, 4);
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(22), "[display]  first");
    EXPECT_EQ(lines[1].substr(22), "[warning]  second");
    EXPECT_EQ(lines[2].substr(22), "[warning]  from handler");
}

TEST_F(Logger, ManyThreadsInQueuedMode)
{
    g_LogSynchronous = false;
    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            while (!done.load())
                if (FlushNextLogLine()) std::this_thread::yield();
            FlushAllLogLines();
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < 200; ++i)
                    Log(KelvoLog::Display, "thread %d line %d", t, i);
            });
    for (std::thread& t : threads)
        t.join();
    done = true;
    writer.join();
    EXPECT_EQ(FileLines().size(), 800u);
    size_t entries = 0;
    FlushLogEntries([&](const std::string&, int) { ++entries; });
    EXPECT_EQ(entries, 800u);
}

TEST_F(Logger, QueuedLinesKeepTheTimeTheyWereLoggedAt)
{
    g_LogSynchronous = false;
    Log(KelvoLog::Display, "early");
    ASSERT_EQ(g_LogQueue.size(), 1u);
    // Written much later, the line still carries its own stamp.
    const LogStamp logged = g_LogQueue.front().stamp;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(FlushQueuedLogLines(), 1u);
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(1, 19), std::string(logged.data()));
    EXPECT_NE(lines[0].substr(1, 19), std::string(MakeLogStamp().data()));
}

TEST_F(Logger, EveryQueuedLineIsWrittenAtOnceAndAFullQueueCountsWhatItDrops)
{
    g_LogSynchronous = false;
    g_LogDroppedLines = 0;
    for (size_t i = 0; i < kMaxQueuedLogLines + 25; ++i)
        Log(KelvoLog::Display, "line %zu", i);
    EXPECT_EQ(g_LogQueue.size(), kMaxQueuedLogLines);
    // One flush writes the whole queue, then one line with the number dropped.
    EXPECT_EQ(FlushQueuedLogLines(), kMaxQueuedLogLines + 1);
    EXPECT_TRUE(g_LogQueue.empty());
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), kMaxQueuedLogLines + 1);
    EXPECT_EQ(lines[kMaxQueuedLogLines - 1].substr(22), "[display]  line " + std::to_string(kMaxQueuedLogLines - 1));
    EXPECT_EQ(lines.back().substr(22),
              "[warning]  25 log lines were dropped: more were logged than the log could write.");
    EXPECT_EQ(FlushQueuedLogLines(), 0u);
    // The entries for the scripts are bounded the same way.
    size_t entries = 0;
    FlushLogEntries([&](const std::string&, int) { ++entries; });
    EXPECT_EQ(entries, kMaxQueuedLogLines);
}

TEST_F(Logger, TheWriterWakesForALineAndForTheStop)
{
    g_LogSynchronous = false;
    // Each wake must cut the writer's own wait short.
    const std::chrono::milliseconds own_wait(10000);
    const auto bound = kelvo::e2e::ScaledBelow(std::chrono::seconds(5), own_wait);
    auto start = std::chrono::steady_clock::now();
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Log(KelvoLog::Display, "wake up");
    });
    WaitForLogLines(static_cast<int>(own_wait.count()));
    late.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    EXPECT_EQ(FlushQueuedLogLines(), 1u);
    start = std::chrono::steady_clock::now();
    std::thread stop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WakeLogWriter();
    });
    WaitForLogLines(static_cast<int>(own_wait.count()));
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
}

TEST_F(Logger, TheCrashPathWritesWhatIsStillQueued)
{
    Log(KelvoLog::Display, "opens the file");
    g_LogSynchronous = false;
    Log(KelvoLog::Error, "last words %d", 1);
    Log(KelvoLog::Warning, "last words %d", 2);
    testing::internal::CaptureStdout();
    FlushLogLinesAfterCrash();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] [error]    last words 1\n"), std::string::npos) << out;
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(22), "[error]    last words 1");
    EXPECT_EQ(lines[2].substr(22), "[warning]  last words 2");
    EXPECT_TRUE(kelvo::test::HasLogTimestamp(lines[2])) << lines[2];
    // A queue held by another thread (the crashed one) is left alone rather than waited for.
    std::lock_guard held(g_LogQueueMutex);
    std::thread other([] { FlushLogLinesAfterCrash(); });
    other.join();
    EXPECT_EQ(FileLines().size(), 3u);
}

TEST_F(Logger, RefusalsAPeerCausesAreLimitedPerSecondAndCounted)
{
    {
        ScopedLogSource source(41);
        for (int i = 0; i < 50; ++i)
            Log(KelvoLog::Warning, "bad byte %d", i);
        // Ordinary work and the scripts' own output are not limited.
        for (int i = 0; i < 10; ++i)
            Log(KelvoLog::Debug, "decoded %d", i);
        Log(KelvoLog::Scripting, "printed by a handler");
        // Another peer has its own allowance.
        ScopedLogSource other(42);
        Log(KelvoLog::Error, "from the other");
    }
    // Outside a peer's message nothing is limited.
    for (int i = 0; i < 10; ++i)
        Log(KelvoLog::Warning, "server's own %d", i);
    std::vector<std::string> lines = FileLines();
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("bad byte"), kLogSourceLinesPerSecond);
    EXPECT_EQ(count("decoded"), 10);
    EXPECT_EQ(count("printed by a handler"), 1);
    EXPECT_EQ(count("from the other"), 1);
    EXPECT_EQ(count("server's own"), 10);
    // The count comes in one line once the peer's second is over (or when it leaves).
    EXPECT_EQ(count("Suppressed"), 0);
    ForgetLogSource(41);
    lines = FileLines();
    EXPECT_EQ(count("[warning]  Suppressed 45 more log lines caused by connection 41 within one second."), 1);
    ForgetLogSource(41);
    ForgetLogSource(42);
    lines = FileLines();
    EXPECT_EQ(count("Suppressed"), 1);
}

TEST_F(Logger, ASuppressedCountIsReportedWhenThePeersSecondEnds)
{
    {
        ScopedLogSource source(43);
        for (int i = 0; i < kLogSourceLinesPerSecond + 3; ++i)
            Log(KelvoLog::Error, "flood %d", i);
    }
    ReportSuppressedLogLines();
    EXPECT_EQ(ReadFile(LogFilePath()).find("Suppressed"), std::string::npos) << "the second is not over yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    ReportSuppressedLogLines();
    EXPECT_NE(ReadFile(LogFilePath()).find("Suppressed 3 more log lines caused by connection 43"), std::string::npos);
    // A new second writes again.
    {
        ScopedLogSource source(43);
        Log(KelvoLog::Error, "after the pause");
    }
    EXPECT_NE(ReadFile(LogFilePath()).find("after the pause"), std::string::npos);
}

// Text from outside is data: whatever bytes a message holds, the file and the console get printable
// text, each further line of the message marked as a continuation, never a line of its own.
TEST_F(Logger, OutsideTextIsWrittenAsPrintableText)
{
    const std::string more = "\n" + std::string(kLogContinuation);
    const struct
    {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"CR LF and a forged line", "name\r\n[2026-12-15 21:00:00] [display]  forged",
         "name\\r" + more + "[2026-12-15 21:00:00] [display]  forged"},
        {"a colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"the terminal's title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"backspaces", "abc\b\b\bxyz", "abc\\x08\\x08\\x08xyz"},
        {"other control bytes and DEL", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"C1 bytes alone", "\x9b" "31m\x85", "\\x9b31m\\x85"},
        {"C1 characters in UTF-8", "\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"a surrogate and a value past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short", "\xe2\x82z\xf0\x9f\x98", "\\xe2\\x82z\\xf0\\x9f\\x98"},
        {"valid UTF-8 and tabs pass", "h\xc3\xa9llo\t\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "h\xc3\xa9llo\t\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"several lines", "one\ntwo\n\nthree", "one" + more + "two" + more + more + "three"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CloseLogFile();
        WriteFile(LogFilePath(), "");
        testing::internal::CaptureStdout();
        Log(KelvoLog::Warning, "%s", c.text.c_str());
        const std::string console = testing::internal::GetCapturedStdout();
        const std::string file = ReadFile(LogFilePath());
        ASSERT_GE(file.size(), 33u);
        EXPECT_EQ(file.substr(33), c.shown + "\n");
        EXPECT_EQ(console, file);
        // Only the first line starts as a line does; no byte the terminal would act on is left.
        const std::vector<std::string> lines = Lines(file);
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(kLogContinuation, 0), 0u) << lines[i];
        for (const char ch : file)
            EXPECT_TRUE(ch == '\n' || ch == '\t' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
                << static_cast<int>(static_cast<unsigned char>(ch));
    }

    // On a terminal the program's own colours stand around the same text, never inside it.
    CloseLogFile();
    WriteFile(LogFilePath(), "");
    kelvo::platform::os::OverrideStdoutIsTerminal(1);
    g_ConsoleReady = true;
    testing::internal::CaptureStdout();
    Log(KelvoLog::Warning, "%s", "a\x1b[31m\nb");
    const std::string console = testing::internal::GetCapturedStdout();
    g_ConsoleReady = false;
    const std::string file = ReadFile(LogFilePath());
    EXPECT_EQ(console, "\x1b[33m" + file + "\x1b[36m");
    EXPECT_EQ(file.substr(33), "a\\x1b[31m" + more + "b\n");

    // Lines still queued at a crash are written under the same rule.
    CloseLogFile();
    WriteFile(LogFilePath(), "");
    Log(KelvoLog::Display, "opens the file");
    g_LogSynchronous = false;
    Log(KelvoLog::Error, "%s", "x\r\ny\x1b");
    testing::internal::CaptureStdout();
    FlushLogLinesAfterCrash();
    const std::string crashed = testing::internal::GetCapturedStdout();
    EXPECT_NE(crashed.find("x\\r" + more + "y\\x1b\n"), std::string::npos) << crashed;
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(22), "[error]    x\\r");
    EXPECT_EQ(lines[2], std::string(kLogContinuation) + "y\\x1b");

    // Messages as long as the crash path's buffer, and longer, are written whole.
    for (const size_t size : {511u, 512u, 513u, 2000u})
    {
        g_LogSynchronous = true;
        {
            std::lock_guard lock(g_LogQueueMutex);
            g_LogQueue.clear();
        }
        CloseLogFile();
        WriteFile(LogFilePath(), "");
        Log(KelvoLog::Display, "opens the file");
        g_LogSynchronous = false;
        const std::string text(size, 'a');
        Log(KelvoLog::Error, "%s", text.c_str());
        testing::internal::CaptureStdout();
        FlushLogLinesAfterCrash();
        testing::internal::GetCapturedStdout();
        const std::vector<std::string> written = FileLines();
        ASSERT_EQ(written.size(), 2u) << size;
        EXPECT_EQ(written[1].substr(22), "[error]    " + text) << size;
    }
}

// The "LogEntry" forwarding hands the scripts and the host client the message as printable text;
// a message of several lines stays one entry with its line feeds.
TEST_F(Logger, EntriesAreForwardedAsPrintableText)
{
    g_LogSynchronous = false;
    Log(KelvoLog::Chat, "%s", "amy: hi\x1b]0;owned\x07\nsecond line\r");
    Log(KelvoLog::Display, "%s", "plain");
    std::vector<std::string> forwarded;
    FlushLogEntries([&](const std::string& text, int) { forwarded.push_back(text); });
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0], "amy: hi\\x1b]0;owned\\x07\nsecond line\\r");
    EXPECT_EQ(forwarded[1], "plain");
    EXPECT_EQ(PrintableLogMessage("a\xc2\x9b\x80"), "a\\u009b\\x80");
}

// A held text with a NUL inside is shown whole, the NUL as its escape, and the rest of the line
// after it is kept.
TEST_F(Logger, ANulInAHeldTextIsShownNotACut)
{
    const std::string name("ev\0il", 5);
    Log(KelvoLog::Display, "Player '%s' (%s) is ready!", LogText(name).c_str(), "127.0.0.1");
    Log(KelvoLog::Display, "Player '%s' is plain.", LogText(std::string("ann")).c_str());
    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(22), "[display]  Player 'ev\\x00il' (127.0.0.1) is ready!");
    EXPECT_EQ(lines[1].substr(22), "[display]  Player 'ann' is plain.");
}

