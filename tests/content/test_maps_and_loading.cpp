// Map configuration, the map listing, the map package source and the order of the content load.
#include "content/AssetReference.h"
#include "content/ContentLoading.h"
#include "content/MapConfig.h"
#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include "ContentTestUtil.h"

#include <gtest/gtest.h>
#include <toml.hpp>

using namespace content_test;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace maps_and_loading_tests
{
// Each test gets a fresh copy of the desert-pack fixture under Assets, and the content seams are
// swapped for recorders that append to events, so a test checks the exact order of loads, batches,
// depot checks and stops.
class ContentLoadTest : public ::testing::Test
{
protected:
    // The config and the seams are copied before anything here changes them, so TearDown can put
    // back exactly what the previous code had.
    void SetUp() override
    {
        saved_config_ = ServerConfig;
        saved_seams_ = ContentSeams();
        g_AssetPacks.clear();
        SetContentServerPresent(true);
        fs::create_directories("Assets");
        // Tests edit, add and remove files in this pack (a Map.toml rewritten, Sounds.txt
        // removed), so each test starts from the fixture's own contents and not from another
        // test's leftovers.
        fs::copy(fs::path(KELVO_SOURCE_DIR) / "tests/fixtures/assets/desert-pack", "Assets/desert-pack",
                 fs::copy_options::recursive);
        KelvoContentSeams& seams = ContentSeams();
        // The event encodes the kind, the name, the source (map packages only) and the library
        // flag; a map package named "map-package" with source "Assets/desert-pack/Maps/Desert"
        // records "map-package:map-package<Assets/desert-pack/Maps/Desert>".
        seams.load_package = [this](const std::string& name, bool library, bool map_package,
                                    const std::string& source) {
            std::string event = (map_package ? "map-package:" : "package:") + name;
            if (map_package)
                event += "<" + source + ">";
            if (library)
                event += " (library)";
            // What was loaded when the package came: the map's pack, and whether the configured
            // asset pack was already there.
            if (FindAssetPack("extra-pack"))
                event += " +extra";
            events.push_back(event);
            // Only ordinary packages are counted, so loaded_package_count ignores the map package;
            // a start with only a map package still reports that no package was loaded.
            if (!map_package)
                ++loaded;
            // Every load reports success, so the loader never takes a failure path unless a test
            // swaps this seam.
            return true;
        };
        seams.loaded_package_count = [this] { return loaded; };
        // Each batch switch is recorded, so a test can check that every package load falls between
        // "batch:on" and "batch:off", or that no batch began at all.
        seams.set_batch_loading = [this](bool on) { events.push_back(on ? "batch:on" : "batch:off"); };
        seams.force_no_map_script = [this] { return no_map_script; };
        // Only the folder is recorded; the empty item list means the depot check never gives the
        // loader anything to fetch.
        seams.check_depot_updates = [this](KelvoDepotFilterType type, const std::string& folder) {
            events.push_back(std::string("depot:") + folder);
            (void)type;
            return KelvoDepotItems();
        };
        seams.request_stop = [this] { events.push_back("stop"); };
    }
    // Everything a load can leave behind is reset: global packs, used assets, the current map
    // config and the requirements, so no test sees another's state.
    void TearDown() override
    {
        ServerConfig = saved_config_;
        ContentSeams() = saved_seams_;
        g_AssetPacks.clear();
        g_UsedAssets.clear();
        g_CurrentMapConfig = KelvoMapConfig();
        KelvoRequirements::Reset();
        SetContentServerPresent(false);
    }

    TempWorkDir dir;
    LogCapture log;
    // The recorded events in call order; tests clear it between cases inside one test.
    std::vector<std::string> events;
    size_t loaded = 0;
    // Read through force_no_map_script; setting it makes LoadMapPackage skip the script.
    bool no_map_script = false;

private:
    KelvoServerConfig saved_config_;
    KelvoContentSeams saved_seams_;
};
} // namespace maps_and_loading_tests
using namespace maps_and_loading_tests;

