// KelvoClient against a server whose packages attack the engine's own tables: a server script
// overwrites the registry of its state, and the client script it sends tries the same and breaks
// what it can reach without the debug library. Both processes live on; the client receives the
// world, says it is ready by itself and answers its own Player methods. A store whose archive
// the installer refuses: the join ends there and the client goes no further. And a server that
// lists a file and never answers its request: the client ends its join instead of waiting. A
// server whose large file never ends, and a lookup service that never answers: the client ends its
// join at the file's listed size, and a stop ends it during the lookup or a store pack's download.
#include "ServerProcess.h"
#include "ServerAssertions.h"

#include "../../content/ContentTestUtil.h"
#include "../../content/MisbehavingPeer.h"
#include "../../content/OwnNamespaces.h"
#include "../../depot/DepotTestStore.h"
#include "../../steam/LoopbackServer.h"
#include "client/KelvoClient.h"
#include "content/Requirements.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
ServerOptions HostileServer()
{
    ServerOptions o;
    // Overwrites every integer entry of its state's registry (past the main thread and globals),
    // then the class and object tables by name.
    const std::string breakRegistry =
        "local r = debug.getregistry()\n"
        "for k in pairs(r) do if math.type(k) == 'integer' and k > 2 then r[k] = 5 end end\n"
        "r.classes = 5 r.userdata = 5\n";
    o.Files["Packages/hostile/Package.toml"] = "[package]\nname = \"hostile\"\ntype = \"script\"\n";
    o.Files["Packages/hostile/Server/Index.lua"] = breakRegistry + "print('HOSTILE-SERVER-DONE')\n";
    o.Files["Packages/hostile/Client/Index.lua"] =
        "Package.Log('HOSTILE-CLIENT-DEBUG ' .. tostring(debug and debug.getregistry))\n"
        "pcall(function()\n" + breakRegistry + "end)\n"
        "for _, c in ipairs({Character, Player, Prop}) do\n"
        "  for _, k in ipairs({'__get', '__set', '__methods', '__custom_function', '__destroyedMT', '__live', "
        "'__count'}) do rawset(c, k, 5) end\n"
        "  setmetatable(c, {__index = function() error('boom') end, __newindex = function() error('boom') end})\n"
        "end\n"
        "Package.Log('HOSTILE-CLIENT-DONE')\n";
    // A well-behaved package gives every ready player a character and its client script reports
    // what the client's own Player methods answer.
    o.Files["Packages/good/Package.toml"] = "[package]\nname = \"good\"\ntype = \"script\"\n";
    o.Files["Packages/good/Server/Index.lua"] =
        "Player.Subscribe('Ready', function(player)\n"
        "  local c = Character(Vector(10, 20, 100), Rotator(0, 90, 0))\n"
        "  player:Possess(c)\n"
        "  print('GOOD-POSSESSED')\n"
        "end)\n";
    o.Files["Packages/good/Client/Index.lua"] =
        "Player.Subscribe('Possess', function(player, character)\n"
        "  local l, r = player:GetCameraLocation(), player:GetCameraRotation()\n"
        "  local ok, err = pcall(character.SetMaterialFromWebUI, character, character)\n"
        "  Package.Log(string.format('GOOD-CAMERA %s %g %g %g %g %s', tostring(player:IsLocalPlayer()), l.X, l.Y, "
        "l.Z, r.Yaw, tostring(err)))\n"
        "end)\n";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"hostile\", \"good\"]\n";
    return o;
}

// SIGTERM ends the client within five seconds with exit status 0, its request named as abandoned:
// what went otherwise, or nothing.
std::string ASIGTERMEndsItAtOnce(ServerProcess& client, const std::string& abandoned)
{
    const auto signalled = std::chrono::steady_clock::now();
    client.SendSignal(SIGTERM);
    const auto status = client.WaitExit(10s);
    if (!status.has_value())
        return "it did not end after SIGTERM.\n" + client.Output();
    std::string failures;
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (took >= Scaled(std::chrono::seconds(5)))
        failures += "it ended " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                    " ms after SIGTERM. ";
    if (!status->Exited || status->Code != 0)
        failures += "it did not exit with 0. ";
    if (client.Output().find(abandoned) == std::string::npos)
        failures += "no line '" + abandoned + "'. ";
    return failures.empty() ? failures : failures + "\n" + client.Output();
}

