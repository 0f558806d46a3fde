// The players' road against the built server, driven by headless test clients over loopback:
// the join sequence, the refusals, chat, small files, host console lines and the map change.
#include "ServerProcess.h"
#include "ServerAssertions.h"
#include "TestClient.h"
#include "tools/testclient/PlayerCommands.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/WireForms.h"
#include "platform/steam/AuthTicket.h"
#include "platform/steam/SteamTypes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

using namespace kelvo::e2e;
using namespace kelvo::testclient;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace
{
constexpr const char* kSecret = "players-e2e-secret";

uint32_t U32At(const Bytes& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::string Config(const std::string& server, const std::string& world = "")
{
    return "[server]\n    log_level = 3\n" + server + "[world]\n" + world;
}

// One player: its client, the handle the server gave it and its controller's entity id.
struct Player
{
    TestClient client;
    uint32_t handle = 0;
    uint32_t entity = 0;

    explicit Player(uint64_t steamId) : client(steamId) {}

    std::optional<Bytes> WaitFor(std::initializer_list<uint8_t> prefix, std::chrono::milliseconds timeout = 10s)
    {
        Bytes p(prefix);
        auto e = client.WaitFor(
            [&](const ClientEvent& ev) {
                return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= p.size() &&
                       std::equal(p.begin(), p.end(), ev.data.begin());
            },
            timeout);
        if (!e)
            return std::nullopt;
        return e->data;
    }

    // Connects and waits for the identify request.
    bool Connect(const ServerProcess& server)
    {
        return client.Connect(server.Address()) && WaitFor({3, 10}).has_value();
    }
    // Identifies and waits for the server information.
    std::optional<Bytes> Identify(const std::string& name, const std::string& ticket = "", uint8_t hostFlag = 0)
    {
        client.Send(IdentifyMessage("1.3.0", name, "acc-" + name, std::to_string(client.SteamID()), ticket, hostFlag));
        auto info = WaitFor({3, 2});
        if (info)
            handle = U32At(*info, 2);
        return info;
    }
    // Loads and waits for its own controller's spawn; returns every spawn received, in order.
    std::vector<Bytes> Load()
    {
        client.Send(LoadedMessage());
        std::vector<Bytes> spawns;
        const uint32_t playerHash = Hash31(std::string("Player"));
        while (auto spawn = WaitFor({1}))
        {
            spawns.push_back(*spawn);
            if (U32At(*spawn, 8) == playerHash && U32At(*spawn, 12) == handle)
            {
                entity = U32At(*spawn, 4);
                break;
            }
        }
        return spawns;
    }
    bool Join(const ServerProcess& server, const std::string& name, uint8_t hostFlag = 0)
    {
        if (!Connect(server) || !Identify(name, "", hostFlag))
            return false;
        Load();
        if (entity == 0)
            return false;
        client.Send(ReadyMessage());
        return true;
    }
    std::optional<ClientEvent> Closed() { return client.WaitClosed(10s); }
};

ServerOptions Options(const std::string& config)
{
    ServerOptions o;
    o.ConfigToml = config;
    return o;
}

// A server that loads one script package with the given server script.
ServerOptions WithScriptPackage(const std::string& name, const std::string& serverScript)
{
    ServerOptions o = Options(Config("", "    packages = [\"" + name + "\"]\n"));
    o.Files["Packages/" + name + "/Package.toml"] = "[package]\nname = \"" + name + "\"\ntype = \"script\"\n";
    o.Files["Packages/" + name + "/Server/Index.lua"] = serverScript;
    return o;
}

// Starts the server and waits until it takes connections.
// Starts the server and lets two players join; the second is ready when this returns.
::testing::AssertionResult StartedWithTwoPlayers(ServerProcess& server, Player& a, const std::string& aName, Player& b,
                                                 const std::string& bName)
{
    if (auto started = Started(server); !started)
        return started;
    if (!a.Join(server, aName) || !b.Join(server, bName) ||
        !server.WaitForLog("Player '" + bName + "' (127.0.0.1) is ready!"))
        return ::testing::AssertionFailure() << "the players did not join\n" << server.Output();
    return ::testing::AssertionSuccess();
}

void ExpectNoSanitizerReport(const ServerProcess& server)
{
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(server.Output().find(report), std::string::npos) << server.Output();
}
void StopAndCheck(ServerProcess& server)
{
    server.WriteLine("stop");
    EXPECT_TRUE(server.WaitExit(20s).has_value());
    ExpectNoSanitizerReport(server);
}
} // namespace

TEST(PlayersE2E, TheRoadOfOnePlayerOffline)
{
    ServerProcess server(Options(Config("    password = \"letmein\"\n    name = \"road\"\n")));
    ASSERT_TRUE(Started(server));

    Player first(76561190000000011ull);
    ASSERT_TRUE(first.Join(server, "first"));
    ASSERT_TRUE(server.WaitForLog("Player 'first' (127.0.0.1) is ready!"));

    Player p(76561190000000012ull);
    ASSERT_TRUE(p.Connect(server));
    EXPECT_TRUE(server.WaitForLog("Player '127.0.0.1' is attempting to connect..."));
    auto info = p.Identify("ann");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(p.handle, 0u);
    EXPECT_NE(p.handle, first.handle);
    // The password hash is the last field before the (empty) asset pack list.
    EXPECT_EQ(U32At(*info, info->size() - 8), Hash31(std::string("letmein")));
    EXPECT_EQ(U32At(*info, info->size() - 4), 0u);

    // The world first (the map's entities and the first player's controller), then its own
    // controller, last.
    const auto spawns = p.Load();
    ASSERT_GE(spawns.size(), 2u);
    EXPECT_EQ(U32At(spawns.back(), 4), p.entity);
    EXPECT_EQ(U32At(spawns.back(), 8), Hash31(std::string("Player")));
    std::size_t firstAt = spawns.size();
    for (std::size_t i = 0; i < spawns.size(); ++i)
        if (U32At(spawns[i], 4) == first.entity)
            firstAt = i;
    EXPECT_LT(firstAt, spawns.size() - 1) << "the first player's controller was not sent before";
    // The first player sees the newcomer's controller through the broadcast.
    bool seen = false;
    while (!seen)
    {
        auto spawn = first.WaitFor({1});
        ASSERT_TRUE(spawn.has_value());
        seen = U32At(*spawn, 4) == p.entity;
    }

    p.client.Send(ReadyMessage());
    ASSERT_TRUE(server.WaitForLog("Player 'ann' (127.0.0.1) is ready!"));
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(),
                                       {"Player '127.0.0.1' is connecting ('ann' - '76561190000000012' - client ver. '1.3.0').",
                                        "Player 'ann' (127.0.0.1 - acc-ann) has connected!",
                                        "Player 'ann' (127.0.0.1) is ready!"},
                                       &missing))
        << missing;
    // The password never reaches the log.
    EXPECT_EQ(server.Output().find("letmein"), std::string::npos);

    p.client.Close();
    EXPECT_TRUE(server.WaitForLog("Player 'ann' (127.0.0.1 - acc-ann) has disconnected."));
    StopAndCheck(server);
}

