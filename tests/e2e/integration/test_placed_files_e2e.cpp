// Files replaced while the server runs by what is no regular file of its pack, against the built
// server: a FIFO in a listed small file's place is refused to the client that asks for it (and the
// next one joins), a FIFO Map.toml and a .cache linked out of the server's folder cost a map change
// an Error line and nothing else; the ticks go on and "stop" ends the server.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr const char* kLoaded = "the server was told";

ServerOptions ServerOnTheDesertMap()
{
    ServerOptions o;
    AddFolderFiles(o, std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/assets/desert-pack", "Assets/desert-pack");
    // Above the .cache threshold.
    o.Files["Assets/desert-pack/Sounds/wind.dat"] = std::string(600000, 'a');
    o.Files["outside.bin"] = std::string(32, 'o');
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"desert-pack::Desert\"\n"
                   "    assets = [\"desert-pack\"]\n";
    return o;
}
} // namespace

TEST(PlacedFilesE2E, AFifoInAListedFilesPlaceIsRefusedAndTheServerGoesOn)
{
    ServerProcess server(ServerOnTheDesertMap());
    ASSERT_TRUE(Started(server));
    const fs::path pack = fs::path(server.Folder()) / "Assets/desert-pack";
    fs::remove(pack / "Sounds.txt");
    ASSERT_EQ(::mkfifo((pack / "Sounds.txt").c_str(), 0644), 0);

    auto client = StartClient(server);
    ASSERT_NE(client, nullptr);
    const auto status = client->WaitExit(30s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << client->Output();
    EXPECT_NE(client->Output().find("Failed to download file: 'desert-pack\\Sounds.txt'!"), std::string::npos)
        << client->Output();
    EXPECT_TRUE(server.WaitForLog(
        "Failed to read file 'Assets/desert-pack/Sounds.txt' to send to client (it is not a regular file).", 10s))
        << server.Output();
    EXPECT_TRUE(server.WaitForLog("Asset file 'desert-pack/Sounds.txt' changed since it was listed", 10s))
        << server.Output();

    // Listed again without it: the next client joins.
    auto next = StartClient(server);
    ASSERT_NE(next, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    while (next->Output().find(kLoaded) == std::string::npos && next->Running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(next->Output().find(kLoaded), std::string::npos) << next->Output();
    next->WriteLine("quit");
    next->WaitExit(15s);
    StopWithExitZero(server);
}

TEST(PlacedFilesE2E, AMapChangeReadsNoFifoAndWritesNoCacheThroughALink)
{
    ServerProcess server(ServerOnTheDesertMap());
    ASSERT_TRUE(Started(server));
    const fs::path pack = fs::path(server.Folder()) / "Assets/desert-pack";
    fs::remove(pack / "Maps/Desert/Map.toml");
    ASSERT_EQ(::mkfifo((pack / "Maps/Desert/Map.toml").c_str(), 0644), 0);
    fs::remove(pack / "Sounds/wind.dat.cache");
    fs::create_symlink(fs::path(server.Folder()) / "outside.bin", pack / "Sounds/wind.dat.cache");
    // Read again at the map change: a new stamp.
    std::ofstream(pack / "Sounds/wind.dat", std::ios::binary | std::ios::trunc) << std::string(600001, 'b');

    const size_t from = server.LogLines().size();
    server.WriteLine("map desert-pack::Desert");
    ASSERT_TRUE(server.WaitForLog("Finished loading Packages & Assets.", 20s, from)) << server.Output();
    EXPECT_TRUE(server.HasLog("Map.toml '" + (fs::path("Assets/desert-pack/Maps/Desert/Map.toml")).string() +
                              "', please fix it!"))
        << server.Output();
    EXPECT_EQ(ReadFile(server.Folder() + "/outside.bin"), std::string(32, 'o'));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pack / "Sounds/wind.dat.cache")));
    StopWithExitZero(server);
}

// A link under Packages/ that loops or leads nowhere costs that entry alone: the server starts with
// the other packages, names each, and a script's Server.GetPackages lists the rest.
TEST(PlacedFilesE2E, ALinkUnderPackagesThatCannotBeResolvedCostsOnlyItself)
{
    ServerOptions o = ServerOnTheDesertMap();
    o.Files["Packages/good/Package.toml"] = "[package]\nname = \"good\"\ntype = \"script\"\n";
    o.Files["Packages/good/Server/Index.lua"] =
        "print('LISTED ' .. table.concat(Server.GetPackages(false), ','))\n";
    o.Links["Packages/loop"] = "loop";
    o.Links["Packages/gone"] = "nowhere";
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    EXPECT_TRUE(server.WaitForLog("LISTED good", 10s)) << server.Output();
    for (const char* line : {"Package folder 'Packages/loop' cannot be read (Too many levels of symbolic links), it "
                             "will not be loaded.",
                             "Package folder 'Packages/gone' cannot be read (No such file or directory), it will not "
                             "be loaded."})
        EXPECT_TRUE(server.WaitForLog(line, 10s)) << line;
    StopWithExitZero(server);
}
