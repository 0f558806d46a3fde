// The host without a network: tick pacing, the profiling timer, the console queue and commands,
// the tick's order of work and its pending lists, the log-entry forwarding.
#include "LogCapture.h"
#include "foundation/Globals.h"
#include "foundation/ServerConfig.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/Profiler.h"
#include "network/Seams.h"
#include "network/TickPacing.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;
using Bytes = std::vector<uint8_t>;

// The table fits sleep = 2 × period − interval in milliseconds, capped at the period and floored
// at 1 ms; Warning starts at 2 × period (66 ms), Error at 3 × period (99 ms), and StuckMillis is
// interval − 2 × period, so 70 ms gives 4 and 1000 ms gives 934. A 40000999 ns interval is cut to
// whole microseconds and sleeps as 40 ms does.
TEST(TickPacing, DocumentedFigures)
{
    struct Case
    {
        int intervalMs;
        int level; // -1 none
        int stuck;
        int sleep;
    } cases[] = {
        {0, -1, 0, 33000},   {20, -1, 0, 33000},  {33, -1, 0, 33000}, {40, -1, 0, 26000},
        {65, -1, 0, 1000},   {66, KelvoLog::Warning, 0, 1000},        {70, KelvoLog::Warning, 4, 1000},
        {99, KelvoLog::Error, 33, 1000},
        {100, KelvoLog::Error, 34, 1000},           {1000, KelvoLog::Error, 934, 1000},
    };
    for (const auto& c : cases)
    {
        // The last pass at 0 ns and the current one at the interval in nanoseconds, with a 33 ms
        // period.
        const TickPace p = ComputeTickPace(0, int64_t(c.intervalMs) * 1000000, 33);
        EXPECT_EQ(p.StuckLevel, c.level) << c.intervalMs;
        // StuckMillis is only compared where a level is reported.
        if (c.level >= 0)
        {
            EXPECT_EQ(p.StuckMillis, c.stuck) << c.intervalMs;
        }
        EXPECT_EQ(p.SleepMicros, c.sleep) << c.intervalMs;
        EXPECT_FLOAT_EQ(p.Delta, c.intervalMs / 1000.0f);
    }
    // The interval is taken in whole microseconds.
    EXPECT_EQ(ComputeTickPace(0, 40000999, 33).SleepMicros, 26000);
}

// PaceTick reads the clock itself and writes that time into both now and last, so the next
// interval is measured from here; 100 ms against a 33 ms period gives the 1 ms floor and the Error
// line.
TEST(TickPacing, LogsTheReportAndMovesTheClock)
{
    LogCapture log;
    float delta = 0;
    int32_t sleep = 0;
    int64_t last = NowNanoseconds() - 100'000'000; // a pass 100 ms ago
    int64_t now = 0;
    PaceTick(delta, sleep, last, now, 33);
    EXPECT_EQ(last, now);
    EXPECT_EQ(sleep, 1000);
    EXPECT_EQ(log.Count("Server Tick extremely high! Verify the server performance! Server got stuck for", "[error]"), 1);
}

// Up to 200 µs draws no report, 201 to 999 µs Debug, from 1 ms Warning.
TEST(Profiler, ReportLevels)
{
    struct Case
    {
        uint64_t micros;
        int level;
    } cases[] = {{0, -1}, {200, -1}, {201, KelvoLog::Debug}, {999, KelvoLog::Debug}, {1000, KelvoLog::Warning}, {5000, KelvoLog::Warning}};
    for (const auto& c : cases)
    {
        // The arguments are nanoseconds; the extra 999 ns on each case shows that a part below one
        // microsecond does not lift 200 µs to Debug.
        const float ms = ScopedProfiler::ElapsedMilliseconds(1000, 1000 + c.micros * 1000 + 999);
        EXPECT_EQ(ScopedProfiler::ReportLevel(ms), c.level) << c.micros;
    }
}

