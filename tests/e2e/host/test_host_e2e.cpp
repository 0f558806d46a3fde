// The built server end to end: start and stop lines, stop by console and by signals, a taken
// port, console chat, the local-server heartbeat and the dispatcher driven by a test client.
#include "ServerAssertions.h"
#include "ServerProcess.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
// The stop sequence after the main loop, in order.
const std::vector<std::string> kStopLines = {
    "Closing the server with love and peace...",
    "Waiting HandleTriggerThread to stop...",
    "Stopped HandleTriggerThread...",
    "Waiting HandleNetworkingAuthorityThread to stop...",
    "Stopped HandleNetworkingAuthorityThread...",
    "Waiting HandleLogThread to stop...",
    "Stopped HandleLogThread...",
    "Closing connections...",
    "Killing SteamGameServer...",
    "Server was successfully closed with passion!",
};

void ExpectStopSequence(const ServerProcess& server)
{
    // Sanitizer builds of the server report here.
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(server.Output().find(report), std::string::npos) << server.Output();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(), kStopLines, &missing)) << "missing or out of order: " << missing
                                                                                  << "\n" << server.Output();
}

// Holds a UDP port the way another program would.
struct PortHolder
{
    int fd = -1;
    // A UDP port (the game and query ports), or with tcp a listening TCP port (the HTTP file server's).
    explicit PortHolder(uint16_t port, bool tcp = false)
    {
        fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (tcp && ::listen(fd, 4) != 0))
        {
            ::close(fd);
            fd = -1;
        }
    }
    ~PortHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

TEST(HostE2E, StartLinesAndConsoleStopWithStdinOpen)
{
    ServerOptions options;
    options.Offline = false;
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    EXPECT_TRUE(server.HasLog("Starting Server at Port: " + std::to_string(server.Port()) +
                              ". Version: 1.3.0. Map: 'kelvo-world::TestingMap'."));
    EXPECT_FALSE(server.HasLog("Offline Mode"));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.WriteLine("  stop  "));
    // Standard input stays open: the reader must not hold the stop up.
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status) << server.Output();
    EXPECT_TRUE(status->Exited);
    EXPECT_EQ(status->Code, 0);
    // Long before the stop watchdog's forced end (ten seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, ScaledBelow(5s, 10s));
    const auto lines = server.LogLines();
    EXPECT_TRUE(ServerProcess::InOrder(lines, {"Waiting HandleConsoleInputThread to stop...", kStopLines.front()}));
    ExpectStopSequence(server);
}

TEST(HostE2E, OfflineStartLine)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog("Starting Server at Port: " + std::to_string(server.Port()) +
                                  ". Version: 1.3.0. Map: 'kelvo-world::TestingMap'. Offline Mode."))
        << server.Output();
    server.WriteLine("stop");
    ASSERT_TRUE(server.WaitExit(10s));
}

// A bad transport setting is told in the server's log (the transport starts before the main loop
// does) and the server still starts on the default.
TEST(HostE2E, ABadNetThreadsValueIsAnErrorLineInTheLog)
{
    ServerOptions options;
    options.Env["KELVO_NET_THREADS"] = "abc";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog("VAC not Secure!")) << server.Output();
    EXPECT_TRUE(server.HasLog("[network] KELVO_NET_THREADS must be 1 to 8 or auto: using ")) << server.Output();
    server.WriteLine("stop");
    ASSERT_TRUE(server.WaitExit(10s));
}

TEST(HostE2E, SignalsStopTheServerInOrder)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        ServerProcess server;
        ASSERT_TRUE(Started(server));
        server.SendSignal(signal);
        const auto status = server.WaitExit(10s);
        ASSERT_TRUE(status) << server.Output();
        EXPECT_TRUE(status->Exited);
        EXPECT_EQ(status->Code, 0);
        EXPECT_TRUE(server.HasLog("Received Signal " + std::to_string(signal)));
        ExpectStopSequence(server);
    }
}

// The terminal going away: the main thread performs the same ordered shutdown while the forced
// stop waits for it, then the process ends by the hang-up signal.
TEST(HostE2E, HangUpForcesTheStopThroughTheMainLoop)
{
    ServerProcess server;
    ASSERT_TRUE(Started(server));
    server.SendSignal(SIGHUP);
    const auto status = server.WaitExit(15s);
    ASSERT_TRUE(status) << server.Output();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(),
                                       {"Closing the Server with anger and hate!", "Closing connections...",
                                        "Server was successfully closed with passion!",
                                        "Server was abruptly pwned in Sodom and Gomorrah style!"},
                                       &missing))
        << missing << "\n" << server.Output();
}

