// The Linux layers: the signal thread, the stop request, console colour sequences and the crash stand-in.
#include "../e2e/harness/WaitScale.h"
#include "TestSupport.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Shutdown.h"
#include "foundation/StartServer.h"
#include "platform/crash/CrashReport.h"
#include "platform/os/Console.h"
#include "platform/os/Process.h"
#include "platform/os/Signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using kelvo::test::ReadFile;
using kelvo::test::TempDir;
namespace os = kelvo::platform::os;
namespace crash = kelvo::platform::crash;

namespace
{
// These tests cover the signal thread, how stop requests are routed, ANSI colour sequences and the
// crash report kit. Signal callbacks record into file-scope atomics, and the test thread polls
// those atomics with WaitFor. A test that starts the signal thread stops it before it ends, and
// one that installs a stop function resets it to nullptr. The SIGHUP and crash cases end their
// process, so each runs in a forked child, and the parent reads the wait status plus a pipe or
// report file.
std::atomic<int> s_LastSignal{0};
// This holds the id of the thread that ran the callback, which is compared against the test thread
// to show that delivery happened elsewhere.
std::atomic<uint64_t> s_HandlerThread{0};
// The stop function installed by the graceful test counts its calls here, and s_LastForce keeps
// the flag of the latest call.
std::atomic<int> s_StopCalls{0};
std::atomic<bool> s_LastForce{false};

template <typename Pred> bool WaitFor(Pred pred, int milliseconds = 5000)
{
    // The deadline goes through kelvo::e2e::Scaled, and pred is polled every 2 ms until it passes.
    // A pred that is true on the first check returns at once without sleeping.
    auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::milliseconds(milliseconds));
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
} // namespace

TEST(Signals, TakenOnTheSignalThread)
{
    // The value is cleared before the thread starts, so a value left by an earlier test cannot
    // satisfy the first wait.
    s_LastSignal = 0;
    ASSERT_TRUE(os::StartSignalThread(
        [](int signal)
        {
            s_HandlerThread = os::CurrentThreadId();
            s_LastSignal = signal;
        },
        nullptr));
    // While one signal thread runs, a second start must return false.
    EXPECT_FALSE(os::StartSignalThread(nullptr, nullptr)) << "one signal thread at a time";
    for (int signal : {SIGTERM, SIGINT})
    {
        // The value is cleared for each signal, so each wait sees only this signal's delivery.
        s_LastSignal = 0;
        kill(getpid(), signal);
        EXPECT_TRUE(WaitFor([&] { return s_LastSignal.load() == signal; })) << signal;
        EXPECT_NE(s_HandlerThread.load(), os::CurrentThreadId());
    }
    os::StopSignalThread();
    os::StopSignalThread(); // a second stop does nothing
}

TEST(Signals, GracefulStopReachesTheServerOrTheToolFlag)
{
    TempDir dir;
    // The log is closed before its folder changes, so the Received Signal lines checked at the end
    // are written to a file in this test's folder.
    CloseLogFile();
    g_LogFolder = dir.Path().string();
    g_CliStopping = false;
    ASSERT_TRUE(os::StartSignalThread(OnSignal, OnConsoleCtrl));

    // No server: the tool's stop flag, and the request waits for a server run that begins later
    // (a stop signal during a slow start used to be dropped, leaving the server running).
    TakeStopRequestedBeforeRun();
    // With no stop function installed, SIGTERM sets g_CliStopping and also leaves a pending
    // request that the next call takes.
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(WaitFor([] { return g_CliStopping.load(); }));
    EXPECT_TRUE(TakeStopRequestedBeforeRun());
    EXPECT_FALSE(TakeStopRequestedBeforeRun()) << "taken once";

    // A server: its stop, graceful.
    s_StopCalls = 0;
    // The stop function is installed only after the pending request was taken, so the SIGINT below
    // reaches this function and not the stored request.
    SetStopServerFunction(
        [](bool force)
        {
            s_LastForce = force;
            ++s_StopCalls;
        });
    kill(getpid(), SIGINT);
    EXPECT_TRUE(WaitFor([] { return s_StopCalls.load() == 1; }));
    EXPECT_FALSE(s_LastForce.load());
    SetStopServerFunction(nullptr);
    os::StopSignalThread();
    // This discards anything still pending, so a request cannot carry into later tests.
    TakeStopRequestedBeforeRun();

    CloseLogFile();
    const std::string log = ReadFile(LogFilePath());
    // On Linux, signal 15 is SIGTERM and signal 2 is SIGINT, matching the two kills above.
    EXPECT_NE(log.find("[verbose]  [thread #"), std::string::npos) << log;
    EXPECT_NE(log.find("] Received Signal 15\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Received Signal 2\n"), std::string::npos) << log;
    g_LogFolder.clear();
    g_CliStopping = false;
}

// SIGHUP forces the stop and then ends the process with SIGHUP: run in a child process.
TEST(Signals, HangUpForcesTheStopThenEnds)
{
    // The pipe carries one byte from the child's stop function: 'F' when forced and 'G' when
    // graceful.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The write end is kept in a static because the lambda captures nothing.
        static int s_Pipe = fds[1];
        SetStopServerFunction(
            [](bool force)
            {
                char c = force ? 'F' : 'G';
                (void)!write(s_Pipe, &c, 1);
            });
        os::StartSignalThread(OnSignal, OnConsoleCtrl);
        kill(getpid(), SIGHUP);
        // If SIGHUP fails to end the child, it exits normally after the sleep, and the parent's
        // WIFSIGNALED check fails.
        sleep(5);
        _exit(0);
    }
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child never wrote.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'F');
    close(fds[0]);
}