TEST(PlayersE2E, OnlineTicketsAndRefusals)
{
    ::setenv(kelvo::steam::kAuthSecretVariable, kSecret, 1);
    ServerOptions o = Options(Config("    max_players = 2\n"));
    o.Offline = false;
    o.Env[kelvo::steam::kAuthSecretVariable] = kSecret;
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));

    Player good(76561190000000021ull);
    ASSERT_TRUE(good.Connect(server));
    ASSERT_TRUE(good.Identify("good", good.client.IssueTicket()).has_value());
    EXPECT_TRUE(server.WaitForLog("has been successfully authenticated!"));

    Player forged(76561190000000022ull);
    ASSERT_TRUE(forged.Connect(server));
    std::string ticket = forged.client.IssueTicket();
    ASSERT_FALSE(ticket.empty());
    // The forgery changes a signed byte itself: a hex digit swapped only for its other case ('a' for
    // 'A') reads back as the same byte, and that ticket is rightly accepted.
    Bytes raw;
    ASSERT_TRUE(FromHex(ticket, &raw));
    raw.back() ^= 0x01;
    ticket = ToHex(raw.data(), raw.size());
    forged.client.Send(IdentifyMessage("1.3.0", "forger", "x", std::to_string(forged.client.SteamID()), ticket, 0));
    auto closed = forged.Closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "Auth failed!");

    Player empty(76561190000000023ull);
    ASSERT_TRUE(empty.Connect(server));
    empty.client.Send(IdentifyMessage("1.3.0", "noticket", "x", std::to_string(empty.client.SteamID()), "", 0));
    closed = empty.Closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "Begin Auth Session failed!");

    // Two players have joined: a third is refused before it is asked anything. (Connections still
    // joining do not count: idle ones must not keep players out.)
    Player second(76561190000000024ull);
    ASSERT_TRUE(second.Connect(server));
    ASSERT_TRUE(second.Identify("second", second.client.IssueTicket()).has_value());
    Player third(76561190000000025ull);
    third.client.Connect(server.Address());
    closed = third.Closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "Server is Full");
    // The refused connections' records are gone: after one leaves, a newcomer fits again.
    second.client.Close();
    ASSERT_TRUE(server.WaitForLog("Closed by Peer"));
    Player fourth(76561190000000026ull);
    EXPECT_TRUE(fourth.Connect(server));

    StopAndCheck(server);
}

// Without KELVO_AUTH_SECRET the server makes a secret file of its own, and a client on the same
// machine that finds that file joins without anything else set.
TEST(PlayersE2E, ServerSecretFileLetsLocalClientsJoin)
{
    ::unsetenv(kelvo::steam::kAuthSecretVariable);
    ServerOptions o = Options(Config(""));
    o.Offline = false;
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    const std::string file = server.Folder() + "/" + kelvo::steam::kAuthSecretFileName;
    EXPECT_TRUE(server.HasLog("No KELVO_AUTH_SECRET is set: made a new authentication secret in '" + file + "'"))
        << server.Output();
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string secret;
    std::getline(std::ifstream(file), secret);
    EXPECT_EQ(secret.size(), 64u);

    // A client that runs in the server's folder reads the same secret.
    Player stranger(76561190000000031ull);
    ASSERT_TRUE(stranger.Connect(server));
    EXPECT_TRUE(stranger.client.IssueTicket().empty()) << "no secret outside the server's folder";
    stranger.client.Send(IdentifyMessage("1.3.0", "stranger", "x", std::to_string(stranger.client.SteamID()), "", 0));
    auto closed = stranger.Closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->text, "Begin Auth Session failed!");

    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(server.Folder());
    Player local(76561190000000032ull);
    ASSERT_TRUE(local.Connect(server));
    const std::string ticket = local.client.IssueTicket();
    std::filesystem::current_path(here);
    ASSERT_FALSE(ticket.empty());
    ASSERT_TRUE(local.Identify("local", ticket).has_value());
    EXPECT_TRUE(server.WaitForLog("has been successfully authenticated!"));
    StopAndCheck(server);
}

TEST(PlayersE2E, BannedAddressIsRefused)
{
    ServerProcess server(Options(Config("", "    banned_ips = [\"10.9.9.9\", \"127.0.0.1\"]\n")));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000031ull);
    ASSERT_TRUE(p.Connect(server));
    p.client.Send(IdentifyMessage("1.3.0", "banned", "x", "1", "", 0));
    auto closed = p.Closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "You are banned from this server.");
    EXPECT_TRUE(server.WaitForLog("Player (127.0.0.1) has disconnected. Reason: 1002 (Kicked - You are banned from this server.)"));
    StopAndCheck(server);
}

TEST(PlayersE2E, ChatFilesAndHostConsoleLines)
{
    // A local server (the one a game client starts for itself) has a host client: the loopback
    // client that asks for it. amy asks too, but ben was first.
    ServerOptions options = Options(Config(""));
    options.Args = {"--local_server", "1"};
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    Player a(76561190000000041ull), b(76561190000000042ull);
    ASSERT_TRUE(b.Join(server, "ben", 1));
    ASSERT_TRUE(a.Join(server, "amy", 1));
    EXPECT_TRUE(server.WaitForLog("asked to be the host client while another one is; ignored."));
    ASSERT_TRUE(server.WaitForLog("Player 'ben' (127.0.0.1) is ready!"));

    // Chat from a player reaches everyone in game with the sender's entity id.
    a.client.Send(ChatMessage("hello all"));
    for (Player* p : {&a, &b})
    {
        auto chat = p->WaitFor({3, 8});
        ASSERT_TRUE(chat.has_value());
        EXPECT_EQ(chat->size(), 2u + 4 + 9 + 4);
        EXPECT_EQ(U32At(*chat, chat->size() - 4), a.entity);
    }
    EXPECT_TRUE(server.WaitForLog("amy: hello all"));
    // The console's chat has sender 0.
    server.WriteLine("chat from the console");
    auto console = b.WaitFor({3, 8});
    ASSERT_TRUE(console.has_value());
    EXPECT_EQ(U32At(*console, console->size() - 4), 0u);

    // The host client receives the server's log lines (signal 13: text line, i32 level).
    auto logLine = b.WaitFor({3, 13});
    ASSERT_TRUE(logLine.has_value());
    EXPECT_GE(logLine->size(), 2u + 4 + 4);

    // A file nobody lists: signal 4 with the same path.
    Bytes request{3, 3};
    const std::string path = "nopack\\secret.txt";
    Bytes len(4);
    const uint32_t n = static_cast<uint32_t>(path.size());
    std::memcpy(len.data(), &n, 4);
    request.insert(request.end(), len.begin(), len.end());
    request.insert(request.end(), path.begin(), path.end());
    request.push_back(1);
    a.client.Send(request);
    auto invalid = a.WaitFor({3, 4});
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(Bytes(invalid->begin() + 2, invalid->end()), Bytes(request.begin() + 2, request.end() - 1));

    // A console line from a player that is not the host client is refused.
    const Bytes line = ConsoleLineMessage("chat sneaky");
    a.client.Send(line);
    EXPECT_TRUE(server.WaitForLog("An unautorized client 'amy' tried to send a Server Console Command: 'chat sneaky'."));
    // From the host client it runs as typed on the console.
    b.client.Send(line);
    auto relayed = a.WaitFor({3, 8});
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(U32At(*relayed, relayed->size() - 4), 0u);

    StopAndCheck(server);
}