// A server with one script package whose server script is the given text.
ServerOptions WithScript(const std::string& name, const std::string& script)
{
    ServerOptions o;
    o.Files["Packages/" + name + "/Package.toml"] = "[package]\nname = \"" + name + "\"\ntype = \"script\"\n";
    o.Files["Packages/" + name + "/Server/Index.lua"] = script;
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = [\"" +
                   name + "\"]\n";
    return o;
}

// Script requests to a peer that accepts and never answers: the stop abandons them instead of
// waiting for their read time-out.
TEST(HostE2E, StopDoesNotWaitForHungRequests)
{
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(peer, 64), 0);
    socklen_t length = sizeof(a);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string uri = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (const char* how : {"stop", "SIGINT"})
    {
        SCOPED_TRACE(how);
        ServerProcess server(WithScript(
            "hung-requests", "for i = 1, 10 do HTTP.Request('" + uri +
                                 "', '/', 'GET', '', 'application/json', false, {}, function() "
                                 "Package.Log('callback ran') end) end\nPackage.Log('requests sent')\n"));
        ASSERT_TRUE(Started(server));
        ASSERT_TRUE(server.WaitForLog("requests sent"));
        const auto start = std::chrono::steady_clock::now();
        if (std::string(how) == "stop")
            server.WriteLine("stop");
        else
            server.SendSignal(SIGINT);
        const auto status = server.WaitExit(10s);
        ASSERT_TRUE(status) << server.Output();
        // Long before the stop watchdog's forced end (ten seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - start, ScaledBelow(3s, 10s));
        EXPECT_TRUE(status->Exited);
        EXPECT_EQ(status->Code, 0);
        EXPECT_FALSE(server.HasLog("callback ran"));
        ExpectStopSequence(server);
    }
    ::close(peer);
}

// A handler that never returns keeps the main loop from taking a stop up: after the watchdog's
// time the log says where the main thread is, and the process ends like the forced stop.
TEST(HostE2E, StuckScriptNamesItselfAndTheStopIsForced)
{
    ServerOptions o = WithScript("stuck", "Server.Subscribe('Tick', function() Package.Log('stuck now') while true do end end)\n");
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("stuck now"));
    server.SendSignal(SIGTERM);
    const auto status = server.WaitExit(20s);
    ASSERT_TRUE(status) << server.Output();
    EXPECT_FALSE(status->Exited);
    EXPECT_EQ(status->Signal, SIGHUP);
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(
        server.LogLines(),
        {"The stop request was not taken up within 10 seconds: the main thread is running event 'Tick' of package "
         "'stuck'.",
         "Closing the Server with anger and hate!", "Server was abruptly pwned in Sodom and Gomorrah style!"},
        &missing))
        << missing << "\n" << server.Output();
}

