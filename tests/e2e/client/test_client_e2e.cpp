// KelvoClient against the built KelvoWorldServer over loopback: a join downloads every listed file
// (small ones over the game connection, large ones over HTTP), loads the map and packages, runs the
// client scripts and receives the world; a second join transfers nothing; a stale .cache forces one
// download; a hot reload brings the changed script; refusals and the map change close with their
// codes; statistics survive a restart.
#include "ServerProcess.h"
#include "ServerAssertions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <signal.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr const char* kPackage = "client-pkg";
// Above the 520192 bytes that still travel over the game connection.
constexpr size_t kLargeSize = 600000;

std::string Bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random() & 0xFF);
    return out;
}

void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A server on a map of its own (whose map package has a client script) with one script package (a
// client script, shared files small and large, a server script that spawns a character) and one
// asset pack with a large file.
ServerOptions ServerWithPackage(const std::string& password = "")
{
    ServerOptions o;
    const std::string root = std::string("Packages/") + kPackage + "/";
    o.Files[root + "Package.toml"] = std::string("[package]\nname = \"") + kPackage + "\"\ntype = \"script\"\n";
    o.Files[root + "Server/Index.lua"] =
        "Character(Vector(10, 20, 100), Rotator(0, 90, 0))\n"
        "Events.Subscribe('e', function(player, a, b) print('E2E-REMOTE ' .. tostring(player ~= nil) .. ' ' .. a .. ' ' .. b) end)\n"
        "Player.Subscribe('Spawn', function(player) Events.CallRemote('ask', player) end)\n";
    o.Files[root + "Client/Index.lua"] =
        "Package.Log('CLIENT-INDEX-V1')\n"
        "local ok, err = pcall(function() return Character(Vector(1, 2, 3), Rotator(0, 0, 0)) end)\n"
        "Package.Log('CLIENT-SPAWN ' .. tostring(ok) .. ' ' .. tostring(err))\n"
        "Package.Subscribe('Unload', function() Package.Log('CLIENT-UNLOAD') end)\n"
        "Events.Subscribe('ask', function() Events.CallRemote('e', 'from', 'script') end)\n";
    // Each side runs its Shared script over its own copy: through two links to one folder, and
    // through a link up to the package folder, which is neither sent nor run.
    o.Files[root + "Shared/Index.lua"] =
        "Package.Log('SHARED-INDEX')\n"
        "for _, f in ipairs({'lib/linked.lua', 'lib2/linked.lua', 'up/Shared/real/linked.lua'}) do\n"
        "  local ok, v = pcall(Package.Require, f)\n"
        "  Package.Log('SHARED-REQUIRE ' .. f .. ' ' .. (ok and tostring(v) or 'refused'))\n"
        "end\n";
    for (int i = 0; i < 3; ++i)
        o.Files[root + "Shared/data/small" + std::to_string(i) + ".bin"] = Bytes(400000, 10 + i);
    o.Files[root + "Shared/data/large.bin"] = Bytes(kLargeSize, 2);
    // A folder linked to another of the package runs on the server under its name; one linked out
    // of the package runs nowhere.
    o.Files[root + "Shared/real/linked.lua"] = "return 'LINKED'\n";
    o.Links[root + "Shared/lib"] = "real";
    o.Links[root + "Shared/lib2"] = "real";
    o.Links[root + "Shared/up"] = "..";
    o.Files["outside/linked.lua"] = "return 'OUTSIDE'\n";
    o.Links[root + "Shared/out"] = "../../../outside";
    AddFolderFiles(o, std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/assets/desert-pack", "Assets/desert-pack");
    o.Files["Assets/desert-pack/Sounds/wind.dat"] = Bytes(kLargeSize + 1, 3);
    o.Files["Assets/desert-pack/Maps/Desert/Client/Index.lua"] = "Package.Log('MAP-CLIENT-INDEX')\n";
    o.ConfigToml = "[server]\n    log_level = 3\n    password = \"" + password +
                   "\"\n[world]\n    map = \"desert-pack::Desert\"\n    packages = [\"" + kPackage +
                   "\"]\n    assets = [\"desert-pack\"]\n";
    return o;
}

// Starts a client (StartClient) and waits until it has loaded the server's world.
::testing::AssertionResult Joined(const ServerProcess& server, std::unique_ptr<ServerProcess>& client,
                                  std::vector<std::string> extra = {}, const std::string& folder = ".")
{
    client = StartClient(server, std::move(extra), folder);
    if (!client)
        return ::testing::AssertionFailure() << "the client did not start";
    if (!client->WaitForOutput("the server was told", 30s))
        return ::testing::AssertionFailure() << client->Output();
    // What the server sends to players in the game (reloads, chat) reaches this one only once the
    // server has taken in that it loaded.
    if (!server.WaitForLog("has connected!", 10s).has_value())
        return ::testing::AssertionFailure() << server.Output();
    return ::testing::AssertionSuccess();
}

// The three ways a client is asked to stop; each ends it with exit status 0.
enum class Stop
{
    QuitLine,
    EndOfInput,
    Terminate,
};

// Stops a client and expects exit status 0.
void Quit(ServerProcess& client, Stop how = Stop::QuitLine)
{
    if (how == Stop::QuitLine)
        client.WriteLine("quit");
    else if (how == Stop::EndOfInput)
        client.CloseStdin();
    else
        client.SendSignal(SIGTERM);
    const auto status = client.WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client.Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << client.Output();
}

fs::path ClientPackages(const ServerProcess& client)
{
    // One package folder per server address below Saved/Packages (the staging folder starts with '_').
    for (const auto& entry : fs::directory_iterator(fs::path(client.Folder()) / "Saved/Packages"))
        if (entry.path().filename().string().front() != '_')
            return entry.path();
    return {};
}

constexpr const char* kLoaded = "the server was told";
} // namespace

TEST(ClientE2E, JoinDownloadsEverythingLoadsPackagesAndReceivesTheWorld)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client, {"--name", "Tester"}));
    ASSERT_TRUE(server.WaitForLog("has connected!", 10s));
    ASSERT_TRUE(client->WaitForOutput("Entity #1 of class 'Character' received.", 10s)) << client->Output();

    const std::string out = client->Output();
    // Client scripts ran in the client's engine, which refuses to create server-only classes.
    EXPECT_NE(out.find("CLIENT-INDEX-V1"), std::string::npos) << out;
    EXPECT_NE(out.find("SHARED-INDEX"), std::string::npos);
    EXPECT_NE(out.find("CLIENT-SPAWN false You cannot instantiate this Entity!"), std::string::npos) << out;
    // The character's construction arrived with it.
    EXPECT_NE(out.find("Spawning 'Character' #1 - (kelvo-world::SK_Mannequin) - L(10.0, 20.0, 100.0)"),
              std::string::npos)
        << out;

    // Every script file is a copy of the server's; large ones came over HTTP and have a .cache.
    const fs::path local = ClientPackages(*client) / kPackage;
    const fs::path remote = fs::path(server.Folder()) / "Packages" / kPackage;
    for (const char* file : {"Package.toml", "Client/Index.lua", "Shared/Index.lua", "Shared/data/small0.bin",
                             "Shared/data/small1.bin", "Shared/data/small2.bin", "Shared/data/large.bin"})
    {
        ASSERT_TRUE(fs::exists(local / file)) << file;
        EXPECT_EQ(ReadFile(local / file), ReadFile(remote / file)) << file;
    }
    EXPECT_FALSE(fs::exists(local / "Server/Index.lua")) << "server scripts are never sent";
    EXPECT_EQ(ReadFile(local / "Shared/lib/linked.lua"), "return 'LINKED'\n");
    EXPECT_EQ(ReadFile(local / "Shared/lib2/linked.lua"), "return 'LINKED'\n");
    EXPECT_FALSE(fs::exists(local / "Shared/up")) << "a link up to a folder that holds it is not sent";
    // What the joined client ran from Shared is what the server ran.
    for (const char* ran : {"SHARED-REQUIRE lib/linked.lua LINKED", "SHARED-REQUIRE lib2/linked.lua LINKED",
                            "SHARED-REQUIRE up/Shared/real/linked.lua refused"})
    {
        EXPECT_NE(out.find(ran), std::string::npos) << ran << "\n" << out;
        EXPECT_NE(server.Output().find(ran), std::string::npos) << ran << "\n" << server.Output();
    }
    EXPECT_FALSE(fs::exists(local / "Shared/out")) << "a folder linked out of the package is not sent";
    EXPECT_EQ(fs::file_size(local / "Shared/data/large.bin.cache"), 4u);
    EXPECT_EQ(ReadFile(fs::path(client->Folder()) / "Assets/desert-pack/Sounds/wind.dat"),
              ReadFile(fs::path(server.Folder()) / "Assets/desert-pack/Sounds/wind.dat"));
    EXPECT_TRUE(fs::exists(fs::path(client->Folder()) / "Assets/desert-pack/Sounds/wind.dat.cache"));

    // The large files went over "/file"; the small ones over the connection.
    const std::string log = server.Output();
    EXPECT_NE(log.find("Client asked to download big file './Packages/client-pkg/Shared/data/large.bin'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Client asked to download big file './Assets/desert-pack/Sounds/wind.dat'"), std::string::npos);
    EXPECT_NE(log.find("Client asked to download small file 'client-pkg\\Shared\\data\\small0.bin'"),
              std::string::npos);
    // Chat from the server's console reaches the client as the server sent it.
    server.WriteLine("chat hello-from-console");
    EXPECT_TRUE(client->WaitForOutput("<PlayerName>CONSOLE</> hello-from-console", 10s)) << client->Output();

    // Three small files of 400000 bytes: the second is asked for at once (800000 bytes stay below
    // the 1 MiB window), the third only once both have arrived.
    const std::string transfer = client->Output();
    auto at = [&](const std::string& text) { return transfer.find(text); };
    const std::string asked = "Requesting file 'client-pkg\\Shared\\data\\small";
    const std::string received = "File received 'client-pkg\\Shared\\data\\small";
    ASSERT_NE(at(asked + "2.bin'"), std::string::npos) << transfer;
    EXPECT_LT(at(asked + "1.bin'"), at(received + "0.bin'"));
    EXPECT_GT(at(asked + "2.bin'"), at(received + "0.bin'"));
    EXPECT_GT(at(asked + "2.bin'"), at(received + "1.bin'"));
    // No temporary download is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(client->Folder()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    Quit(*client, Stop::Terminate);
    EXPECT_TRUE(server.WaitForLog("has disconnected", 10s));
}