// The last argument is true here, yet built_in comes back false, so the record's built_in does not
// simply mirror that argument.
TEST_F(ContentLoadTest, MapTomlReachesTheRecord)
{
    const KelvoMapConfig config = LoadMapConfig("desert-pack", "Desert", "desert-pack/Maps/Desert", "", true);
    EXPECT_TRUE(log.Has(KelvoLog::Debug, "Loading Config for Map 'desert-pack::Desert'..."));
    EXPECT_EQ(config.pack, "desert-pack");
    EXPECT_EQ(config.key, "Desert");
    EXPECT_EQ(config.path, "desert-pack/Maps/Desert");
    EXPECT_FALSE(config.built_in);
    EXPECT_EQ(config.compatible_game_modes, std::vector<std::string>{"deathmatch"});
    EXPECT_EQ(config.document_keys, (std::vector<std::string>{"custom_data", "map", "title"}));
    // The document carries the spawn points and the custom data for the script layer.
    std::istringstream text(config.document_toml);
    // document_toml is TOML text, so it is parsed back to check its values; the location is stored
    // as a string with six decimals per axis.
    const toml::value document = toml::parse(text, "map");
    EXPECT_EQ(toml::find<std::string>(document, "map", "spawn_points", 0, "location"),
              "Vector(100.000000, 200.000000, 300.000000)");
    EXPECT_EQ(toml::find<int>(document, "custom_data", "sand_level"), 3);
}

TEST_F(ContentLoadTest, MapTomlFailuresAndAbsence)
{
    // The path is given with backslashes but the error names it with forward slashes, and a config
    // that fails leaves pack, key and path all empty.
    const KelvoMapConfig broken = LoadMapConfig("desert-pack", "Broken", "desert-pack\\Maps\\Broken", "a", false);
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing Map.toml 'Assets/desert-pack/Maps/Broken/Map.toml', "
                                                   "please fix it! The Map Config will not be loaded!\n"));
    EXPECT_TRUE(broken.pack.empty() && broken.key.empty() && broken.path.empty());
    // A text that does not parse: the message says which file.
    WriteFile("Assets/desert-pack/Maps/Typo/Map.toml", "title = \n");
    (void)LoadMapConfig("desert-pack", "Typo", "desert-pack/Maps/Typo", "a", false);
    // A syntax error adds the parser's own pointer line naming the file, on top of the fixed error
    // text.
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, " --> Assets/desert-pack/Maps/Typo/Map.toml\n")) << log.Dump();

    // Cleared so that the empty check below sees only what the Empty map's load logs.
    log.Clear();
    // An existing but empty Map.toml is not an error: no log line, the key is kept, and modes and
    // document stay empty.
    const KelvoMapConfig empty = LoadMapConfig("desert-pack", "Empty", "desert-pack/Maps/Empty", "a", true);
    EXPECT_TRUE(log.All().empty()) << log.Dump();
    EXPECT_EQ(empty.key, "Empty");
    EXPECT_TRUE(empty.compatible_game_modes.empty());
    EXPECT_TRUE(empty.document_toml.empty());

    // A built-in map is still announced with its pack and key even though its path lies outside
    // Assets.
    const KelvoMapConfig testing = LoadMapConfig("kelvo-world", "TestingMap", "KelvoWorld/x", "", true);
    EXPECT_TRUE(log.Has(KelvoLog::Debug, "Loading Config for Map 'kelvo-world::TestingMap'..."));
    EXPECT_EQ(testing.key, "TestingMap");
}