TEST(PlayersE2E, ADedicatedServerHasNoHostClient)
{
    // A local process that asks to be the host of a dedicated server gets no console.
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000045ull);
    ASSERT_TRUE(p.Join(server, "intruder", 1));
    EXPECT_TRUE(server.WaitForLog("asked to be the host client of a dedicated server; ignored."));
    p.client.Send(ConsoleLineMessage("chat taken over"));
    EXPECT_TRUE(server.WaitForLog("An unautorized client 'intruder' tried to send a Server Console Command: 'chat taken over'."));
    EXPECT_FALSE(server.HasLog("CONSOLE: taken over"));
    StopAndCheck(server);
}

TEST(PlayersE2E, MapChangeClosesEveryPlayer)
{
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    Player a(76561190000000051ull);
    ASSERT_TRUE(a.Join(server, "traveller"));
    server.WriteLine("map kelvo-world::TestingMap");
    auto closed = a.Closed();
    ASSERT_TRUE(closed.has_value()) << server.Output();
    EXPECT_EQ(closed->code, 2006);
    EXPECT_EQ(closed->text, "Server Changing Map");
    EXPECT_TRUE(server.WaitForLog("Travelling to map 'kelvo-world::TestingMap'..."));
    // The server takes players again afterwards.
    Player b(76561190000000052ull);
    EXPECT_TRUE(b.Join(server, "after"));
    StopAndCheck(server);
}

TEST(PlayersE2E, AWholeJoinFromTheTestClientsStandardInput)
{
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    const std::string script = server.Folder() + "/client-input.txt";
    std::ofstream(script) << "connect " << server.Address() << " 76561190000000061\nwait 300\n"
                          << "identify 1.3.0 stdin-player acc-1 none 0\nwait 300\nloaded\nwait 300\nready\nwait 300\n"
                          << "chat hi there\nwait 300\nquit\n";
    const std::string command = std::string(KELVO_BINARY_DIR) + "/KelvoTestClient < " + script;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof(buffer), pipe))
        output.append(buffer, got);
    ::pclose(pipe);
    EXPECT_NE(output.find("connected"), std::string::npos) << output;
    EXPECT_NE(output.find(" 030a"), std::string::npos) << output;  // the identify request
    EXPECT_NE(output.find(" 0302"), std::string::npos) << output;  // the server information
    EXPECT_NE(output.find(" 01000000"), std::string::npos) << output; // its controller's spawn
    EXPECT_NE(output.find(" 0308"), std::string::npos) << output;  // its own chat relayed
    EXPECT_TRUE(server.WaitForLog("Player 'stdin-player' (127.0.0.1) is ready!"));
    StopAndCheck(server);
}

TEST(PlayersE2E, RepeatedJoinAndLeaveCycles)
{
    // Players come and go while the authority thread paces its passes and the log lines are
    // forwarded to the host client; a sanitizer build of the server reports nothing.
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    uint64_t steamId = 76561190000000700ull;
    for (int round = 0; round < 8; ++round)
    {
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < 3; ++i)
        {
            players.push_back(std::make_unique<Player>(steamId++));
            ASSERT_TRUE(players.back()->Join(server, "cycler" + std::to_string(round) + "-" + std::to_string(i)))
                << server.Output();
        }
        players[round % 3]->client.Send(ChatMessage("round " + std::to_string(round)));
        std::this_thread::sleep_for(150ms);
        for (auto& p : players)
            p->client.Close();
    }
    ASSERT_TRUE(server.WaitForLog("Player 'cycler7-2' (127.0.0.1 - acc-cycler7-2) has disconnected."));
    StopAndCheck(server);
}

TEST(PlayersE2E, ScriptsRefuseJoinsAndChatAndHearReady)
{
    // A package refuses one name at "PlayerConnect", swallows one chat text and logs "Ready".
    ServerOptions o = WithScriptPackage(
        "gatekeeper",
        "Server.Subscribe(\"PlayerConnect\", function(ip, account, name, steam)\n"
        "  if name == \"refused\" then return false end\n"
        "end)\n"
        "Server.Subscribe(\"Chat\", function(text, player)\n"
        "  if text == \"secret\" then return false end\n"
        "end)\n"
        "Player.Subscribe(\"Ready\", function(player) print(\"READY-EVENT\") end)\n");
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));

    Player refused(76561190000000081ull);
    ASSERT_TRUE(refused.Connect(server));
    refused.client.Send(IdentifyMessage("1.3.0", "refused", "x", "1", "", 0));
    auto closed = refused.Closed();
    ASSERT_TRUE(closed.has_value()) << server.Output();
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "You have been kicked!");

    Player welcome(76561190000000082ull);
    ASSERT_TRUE(welcome.Join(server, "welcome")) << server.Output();
    EXPECT_TRUE(server.WaitForLog("READY-EVENT")) << server.Output();

    welcome.client.Send(ChatMessage("secret"));
    welcome.client.Send(ChatMessage("public"));
    auto chat = welcome.WaitFor({3, 8});
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(std::string(chat->begin() + 6, chat->end() - 4), "public");
    EXPECT_FALSE(server.HasLog("welcome: secret"));
    StopAndCheck(server);
}