TEST(Profiler, LogsOnlyWhenProfiling)
{
    LogCapture log;
    // Spins for 1.5 ms, above the 1 ms Warning threshold, without giving up the thread.
    auto busy = [] {
        const int64_t until = NowNanoseconds() + 1'500'000;
        while (NowNanoseconds() < until)
        {
        }
    };
    // g_Profiling is global: with it off the scope logs nothing, and it is set back to false
    // afterwards so later tests run unprofiled.
    g_Profiling = false;
    {
        ScopedProfiler scope("Entity Ticks");
        busy();
    }
    EXPECT_EQ(log.Size(), 0u);
    g_Profiling = true;
    {
        ScopedProfiler scope("Entity Ticks");
        busy();
    }
    g_Profiling = false;
    EXPECT_EQ(log.Count("Operation 'Entity Ticks' took ", "[warning]"), 1);
}

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace host_tests
{
// A server object that is never started: no game server, no sockets.
struct HostTest : ::testing::Test
{
    // Declared first, so the capture is active before the server object is built.
    LogCapture log;
    KelvoServer server;
    std::vector<std::string> calls;
    // Copied when the fixture is built and written back in TearDown, so a test may change
    // ServerConfig freely.
    KelvoServerConfig savedConfig = ServerConfig;

    // Keeps every broadcast and every message to one client as bytes, so tests can check what the
    // server sends without any socket.
    struct Sink : MessageSink
    {
        std::vector<Bytes> broadcast;
        std::vector<std::pair<uint32_t, Bytes>> direct;
        void Broadcast(const uint8_t* d, uint32_t n, int32_t) override { broadcast.emplace_back(d, d + n); }
        int32_t SendToClient(uint32_t c, const uint8_t* d, uint32_t n, int32_t) override
        {
            direct.push_back({c, Bytes(d, d + n)});
            return 1;
        }
    } sink;

    void SetUp() override
    {
        // A stop from an earlier test would otherwise carry over; each test starts with the flag
        // down.
        g_IsStopping = false;
        SetMessageSink(&sink);
        ServerHooks& h = Hooks();
        // Records each server event as "event NAME" plus one word per argument, a string in quotes
        // and anything else as '#', and never refuses it.
        h.FireServerEvent = [this](const std::string& name, const std::vector<ScriptValue>& args) {
            std::string c = "event " + name;
            for (const auto& a : args)
                c += a.Is(kelvo::scripting::ScriptValueKind::String) ? " '" + a.GetString() + "'" : " #";
            calls.push_back(c);
            return true;
        };
        h.EntityTick = [this](float) { calls.push_back("entities"); };
        h.TickPackages = [this](float) { calls.push_back("packages"); };
        // Only "loaded" counts as loaded, and it stays so after an unload, because nothing here
        // changes the answer.
        h.IsPackageLoaded = [](const std::string& n) { return n == "loaded"; };
        // "broken" has a folder whose manifest could not be read, "idle" a folder it was never loaded from.
        h.WhyPackageNotLoaded = [](const std::string& n) {
            if (n == "broken")
                return UnloadedPackage::ManifestUnreadable;
            if (n == "looping")
                return UnloadedPackage::FolderUnreadable;
            // "looping" answers FolderUnreadable; every other name but "idle" has no folder at
            // all.
            return n == "idle" ? UnloadedPackage::NotLoaded : UnloadedPackage::NoFolder;
        };
        // "found" loads, "broken" fails and every other name is not found; "loaded" never gets
        // here from the console, where the loaded check answers first.
        h.LoadPackage = [this](const std::string& n) {
            calls.push_back("load " + n);
            // "broken": its folder exists but it failed to load (the loader logged why).
            if (n == "found")
                return PackageLoadResult::Loaded;
            return n == "broken" ? PackageLoadResult::Failed : PackageLoadResult::NotFound;
        };
        h.UnloadPackage = [this](const std::string& n) { calls.push_back("unload " + n); };
        h.ReloadPackage = [this](const std::string& n) { calls.push_back("reload " + n); };
        h.HotReloadPackage = [this](const std::string& n) { calls.push_back("hotreload " + n); };
        h.ReloadAllPackages = [this] { calls.push_back("reload all"); };
        h.HotReloadAllPackages = [this] { calls.push_back("hotreload all"); };
        h.RunPackageScript = [this](const std::string& n, const std::string& code, const std::string& chunk) {
            calls.push_back("run " + n + " [" + code + "] " + chunk);
        };
        // Recorded as "requirements"; the cases below send it after a successful load, reload or
        // hot reload, but not after an unload.
        h.SendScriptingFilesRequirements = [this] { calls.push_back("requirements"); };
    }
    void TearDown() override
    {
        // Hooks, sink, config and globals go back to their defaults, so no later test runs these
        // lambdas, which capture this fixture.
        ResetHooks();
        SetMessageSink(nullptr);
        ServerConfig = savedConfig;
        g_IsStopping = false;
        // Reset because LogEntriesAreForwardedOncePerTick sets the host client to 44.
        g_HostClient = 0;
    }
};
} // namespace host_tests
using namespace host_tests;