TEST(ClientE2E, SecondJoinTransfersNothingAndAStaleCacheForcesOneDownload)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> first;
    ASSERT_TRUE(Joined(server, first, {"--steamid", "76561190000000101"}));
    first->WriteLine("stat 11 3");
    first->WriteLine("unlock 11");
    Quit(*first);

    const std::string folder = first->Folder();
    // A file the server does not list goes; the scripts' saved data stays.
    const fs::path packageFolder = ClientPackages(*first) / kPackage;
    WriteFile(packageFolder / "Client/stale.lua", "print('old')\n");
    WriteFile(packageFolder / "PersistentData.toml", "[persistent_data]\nkept = 1\n");
    // The map package's client files are kept between joins like every other package's.
    const fs::path mapClient = ClientPackages(*first) / ".map-package/Client/Index.lua";
    EXPECT_TRUE(fs::exists(mapClient));
    EXPECT_EQ(Count(first->Output(), "MAP-CLIENT-INDEX"), 1u) << first->Output();
    std::unique_ptr<ServerProcess> second;
    ASSERT_TRUE(Joined(server, second, {"--steamid", "76561190000000101"}, folder));
    EXPECT_EQ(Count(second->Output(), "Requesting file"), 0u) << second->Output();
    EXPECT_EQ(Count(second->Output(), "MAP-CLIENT-INDEX"), 1u) << second->Output();
    EXPECT_FALSE(fs::exists(packageFolder / "Client/stale.lua"));
    EXPECT_TRUE(fs::exists(packageFolder / "PersistentData.toml"));
    EXPECT_TRUE(fs::exists(packageFolder / "Client/Index.lua"));
    Quit(*second, Stop::EndOfInput);

    // Statistics raised in the first run were read back by the second, which counted its launch.
    const std::string stats = ReadFile(fs::path(folder) / "Saved/Statistics.txt");
    EXPECT_NE(stats.find("int STAT_CHAT_MESSAGES_COUNT 3"), std::string::npos) << stats;
    EXPECT_NE(stats.find("int STAT_LAUNCH_GAME_COUNT 2"), std::string::npos) << stats;
    EXPECT_NE(stats.find("achievement ACH_GOD_TOUCH 1"), std::string::npos) << stats;

    // A .cache that disagrees with the server's hash: that file alone is fetched again.
    WriteFile(fs::path(folder) / "Assets/desert-pack/Sounds/wind.dat.cache", std::string(4, '\0'));
    std::unique_ptr<ServerProcess> third;
    ASSERT_TRUE(Joined(server, third, {"--steamid", "76561190000000101"}, folder));
    const std::string out = third->Output();
    EXPECT_EQ(Count(out, "Requesting file"), 1u) << out;
    EXPECT_NE(out.find("Requesting file 'desert-pack\\Sounds\\wind.dat'"), std::string::npos) << out;
    Quit(*third);
}