void ExpectASIGTERMEndsItAtOnce(ServerProcess& client, const std::string& abandoned)
{
    EXPECT_EQ(ASIGTERMEndsItAtOnce(client, abandoned), "");
}

// A client that joins game.example:7777, a name it must look up first (with the environment given).
// An ignored signal stays ignored across exec, and the harness ignores SIGPIPE before it starts a
// program: the client is started with the default action, so only its own guard ignores it.
ServerOptions ClientOfAHostName(std::map<std::string, std::string> env)
{
    ServerOptions o;
    o.Program = "/usr/bin/env";
    o.WriteConfig = false;
    o.AutoPorts = false;
    o.Offline = false;
    o.Env = std::move(env);
    o.Args = {"--default-signal=PIPE", ClientBinary(), "--connect", "game.example:7777", "--folder", "."};
    return o;
}
} // namespace

TEST(ClientHostileE2E, ScriptsThatOverwriteTheRegistryBreakOnlyTheirOwnPackage)
{
    ServerProcess server(HostileServer());
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("HOSTILE-SERVER-DONE", 10s)) << server.Output();
    auto client = StartClient(server);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->WaitForOutput("HOSTILE-CLIENT-DONE", 30s)) << client->Output();
    // The client state has no way to the registry at all.
    EXPECT_TRUE(client->WaitForOutput("HOSTILE-CLIENT-DEBUG nil", 1s)) << client->Output();
    // Without any input line the client says it is ready; the server's good package answers
    // with a character, which reaches every package of the client (the broken one included).
    ASSERT_TRUE(client->WaitForOutput("Told the server this player is ready.", 30s)) << client->Output();
    ASSERT_TRUE(server.WaitForLog("GOOD-POSSESSED", 15s)) << server.Output();
    ASSERT_TRUE(client->WaitForOutput("of class 'Character' received.", 15s)) << client->Output();
    ASSERT_TRUE(client->WaitForOutput("GOOD-CAMERA ", 15s)) << client->Output();
    // A headless client's camera sits at its character; it has no web UI to draw from.
    EXPECT_TRUE(client->WaitForOutput("GOOD-CAMERA true 10 20 100 90 ", 1s)) << client->Output();
    EXPECT_TRUE(client->WaitForOutput("no web UI", 1s)) << client->Output();

    client->WriteLine("quit");
    const auto status = client->WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << client->Output();
    EXPECT_TRUE(server.Running()) << server.Output();
    StopWithExitZero(server);
}

namespace
{
// A server whose one asset pack, "cars", comes from the store: no package, so the install is the
// only thing a joining client fetches, and its outcome is the last word of the transfer whatever
// the timing.
constexpr const char* kStorePackToml = "[asset_pack]\nname = \"Cars\"\nversion = \"1.0.0\"\n[assets]\n";

ServerOptions ServerWithStorePack(const depot_test::TestStore& store)
{
    ServerOptions options;
    options.Env = store.Environment();
    options.Args = {"--assets", "cars"};
    options.Files["Assets/cars/Assets.toml"] = kStorePackToml;
    options.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n";
    return options;
}

// A client joining server that takes its store pack from the same store.
ServerOptions ClientOfStorePack(const depot_test::TestStore& store, const ServerProcess& server)
{
    ServerOptions o;
    o.Program = ClientBinary();
    o.WriteConfig = false;
    o.AutoPorts = false;
    o.Offline = false;
    o.Env = store.Environment();
    o.Args = {"--connect", server.Address(), "--folder", ".", "--debug"};
    return o;
}
} // namespace