TEST(PlayersE2E, OneAddressCannotTakeEverySlot)
{
    // Idle transport connections from one address: a few are held, the next is turned away with a
    // reason and a warning line, and a freed place can be taken again.
    ServerProcess server(Options(Config("    max_players = 64\n")));
    ASSERT_TRUE(Started(server));
    std::vector<std::unique_ptr<TestClient>> idle;
    for (uint64_t i = 0; i < static_cast<uint64_t>(kelvo::steam::kDefaultMaxConnectionsPerAddress); ++i)
    {
        idle.push_back(std::make_unique<TestClient>(76561190000000900ull + i));
        ASSERT_TRUE(idle.back()->Connect(server.Address())) << i;
    }
    TestClient extra(76561190000000950ull);
    EXPECT_FALSE(extra.Connect(server.Address(), 3s));
    const auto closed = extra.WaitClosed(3s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, kelvo::steam::kEndReasonAddressLimit);
    EXPECT_EQ(closed->text, "Too many connections from your address");
    const auto refusal = server.WaitForLog("[network] refused a connection from 127.0.0.1");
    ASSERT_TRUE(refusal);
    EXPECT_NE(server.LogLines()[*refusal].find("[warning]"), std::string::npos);

    idle.front()->Close();
    idle.erase(idle.begin());
    std::unique_ptr<Player> p;
    for (int attempt = 0; attempt < 20 && !p; ++attempt)
    {
        p = std::make_unique<Player>(76561190000000960ull + attempt);
        if (!p->Join(server, "patient"))
            p.reset();
    }
    EXPECT_TRUE(p) << server.Output();
    StopAndCheck(server);
}

TEST(PlayersE2E, AFloodFromOneClientNeitherFreezesTheWorldNorFillsTheLog)
{
    ServerProcess server(Options(Config("")));
    Player honest(76561190000000971ull), flooder(76561190000000972ull);
    ASSERT_TRUE(StartedWithTwoPlayers(server, honest, "honest", flooder, "flooder"));
    const std::size_t before = server.LogLines().size();

    // Tens of thousands of refused messages (each one an error line) and some of the largest size.
    std::thread flood([&] {
        const Bytes refused{0};
        const Bytes large(kelvo::steam::kMaxMessageSize - 16, 0);
        for (int i = 1; i <= 30000; ++i)
            flooder.client.Send(i % 1000 == 0 ? large : refused);
    });
    // Once the flood is arriving, the honest player is still served.
    ASSERT_TRUE(server.WaitForLog("Invalid Packet received!", 15s, before));
    honest.client.Send(ChatMessage("still here"));
    bool relayed = false;
    while (auto chat = honest.WaitFor({3, 8}, 15s))
        if (U32At(*chat, chat->size() - 4) == honest.entity)
        {
            relayed = true;
            break;
        }
    flood.join();
    EXPECT_TRUE(relayed) << "the flood kept the honest chat out";
    // The refusals were written a few per second, and counted.
    EXPECT_TRUE(server.WaitForLog("more log lines caused by connection", 15s, before)) << server.Output();
    const auto lines = server.LogLines();
    const auto refusals = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                                        [](const std::string& l) { return l.find("Invalid Packet received!") != std::string::npos; });
    EXPECT_LT(refusals, 200) << "one line per refused message";
    StopAndCheck(server);
}

TEST(PlayersE2E, StopReleasesEveryPlayerThroughTheDisconnectRoad)
{
    ServerProcess server(Options(Config("")));
    Player a(76561190000000981ull), b(76561190000000982ull);
    ASSERT_TRUE(StartedWithTwoPlayers(server, a, "first-to-stay", b, "second-to-stay"));
    server.WriteLine("stop");
    for (Player* p : {&a, &b})
    {
        const auto closed = p->Closed();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->code, 1002);
        EXPECT_EQ(closed->text, "Server Shutdown");
    }
    EXPECT_TRUE(server.WaitExit(20s).has_value());
    for (const char* name : {"first-to-stay", "second-to-stay"})
        EXPECT_TRUE(server.HasLog(std::string("Player '") + name +
                                  "' (127.0.0.1 - acc-" + name + ") has disconnected. Reason: 1002 (Server Shutdown"))
            << server.Output();
    ExpectNoSanitizerReport(server);
}

namespace
{
// One network method call: [2][3 unused][u32 entity][u8 method][3 unused][arguments].
Bytes MethodCall(uint32_t entity, uint8_t method, const Bytes& args)
{
    Bytes m{2, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(entity >> (8 * i)));
    m.insert(m.end(), {method, 0, 0, 0});
    m.insert(m.end(), args.begin(), args.end());
    return m;
}
Bytes TextArg(const std::string& text)
{
    Bytes b(4);
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::memcpy(b.data(), &n, 4);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
} // namespace

TEST(PlayersE2E, ClientAbuseIsRefusedAndHonestPlayersAreServed)
{
    // A package gives every ready player a character and reports what scripts would see if a
    // refused call got through.
    ServerOptions o = WithScriptPackage(
        "arena",
        "local count = 0\n"
        "Player.Subscribe(\"Ready\", function(player)\n"
        "  Character(Vector(10, 20, 100), Rotator(0, 90, 0))\n"
        "  count = count + 1\n"
        "  print(\"ARENA-CHARACTER \" .. count)\n"
        "end)\n"
        "Player.Subscribe(\"Destroy\", function(player) print(\"ARENA-PLAYER-DESTROYED\") end)\n");
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));

    // A player who talks before it has joined is refused, and can still join after.
    Player early(76561190000000091ull);
    ASSERT_TRUE(early.Connect(server));
    early.client.Send(ChatMessage("before joining"));
    EXPECT_TRUE(server.WaitForLog("Dropped signal 8 from connection")) << server.Output();

    Player a(76561190000000092ull), b(76561190000000093ull);
    ASSERT_TRUE(a.Join(server, "amy")) << server.Output();
    ASSERT_TRUE(server.WaitForLog("ARENA-CHARACTER 1")) << server.Output();
    ASSERT_TRUE(b.Join(server, "ben")) << server.Output();
    ASSERT_TRUE(server.WaitForLog("ARENA-CHARACTER 2")) << server.Output();
    // The characters reach every player.
    uint32_t character = 0;
    const uint32_t characterHash = Hash31(std::string("Character"));
    while (auto spawn = a.WaitFor({1}))
        if (U32At(*spawn, 8) == characterHash)
        {
            character = U32At(*spawn, 4);
            break;
        }
    ASSERT_NE(character, 0u);
    EXPECT_FALSE(server.HasLog("before joining"));

    const Bytes zeros12(12, 0);
    struct Case
    {
        const char* what;
        uint32_t entity;
        uint8_t method;
        Bytes args;
        const char* name; // the refused method, as the warning names it
    } cases[] = {
        {"take network authority of a character", character, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0}, "SetHasNetworkAuthority"},
        {"take network authority through its own controller", a.entity, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0},
         "SetHasNetworkAuthority"},
        {"construct its own controller again", a.entity, 2, {}, "OnConstruction"},
        {"possess through its own controller", a.entity, 3, zeros12, "Possess"},
        {"un-possess through its own controller", a.entity, 4, {1}, "UnPossess"},
        {"destroy another player's controller", b.entity, 1, {}, "Destroy"},
        {"rename another player", b.entity, 7, TextArg("hijacked"), "SetName"},
        {"set another player's voice channel", b.entity, 9, {5, 0, 0, 0}, "SetVOIPChannel"},
    };
    std::size_t from = server.LogLines().size();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Refusal lines a connection causes are limited to a few a second: pace the cases so that
        // each one's own line is written.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(a.client.Send(MethodCall(c.entity, c.method, c.args)));
        const std::string refusal =
            std::string("Function: ") + c.name + ". Client: " + std::to_string(a.handle) + ".";
        const auto at = server.WaitForLog(refusal, 10s, from);
        ASSERT_TRUE(at.has_value()) << server.Output();
        from = *at + 1;
        ASSERT_TRUE(server.Running());
    }
    EXPECT_FALSE(server.HasLog("hijacked"));
    EXPECT_FALSE(server.HasLog("ARENA-PLAYER-DESTROYED"));

    // A file the requirements do not list: the package's server script.
    httplib::Client http("127.0.0.1", server.Port());
    http.set_tcp_nodelay(true);
    auto file = http.Get("/file?path=arena%2FServer%2FIndex.lua&type=0");
    ASSERT_TRUE(file) << httplib::to_string(file.error());
    EXPECT_EQ(file->status, 404);
    EXPECT_EQ(file->body.find("ARENA-CHARACTER"), std::string::npos);
    EXPECT_TRUE(server.WaitForLog("Client asked to download a file that is not in the requirements"));

    // Everyone honest is still served: the abuser's own chat, ben's controller unchanged, and the
    // early client and a newcomer join.
    b.client.Send(ChatMessage("still here"));
    for (Player* p : {&a, &b})
    {
        auto chat = p->WaitFor({3, 8});
        ASSERT_TRUE(chat.has_value()) << server.Output();
        EXPECT_EQ(U32At(*chat, chat->size() - 4), b.entity);
    }
    EXPECT_TRUE(server.WaitForLog("ben: still here"));
    ASSERT_TRUE(early.Identify("early").has_value()) << server.Output();
    early.Load();
    EXPECT_NE(early.entity, 0u);
    Player late(76561190000000094ull);
    ASSERT_TRUE(late.Join(server, "late")) << server.Output();
    EXPECT_TRUE(server.WaitForLog("Player 'late' (127.0.0.1) is ready!"));
    StopAndCheck(server);
}