// Pushing trims spaces, tabs, carriage returns and newlines at both ends and drops what is left
// empty, so three pushes leave the one line "stop", and then the queue reports empty.
TEST_F(HostTest, ConsoleQueueTrimsAndDropsBlankLines)
{
    server.PushConsoleLine("   \n");
    server.PushConsoleLine("\t stop \r\n");
    server.PushConsoleLine("\n");
    std::string line;
    ASSERT_TRUE(server.PopConsoleLine(line));
    EXPECT_EQ(line, "stop");
    EXPECT_FALSE(server.PopConsoleLine(line));
}

// A line that is no known command fires a Console event with the whole line, so "Stop" with a
// capital is not a stop. Under "package", a missing name or unknown command draws a usage line, a
// name that is not loaded is answered from WhyPackageNotLoaded without touching any package hook,
// and run passes the rest of the line with its inner spaces and one trailing space.
TEST_F(HostTest, ConsoleCommands)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> calls;
        const char* logged; // a line that must be logged, or nullptr
    } cases[] = {
        {"Stop", {"event Console 'Stop'"}, nullptr},
        {"hello  world", {"event Console 'hello  world'"}, nullptr},
        {"package reload all", {"reload all"}, nullptr},
        {"package hotreload all", {"hotreload all"}, nullptr},
        {"package load all", {"load all"}, "Package 'all' not found! Make sure you are using the package's Folder Name."},
        {"package load found", {"load found", "requirements"}, nullptr},
        {"package load broken", {"load broken"}, nullptr},
        {"package load loaded", {}, "Package 'loaded' is already loaded!"},
        {"package run loaded", {}, "Missing arguments! Correct usage: 'package run PACKAGE_NAME COMMANDS...'"},
        {"package run loaded print(1)", {"run loaded [print(1) ] Console"}, nullptr},
        {"package run loaded a  b", {"run loaded [a  b ] Console"}, nullptr},
        {"package reload loaded", {"reload loaded", "requirements"}, nullptr},
        {"package hotreload loaded", {"hotreload loaded", "requirements"}, nullptr},
        {"package unload loaded", {"unload loaded"}, nullptr},
        {"package unload missing", {}, "Package 'missing' not found!"},
        // A folder that is there but not loaded is named for what it is, on every command.
        {"package reload broken", {},
         "Package 'broken' is not loaded: its Package.toml could not be read. Fix it, then use 'package load broken'."},
        {"package hotreload broken", {}, "Package 'broken' is not loaded: its Package.toml could not be read."},
        {"package unload broken", {}, "Package 'broken' is not loaded: its Package.toml could not be read."},
        {"package run broken print(1)", {}, "Package 'broken' is not loaded: its Package.toml could not be read."},
        {"package reload idle", {}, "Package 'idle' is not loaded! Use 'package load idle' to load it."},
        {"package unload idle", {}, "Package 'idle' is not loaded! Use 'package load idle' to load it."},
        {"package reload looping", {},
         "Package 'looping' is not loaded: its folder 'Packages/looping' is a link that loops or leads nowhere."},
        {"package unload looping", {},
         "Package 'looping' is not loaded: its folder 'Packages/looping' is a link that loops or leads nowhere."},
        {"package frobnicate loaded", {}, "Correct usage: 'package [run PACKAGE_NAME COMMANDS...]"},
        {"package load", {}, "Missing arguments! Correct usage: 'package [run"},
    };
    for (const auto& c : cases)
    {
        // Both are cleared per case, so a case that names no line must leave the log wholly empty.
        calls.clear();
        log.Take();
        server.HandleConsoleCommand(c.line);
        EXPECT_EQ(calls, c.calls) << c.line;
        if (c.logged)
            EXPECT_EQ(log.Count(c.logged), 1) << c.line;
        else
            EXPECT_EQ(log.Size(), 0u) << c.line;
    }
    // No line of the table, "Stop" included, stopped the server.
    EXPECT_FALSE(g_IsStopping);

    // Only the word after map becomes the pending map; the extra word is ignored.
    server.HandleConsoleCommand("map kelvo-world::Other extra");
    EXPECT_EQ(server.PendingMap, "kelvo-world::Other");
    // Words after stop do not keep it from stopping.
    server.HandleConsoleCommand("stop now");
    EXPECT_TRUE(g_IsStopping);
}

