// The built server at start-up against a test store: the Depot lists are fetched and compared with
// the installed items, --auto_download installs a missing package before it loads, and a store
// that cannot be read is logged while the server keeps starting.
#include "DepotTestStore.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

using namespace depot_test;
using kelvo::e2e::ServerOptions;
using kelvo::e2e::ServerProcess;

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