TEST(HostE2E, FailedStartsExitWith255AfterOnePause)
{
    enum Held
    {
        Nothing,
        GamePort,
        QueryPort,
        HttpPort,
    };
    const struct Case
    {
        const char* what;
        Held held;
        std::vector<std::string> args;
        const char* cause; // the first line of the failure (the port numbers follow where it has them)
    } cases[] = {
        {"game port", GamePort, {}, "Failed to init Steam Game Server on Ports "},
        {"query port", QueryPort, {}, "Failed to init Steam Game Server on Ports "},
        {"HTTP port", HttpPort, {}, "Failed to bind the HTTP Server to 0.0.0.0:"},
        {"map", Nothing, {"--map", "nopack::Nothing"}, "Invalid Map Asset! Could not find Asset Pack! Closing the server..."},
    };
    // The runs go side by side, each with ports of its own, and each watched by a thread of its own:
    // the pause is timed from the line that names the failure to the exit.
    struct Run
    {
        std::unique_ptr<PortHolder> holder;
        std::unique_ptr<ServerProcess> server;
        std::optional<ExitStatus> status;
        bool causeSeen = false;
        std::chrono::steady_clock::duration pause{};
    };
    std::vector<Run> runs;
    std::set<uint16_t> taken;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.AutoPorts = false;
        options.Args = c.args;
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            options.Port = FindFreePortPair();
            if (options.Port != 0 && !taken.count(options.Port) && !taken.count(options.Port + 1))
                break;
            options.Port = 0;
        }
        ASSERT_NE(options.Port, 0);
        options.QueryPort = static_cast<uint16_t>(options.Port + 1);
        taken.insert({options.Port, options.QueryPort});
        Run run;
        if (c.held != Nothing)
        {
            run.holder = std::make_unique<PortHolder>(c.held == QueryPort ? options.QueryPort : options.Port,
                                                      c.held == HttpPort);
            ASSERT_GE(run.holder->fd, 0);
        }
        run.server = std::make_unique<ServerProcess>(options);
        runs.push_back(std::move(run));
    }
    std::vector<std::thread> watchers;
    for (std::size_t i = 0; i < runs.size(); ++i)
        watchers.emplace_back([&run = runs[i], &c = cases[i]] {
            if (!run.server->Start())
                return;
            run.causeSeen = run.server->WaitForLog(c.cause, 30s).has_value();
            const auto seen = std::chrono::steady_clock::now();
            run.status = run.server->WaitExit(30s);
            run.pause = std::chrono::steady_clock::now() - seen;
        });
    for (std::thread& watcher : watchers)
        watcher.join();
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const Run& run = runs[i];
        ServerProcess& server = *run.server;
        ASSERT_TRUE(run.causeSeen) << server.Output();
        ASSERT_TRUE(run.status) << server.Output();
        EXPECT_TRUE(run.status->Exited);
        EXPECT_EQ(run.status->Code, 255) << server.Output();
        const uint16_t port = server.Port(), queryPort = server.QueryPort();
        if (c.held == HttpPort)
        {
            // The file server cannot bind: nobody could download what joining needs.
            EXPECT_TRUE(server.HasLog("Failed to bind the HTTP Server to 0.0.0.0:" + std::to_string(port) +
                                      " (Address already in use)!"))
                << server.Output();
            EXPECT_FALSE(server.HasLog("Server successfully connected to Steam!"));
        }
        else if (c.held != Nothing)
        {
            EXPECT_TRUE(server.HasLog("Failed to init Steam Game Server on Ports " + std::to_string(port) +
                                      " and " + std::to_string(queryPort) +
                                      ". Make sure you have no other proccess"))
                << server.Output();
        }
        EXPECT_TRUE(server.HasLog("Failed to Start Server."));
        // A file server that never started is not reported as failing to close.
        EXPECT_FALSE(server.HasLog("Failed to close HTTPServer!")) << server.Output();
        // One pause of two seconds after the last line, not one per step of the failure.
        EXPECT_GE(run.pause, 1900ms);
        EXPECT_LT(run.pause, 2s + Scaled(1200ms)) << server.Output();
    }
}

TEST(HostE2E, ConsoleChatAndUsageErrors)
{
    ServerProcess server;
    ASSERT_TRUE(Started(server));
    server.WriteLine("chat hi");
    server.WriteLine("chat");
    server.WriteLine("map");
    server.WriteLine("package load");
    const auto chat = server.WaitForLog("CONSOLE: hi ");
    ASSERT_TRUE(chat);
    EXPECT_NE(server.LogLines()[*chat].find("[chat]  "), std::string::npos);
    EXPECT_EQ(server.LogLines()[*chat].substr(server.LogLines()[*chat].size() - 12), "CONSOLE: hi ");
    EXPECT_TRUE(server.WaitForLog("Missing arguments! Correct usage: 'chat [message]'"));
    EXPECT_TRUE(server.WaitForLog("Missing arguments! Correct usage: 'map [map-path]'"));
    EXPECT_TRUE(server.WaitForLog("Missing arguments! Correct usage: 'package [run PACKAGE_NAME COMMANDS...]"));
    server.WriteLine("stop");
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
}

TEST(HostE2E, EndOfStandardInputKeepsTheServerRunning)
{
    ServerProcess server;
    ASSERT_TRUE(Started(server));
    server.WriteLine("chat last words");
    server.CloseStdin();
    EXPECT_TRUE(server.WaitForLog("Failed to read stdin, stopping reading console input..."));
    EXPECT_TRUE(server.WaitForLog("CONSOLE: last words "));
    EXPECT_TRUE(server.Running());
    server.SendSignal(SIGTERM);
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
}

