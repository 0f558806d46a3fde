// The built server at start-up against a test store: the Depot lists are fetched and compared with
// the installed items, --auto_download installs a missing package before it loads, and a store
// that cannot be read is logged while the server keeps starting (one whose answers never end
// included); the headless client installs the server's Depot asset packs from the same store, under
// the same limits.
#include "../content/MisbehavingPeer.h"
#include "DepotTestStore.h"
#include "ServerAssertions.h"
#include "ServerProcess.h"
#include "WaitScale.h"

#include <gtest/gtest.h>

using namespace depot_test;
using kelvo::e2e::ServerOptions;
using kelvo::e2e::ServerProcess;
using namespace std::chrono_literals;

namespace
{
std::string PackageToml(const std::string& version)
{
    return "[package]\nname = \"P\"\nversion = \"" + version + "\"\ntype = \"script\"\n";
}

struct StartupCase
{
    const char* what;
    std::string packages_list;
    std::string assets_list;
    std::vector<std::string> expected; // log texts, in this order
};

void RunStartup(TestStore& store, const StartupCase& c)
{
    store.SetReply("packages", c.packages_list);
    store.SetReply("assets", c.assets_list);
    ServerOptions options;
    options.Env = store.Environment();
    options.Args = {"--auto_download", "1", "--packages", "a,old,mine", "--assets", "cars"};
    options.Files["Packages/old/Package.toml"] = PackageToml("1.0.0");
    options.Files["Packages/old/Server/Index.lua"] = "print(\"OLD-LOADED\")\n";
    options.Files["Packages/mine/Package.toml"] = PackageToml("0.1.0");
    options.Files["Packages/mine/Server/Index.lua"] = "print(\"MINE-LOADED\")\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!", std::chrono::seconds(30)))
        << c.what << "\n"
        << server.Output();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(), c.expected, &missing))
        << c.what << ": missing " << missing << "\n"
        << server.Output();
    server.WriteLine("stop");
    const auto status = server.WaitExit(std::chrono::seconds(20));
    EXPECT_TRUE(status && status->Exited && status->Code == 0) << c.what;
}
} // namespace

TEST(DepotStartupE2E, ListsUpdatesAndAutoDownload)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    TestStore store;
    store.SetArchive("a", {{"a/Package.toml", PackageToml("2.0.0")}, {"a/Server/Index.lua", "print(\"A-LOADED\")\n"}});
    store.SetArchive("cars", {{"Assets.toml", "[asset_pack]\nname = \"Cars\"\nversion = \"1.0.0\"\n[assets]\n"}});
    const std::string listed = R"([{"path": "a", "version": "2.0.0", "download_url": ")" + store.ZipURL("a") +
                               R"("}, {"path": "old", "version": "1.1.0", "download_url": ")" + store.ZipURL("old") +
                               R"("}])";
    const StartupCase cases[] = {
        {"store lists a and a newer old",
         listed,
         R"([{"path": "cars", "version": "1.0.0", "download_url": ")" + store.ZipURL("cars") + R"("}])",
         {"Found the Package 'mine' but either it is not owned by you or it is local only - ignoring updates.",
          "An update for the Package 'old' is available! Version local '1.0.0' -> remote '1.1.0'!",
          "Successfully installed Package 'a'!", "A-LOADED", "OLD-LOADED", "MINE-LOADED",
          "Successfully installed Asset Pack 'cars'!", "Asset Pack 'cars' (1.0.0) loaded."}},
        {"malformed and wrongly typed lists",
         R"([{"path": 5}])",
         "[{\"path\": ",
         {"Failed to retrieve Depot Asset Pack List!", "Failed to retrieve Depot Package List!",
          "Failed to load Package 'a'. Folder not found!", "OLD-LOADED", "MINE-LOADED",
          "Asset Pack 'cars' not found, required by 'Config.toml'."}},
        {"a store without the package",
         R"([{"path": "old", "version": "1.0.0"}])",
         "[]",
         {"Failed to retrieve Depot Asset Pack List!", "Found 'old'! Version '1.0.0' - up to date!.",
          "Failed to find Package 'a' in the Depot. Is it local?", "Failed to load Package 'a'. Folder not found!",
          "OLD-LOADED", "Asset Pack 'cars' not found, required by 'Config.toml'."}},
    };
    for (const auto& c : cases)
        RunStartup(store, c);
    EXPECT_EQ(store.Downloads("a"), 1);
    EXPECT_EQ(store.Downloads("old"), 0);
    EXPECT_EQ(store.Downloads("cars"), 1);
}