// The built-in maps come first even though "kelvo-world" sorts after "desert-pack" by name; the
// unparsable Broken map still takes a slot as an empty record.
TEST_F(ContentLoadTest, ListAllMapsPutsTheBuiltInMapsFirst)
{
    WriteFile("Assets/other-pack/Assets.toml", "[asset_pack]\nauthor = \"other\"\n[assets]\nmaps = { Zone = \"Z\" }\n");
    const std::vector<KelvoMapConfig> maps = ListAllMaps();
    std::vector<std::string> keys;
    for (const auto& map : maps)
        keys.push_back(map.pack + "::" + map.key);
    const std::vector<std::string> expected = {"kelvo-world::BlankMap", "kelvo-world::TestingMap",
                                               "::", // the Map.toml that does not parse gives an empty record
                                               "desert-pack::Desert", "desert-pack::Empty", "desert-pack::Island",
                                               "other-pack::Zone"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(maps[0].built_in);
    EXPECT_EQ(maps[1].author, "kelvo\xE2\x84\xA2");
    EXPECT_EQ(maps[1].path, "KelvoWorldMaps/Maps/Testing/KelvoTestingMap");
    EXPECT_FALSE(maps[3].built_in);
    EXPECT_EQ(maps[3].author, "fixture author");
    // The path keeps a backslash after the pack name and the manifest's own forward slashes, so it
    // is compared exactly as stored.
    EXPECT_EQ(maps[3].path, "desert-pack\\Maps/Desert");
    EXPECT_EQ(maps[3].compatible_game_modes, std::vector<std::string>{"deathmatch"});
    EXPECT_EQ(maps[6].author, "other");
}

// The source follows the setting: a folder map gives its folder, a script map its .lua file, a
// built-in map its own name, and Empty and BlankMap load nothing.
TEST_F(ContentLoadTest, MapPackageSources)
{
    struct Case
    {
        std::string map_setting;
        std::string map_path;
        std::string event; // empty: nothing loaded
    };
    const Case cases[] = {
        {"desert-pack::Desert", "desert-pack/Maps/Desert", "map-package:map-package<Assets/desert-pack/Maps/Desert>"},
        {"desert-pack::Island", "desert-pack/Maps/Island", "map-package:map-package<Assets/desert-pack/Maps/Island.lua>"},
        {"desert-pack::Empty", "desert-pack/Maps/Empty", ""},
        {"kelvo-world::TestingMap", "KelvoWorld/KelvoWorldMaps/Maps/Testing/KelvoTestingMap",
         "map-package:map-package<kelvo-world::TestingMap>"},
        {"kelvo-world::BlankMap", "KelvoWorld/Maps/BlankMap/BlankMap", ""},
        // The village's own folder is not its source: the built-in village text is.
        {"village-pack::KelvVillage", "desert-pack/Maps/Desert",
         "map-package:map-package<kelvo-world::KelvVillage>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.map_setting);
        events.clear();
        log.Clear();
        ServerConfig.map = c.map_setting;
        LoadMapPackage(c.map_path);
        // Where nothing is loaded, not even the debug line announcing the package is logged.
        if (c.event.empty())
        {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(log.All().empty()) << log.Dump();
        }
        else
        {
            EXPECT_EQ(events, std::vector<std::string>{c.event});
            EXPECT_TRUE(log.Has(KelvoLog::Debug, "Loading Package for Map: '" + c.map_setting + "'."));
        }
    }
    // With the script forced off, a map that would load ("desert-pack::Desert") loads nothing and
    // logs why.
    no_map_script = true;
    events.clear();
    ServerConfig.map = "desert-pack::Desert";
    LoadMapPackage("desert-pack/Maps/Desert");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(log.Has(KelvoLog::Debug, "Ignoring Map Script as requested."));
}

// Expected order: both depot checks, then one batch holding the configured packages in list order,
// the game mode, and the map package last.
TEST_F(ContentLoadTest, StartUpLoadsInOrderAsOneBatch)
{
    fs::create_directories("Assets/extra-pack");
    ServerConfig.map = "desert-pack::Desert";
    ServerConfig.packages = {"pkg-a", "pkg-b"};
    ServerConfig.game_mode = "gm";
    ServerConfig.assets = {"extra-pack", "missing-pack"};
    // A stale entry must be gone after the load, so used assets are rebuilt per load and not added
    // to.
    g_UsedAssets = {"stale::Reference"};
    ASSERT_TRUE(LoadPackagesAndAssets());
    const std::vector<std::string> expected = {
        "depot:Assets/", "depot:Packages/", "batch:on", "package:pkg-a", "package:pkg-b", "package:gm",
        "map-package:map-package<Assets/desert-pack/Maps/Desert> +extra", "batch:off"};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(g_UsedAssets.empty());
    // A missing configured pack is an Error naming Config.toml, but the load still returns true.
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Asset Pack 'missing-pack' not found, required by 'Config.toml'."));
    EXPECT_EQ(g_CurrentMapConfig.key, "Desert");
    EXPECT_EQ(g_CurrentMapConfig.path, "desert-pack/Maps/Desert");
    EXPECT_EQ(g_CurrentMapConfig.compatible_game_modes, std::vector<std::string>{"deathmatch"});
    EXPECT_TRUE(g_IsServerSide);
    // The requirements were rebuilt on this thread: the map's pack is listed.
    EXPECT_FALSE(g_RequirementsDirty);
    const auto snapshot = KelvoRequirements::Current();
    EXPECT_TRUE(snapshot->asset_files.count("desert-pack/Maps/Desert/Map.toml"));
    // pkg-a, pkg-b and gm make the count 3, so the "no package" line must not appear.
    EXPECT_FALSE(log.Has(KelvoLog::Display, "No Package loaded."));
    EXPECT_TRUE(log.Has(KelvoLog::Debug, "Loading Packages & Assets..."));
}

// Packs stay loaded across map changes; files edited, added or removed meanwhile are listed as they
// are on disk when the next map is loaded, so clients are given the hashes of the bytes they get.
TEST_F(ContentLoadTest, AMapChangeListsTheFilesOfLoadedPacksAsTheyAreNow)
{
    // The first load lists the pack; the second stands in for a map change after three edits on
    // disk (Map.toml changed, new.wav added, Sounds.txt removed), which gives the "3 listed files"
    // in the message.
    ServerConfig.map = "desert-pack::Desert";
    ASSERT_TRUE(LoadPackagesAndAssets());
    const std::string map_toml = "Assets/desert-pack/Maps/Desert/Map.toml";
    WriteFile(map_toml, ReadFile(map_toml) + "\n[custom_data.edited]\nby = \"hand\"\n");
    WriteFile("Assets/desert-pack/Sounds/new.wav", "RIFF");
    fs::remove("Assets/desert-pack/Sounds.txt");
    log.Clear();

    ASSERT_TRUE(LoadPackagesAndAssets());
    const KelvoRequirementLists& lists = KelvoRequirements::Current()->lists;
    // Paths, hashes and sizes are parallel lists; each entry is checked against a hash and size
    // computed from the file now on disk.
    ASSERT_EQ(lists.asset_paths.size(), lists.asset_hashes.size());
    for (size_t i = 0; i < lists.asset_paths.size(); ++i)
    {
        std::string disk = "Assets/" + lists.asset_paths[i];
        // Listed paths use backslashes, so they are turned into forward slashes to reach the file.
        std::replace(disk.begin(), disk.end(), '\\', '/');
        uint64_t size = 0;
        EXPECT_EQ(lists.asset_hashes[i], HashFile(disk, size)) << disk;
        EXPECT_EQ(lists.asset_sizes[i], size) << disk;
    }
    const auto listed = [&](const std::string& path) {
        // Exactly one entry is required, so a file listed both before and after the change would
        // fail here.
        return std::count(lists.asset_paths.begin(), lists.asset_paths.end(), path) == 1;
    };
    EXPECT_TRUE(listed("desert-pack\\Maps\\Desert\\Map.toml"));
    EXPECT_TRUE(listed("desert-pack\\Sounds\\new.wav"));
    EXPECT_FALSE(listed("desert-pack\\Sounds.txt"));
    EXPECT_TRUE(KelvoRequirements::Current()->asset_files.count("desert-pack/Sounds/new.wav"));
    EXPECT_TRUE(log.Has(KelvoLog::Display, "Asset Pack 'desert-pack' changed on disk: 3 listed files are new, changed "
                                           "or gone."))
        << log.Dump();
}

TEST_F(ContentLoadTest, AnInvalidMapStopsTheServer)
{
    // A missing pack and a setting without "::" give the pack error; a missing key and SM_Cactus
    // give the map error.
    const std::pair<std::string, std::string> cases[] = {
        {"missing-pack::Desert", "Invalid Map Asset! Could not find Asset Pack! Closing the server..."},
        {"no-separator", "Invalid Map Asset! Could not find Asset Pack! Closing the server..."},
        {"desert-pack::Nowhere", "Invalid Map Asset! Could not find Map or it is an Invalid Type! Closing the server..."},
        {"desert-pack::SM_Cactus",
         "Invalid Map Asset! Could not find Map or it is an Invalid Type! Closing the server..."},
    };
    for (const auto& [map, error] : cases)
    {
        SCOPED_TRACE(map);
        events.clear();
        log.Clear();
        ServerConfig.map = map;
        EXPECT_FALSE(LoadPackagesAndAssets());
        EXPECT_TRUE(log.Has(KelvoLog::Error, error)) << log.Dump();
        // A stop is requested last and no batch ever begins, so the map is checked before any
        // package loads.
        EXPECT_EQ(events.back(), "stop");
        EXPECT_EQ(std::count(events.begin(), events.end(), "batch:on"), 0);
    }
}

TEST_F(ContentLoadTest, PackageSelection)
{
    fs::create_directories("Packages/zeta");
    fs::create_directories("Packages/alpha");
    fs::create_directories("Packages/.map-package");
    fs::create_directories("Packages/Bad_Name");
    WriteFile("Packages/not-a-folder", "x");
    ServerConfig.game_mode = "";
    // With no game mode and no list, every folder under Packages loads in byte order ("Bad_Name"
    // before "alpha", since capitals sort first), while the dot folder and the plain file are
    // skipped.
    LoadPackages(true, {});
    // A folder outside the name rule still loads (the loader warns about it); hidden folders never.
    EXPECT_EQ(events, (std::vector<std::string>{"batch:on", "package:Bad_Name", "package:alpha", "package:zeta"}));

    events.clear();
    ServerConfig.game_mode = "gm";
    // A game mode replaces the folder scan: only that package loads.
    LoadPackages(true, {});
    EXPECT_EQ(events, (std::vector<std::string>{"batch:on", "package:gm"}));

    events.clear();
    ServerConfig.game_mode = "";
    // An explicit list loads in its own order, even "none" with no folder; "../escape" alone is
    // refused, with an Error.
    LoadPackages(true, {"none", "../escape", "alpha"});
    EXPECT_EQ(events, (std::vector<std::string>{"batch:on", "package:none", "package:alpha"}));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Package '../escape' has a folder name that is not safe as a path!"));

    // With nothing loaded the load says so.
    loaded = 0;
    ServerConfig.map = "desert-pack::Desert";
    ServerConfig.packages = {"none"};
    // With every load failing, the count stays 0 and the start still succeeds, but says nothing
    // was loaded.
    ContentSeams().load_package = [](const std::string&, bool, bool, const std::string&) { return false; };
    ASSERT_TRUE(LoadPackagesAndAssets());
    EXPECT_TRUE(log.Has(KelvoLog::Display, "No Package loaded."));
}

TEST_F(ContentLoadTest, WithoutADepotTheLoadLogsAndGoesOn)
{
    // With the default seams there is no depot provider: an Error is logged, the load goes on, and
    // verbose logging is enabled so the closing Verbose line is captured.
    ResetContentSeams();
    log.EnableVerbose();
    ServerConfig.map = "desert-pack::Desert";
    ASSERT_TRUE(LoadPackagesAndAssets());
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "No provider for the hook 'ContentSeams.check_depot_updates'"));
    EXPECT_TRUE(log.Has(KelvoLog::Display, "No Package loaded."));
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Finished loading Packages & Assets."));
}