namespace
{
void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes I32Arg(int32_t v)
{
    Bytes b;
    PutU32(b, static_cast<uint32_t>(v));
    return b;
}
// TakeDamage's arguments in their wire forms: amount, bone (none), type (a shot), direction,
// instigator, causer (none).
Bytes DamageArgs(int32_t amount, uint32_t instigator)
{
    uint8_t buffer[64];
    kelvo::network::NetWriter w(buffer, sizeof(buffer));
    w.WriteI32(amount);
    w.WriteString("");
    w.WriteU8(0);
    w.WriteVector(kelvo::structs::Vector{});
    w.WriteU32(instigator);
    w.WriteU32(0);
    return Bytes(buffer, buffer + w.Size());
}
// The ids a client calls them by: a character's TakeDamage, a weapon's Fire and OnReload.
constexpr uint8_t kCharacterTakeDamage = 30;
constexpr uint8_t kWeaponFire = 40;
constexpr uint8_t kWeaponOnReload = 48;

// Reads "<word> <name> <id> <id>" from the server's log.
std::pair<uint32_t, uint32_t> TwoIdsAfter(ServerProcess& server, const std::string& prefix)
{
    const auto at = server.WaitForLog(prefix);
    if (!at)
        return {0, 0};
    const std::string line = server.LogLines()[*at];
    std::istringstream in(line.substr(line.find(prefix) + prefix.size()));
    uint32_t a = 0, b = 0;
    in >> a >> b;
    return {a, b};
}
} // namespace