TEST_F(HostTest, ConsoleChatLogsAndBroadcasts)
{
    // The text is logged at the chat level behind "CONSOLE: ", with a space after it.
    server.HandleConsoleCommand("chat hello  world");
    EXPECT_EQ(log.Count("CONSOLE: hello  world ", "[chat]"), 1);
    ASSERT_EQ(sink.broadcast.size(), 1u);
    const std::string text = "<PlayerName>CONSOLE</> hello  world ";
    // Kind 3 with type byte 8, the layout the dispatcher hands to HandleSignal, then the text
    // length as a little-endian u32 (under 256 here, so one nonzero byte), the text and four zero
    // bytes.
    Bytes expected{3, 8, static_cast<uint8_t>(text.size()), 0, 0, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    expected.insert(expected.end(), {0, 0, 0, 0});
    EXPECT_EQ(sink.broadcast[0], expected);
}

// A tick runs entity ticks, the Tick event, package ticks, then the pending unloads, loads and
// reloads; names that are not loaded are skipped on unload and reload, and the lists are emptied,
// so the second tick does only the regular work.
TEST_F(HostTest, TickOrderAndPendingWork)
{
    server.PendingUnloads = {"loaded", "missing"};
    server.PendingLoads = {"loaded"}; // already loaded: nothing loads, requirements still go out
    server.PendingReloads = {"missing"};
    server.Tick(0.033f);
    EXPECT_EQ(calls, (std::vector<std::string>{"entities", "event Tick #", "packages", "unload loaded", "requirements",
                                               "requirements"}));
    calls.clear();
    server.Tick(0.033f);
    EXPECT_EQ(calls, (std::vector<std::string>{"entities", "event Tick #", "packages"}));
}

TEST_F(HostTest, HeartbeatStopsALocalServerAndSkipsTheRestOfTheTick)
{
    // With local_server set, tick time adds up from the last heartbeat reset: 29.9 s does not stop
    // the server, 29.9 + 0.2 s does, so the limit lies between.
    ServerConfig.local_server = true;
    server.ResetHeartbeat();
    server.Tick(29.9f);
    EXPECT_FALSE(g_IsStopping);
    server.ResetHeartbeat(); // a "/heartbeat" request
    server.Tick(29.9f);
    EXPECT_FALSE(g_IsStopping);
    server.PendingLoads = {"found"};
    server.Tick(0.2f);
    EXPECT_TRUE(g_IsStopping);
    EXPECT_EQ(log.Count("Closing server as it stopped receiving Client's Heartbeat, did the client crashed?", "[error]"), 1);
    // The stopping tick returns before the pending lists are worked, so "found" is still waiting.
    EXPECT_EQ(server.PendingLoads.size(), 1u) << "the pending work of the last tick is not done";
}

TEST_F(HostTest, LogEntriesAreForwardedOncePerTick)
{
    // The forwarded entry must go to this client as a direct message.
    g_HostClient = 44;
    bool inCallback = false;
    std::vector<std::string> entries;
    Hooks().FireServerEvent = [&](const std::string& name, const std::vector<ScriptValue>& args) {
        if (name == "LogEntry")
        {
            // Read inside the handler, to show the flag is up while the LogEntry event runs; it is
            // checked as down afterwards.
            inCallback = g_InLogEntryCallback;
            entries.push_back(args.at(0).GetString());
            // Logged while the flag is up, so it is not forwarded: entries still holds one after
            // the flush below.
            Log(KelvoLog::Warning, "from the handler"); // not forwarded again
        }
        return true;
    };
    // In asynchronous mode lines are queued and forwarded by the ticks; over two ticks the one
    // queued line is forwarded once.
    g_LogSynchronous = false;
    Log(KelvoLog::Display, "queued line");
    server.Tick(0.033f);
    server.Tick(0.033f);
    g_LogSynchronous = true;
    // Back to synchronous mode with the queue emptied, so no queued line reaches another test.
    FlushAllLogLines();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("queued line"), std::string::npos);
    EXPECT_TRUE(inCallback);
    EXPECT_FALSE(g_InLogEntryCallback);
    ASSERT_EQ(sink.direct.size(), 1u);
    EXPECT_EQ(sink.direct[0].first, 44u);
    // One direct message to client 44, kind 3 with type byte 13.
    EXPECT_EQ(sink.direct[0].second[0], 3);
    EXPECT_EQ(sink.direct[0].second[1], 13);
}