TEST(ClientE2E, HotReloadOfAClientScriptDownloadsOnlyThatFileAndReloadsThePackage)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client));
    const size_t before = Count(client->Output(), "Requesting file");

    WriteFile(fs::path(server.Folder()) / "Packages" / kPackage / "Client/Index.lua", "Package.Log('CLIENT-INDEX-V2')\n");
    server.WriteLine(std::string("package hotreload ") + kPackage);
    ASSERT_TRUE(client->WaitForOutput("CLIENT-INDEX-V2", 20s)) << client->Output();
    const std::string out = client->Output();
    EXPECT_NE(out.find("Server sent Scripting Files Requirements for Hot Download."), std::string::npos);
    EXPECT_EQ(Count(out, "Requesting file") - before, 1u) << out;
    EXPECT_NE(out.find("Requesting file 'client-pkg\\Client\\Index.lua'"), std::string::npos) << out;
    EXPECT_NE(out.find("HotReloading the Package 'client-pkg'!"), std::string::npos) << out;
    Quit(*client);
}

// A reload of the map package on the server unloads the client's copy and loads it again, with
// the files the client already holds.
TEST(ClientE2E, AReloadOfTheMapPackageIsACleanReloadOnTheClient)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client));
    ASSERT_EQ(Count(client->Output(), "MAP-CLIENT-INDEX"), 1u) << client->Output();
    const size_t requested = Count(client->Output(), "Requesting file");

    server.WriteLine("package reload map-package");
    ASSERT_TRUE(client->WaitForOutput("HotLoading the Package 'map-package'!", 20s)) << client->Output();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (Count(client->Output(), "MAP-CLIENT-INDEX") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::string out = client->Output();
    EXPECT_EQ(Count(out, "MAP-CLIENT-INDEX"), 2u) << out;
    EXPECT_EQ(out.find("to HotUnload!"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "Requesting file"), requested) << out;
    Quit(*client);
}