TEST(PlayersE2E, DamageShotsAndFloodsFromAClientStayWithinWhatItOwns)
{
    // Every ready player gets a character and a weapon with 30 rounds in the clip and 90 in the bag;
    // the handlers print what scripts would see.
    ServerOptions o = WithScriptPackage("armoury", R"(
Player.Subscribe("Ready", function(p)
    local c = Character(Vector(0, 0, 100), Rotator())
    p:Possess(c)
    local w = Weapon(Vector(), Rotator(), "kelvo-world::SK_Mannequin")
    w:SetAmmoSettings(30, 90, 30, 30)
    print("ARMED " .. p:GetName() .. " " .. c:GetID() .. " " .. w:GetID())
end)
Character.Subscribe("TakeDamage", function(c, amount, bone, kind, from, instigator)
    print("HIT " .. c:GetID() .. " " .. amount .. " by " .. (instigator and instigator:GetName() or "nobody"))
end)
Weapon.Subscribe("Reload", function(w, c, amount)
    print("RELOADED " .. w:GetID() .. " by " .. amount .. " clip " .. w:GetAmmoClip() .. " bag " .. w:GetAmmoBag())
end)
Events.Subscribe("flood", function(player) print("FLOOD-HEARD " .. player:GetName()) end)
)");
    ServerProcess server(o);
    Player a(76561190000000191ull), b(76561190000000192ull);
    ASSERT_TRUE(StartedWithTwoPlayers(server, a, "amy", b, "ben"));
    const auto [amyCharacter, amyWeapon] = TwoIdsAfter(server, "ARMED amy ");
    const auto [benCharacter, benWeapon] = TwoIdsAfter(server, "ARMED ben ");
    ASSERT_NE(amyWeapon, 0u) << server.Output();
    ASSERT_NE(benWeapon, 0u) << server.Output();
    const std::string amy = std::to_string(a.handle);
    // Damage that heals, or that is dealt in another player's name, is refused.
    struct Refused
    {
        const char* what;
        uint32_t entity;
        uint8_t method;
        Bytes args;
        const char* name;
    } refused[] = {
        {"a negative amount heals ben", benCharacter, kCharacterTakeDamage, DamageArgs(-50, a.entity), "TakeDamage"},
        {"damage in ben's name", benCharacter, kCharacterTakeDamage, DamageArgs(10, b.entity), "TakeDamage"},
        {"damage to itself in ben's name", amyCharacter, kCharacterTakeDamage, DamageArgs(10, b.entity),
         "TakeDamage"},
    };
    std::size_t from = server.LogLines().size();
    for (const Refused& c : refused)
    {
        SCOPED_TRACE(c.what);
        std::this_thread::sleep_for(300ms); // each refusal's own line, under the per-connection limit
        ASSERT_TRUE(a.client.Send(MethodCall(c.entity, c.method, c.args)));
        const auto at = server.WaitForLog(std::string("Function: ") + c.name + ". Client: " + amy + ".", 10s, from);
        ASSERT_TRUE(at.has_value()) << server.Output();
        from = *at + 1;
    }
    EXPECT_FALSE(server.HasLog("HIT ")) << server.Output();

    // Each weapon was handed to the player it was spawned for. Shots and reloads are held to what
    // the weapon holds: a report of more rounds left than the clip held keeps the clip, a shot of
    // more rounds than it held empties it, and a reload takes no more than the clip has room for.
    auto shotHeard = [](Player& p, uint32_t weapon) -> std::optional<int32_t> {
        Bytes prefix{2, 0, 0, 0};
        PutU32(prefix, weapon);
        prefix.push_back(kWeaponFire);
        auto e = p.client.WaitFor(
            [&](const ClientEvent& ev) {
                return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 16 &&
                       std::equal(prefix.begin(), prefix.end(), ev.data.begin());
            },
            10s);
        if (!e)
            return std::nullopt;
        return static_cast<int32_t>(U32At(e->data, 12));
    };
    ASSERT_TRUE(a.client.Send(MethodCall(amyWeapon, kWeaponFire, I32Arg(1000))));
    EXPECT_EQ(shotHeard(b, amyWeapon), 30) << "more rounds left than the clip held";
    ASSERT_TRUE(a.client.Send(MethodCall(amyWeapon, kWeaponFire, I32Arg(-5))));
    EXPECT_EQ(shotHeard(b, amyWeapon), 0) << "more rounds fired than the clip held";
    ASSERT_TRUE(a.client.Send(MethodCall(amyWeapon, kWeaponOnReload, I32Arg(1000))));
    EXPECT_TRUE(server.WaitForLog("RELOADED " + std::to_string(amyWeapon) + " by 30 clip 30 bag 60", 10s, from))
        << server.Output();

    // A value whose type byte is unknown is one warning; one message of twenty thousand writes a
    // few of them and a count, not a line per byte.
    std::this_thread::sleep_for(1100ms);
    Bytes flood{5};
    PutU32(flood, 5);
    flood.insert(flood.end(), {'f', 'l', 'o', 'o', 'd'});
    constexpr uint32_t kValues = 20000;
    PutU32(flood, kValues);
    flood.insert(flood.end(), kValues, 0xEE);
    const std::size_t beforeFlood = server.LogLines().size();
    ASSERT_TRUE(a.client.Send(flood));
    ASSERT_TRUE(server.WaitForLog("FLOOD-HEARD amy", 10s, beforeFlood)) << server.Output();
    EXPECT_TRUE(server.WaitForLog("more log lines caused by connection " + amy + " within one second.", 10s,
                                  beforeFlood))
        << server.Output();
    const auto lines = server.LogLines();
    const auto warnings =
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(beforeFlood), lines.end(), [](const std::string& l) {
            return l.find("Received invalid Scripting Value Data") != std::string::npos;
        });
    EXPECT_GE(warnings, 1);
    EXPECT_LE(warnings, kLogSourceLinesPerSecond);

    // Requests for an unlisted file (the package's server script) on one HTTP connection: each
    // is refused, and the refusals are a few lines and a count as well (counted by the address).
    {
        const std::size_t beforeRequests = server.LogLines().size();
        httplib::Client http("127.0.0.1", server.Port());
        http.set_tcp_nodelay(true);
        http.set_keep_alive(true);
        constexpr int kRequests = 60;
        for (int i = 0; i < kRequests; ++i)
        {
            auto file = http.Get("/file?path=armoury%2FServer%2FIndex.lua&type=0");
            ASSERT_TRUE(file) << httplib::to_string(file.error());
            EXPECT_EQ(file->status, 404);
        }
        http.stop();
        EXPECT_TRUE(server.WaitForLog("more requests from '127.0.0.1' were refused", 10s, beforeRequests))
            << server.Output();
        const auto requestLines = server.LogLines();
        const auto refusals = std::count_if(
            requestLines.begin() + static_cast<std::ptrdiff_t>(beforeRequests), requestLines.end(),
            [](const std::string& l) { return l.find("not in the requirements") != std::string::npos; });
        EXPECT_GE(refusals, 1);
        EXPECT_LT(refusals, kRequests / 2) << "one line per refused request";
    }

    // The honest player is still served: its damage in its own name and its shot count.
    ASSERT_TRUE(b.client.Send(MethodCall(amyCharacter, kCharacterTakeDamage, DamageArgs(10, b.entity))));
    EXPECT_TRUE(server.WaitForLog("HIT " + std::to_string(amyCharacter) + " 10 by ben", 10s, from))
        << server.Output();
    ASSERT_TRUE(b.client.Send(MethodCall(benWeapon, kWeaponFire, I32Arg(29))));
    EXPECT_EQ(shotHeard(a, benWeapon), 29);
    Player late(76561190000000193ull);
    ASSERT_TRUE(late.Join(server, "late")) << server.Output();
    EXPECT_TRUE(server.WaitForLog("ARMED late "));
    StopAndCheck(server);
}

namespace
{
// A package that acts on players by name once they are ready: the road of possession, a kick and
// a ban; it prints what both objects hear.
ServerOptions PossessionWorld()
{
    ServerOptions o = Options(Config("", "    packages = [\"possession\"]\n"));
    o.Files["Packages/possession/Package.toml"] = "[package]\nname = \"possession\"\ntype = \"script\"\n";
    o.Files["Packages/possession/Server/Index.lua"] = R"(
Player.Subscribe("Possess", function(p, c) print("EV Player.Possess " .. c:GetID()) end)
Player.Subscribe("UnPossess", function(p, c) print("EV Player.UnPossess " .. c:GetID()) end)
Character.Subscribe("Possessed", function(c, p) print("EV Character.Possessed " .. c:GetID()) end)
Character.Subscribe("UnPossessed", function(c, p) print("EV Character.UnPossessed " .. c:GetID()) end)
Player.Subscribe("Destroy", function(p) print("DESTROY-IP " .. p:GetName() .. " " .. p:GetIP()) end)
Player.Subscribe("Ready", function(p)
    local name = p:GetName()
    if name == "roader" then
        local c1 = Character(Vector(0, 0, 0))
        local c2 = Character(Vector(100, 0, 0))
        print("IDS " .. c1:GetID() .. " " .. c2:GetID())
        p:Possess(c1)
        p:Possess(c2)
        p:UnPossess()
        p:Possess(c1)
        c1:Destroy()
        print("AFTER-DESTROY " .. tostring(p:GetControlledCharacter()))
        -- Held until the server stops: the stop ends a possessed character.
        p:Possess(c2)
    elseif name == "afk" then
        Timer.SetTimeout(function() p:Kick("AFK") end, 50)
    elseif name == "banned" then
        Timer.SetTimeout(function() p:Ban("bye") end, 50)
    end
end)
)";
    return o;
}
} // namespace