TEST(DepotStartupE2E, AnUnreachableStoreDoesNotStopTheStart)
{
    ServerOptions options;
    options.Env = {{"KELVO_DEPOT_PACKAGES_URL", "https://127.0.0.1:1/packages"},
                   {"KELVO_DEPOT_ASSETS_URL", "https://127.0.0.1:1/assets"}};
    options.Args = {"--auto_download", "1", "--packages", "zzz"};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!", std::chrono::seconds(30))) << server.Output();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(),
                                       {"Failed to retrieve Depot Asset Pack List!",
                                        "Failed to retrieve Depot Package List!",
                                        "Failed to load Package 'zzz'. Folder not found!"},
                                       &missing))
        << missing << "\n"
        << server.Output();
    server.WriteLine("stop");
    const auto status = server.WaitExit(std::chrono::seconds(20));
    EXPECT_TRUE(status && status->Exited && status->Code == 0);
}

// A store whose answers never end holds neither the start nor the disk: lists without a length or
// in endless chunks fail at the fixed byte bound of an answer, and with --auto_download 1 an
// archive without a length fails at the archive bound; the server becomes ready, each failure is
// an Error line naming the address and why, and no archive is left.
TEST(DepotStartupE2E, AStoreWithoutEndHoldsNeitherTheStartNorTheDisk)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    content_test::MisbehavingPeer<httplib::SSLServer> endless(TestAuthority::Get().cert_file.c_str(),
                                                              TestAuthority::Get().key_file.c_str());
    const std::string base = "https://localhost:" + std::to_string(endless.Port());
    TestStore store;
    store.SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" + base +
                                   R"(/endless/a.zip"}])");
    store.SetReply("assets", "[]");
    const struct
    {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> expected;
    } cases[] = {
        {"endless lists",
         {{"KELVO_DEPOT_PACKAGES_URL", base + "/endless/packages"}, {"KELVO_DEPOT_ASSETS_URL", base + "/chunked/assets"}},
         {"Failed to run HTTP Request: '" + base +
              "/chunked/assets'. The answer is larger than the 67108864 bytes allowed.",
          "Failed to retrieve Depot Asset Pack List!",
          "Failed to run HTTP Request: '" + base +
              "/endless/packages'. The answer is larger than the 67108864 bytes allowed.",
          "Failed to retrieve Depot Package List!", "Failed to load Package 'a'. Folder not found!"}},
        {"an endless archive",
         {{"KELVO_DEPOT_MAX_UNPACKED_SIZE", "1M"}},
         {"Failed to run HTTP File Request: '" + base +
              "/endless/a.zip'. The answer is larger than the 2097152 bytes allowed.",
          "Failed to load Package 'a'. Folder not found!"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.Env = store.Environment();
        for (const auto& [name, value] : c.env)
            options.Env[name] = value;
        options.Args = {"--auto_download", "1", "--packages", "a"};
        ServerProcess server(options);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!", std::chrono::seconds(30))) << server.Output();
        std::string missing;
        EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(), c.expected, &missing))
            << missing << "\n"
            << server.Output();
        EXPECT_FALSE(std::filesystem::exists(server.Folder() + "/Packages/.downloads")) << server.Output();
        server.WriteLine("stop");
        const auto status = server.WaitExit(std::chrono::seconds(20));
        EXPECT_TRUE(status && status->Exited && status->Code == 0) << server.Output();
    }
}

namespace
{
// A headless client joining the server with the store's settings in its environment.
std::unique_ptr<ServerProcess> StartClientOf(const ServerProcess& server, const TestStore& store,
                                             const std::string& folder, std::map<std::string, std::string> extra = {})
{
    ServerOptions o;
    o.Program = kelvo::e2e::ClientBinary();
    o.WriteConfig = false;
    o.AutoPorts = false;
    o.Offline = false;
    o.Env = store.Environment();
    o.Env.insert(extra.begin(), extra.end());
    o.Args = {"--connect", server.Address(), "--folder", folder, "--debug"};
    auto client = std::make_unique<ServerProcess>(o);
    return client->Start() ? std::move(client) : nullptr;
}
} // namespace