TEST(ClientE2E, RefusalsCloseWithTheirCodeAndText)
{
    struct Case
    {
        const char* name;
        std::string password;                // the server's
        std::vector<std::string> clientArgs; // extra client options
        std::string text;                    // logged by the client
        std::string reason;                  // in the client's disconnect line
    };
    const std::vector<Case> cases = {
        {"wrong password", "secret", {"--password", "guess"}, "Invalid Password!", "reason 2005: "},
        {"no password given", "secret", {}, "Invalid Password!", "reason 2005: "},
        {"other minor version", "", {"--client_version", "1.4.0"},
         "Error: Version mismatch! You must update your client to at least the same Major and Minor versions of the "
         "server! Server Version: 1.3.0. Your Version: 1.4.0.",
         "reason 2002: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerProcess server(ServerWithPackage(c.password));
        ASSERT_TRUE(Started(server));
        auto client = StartClient(server, c.clientArgs);
        ASSERT_TRUE(client);
        const auto status = client->WaitExit(30s);
        ASSERT_TRUE(status.has_value()) << client->Output();
        EXPECT_TRUE(status->Exited && status->Code == 1) << client->Output();
        const std::string out = client->Output();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(out.find(kLoaded), std::string::npos) << "no package may load after a refusal";
    }
    // The right password joins.
    ServerProcess server(ServerWithPackage("secret"));
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client, {"--password", "secret"}));
    Quit(*client);
}

TEST(ClientE2E, MapChangeClosesWith2006AndTheClientJoinsAgain)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client));
    server.WriteLine("map kelvo-world::BlankMap");
    ASSERT_TRUE(client->WaitForOutput("reason 2006: Server Changing Map", 20s)) << client->Output();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    while (Count(client->Output(), kLoaded) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const std::string out = client->Output();
    EXPECT_EQ(Count(out, kLoaded), 2u) << out;
    EXPECT_EQ(Count(out, "Connecting to Server at IP '" + server.Address() + "'"), 2u) << out;
    Quit(*client);
}