TEST(PlayersE2E, ScriptsPossessKickAndBan)
{
    ServerProcess server(PossessionWorld());
    ASSERT_TRUE(Started(server));

    Player roader(76561190000000091ull);
    ASSERT_TRUE(roader.Join(server, "roader")) << server.Output();
    ASSERT_TRUE(server.WaitForLog("AFTER-DESTROY nil")) << server.Output();
    const auto ids = server.WaitForLog("IDS ");
    ASSERT_TRUE(ids.has_value());
    std::istringstream line(server.LogLines()[*ids].substr(server.LogLines()[*ids].find("IDS ") + 4));
    uint32_t c1 = 0, c2 = 0;
    line >> c1 >> c2;
    ASSERT_NE(c1, 0u);
    // Both objects hear each step, the player first.
    const std::string a = std::to_string(c1), b = std::to_string(c2);
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(
        server.LogLines(),
        {"EV Player.Possess " + a, "EV Character.Possessed " + a, "EV Player.UnPossess " + a,
         "EV Character.UnPossessed " + a, "EV Player.Possess " + b, "EV Character.Possessed " + b,
         "EV Player.UnPossess " + b, "EV Character.UnPossessed " + b, "EV Player.Possess " + a,
         "EV Character.Possessed " + a, "EV Player.UnPossess " + a, "EV Character.UnPossessed " + a,
         "AFTER-DESTROY nil"},
        &missing))
        << missing;

    // The client sees, in order: its authority over each character, the controller's
    // Possess/UnPossess calls, and the destroyed character's end after its un-possession.
    std::vector<std::string> seen;
    while (auto m = roader.client.WaitFor(
               [&](const ClientEvent& ev) {
                   return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 12 && ev.data[0] == 2;
               },
               2s))
    {
        const uint32_t entity = U32At(m->data, 4);
        const uint8_t method = m->data[8];
        if (entity == roader.entity && (method == 3 || method == 4))
            seen.push_back(std::string(method == 3 ? "Possess " : "UnPossess ") +
                           (method == 3 ? std::to_string(U32At(m->data, 12)) : ""));
        else if ((entity == c1 || entity == c2) && method == 0 && m->data.size() == 21 && m->data[12] == 1)
            seen.push_back("Authority " + std::to_string(entity));
        else if (entity == c1 && method == 1)
            seen.push_back("Destroy " + std::to_string(entity));
        if (!seen.empty() && seen.back().rfind("Destroy", 0) == 0)
            break;
    }
    // (The only player already simulates both characters from their spawn, so possessing them
    // changes no authority holder and sends no further authority message.)
    EXPECT_EQ(seen, (std::vector<std::string>{"Authority " + a, "Authority " + b, "Possess " + a, "UnPossess ",
                                              "Possess " + b, "UnPossess ", "Possess " + a, "UnPossess ",
                                              "Destroy " + a}));

    // A kick closes the client with the reason; the leaving player's address is still readable.
    Player afk(76561190000000092ull);
    ASSERT_TRUE(afk.Join(server, "afk")) << server.Output();
    auto kicked = afk.Closed();
    ASSERT_TRUE(kicked.has_value()) << server.Output();
    EXPECT_EQ(kicked->code, 1002);
    EXPECT_EQ(kicked->text, "Kicked: AFK");
    EXPECT_TRUE(server.WaitForLog("Player 'afk' has been kicked (reason: AFK)."));
    EXPECT_TRUE(server.WaitForLog("DESTROY-IP afk 127.0.0.1"));

    // A ban closes the client, reaches Config.toml at once and refuses the next join.
    Player banned(76561190000000093ull);
    ASSERT_TRUE(banned.Join(server, "banned")) << server.Output();
    auto closed = banned.Closed();
    ASSERT_TRUE(closed.has_value()) << server.Output();
    EXPECT_EQ(closed->text, "Banned: bye");
    // The file is written right after the connection closes: read it until it holds the address.
    std::string text;
    for (int attempt = 0; attempt < 50 && text.find("\"127.0.0.1\"") == std::string::npos; ++attempt)
    {
        std::this_thread::sleep_for(100ms);
        std::ifstream config(std::filesystem::path(server.Folder()) / "Config.toml");
        text.assign(std::istreambuf_iterator<char>(config), {});
    }
    EXPECT_NE(text.find("\"127.0.0.1\""), std::string::npos) << text;
    Player again(76561190000000094ull);
    ASSERT_TRUE(again.Connect(server));
    again.client.Send(IdentifyMessage("1.3.0", "again", "x", "1", "", 0));
    auto refused = again.Closed();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, "You are banned from this server.");
    StopAndCheck(server);
}

// A name too big for the player's spawn message would hide the player from everyone who joins
// later: a script is told, a client's own call is dropped with a warning, and a later joiner still
// gets the player with its name unchanged.
TEST(PlayersE2E, ANameTooBigForThePlayerIsRefusedAndLaterJoinersStillGetThePlayer)
{
    ServerOptions o = WithScriptPackage("names",
                                        "Player.Subscribe(\"Ready\", function(p)\n"
                                        "  local ok = pcall(function() p:SetName(string.rep(\"n\", 2 * 1024 * 1024)) end)\n"
                                        "  print(\"RENAMED \" .. tostring(ok) .. \" \" .. #p:GetName())\n"
                                        "end)\n");
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    Player a(76561190000000291ull), b(76561190000000292ull);
    ASSERT_TRUE(a.Join(server, "amy")) << server.Output();
    ASSERT_TRUE(server.WaitForLog("RENAMED false 3")) << server.Output();

    // The largest name one call can carry: the call fits the buffer exactly, the spawn message
    // that would hold it does not.
    const std::size_t from = server.LogLines().size();
    ASSERT_TRUE(a.client.Send(MethodCall(a.entity, 7, TextArg(std::string(1048560, 'n')))));
    ASSERT_TRUE(server.WaitForLog("Dropped a network call of 'SetName' on Entity 'Player' from Client " +
                                      std::to_string(a.handle),
                                  15s, from))
        << server.Output().substr(0, 4000);

    // A name that could never travel in a spawn message is refused when the player identifies
    // (the name is carried twice beside the account id).
    Player huge(76561190000000294ull);
    ASSERT_TRUE(huge.Connect(server));
    huge.client.Send(IdentifyMessage("1.3.0", std::string(524288, 'h'), "acc", "1", "", 0));
    const auto refused = huge.Closed();
    ASSERT_TRUE(refused.has_value()) << server.Output().substr(0, 4000);
    EXPECT_EQ(refused->text, "Your name is too long!");
    EXPECT_TRUE(server.WaitForLog("do not fit a player's spawn message")) << server.Output().substr(0, 4000);

    ASSERT_TRUE(b.Connect(server) && b.Identify("ben").has_value()) << server.Output();
    const std::vector<Bytes> spawns = b.Load();
    const uint32_t playerHash = Hash31(std::string("Player"));
    const auto amy = std::find_if(spawns.begin(), spawns.end(), [&](const Bytes& s) {
        return U32At(s, 8) == playerHash && U32At(s, 4) == a.entity;
    });
    ASSERT_NE(amy, spawns.end()) << "the later joiner did not get the first player";
    EXPECT_EQ(U32At(*amy, 16), 3u);
    EXPECT_EQ(std::string(amy->begin() + 20, amy->begin() + 23), "amy");
    EXPECT_FALSE(server.HasLog("does not fit the outgoing buffer"));
    StopAndCheck(server);
}