TEST(HostE2E, LocalServerStopsWithoutHeartbeat)
{
    ServerOptions options;
    options.Args = {"--local_server", "1"};
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.WaitForLog("Closing server as it stopped receiving Client's Heartbeat, did the client crashed?",
                                  45s));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 25s);
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited);
    EXPECT_EQ(status->Code, 0);
}

namespace
{
// Message bytes for the test client.
struct Message
{
    std::vector<uint8_t> bytes;
    Message& U8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Message& U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Message& Text(const std::string& t)
    {
        U32(static_cast<uint32_t>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
};

// Sends one message and then a marker (kind 0, "Invalid Packet received!"); gives the log lines
// the message produced. `from` is the index after the previous marker's line.
std::vector<std::string> Exchange(ServerProcess& server, kelvo::testclient::TestClient& client,
                                  const std::vector<uint8_t>& message, std::size_t& from)
{
    std::vector<std::string> between;
    EXPECT_TRUE(client.Send(message));
    EXPECT_TRUE(client.Send(std::vector<uint8_t>{0}));
    const auto at = server.WaitForLog("Invalid Packet received!", 10s, from);
    EXPECT_TRUE(at) << server.Output();
    if (!at)
        return between;
    const auto lines = server.LogLines();
    between.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(*at));
    from = *at + 1;
    return between;
}

std::vector<std::string> ErrorLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        // A loaded machine can stall a tick at any moment: that line is not the message's.
        if (l.find("[error]") != std::string::npos && l.find("Server Tick extremely high!") == std::string::npos)
            out.push_back(l);
    return out;
}

struct DispatchCase
{
    const char* what;
    std::vector<uint8_t> message;
    const char* expected; // an error line the message must produce; nullptr: no error line
    // Or this one instead: a remote event's sender is checked before its arguments are decoded, so
    // a connection without a player script object is refused before a bad argument list is seen.
    const char* orInstead = nullptr;
};

void RunCases(ServerProcess& server, kelvo::testclient::TestClient& client, const std::vector<DispatchCase>& cases,
              std::size_t& from)
{
    int exchanged = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The server writes only a few refusal lines per connection and second (the rest it counts):
        // two exchanges (at most four lines) in a second of their own keep every line written.
        if (exchanged++ % 2 == 0)
            std::this_thread::sleep_for(1100ms);
        const auto errors = ErrorLines(Exchange(server, client, c.message, from));
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
        else if (std::string(c.expected) == "Invalid Packet received!")
        {
            // An invalid kind logs the same line as the marker: the marker's comes next.
            EXPECT_TRUE(errors.empty());
            const auto again = server.WaitForLog("Invalid Packet received!", 10s, from);
            ASSERT_TRUE(again);
            from = *again + 1;
        }
        else
        {
            ASSERT_EQ(errors.size(), 1u) << server.Output();
            EXPECT_TRUE(errors[0].find(c.expected) != std::string::npos ||
                        (c.orInstead != nullptr && errors[0].find(c.orInstead) != std::string::npos))
                << errors[0];
        }
    }
}
} // namespace