TEST(ClientE2E, AFileWhoseContentDoesNotMatchItsListedHashIsDiscarded)
{
    // The server lists hashes when it loads; an asset file changed on its disk afterwards is served
    // with the old hash, which the client must refuse whichever way the file travels. (Package files
    // are served from the bytes the package listed, so they cannot drift this way.)
    const struct
    {
        const char* name;
        const char* file;
        size_t size;
        const char* logged;
    } cases[] = {
        {"small file over the connection", "Sounds.txt", 1000, "does not match the server's hash"},
        {"large file over HTTP", "Sounds\\wind.dat", kLargeSize, "does not match the server's hash"},
        // The server sends no more than it listed, and the client refuses what arrives by its hash.
        {"large file grown past its listed size", "Sounds\\wind.dat", 8 * kLargeSize,
         "does not match the server's hash"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerProcess server(ServerWithPackage());
        ASSERT_TRUE(Started(server));
        std::string disk = c.file;
        std::replace(disk.begin(), disk.end(), '\\', '/');
        WriteFile(fs::path(server.Folder()) / "Assets/desert-pack" / disk, Bytes(c.size, 99));
        auto client = StartClient(server);
        ASSERT_TRUE(client);
        const auto status = client->WaitExit(30s);
        ASSERT_TRUE(status.has_value()) << client->Output();
        EXPECT_TRUE(status->Exited && status->Code == 1) << client->Output();
        const std::string out = client->Output();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("Failed to download file: 'desert-pack\\") + c.file + "'!, reason 2007"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(kLoaded), std::string::npos);
        for (const auto& entry : fs::recursive_directory_iterator(client->Folder()))
        {
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
            EXPECT_NE(entry.path().filename(), fs::path(disk).filename()) << "a refused file was kept";
        }
    }
}

// Files past one 32 MiB hash block are listed with the hash the client computes over its download,
// so they arrive and the join goes on: a package's Client/ and Shared/ files and a map folder's
// Client/ file (which comes both as an asset of its pack and as a file of the map package).
TEST(ClientE2E, FilesPastOneHashBlockDownloadAndTheClientJoins)
{
    ServerOptions o = ServerWithPackage();
    const std::string package = std::string("Packages/") + kPackage + "/";
    const std::string map = "Assets/desert-pack/Maps/Desert/";
    const struct
    {
        std::string server; // below the server's folder
        std::string client; // below the client's package folder or its own folder
        bool in_packages;
        uint64_t size;
    } cases[] = {
        {package + "Client/data/block-plus-1.bin", std::string(kPackage) + "/Client/data/block-plus-1.bin", true,
         33554433},
        // Three blocks, the last one short: it is padded from the block before it.
        {package + "Shared/data/three-blocks.bin", std::string(kPackage) + "/Shared/data/three-blocks.bin", true,
         2 * 33554432 + 12345},
        {map + "Client/block-plus-4k.bin", ".map-package/Client/block-plus-4k.bin", true, 33554432 + 4096},
        {map + "Client/block-plus-4k.bin", map + "Client/block-plus-4k.bin", false, 33554432 + 4096},
    };
    for (const auto& c : cases)
        o.LargeFiles[c.server] = c.size;
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client));
    EXPECT_EQ(client->Output().find("does not match the server's hash"), std::string::npos) << client->Output();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.client);
        const fs::path local = c.in_packages ? ClientPackages(*client) / c.client : fs::path(client->Folder()) / c.client;
        ASSERT_TRUE(fs::exists(local));
        EXPECT_EQ(fs::file_size(local), c.size);
        EXPECT_TRUE(ReadFile(local) == ReadFile(fs::path(server.Folder()) / c.server));
    }
    Quit(*client);
}

// Both the client script's Events.CallRemote (its answer to the server's own remote event) and a
// line typed at the client arrive at the server's handler with the sending player first.
TEST(ClientE2E, ARemoteEventFromTheClientReachesTheServersHandlerWithThePlayer)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client, {"--name", "Remote"}));
    EXPECT_TRUE(server.WaitForLog("E2E-REMOTE true from script", 10s)) << server.Output();
    client->WriteLine("remote e hello world");
    EXPECT_TRUE(server.WaitForLog("E2E-REMOTE true hello world", 10s)) << server.Output();
    Quit(*client);
}

TEST(ClientE2E, ServerReloadAndUnloadOfAPackageReachTheClientsCopy)
{
    ServerProcess server(ServerWithPackage());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client;
    ASSERT_TRUE(Joined(server, client));
    ASSERT_EQ(Count(client->Output(), "CLIENT-INDEX-V1"), 1u);

    // A full reload unloads the client's copy and loads it again once the files are checked.
    server.WriteLine(std::string("package reload ") + kPackage);
    ASSERT_TRUE(client->WaitForOutput("HotLoading the Package 'client-pkg'!", 20s)) << client->Output();
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (Count(client->Output(), "CLIENT-INDEX-V1") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Count(client->Output(), "CLIENT-INDEX-V1"), 2u) << client->Output();

    const std::string unloaded = "CLIENT-UNLOAD";
    const size_t before = Count(client->Output(), unloaded);
    server.WriteLine(std::string("package unload ") + kPackage);
    const auto end = std::chrono::steady_clock::now() + Scaled(20s);
    while (Count(client->Output(), unloaded) == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Count(client->Output(), unloaded), before + 1) << client->Output();
    Quit(*client);
}