TEST(Console, AnsiSequences)
{
    // Each console attribute is paired with the sequence expected for it, and -1 expects the reset
    // sequence.
    const std::pair<int, const char*> cases[] = {
        {15, "\x1b[97m"}, {6, "\x1b[33m"}, {4, "\x1b[31m"}, {7, "\x1b[37m"},
        {8, "\x1b[90m"},  {3, "\x1b[36m"}, {2, "\x1b[32m"}, {-1, "\x1b[0m"},
    };
    for (const auto& [attribute, sequence] : cases)
        EXPECT_STREQ(os::AnsiColorSequence(attribute), sequence) << attribute;
}

// A child process that starts the kit with its reports going to folder and crashes: its status,
// or -1 when it could not be made.
static int CrashAChild(const std::string& folder)
{
    // The fatal signal is raised in a child, so only that process dies.
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        crash::CrashReportOptions options;
        options.release = kServerVersionText;
        options.folder = folder;
        crash::Start(options);
        // Silence the report on the test's own output.
        (void)!freopen("/dev/null", "w", stderr);
        // After writing its report, the kit must let SIGSEGV end the process. The _exit(0) is
        // reached only if it does not, and the parent's WIFSIGNALED check catches that.
        raise(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    // The raw wait status is returned so callers can apply WIFSIGNALED and WTERMSIG. A failed fork
    // or wait gives -1.
    return waitpid(child, &status, 0) == child ? status : -1;
}

TEST(CrashReport, FatalSignalWritesABacktraceAndDies)
{
    TempDir dir;
    const int status = CrashAChild(dir.Path().string());
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string report;
    // A file name counts as a report when rfind at position 0 finds "crash-", meaning the name
    // starts with it. If no such file exists, report stays empty and the check below fails.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename().string().rfind("crash-", 0) == 0)
            report = ReadFile(entry.path().string());
    EXPECT_EQ(report.rfind("Fatal signal 11 (release 1.3.0), backtrace:\n", 0), 0u) << report;
}

// Whatever already has the report's name stays as it was: the report is a new regular file beside it.
TEST(CrashReport, TheReportIsANewFileAndNeverWhatHasItsName)
{
    // These are the three things that might already hold a report's name before the crash.
    enum class Kind
    {
        FifoWithReader,
        PersonsFile,
        LinkToAFileElsewhere,
    };
    const std::pair<Kind, const char*> cases[] = {
        {Kind::FifoWithReader, "a FIFO that has a reader"},
        {Kind::PersonsFile, "a file a person left"},
        {Kind::LinkToAFileElsewhere, "a link to a file elsewhere"},
    };
    for (const auto& [kind, label] : cases)
    {
        TempDir dir;
        const std::filesystem::path outside = dir.Path() / "outside.txt";
        std::ofstream(outside) << "outside";
        // The report is named by the second it is made in: every second the child may crash in.
        const long now = static_cast<long>(time(nullptr));
        std::vector<std::string> placed;
        std::vector<int> readers;
        // Names run from now-1 to now+30, giving 32 names. They cover a second that turns before
        // the fork and a child that is slow to crash.
        for (long t = now - 1; t <= now + 30; ++t)
        {
            const std::string name = (dir.Path() / ("crash-" + std::to_string(t) + ".log")).string();
            placed.push_back(name);
            switch (kind)
            {
            case Kind::FifoWithReader:
                ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
                // Opening the read end with O_NONBLOCK returns at once without a writer. Because a
                // reader is present, a writer's open of this FIFO would succeed.
                readers.push_back(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                ASSERT_GE(readers.back(), 0);
                break;
            case Kind::PersonsFile:
                std::ofstream(name) << "mine";
                break;
            case Kind::LinkToAFileElsewhere:
                std::filesystem::create_symlink(outside, name);
                break;
            }
        }
        const int status = CrashAChild(dir.Path().string());
        ASSERT_NE(status, -1) << label;
        EXPECT_TRUE(WIFSIGNALED(status)) << label;

        for (int reader : readers)
        {
            char byte = 0;
            // A read result of 0 or -1 means no byte ever arrived, while 1 means the report was
            // written into the FIFO.
            EXPECT_LE(read(reader, &byte, 1), 0) << label << ": the report went into the FIFO";
            close(reader);
        }
        if (kind == Kind::PersonsFile)
        {
            for (const std::string& name : placed)
                EXPECT_EQ(ReadFile(name), "mine") << label;
        }
        EXPECT_EQ(ReadFile(outside.string()), "outside") << label;
        std::string report;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        {
            const std::string name = entry.path().string();
            // The report must be a regular file, not a link, whose name is none of the placed
            // ones. This shows the kit made a new name instead of reusing one.
            if (entry.path().filename().string().rfind("crash-", 0) == 0 && entry.is_regular_file() &&
                !entry.is_symlink() && std::find(placed.begin(), placed.end(), name) == placed.end())
                report = ReadFile(name);
        }
        EXPECT_EQ(report.rfind("Fatal signal 11 (release 1.3.0), backtrace:\n", 0), 0u)
            << label << ": " << report;
    }
}

TEST(CrashReport, ClosesOnce)
{
    {
        // The guard opens the kit, so a second Start is refused while it is open. The explicit
        // Close runs before the guard's own close at scope end.
        crash::ScopedCrashReport kit(crash::CrashReportOptions{});
        EXPECT_TRUE(crash::IsOpen());
        EXPECT_FALSE(crash::Start(crash::CrashReportOptions{})) << "already open";
        crash::Close();
        EXPECT_FALSE(crash::IsOpen());
    } // the guard's close after an explicit close does nothing
    EXPECT_FALSE(crash::IsOpen());
}