// A link under Packages/ or at a map's folder that loops or leads nowhere cannot be resolved: it is
// named and passed over, and the start, the map listing and the map's script go on with the rest.
TEST_F(ContentLoadTest, AnEntryThatCannotBeResolvedCostsOnlyThatEntry)
{
    // The reasons are the system's error texts: a link pointing to itself loops, and a link to a
    // missing name leads nowhere.
    const struct
    {
        const char* name;
        const char* target; // of a link named "broken"
        const char* reason;
    } kinds[] = {
        {"a looping link", "broken", "Too many levels of symbolic links"},
        {"a link that leads nowhere", "nowhere", "No such file or directory"},
    };
    fs::create_directories("Packages/alpha");
    WriteFile("Packages/alpha/Package.toml", "");
    fs::create_directories("Packages/zeta");
    WriteFile("Packages/zeta/Package.toml", "");
    ServerConfig.game_mode = "";
    ServerConfig.map = "desert-pack::Tangle";
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        fs::remove("Packages/broken");
        fs::remove("Assets/desert-pack/Maps/Tangle");
        fs::remove("Assets/broken");
        fs::create_symlink(kind.target, "Packages/broken");
        // For the looping case the map folder link is named Tangle and points at Tangle, so it
        // loops on itself inside Maps.
        fs::create_symlink(kind.target == std::string("broken") ? "Tangle" : kind.target,
                           "Assets/desert-pack/Maps/Tangle");
        fs::create_symlink(kind.target, "Assets/broken");
        // Both values of server_side skip the broken entry with a Warning and still load alpha and
        // zeta in order.
        for (const bool server_side : {true, false})
        {
            events.clear();
            log.Clear();
            LoadPackages(server_side, {});
            EXPECT_EQ(events, (std::vector<std::string>{"batch:on", "package:alpha", "package:zeta"}));
            EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Package folder 'Packages/broken' cannot be read (" +
                                                                 std::string(kind.reason) + "), it will not be loaded."))
                << log.Dump();
        }

        log.Clear();
        std::vector<std::string> keys;
        for (const KelvoMapConfig& map : ListAllMaps())
            keys.push_back(map.pack + "::" + map.key);
        // Desert is still listed although Assets/broken cannot be read.
        EXPECT_NE(std::find(keys.begin(), keys.end(), "desert-pack::Desert"), keys.end());
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Folder 'Assets/broken' cannot be read (" +
                                                             std::string(kind.reason) + "), its maps will not be listed."))
            << log.Dump();

        events.clear();
        log.Clear();
        // The map folder itself is the broken link, so nothing loads and an Error names the folder
        // with the same reason.
        LoadMapPackage("desert-pack/Maps/Tangle");
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Map folder 'Assets/desert-pack/Maps/Tangle' cannot be read (" +
                                                           std::string(kind.reason) + ")"))
            << log.Dump();
    }
}