// The server takes an asset pack from the Depot, so clients install it from the Depot too: once,
// with the installer and the archive limits of the command-line tool.
TEST(DepotStartupE2E, TheClientInstallsTheServersDepotAssetPack)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    TestStore store;
    const std::string toml = "[asset_pack]\nname = \"Cars\"\nversion = \"1.0.0\"\n[assets]\n";
    const std::string horn(4096, 'h');
    store.SetArchive("cars", {{"cars/Assets.toml", toml}, {"cars/Sounds/horn.txt", horn}});
    store.ListAssetPack("cars", "Cars", "1.0.0");
    ServerOptions options;
    options.Env = store.Environment();
    options.Args = {"--assets", "cars"};
    options.Files["Assets/cars/Assets.toml"] = toml;
    options.Files["Assets/cars/Sounds/horn.txt"] = horn;
    ServerProcess server(options);
    ASSERT_TRUE(kelvo::e2e::Started(server));

    auto first = StartClientOf(server, store, ".");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->WaitForOutput("the server was told", 60s)) << first->Output();
    EXPECT_NE(first->Output().find("Successfully installed Asset Pack 'cars'!"), std::string::npos) << first->Output();
    EXPECT_EQ(kelvo::e2e::ReadFile(first->Folder() + "/Assets/cars/Sounds/horn.txt"), horn);
    EXPECT_EQ(store.Downloads("cars"), 1);
    first->WriteLine("quit");
    ASSERT_TRUE(first->WaitExit(15s).has_value()) << first->Output();

    // Installed at the version the server has: nothing is fetched again.
    auto second = StartClientOf(server, store, first->Folder());
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->WaitForOutput("the server was told", 60s)) << second->Output();
    EXPECT_EQ(store.Downloads("cars"), 1);
    second->WriteLine("quit");
    ASSERT_TRUE(second->WaitExit(15s).has_value());

    // An archive beyond the client's limit is refused whole, and the join ends with the failure.
    auto limited = StartClientOf(server, store, ".", {{"KELVO_DEPOT_MAX_UNPACKED_SIZE", "2K"}});
    ASSERT_TRUE(limited);
    ASSERT_TRUE(limited->WaitForOutput("Failed to download file: 'Cars'!", 60s)) << limited->Output();
    EXPECT_NE(limited->Output().find("makes it larger than allowed"), std::string::npos) << limited->Output();
    EXPECT_FALSE(std::filesystem::exists(limited->Folder() + "/Assets/cars"));
    limited->WriteLine("quit");
}

// A store that never answers holds neither the start nor a stop: with a bound of one second the
// start goes on without the lists and a "stop" typed after it is taken; with the default bound of
// thirty seconds a SIGTERM during the start ends the server at once.
TEST(DepotStartupE2E, ASilentStoreHoldsNeitherTheStartNorAStop)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    SilentStore silent;
    {
        ServerOptions options;
        options.Env = silent.Environment("1");
        ServerProcess server(options);
        ASSERT_TRUE(server.Start());
        // Typed during the start, the stop would end it before the bound (see the console stop test).
        ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!", std::chrono::seconds(30))) << server.Output();
        server.WriteLine("stop");
        const auto status = server.WaitExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << server.Output();
        EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
        EXPECT_NE(server.Output().find("Nothing arrived for 1.0 seconds."), std::string::npos) << server.Output();
        EXPECT_NE(server.Output().find("Failed to retrieve Depot Package List!"), std::string::npos)
            << server.Output();
    }
    {
        ServerOptions options;
        options.Env = silent.Environment();
        ServerProcess server(options);
        const int before = silent.Requests();
        ASSERT_TRUE(server.Start());
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
        while (silent.Requests() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(silent.Requests(), before) << server.Output();
        const auto signalled = std::chrono::steady_clock::now();
        server.SendSignal(SIGTERM);
        const auto status = server.WaitExit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << server.Output();
        // Long before the default bound of thirty seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled,
                  kelvo::e2e::ScaledBelow(std::chrono::seconds(6), std::chrono::seconds(30)))
            << server.Output();
        EXPECT_NE(server.Output().find("HTTP Request abandoned: "), std::string::npos) << server.Output();
    }
}