TEST_F(HostTest, FirstTickGetsTheTickPeriod)
{
    // Stops the loop from inside its third tick, after which MainLoop returns.
    struct OneTick : KelvoServer
    {
        std::vector<float> deltas;
        void Tick(float seconds) override
        {
            deltas.push_back(seconds);
            if (deltas.size() == 3)
                Stop(false);
        }
    } once;
    once.SetTickPeriod(33);
    once.MainLoop();
    ASSERT_EQ(once.deltas.size(), 3u);
    // The first tick is given exactly the period set by SetTickPeriod, 33 ms as 0.033 s.
    EXPECT_EQ(once.deltas[0], 0.033f);
    // Each pacing step measures from the previous one: the second tick gets the first pass
    // alone, the third the first sleep and the second pass.
    EXPECT_LT(once.deltas[1], 0.03f);
    EXPECT_GT(once.deltas[2], 0.03f);
}

// The reader takes standard input as it comes: whole lines with their newline, over-long runs
// in pieces of 4095 bytes, a last line without newline, then the end of input.
TEST_F(HostTest, ConsoleReaderSplitsLinesAndEndsWithItsInput)
{
    // Standard input is swapped for the read end of a pipe; the saved descriptor is put back once
    // the reader has ended.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    // Enabled before the thread starts; reaching the end of input turns it off again, as checked
    // below.
    server.SetInputEnabled(true);
    std::thread reader([this] { server.HandleConsoleInputThread(); });
    const std::string input = "chat a\n" + std::string(5000, 'x') + "\nlast";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    reader.join();
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);

    EXPECT_FALSE(server.InputEnabled());
    // The end of input is logged once, at debug level.
    EXPECT_EQ(log.Count("Failed to read stdin, stopping reading console input...", "[debug]"), 1);
    std::vector<std::string> lines;
    std::string line;
    while (server.PopConsoleLine(line))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "chat a");
    // The 5000 x's arrive as one piece of 4095 and one of 905 ending at the newline; "last" comes
    // without a newline.
    EXPECT_EQ(lines[1], std::string(4095, 'x'));
    EXPECT_EQ(lines[2], std::string(905, 'x'));
    EXPECT_EQ(lines[3], "last");
}