// A server name too long for the server information is put back to the default at start, so
// players still get past the server information.
TEST(PlayersE2E, AServerNameTooLongForTheServerInformationIsReplaced)
{
    ServerProcess server(Options(Config("    name = \"" + std::string(2000000, 'n') + "\"\n")));
    ASSERT_TRUE(Started(server));
    EXPECT_TRUE(server.HasLog("Configuration: The setting 'name' does not fit the server information")) << server.Output();
    Player a(76561190000000293ull);
    ASSERT_TRUE(a.Connect(server)) << server.Output();
    const auto info = a.Identify("amy");
    ASSERT_TRUE(info.has_value()) << server.Output().substr(0, 4000);
    kelvo::network::NetReader r(info->data(), info->size());
    r.Skip(6);
    r.ReadString();
    EXPECT_EQ(r.ReadString(), "kelvo world server");
    a.Load();
    EXPECT_NE(a.entity, 0u);
    StopAndCheck(server);
}

namespace
{
// Every byte but letters and digits as %XX: the text reaches the server's query decoding whole.
std::string PercentEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte))
            out += c;
        else
            out += {'%', hex[byte >> 4], hex[byte & 15]};
    }
    return out;
}
} // namespace

// Text from outside is data in the log: a hostile text on each road a peer has into the log forges
// no line there and leaves no byte a terminal would act on, and a name with a NUL is shown whole on
// every later line about its player.
TEST(PlayersE2E, OutsideTextForgesNoLogLineAndDrivesNoTerminal)
{
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    // A line break and a whole line of the log's form, colours, a cleared screen, the terminal's
    // title, a backspace, DEL, C1 controls alone and in UTF-8, a byte no UTF-8 has.
    const std::string forged =
        "\r\n[2000-01-01 00:00:00] [display]  FORGED\x1b[2J\x1b[31m\x1b]0;owned\x07\b\x7f\x9b\xc2\x85\xff";
    const std::string name = std::string("ev\0il", 5) + forged;
    const std::string shownName = "ev\\x00il\\r";

    Player p(76561190000000301ull), early(76561190000000302ull);
    httplib::Client http("127.0.0.1", server.Port());
    http.set_tcp_nodelay(true);
    http.set_url_encode(false);
    const struct
    {
        const char* road;
        std::function<void()> send;
        std::string shown; // how the line shows the hostile text's start
    } roads[] = {
        {"the identify name, before any ticket is checked",
         [&] { ASSERT_TRUE(p.Connect(server) && p.Identify(name).has_value()) << server.Output(); },
         "is connecting ('" + shownName},
        {"a remote event's name",
         [&] {
             ASSERT_TRUE(early.Connect(server));
             early.client.Send(RemoteEventMessage("event" + forged));
         },
         "Player not found for RemoteEvent 'event\\r"},
        {"a file path asked over HTTP on the game port",
         [&] {
             auto answer = http.Get(("/file?type=0&path=" + PercentEncoded("path" + forged)).c_str());
             ASSERT_TRUE(answer) << httplib::to_string(answer.error());
             EXPECT_EQ(answer->status, 404);
         },
         "not in the requirements: 'path\\r"},
        {"a chat line",
         [&] {
             p.Load();
             ASSERT_NE(p.entity, 0u);
             p.client.Send(ReadyMessage());
             p.client.Send(ChatMessage("chat" + forged));
         },
         "[chat]     [thread #"},
        {"a close text", [&] { p.client.Close(1000, "close" + forged); }, "has disconnected. Reason: "},
    };
    for (const auto& road : roads)
    {
        SCOPED_TRACE(road.road);
        road.send();
        EXPECT_TRUE(server.WaitForLog(road.shown)) << server.Output();
    }
    // The chat line and the close text as they were shown (each after a name of several lines).
    EXPECT_TRUE(server.WaitForLog(std::string(kLogContinuation) + "[2000-01-01 00:00:00] [display]  FORGED"
                                                                  "\\x1b[2J\\x1b[31m\\x1b]0;owned\\x07\\x08\\x7f\\x9b"
                                                                  "\\u0085\\xff: chat\\r"));
    EXPECT_TRUE(server.WaitForLog(" - close\\r"));
    StopAndCheck(server);

    const std::vector<std::string> lines = server.LogLines();
    for (const std::string& line : lines)
    {
        // Every line is one the server wrote, or a continuation of one.
        EXPECT_TRUE(line.rfind("[20", 0) == 0 || line.rfind(kLogContinuation, 0) == 0) << line;
        EXPECT_NE(line.rfind("[2000-01-01", 0), 0u) << line;
        for (const char* raw : {"\r", "\x1b", "\x07", "\b", "\x7f", "\x9b", "\xc2\x85", "\xff"})
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
    // The NUL cut nothing: the lines about the player go on past its name.
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(lines,
                                       {"is connecting ('" + shownName, "Player '" + shownName,
                                        "\\xff' (127.0.0.1 - acc-ev", "has connected!", "\\xff' (127.0.0.1) is ready!",
                                        "Player '" + shownName, "has disconnected. Reason: "},
                                       &missing))
        << missing << "\n"
        << server.LogText();
}

// Lines one address can cause are bounded per address, not per connection: a hundred refused
// requests, each on a connection of its own, give a line at once and then a line with the count.
TEST(PlayersE2E, RefusedRequestsOfOneAddressAreCountedNotEachWritten)
{
    ServerProcess server(Options(Config("")));
    ASSERT_TRUE(Started(server));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
    {
        httplib::Client http("127.0.0.1", server.Port());
        http.set_tcp_nodelay(true);
        http.set_keep_alive(false);
        auto answer = http.Get(("/file?type=0&path=forged" + std::to_string(i)).c_str());
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 404);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const auto counted = server.WaitForLog("more requests from '127.0.0.1' were refused; the latest: ");
    ASSERT_TRUE(counted.has_value()) << server.Output();
    StopAndCheck(server);

    // A line per report interval (5 s) at most, and the counts add up to every request.
    uint64_t requests = 0;
    size_t written = 0;
    for (const std::string& line : server.LogLines())
    {
        if (line.find("Client asked to download a file that is not in the requirements: 'forged") == std::string::npos)
            continue;
        ++written;
        const size_t more = line.find(" more requests from '127.0.0.1' were refused");
        requests += more == std::string::npos ? 1 : std::stoull(line.substr(line.rfind("HTTP Server: ", more) + 13));
    }
    EXPECT_EQ(requests, 100u) << server.LogText();
    EXPECT_LE(written, 2u + static_cast<size_t>(took / std::chrono::seconds(5))) << server.LogText();
}
