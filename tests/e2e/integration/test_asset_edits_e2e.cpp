// Asset-pack files edited while the server runs, against the built server and headless clients: the
// hash a joining client is given matches the bytes it downloads, after a map change and after the
// server noticed a changed file it was asked for; a listed file deleted is refused, and the next
// client is given lists without it.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace kelvo::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// Above what still travels over the game connection: fetched over HTTP.
constexpr size_t kLargeSize = 600000;
constexpr const char* kLoaded = "the server was told";
constexpr const char* kRefused = "does not match the server's hash";

// As editors save: a new file renamed over the old one.
void Replace(const fs::path& path, const std::string& content)
{
    const fs::path next = path.string() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
    fs::rename(next, path);
}

ServerOptions ServerOnTheDesertMap()
{
    ServerOptions o;
    AddFolderFiles(o, std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/assets/desert-pack", "Assets/desert-pack");
    o.Files["Assets/desert-pack/Sounds/wind.dat"] = std::string(kLargeSize, 'a');
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"desert-pack::Desert\"\n"
                   "    assets = [\"desert-pack\"]\n";
    return o;
}

// Runs a client to the end of its join: true when it loaded the world, false when the join ended
// (its output then says why).
bool ClientJoins(const ServerProcess& server, std::string& output)
{
    auto client = StartClient(server);
    if (!client)
    {
        output = "the client did not start";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    while (client->Output().find(kLoaded) == std::string::npos && client->Running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    output = client->Output();
    const bool joined = output.find(kLoaded) != std::string::npos;
    client->WriteLine("quit");
    client->WaitExit(15s);
    return joined;
}
} // namespace

// The map changes (here to the same map) after files of its pack were edited: every client that
// joins the new map is given the hashes of the bytes it then downloads.
TEST(AssetEditsE2E, AMapChangeListsEditedFilesWithTheirNewHashes)
{
    ServerProcess server(ServerOnTheDesertMap());
    ASSERT_TRUE(Started(server));
    const fs::path pack = fs::path(server.Folder()) / "Assets/desert-pack";
    Replace(pack / "Maps/Desert/Map.toml", ReadFile((pack / "Maps/Desert/Map.toml").string()) + "# edited\n");
    Replace(pack / "Sounds/wind.dat", std::string(kLargeSize + 10, 'b'));
    const size_t from = server.LogLines().size();
    server.WriteLine("map desert-pack::Desert");
    ASSERT_TRUE(server.WaitForLog("Finished loading Packages & Assets.", 20s, from)) << server.Output();
    EXPECT_TRUE(server.HasLog("Asset Pack 'desert-pack' changed on disk: 2 listed files")) << server.Output();
    for (int i = 0; i < 2; ++i)
    {
        std::string output;
        EXPECT_TRUE(ClientJoins(server, output)) << output;
        EXPECT_EQ(output.find(kRefused), std::string::npos) << output;
    }
    StopWithExitZero(server);
}

// A file edited with no map change: the client that was given the old hash refuses the new bytes
// (and the server notices the change as it serves them), the next client is given the new hash.
TEST(AssetEditsE2E, AFileServedAfterAnEditIsListedWithItsNewHash)
{
    const struct
    {
        const char* name;
        const char* file;
        size_t size;
    } cases[] = {
        {"small file over the game connection", "Sounds.txt", 1000},
        {"large file over HTTP", "Sounds/wind.dat", kLargeSize},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerProcess server(ServerOnTheDesertMap());
        ASSERT_TRUE(Started(server));
        Replace(fs::path(server.Folder()) / "Assets/desert-pack" / c.file, std::string(c.size, 'c'));
        std::string output;
        EXPECT_FALSE(ClientJoins(server, output));
        EXPECT_NE(output.find(kRefused), std::string::npos) << output;
        EXPECT_TRUE(server.WaitForLog(std::string("Asset file 'desert-pack/") + c.file + "' changed since it was listed",
                                      10s))
            << server.Output();
        EXPECT_TRUE(ClientJoins(server, output)) << output;
        EXPECT_EQ(output.find(kRefused), std::string::npos) << output;
        StopWithExitZero(server);
    }
}

// A listed file deleted with no map change: the client that asks for it is refused (a small file
// over the game connection as much as a large one over HTTP) and its join ends with the file's name
// instead of waiting; the server lists its packs again and the next client joins without it.
TEST(AssetEditsE2E, AFileDeletedWhileListedIsRefusedAndTheNextClientJoins)
{
    const struct
    {
        const char* name;
        const char* file;
        const char* refusal; // the server's log line
    } cases[] = {
        {"small file over the game connection", "Sounds.txt",
         "Failed to find file 'Assets/desert-pack/Sounds.txt' to send to client. Was it deleted?"},
        {"large file over HTTP", "Sounds/wind.dat",
         "Client requested a non-existing file: './Assets/desert-pack/Sounds/wind.dat'."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerProcess server(ServerOnTheDesertMap());
        ASSERT_TRUE(Started(server));
        fs::remove(fs::path(server.Folder()) / "Assets/desert-pack" / c.file);
        std::string listed = std::string("desert-pack\\") + c.file;
        std::replace(listed.begin(), listed.end(), '/', '\\');

        auto client = StartClient(server);
        ASSERT_NE(client, nullptr);
        const auto status = client->WaitExit(30s);
        ASSERT_TRUE(status.has_value()) << client->Output();
        EXPECT_TRUE(status->Exited && status->Code == 1) << client->Output();
        EXPECT_NE(client->Output().find("Failed to download file: '" + listed + "'!"), std::string::npos)
            << client->Output();
        EXPECT_EQ(client->Output().find(kLoaded), std::string::npos) << client->Output();
        EXPECT_TRUE(server.WaitForLog(c.refusal, 10s)) << server.Output();
        EXPECT_TRUE(server.WaitForLog(std::string("Asset file 'desert-pack/") + c.file + "' changed since it was listed",
                                      10s))
            << server.Output();

        std::string output;
        EXPECT_TRUE(ClientJoins(server, output)) << output;
        EXPECT_EQ(output.find(listed), std::string::npos) << output;
        StopWithExitZero(server);
    }
}

// A listed folder of a pack that becomes unreadable while the server runs costs only its files:
// the server lists the pack again without them, names the folder once, and the clients that join
// next are not asked to fetch what it cannot serve.
TEST(AssetEditsE2E, AFolderMadeUnreadableWhileListedCostsOnlyItsFiles)
{
    ServerOptions options = ServerOnTheDesertMap();
    options.ReadsPastModes = false;
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    const fs::path sounds = fs::path(server.Folder()) / "Assets/desert-pack/Sounds";
    fs::permissions(sounds, fs::perms::none);

    // The first join finds the file it was listed with unreadable and the server lists it again.
    auto first = StartClient(server);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->WaitExit(30s).has_value()) << first->Output();
    EXPECT_TRUE(server.WaitForLog("'Assets/desert-pack/Sounds' cannot be read", 10s)) << server.Output();

    for (int join = 0; join < 2; ++join)
    {
        SCOPED_TRACE(join == 0 ? "the next join" : "the join after it");
        std::string output;
        EXPECT_TRUE(ClientJoins(server, output)) << output << server.Output();
        EXPECT_EQ(output.find("Sounds\\wind.dat"), std::string::npos) << output;
    }
    const std::string log = server.Output();
    size_t named = 0;
    for (size_t at = log.find("'Assets/desert-pack/Sounds' cannot be read"); at != std::string::npos;
         at = log.find("'Assets/desert-pack/Sounds' cannot be read", at + 1))
        ++named;
    EXPECT_EQ(named, 1u) << log;
    fs::permissions(sounds, fs::perms::owner_all);
    StopWithExitZero(server);
}