TEST(HostE2E, DispatcherOverTheNetwork)
{
    ServerProcess server;
    ASSERT_TRUE(Started(server));

    kelvo::testclient::TestClient client;
    ASSERT_TRUE(client.Connect(server.Address())) << server.Output();
    ASSERT_TRUE(client.Send(std::vector<uint8_t>{0}));
    const auto first = server.WaitForLog("Invalid Packet received!", 10s);
    ASSERT_TRUE(first);
    std::size_t from = *first + 1;

    // Whatever the connection's state: invalid kinds, and the kinds only a server sends.
    RunCases(server, client,
             {
                 {"kind 7", {7, 1, 2}, "Invalid Packet received!"},
                 {"kind 255", {255}, "Invalid Packet received!"},
                 {"kind 1 from a client", {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
                  "A client tried to instantiate a new entity on the Server. Was it supposed to happen?"},
                 {"kind 6 from a client", {6, 1, 0, 0, 0},
                  "A client tried to sync an Entity Value on the Server. Is it possible?"},
             },
             from);

    // A broadcast reaches only players that have loaded: this client gets nothing yet.
    server.WriteLine("chat nobody hears this");
    EXPECT_TRUE(server.WaitForLog("CONSOLE: nobody hears this "));
    client.Pump(300ms);
    for (const auto& event : client.Events())
    {
        const bool chat = event.kind == kelvo::testclient::ClientEvent::Kind::Message && event.data.size() >= 2 &&
                          event.data[0] == 3 && event.data[1] == 8;
        EXPECT_FALSE(chat) << "chat reached a loading client";
    }

    // Join: identify (offline, no ticket), then report loaded.
    ASSERT_TRUE(client.Send(Message{}.U8(3).U8(10).Text("1.3.0").Text("tester").Text("acc-1").Text("76561190000000001").Text("").U8(0).bytes));
    ASSERT_TRUE(client.WaitFor(
        [](const kelvo::testclient::ClientEvent& e) { return e.data.size() >= 2 && e.data[0] == 3 && e.data[1] == 2; }, 10s))
        << "no server information\n" << server.Output();
    ASSERT_TRUE(client.Send(Message{}.U8(3).U8(1).Text("").bytes));
    const auto joined = server.WaitForLog("has connected!", 10s, from);
    ASSERT_TRUE(joined) << server.Output();

    RunCases(server, client,
             {
                 {"kind 4 from a client", {4, 1, 0, 0, 0, 0},
                  "Handling new File! Oops! This should be overriden on KelvoClient!"},
                 {"method call for an unknown entity", {2, 0, 0, 0, 0x99, 0x99, 0, 0, 1, 0, 0, 0, 1}, nullptr},
                 {"method call header cut short", {2, 0, 0, 0, 1}, "Dropped a network message of kind 2"},
                 {"remote event cut short", {5, 7, 0, 0, 0, 'M', 'y'}, "Dropped a network message of kind 5"},
                 {"absurd value count", {5, 1, 0, 0, 0, 'E', 0xFF, 0xFF, 0xFF, 0x7F}, "Dropped a network message of kind 5",
                  "Player not found for RemoteEvent 'E'."},
                 {"negative value count", {5, 1, 0, 0, 0, 'E', 0xFF, 0xFF, 0xFF, 0xFF}, "A network error occurred: ",
                  "Player not found for RemoteEvent 'E'."},
             },
             from);
    EXPECT_TRUE(client.IsConnected());

    server.WriteLine("stop");
    const auto closed = client.WaitClosed(10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "Server Shutdown");
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
    ExpectStopSequence(server);
}

TEST(HostE2E, EveryHookTheServerNeedsHasAProvider)
{
    // The composition root names at start every hook that nobody installed and then refuses to
    // start: a line here is a provider that was forgotten.
    ServerProcess server;
    ASSERT_TRUE(Started(server));
    for (const std::string& line : server.LogLines())
        EXPECT_EQ(line.find("No provider for the hook '"), std::string::npos) << line;
    server.WriteLine("stop");
    EXPECT_TRUE(server.WaitExit(20s).has_value());
}

// A file write goes through a temporary copy beside the file; the package's file list never shows
// one, whether a write is under way or a copy is left as a write in progress leaves it.
TEST(HostE2E, PackageFilesNeverListATemporaryCopy)
{
    ServerProcess server(WithScript("e2e-files", R"(
local f = assert(io.open("Packages/e2e-files/PersistentData.toml.tmp-Ab12Cd", "w"))
f:write("n = 0\n")
f:close()
local seen, index = {}, false
for i = 1, 50 do
    Package.SetPersistentData("n", i)
    for _, file in ipairs(Package.GetFiles()) do
        if file:find(".tmp-", 1, true) then seen[#seen + 1] = file end
        if file == "Server/Index.lua" then index = true end
    end
end
Package.Log("E2E-FILES index=" .. tostring(index) .. " temporary=[" .. table.concat(seen, ",") .. "]")
)"));
    ASSERT_TRUE(Started(server));
    const auto at = server.WaitForLog("E2E-FILES ");
    ASSERT_TRUE(at) << server.Output();
    const std::string line = server.LogLines()[*at];
    EXPECT_NE(line.find("E2E-FILES index=true temporary=[]"), std::string::npos) << line;
    StopWithExitZero(server);
}