// The server takes an asset pack from the Depot; the store hands the client an archive that climbs
// out of its folder. The install is refused and the join ends with the download failure: the map
// and the packages are never loaded, and nothing is sent on the closed connection.
TEST(ClientHostileE2E, ARefusedStoreArchiveEndsTheJoinThere)
{
    if (!depot_test::TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    depot_test::TestStore store;
    store.SetArchive("cars", {{"cars/Assets.toml", kStorePackToml}, {"../escape.txt", "x"}});
    store.ListAssetPack("cars", "Cars", "1.0.0");
    ServerProcess server(ServerWithStorePack(store));
    ASSERT_TRUE(Started(server));

    ServerProcess client(ClientOfStorePack(store, server));
    ASSERT_TRUE(client.Start());
    // The connection ended by itself: the program stops with 1.
    const auto status = client.WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << client.Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << client.Output();
    const std::string output = client.Output();
    EXPECT_NE(output.find("leads outside its folder"), std::string::npos) << output;
    EXPECT_NE(output.find("Failed to download file: 'Cars'!"), std::string::npos) << output;
    for (const char* later : {"Finished! Loading the map...", "Loaded the map", "the server was told",
                              "Failed to send a message", "Told the server this player is ready."})
        EXPECT_EQ(output.find(later), std::string::npos) << later << "\n" << output;
    for (const char* escaped : {"/escape.txt", "/Assets/escape.txt"})
        EXPECT_FALSE(std::filesystem::exists(client.Folder() + escaped)) << escaped;
    EXPECT_FALSE(server.HasLog("has connected!")) << server.Output();
    StopWithExitZero(server);
}

namespace
{
// Little-endian wire pieces of the fake server's messages.
void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, const std::string& text)
{
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// A server of a test's own making: the game transport (UDP) and the HTTP routes (TCP) share the
// port number, as a server's do. Routes are added to http before Start.
struct FakeServer
{
    std::unique_ptr<kelvo::steam::testing::LoopbackServer> game;
    httplib::Server http;
    std::thread thread;
    // Set before the HTTP server stops, so a route that is still sending lets go.
    std::atomic<bool> released{false};

    bool Start()
    {
        for (int attempt = 0; attempt < 5 && !game; ++attempt)
        {
            game = std::make_unique<kelvo::steam::testing::LoopbackServer>();
            if (!http.bind_to_port("127.0.0.1", game->Port()))
                game.reset(); // the TCP port of that number is taken: another pair
        }
        if (game)
            thread = std::thread([this] { http.listen_after_bind(); });
        return game != nullptr;
    }
    ~FakeServer()
    {
        released = true;
        http.stop();
        if (thread.joinable())
            thread.join();
    }

    // Lists one asset file of the given size at "/requirements" (with a hash no content has).
    void ListAsset(const std::string& file, uint32_t size)
    {
        KelvoRequirementLists lists;
        lists.asset_paths = {file};
        lists.asset_hashes = {12345};
        lists.asset_sizes = {size};
        http.Get("/requirements", [requirements = SerializeRequirements(lists)](const httplib::Request&,
                                                                                httplib::Response& response) {
            response.set_content(requirements, "application/octet-stream");
        });
    }

    // The client program, joining this server.
    ServerOptions Client() const
    {
        ServerOptions o;
        o.Program = ClientBinary();
        o.WriteConfig = false;
        o.AutoPorts = false;
        o.Offline = false;
        o.Args = {"--connect", game->Address(), "--folder", ".", "--debug", "--client_version", "1.0.0"};
        return o;
    }

    // Runs the game transport until the client ends, the deadline passes or `until` (when given)
    // holds: the server's information (a matching version, no password) goes out once the client
    // is connected, and every message the client sends is handed to seen. Whether the information
    // went out.
    bool Serve(ServerProcess& client, const char* name, const char* description,
               std::chrono::steady_clock::time_point deadline,
               const std::function<void(const std::vector<uint8_t>&)>& seen,
               const std::function<bool()>& until = {})
    {
        std::vector<uint8_t> info{3, 2};
        PutU32(info, 1);
        for (const char* text : {"127.0.0.1", name, description})
            PutText(info, text);
        PutU32(info, 8);
        PutText(info, "");
        PutText(info, "1.0.0");
        PutU32(info, 0);
        PutU32(info, 0);
        bool informed = false;
        while (client.Running() && std::chrono::steady_clock::now() < deadline && !(until && until()))
        {
            game->Pump();
            for (const auto& status : game->Statuses())
                if (!informed && status.info.state == kelvo::steam::ConnectionState::Connected)
                    informed = game->sockets.SendMessageToConnection(status.connection, info.data(),
                                                                     static_cast<uint32_t>(info.size()),
                                                                     kelvo::steam::kSendReliable, nullptr) ==
                               kelvo::steam::Result::OK;
            for (const auto& received : game->TakeReceived())
                seen(received.data);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return informed;
    }
};
// Whether output holds text on an Error line.
bool OnAnErrorLine(const std::string& output, const std::string& text)
{
    const size_t at = output.find(text);
    if (at == std::string::npos)
        return false;
    const size_t line = output.rfind('\n', at) + 1; // npos + 1: the first line
    return output.substr(line, at - line).find("[error]") != std::string::npos;
}
} // namespace

// A server of its own making: it lets the client in, sends its information, lists one small asset
// file at "/requirements" and never answers the client's request for it. The client ends its join
// with an Error line naming the file once the file-answer time has passed, and exits with 1.
TEST(ClientHostileE2E, AFileRequestTheServerNeverAnswersEndsTheJoin)
{
    const std::string file = "pack\\a.txt";
    FakeServer server;
    server.ListAsset(file, 10);
    ASSERT_TRUE(server.Start());
    ServerProcess client(server.Client());
    ASSERT_TRUE(client.Start());

    std::vector<uint8_t> request{3, 3};
    PutText(request, file);
    request.push_back(1);
    bool asked = false;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(
                                                                    static_cast<int>(kelvo::client::kFileAnswerTimeoutSeconds) + 30));
    const bool informed = server.Serve(client, "silent", "lists a file it never sends", deadline,
                                       [&](const std::vector<uint8_t>& data) { asked = asked || data == request; });
    EXPECT_TRUE(informed) << client.Output();
    EXPECT_TRUE(asked) << client.Output();
    const auto status = client.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << client.Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << client.Output();
    const std::string output = client.Output();
    EXPECT_TRUE(OnAnErrorLine(output, "The server did not answer the request for file '" + file + "' within 30 seconds."))
        << output;
    EXPECT_NE(output.find("Failed to download file: '" + file + "'!"), std::string::npos) << output;
    EXPECT_EQ(output.find("Finished! Loading the map..."), std::string::npos) << output;
}

// A server of its own making lets the client in and holds its "/requirements" request without a
// word. However the client is stopped (SIGTERM or a typed "quit"), it exits with 0 and the request
// it abandoned is named on an Error line first: the program waits for its requests' last lines.
TEST(ClientHostileE2E, AStopNamesTheRequirementsRequestItAbandons)
{
    for (const bool typed : {false, true})
    {
        SCOPED_TRACE(typed ? "a typed quit" : "SIGTERM");
        FakeServer server;
        std::atomic<int> asked{0};
        server.http.Get("/requirements", [&](const httplib::Request&, httplib::Response& response) {
            ++asked;
            // Silent until the test lets go, and never past a minute.
            for (int i = 0; i < 600 && !server.released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            response.status = 503;
        });
        ASSERT_TRUE(server.Start());
        ServerProcess client(server.Client());
        ASSERT_TRUE(client.Start());
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
        server.Serve(client, "mute", "holds its requirements", deadline, [](const std::vector<uint8_t>&) {},
                     [&] { return asked > 0; });
        ASSERT_GT(asked.load(), 0) << client.Output();

        if (typed)
            client.WriteLine("quit");
        else
            client.SendSignal(SIGTERM);
        const auto status = client.WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << client.Output();
        EXPECT_TRUE(status->Exited && status->Code == 0) << client.Output();
        const std::string line = "HTTP Request abandoned: '" + server.game->Address() + "/requirements'.";
        EXPECT_TRUE(OnAnErrorLine(client.Output(), line)) << line << "\n" << client.Output();
    }
}

// A server of its own making lists one large asset file (700,000 bytes) and answers its "/file"
// request with a body without a length that never ends. The client stops at the listed size, ends
// its join with an Error line naming the file, leaves no partial file and exits with 1.
TEST(ClientHostileE2E, ALargeFileWithoutEndEndsTheJoinAtItsListedSize)
{
    const std::string file = "pack\\big.bin";
    std::atomic<uint64_t> served{0};
    FakeServer server;
    server.ListAsset(file, 700000);
    server.http.Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            const std::string piece(16 * 1024, 'x');
            // Ends by itself long after the bound (a client without one would take it all).
            if (server.released || served > (256ull << 20))
                return false;
            served += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    ASSERT_TRUE(server.Start());
    ServerProcess client(server.Client());
    ASSERT_TRUE(client.Start());

    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    const bool informed =
        server.Serve(client, "endless", "lists a file without end", deadline, [](const std::vector<uint8_t>&) {});
    EXPECT_TRUE(informed) << client.Output();
    const auto status = client.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << client.Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << client.Output();
    const std::string output = client.Output();
    EXPECT_NE(output.find("The answer is larger than the 700000 bytes allowed."), std::string::npos) << output;
    EXPECT_TRUE(OnAnErrorLine(output, "Failed to download file '" + file + "' over HTTP.")) << output;
    EXPECT_LT(served.load(), 256ull << 20) << "the client read on past the listed size";
    for (const char* left : {"/Assets/pack/big.bin", "/Assets/pack/big.bin.part", "/Assets/pack/big.bin.part.download"})
        EXPECT_FALSE(std::filesystem::exists(client.Folder() + left)) << left;
}

// A host name resolved through a lookup service that never answers holds the client's main thread;
// SIGTERM still ends the client at once (exit status 0, as any requested stop). The client ignores
// SIGPIPE, so a stop that closes a connection under a write never kills it without a line.
TEST(ClientHostileE2E, AStopEndsTheClientDuringTheLookup)
{
    content_test::MisbehavingPeer<> lookup;
    lookup.AnswerOthersAs("/silent");
    ServerProcess client(ClientOfAHostName({{"KELVO_IP_LOOKUP_URL", "http://127.0.0.1:" + std::to_string(lookup.Port())}}));
    ASSERT_TRUE(client.Start());
    const auto asked = std::chrono::steady_clock::now() + Scaled(10s);
    while (lookup.Requests() == 0 && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(lookup.Requests(), 0) << client.Output();

    std::ifstream statusFile("/proc/" + std::to_string(client.Pid()) + "/status");
    std::string row;
    unsigned long long ignored = 0;
    while (std::getline(statusFile, row))
        if (row.rfind("SigIgn:", 0) == 0)
            ignored = std::stoull(row.substr(7), nullptr, 16);
    EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is not ignored";

    ExpectASIGTERMEndsItAtOnce(client, "HTTP Request abandoned: ");
}

// Without a lookup service the system resolves the name, on a call a stop cannot interrupt. With a
// name server that never answers (in namespaces of the test's own), SIGTERM during the lookup still
// ends the client at once (exit status 0), the lookup named as abandoned.
TEST(ClientHostileE2E, AStopEndsTheClientDuringTheSystemsNameLookup)
{
    content_test::TempWorkDir dir;
    const std::string resolv = (dir.path() / "resolv.conf").string();
    content_test::WriteSilentResolverConf(resolv);
    const content_test::NamespaceRun run =
        content_test::RunInOwnNamespaces({{resolv, "/etc/resolv.conf"}}, []() -> std::string {
            const content_test::SilentNameServer silent;
            if (!silent.Listening())
                return "the silent name server could not take port 53";
            ServerProcess client(ClientOfAHostName({}));
            if (!client.Start())
                return "the client could not be started";
            if (!silent.WaitForQuestion(Scaled(std::chrono::seconds(10))))
                return "the client asked no name server.\n" + client.Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return ASIGTERMEndsItAtOnce(client, "Abandoned the lookup of the server's host name 'game.example': the "
                                                "client is stopping.");
        });
    if (run.skipped)
        GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}

// The server's asset pack comes from the Depot, whose archive never answers: SIGTERM ends the
// client during that download at once, as during the lookup (exit status 0, the request's line).
TEST(ClientHostileE2E, AStopEndsTheClientDuringAStorePack)
{
    if (!depot_test::TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    depot_test::TestStore store;
    depot_test::SilentStore silent;
    store.SetReply("packages", "[]");
    store.SetReply("assets", R"([{"name": "Cars", "path": "cars", "version": "1.0.0", "download_url": ")" +
                                 silent.URL("/cars.zip") + R"("}])");
    ServerProcess server(ServerWithStorePack(store));
    ASSERT_TRUE(Started(server));

    ServerProcess client(ClientOfStorePack(store, server));
    ASSERT_TRUE(client.Start());
    const auto asked = std::chrono::steady_clock::now() + Scaled(30s);
    while (silent.Requests() == 0 && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(silent.Requests(), 0) << client.Output();
    std::this_thread::sleep_for(Scaled(200ms));
    ExpectASIGTERMEndsItAtOnce(client, "Request abandoned: ");
    EXPECT_FALSE(std::filesystem::exists(client.Folder() + "/Assets/cars")) << client.Output();
    StopWithExitZero(server);
}
