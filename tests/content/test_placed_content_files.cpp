// Files people place in asset packs and maps are read safely and never outside their pack: a FIFO,
// a folder, a device, a link that leads nowhere or out of the pack, or a file beyond its bound in a
// file's place is named in a log line and holds nothing.
#include "ContentTestUtil.h"
#include "../foundation/PlacedFiles.h"

#include "content/AssetPack.h"
#include "content/ContentLoading.h"
#include "content/MapConfig.h"
#include "foundation/PersonFile.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/inotify.h>
#include <thread>
#include <set>
#include <sys/stat.h>

using namespace content_test;
using kelvo::test::EndsWithoutWaitingOn;

namespace placed_content_tests
{
constexpr const char* kAssetsToml = "[asset_pack]\nname = \"Pack\"\n[assets]\n";

// One kind of thing a person may put where a file is expected; make puts it at path.
struct PlacedKind
{
    const char* name;
    std::function<void(const fs::path& path)> make;
};

void MakeFifo(const fs::path& path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

class PlacedContentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetContentServerPresent(true);
        g_AssetPacks.clear();
        g_DepotAssetPacks.clear();
        WriteFile("outside/secret.txt", "outside the pack, 32 bytes long.");
        WriteFile("outside/folder/inner.txt", "inside a folder outside the pack");
    }
    void TearDown() override
    {
        g_AssetPacks.clear();
        g_DepotAssetPacks.clear();
        SetContentServerPresent(false);
    }
    std::vector<std::string> Listed(const std::string& pack)
    {
        std::vector<std::string> paths;
        for (const KelvoFileRequirement& file : g_AssetPacks.at(pack)->cached_files)
            paths.push_back(file.owner + "\\" + file.path);
        return paths;
    }
    TempWorkDir dir;
    LogCapture log;
};

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}
} // namespace placed_content_tests
using namespace placed_content_tests;

// In a pack's folder, and in place of a listed file found at a relist, whatever is not a regular
// file of the pack is left out of the listing by name; nothing waits on it.
TEST_F(PlacedContentTest, WhatIsNoRegularFileOfThePackIsNeitherListedNorWaitedOn)
{
    const PlacedKind kinds[] = {
        {"a FIFO", MakeFifo},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink("nowhere.bin", p); }},
        {"a link to a folder outside the pack",
         [](const fs::path& p) { fs::create_symlink(fs::absolute("outside/folder"), p); }},
        {"a link to a folder of the pack",
         [](const fs::path& p) {
             fs::create_directories("Assets/pack/sub");
             fs::create_symlink(fs::absolute("Assets/pack/sub"), p);
         }},
    };
    for (const bool relist : {false, true})
        for (const PlacedKind& kind : kinds)
        {
            SCOPED_TRACE(std::string(kind.name) + (relist ? ", in place of a listed file" : ", at the load"));
            fs::remove_all("Assets");
            g_AssetPacks.clear();
            WriteFile("Assets/pack/Assets.toml", kAssetsToml);
            WriteFile("Assets/pack/kept.txt", "kept");
            const fs::path placed = "Assets/pack/placed.bin";
            if (relist)
            {
                WriteFile(placed, "listed first");
                ASSERT_TRUE(LoadAssetPack("pack", "Config.toml")) << log.Dump();
                ASSERT_TRUE(Contains(Listed("pack"), "pack\\placed.bin"));
                fs::remove(placed);
            }
            kind.make(placed);
            log.Take();
            bool loaded = false;
            EXPECT_TRUE(EndsWithoutWaitingOn({placed}, [&] {
                if (relist)
                    loaded = RelistAssetPackFiles(*g_AssetPacks.at("pack")) == 1;
                else
                    loaded = LoadAssetPack("pack", "Config.toml");
            }));
            ASSERT_TRUE(loaded) << log.Dump();
            EXPECT_FALSE(Contains(Listed("pack"), "pack\\placed.bin"));
            EXPECT_TRUE(Contains(Listed("pack"), "pack\\kept.txt"));
            EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "'Assets/pack/placed.bin'")) << log.Dump();
            EXPECT_FALSE(fs::exists("Assets/pack/placed.bin.cache"));
        }
}

// A large file's .cache is the server's own: whatever a person put at its name is replaced by a
// regular file, never written through (a link's target outside the pack keeps its bytes, a
// dangling link creates nothing) and never waited on.
TEST_F(PlacedContentTest, ACacheFileIsWrittenOnlyAsARegularFileOfThePack)
{
    const PlacedKind kinds[] = {
        {"a link to a file outside the pack",
         [](const fs::path& p) { fs::create_symlink(fs::absolute("outside/secret.txt"), p); }},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink(fs::absolute("outside/new.txt"), p); }},
        {"a FIFO", MakeFifo},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    const std::string big = PatternBytes(kCacheFileThreshold + 1, 7);
    const uint32_t hash = Hash31(big);
    const std::string cached{static_cast<char>(hash), static_cast<char>(hash >> 8), static_cast<char>(hash >> 16),
                             static_cast<char>(hash >> 24)};
    for (const PlacedKind& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        fs::remove_all("Assets");
        g_AssetPacks.clear();
        WriteFile("Assets/pack/Assets.toml", kAssetsToml);
        WriteFile("Assets/pack/big.bin", big);
        const fs::path cache = "Assets/pack/big.bin.cache";
        kind.make(cache);
        EXPECT_TRUE(EndsWithoutWaitingOn({cache}, [&] { EXPECT_TRUE(LoadAssetPack("pack", "Config.toml")); }));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache))) << log.Dump();
        EXPECT_EQ(ReadFile(cache), cached);
        EXPECT_EQ(ReadFile("outside/secret.txt"), "outside the pack, 32 bytes long.");
        EXPECT_FALSE(fs::exists("outside/new.txt"));
        EXPECT_TRUE(Contains(Listed("pack"), "pack\\big.bin"));
    }
}

// A .cache is written beneath its pack's folder: a folder of the pack swapped for a link to elsewhere
// while the writes go on (between any look and any write) takes none of them outside.
TEST_F(PlacedContentTest, ACacheWriteStaysInItsPackWhileAFolderIsSwappedForALink)
{
    fs::create_directories("Assets/pack/Sounds");
    fs::create_directories("outside/sounds");
    fs::create_symlink(fs::absolute("outside/sounds"), "Assets/pack/swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, "Assets/pack/Sounds", AT_FDCWD, "Assets/pack/swap", RENAME_EXCHANGE);
    });
    for (uint32_t i = 0; i < 20000; ++i)
        UpdateCacheFile("Assets/pack/Sounds/f" + std::to_string(i % 20) + ".bin", i, kCacheFileThreshold + 1,
                        "Assets/pack");
    stop = true;
    swapper.join();
    std::vector<std::string> outside;
    for (const fs::directory_entry& entry : fs::directory_iterator("outside/sounds"))
        outside.push_back(entry.path().filename().string());
    EXPECT_TRUE(outside.empty()) << outside.size() << " written outside, the first " << outside.front();
}

// A FIFO at a .cache's name (one a reader holds open, so an open for writing would succeed) is
// never opened for writing: it is replaced by a regular file.
TEST_F(PlacedContentTest, AFifoAtACacheNameIsReplacedWithoutBeingOpenedForWriting)
{
    fs::create_directories("Assets/pack");
    const fs::path cache = "Assets/pack/big.bin.cache";
    MakeFifo(cache);
    const int reader = ::open(cache.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, cache.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    UpdateCacheFile("Assets/pack/big.bin", 0x04030201, kCacheFileThreshold + 1, "Assets/pack");
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof(events));
    bool written = false;
    for (ssize_t at = 0; at < got;)
    {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        written = written || (event->mask & IN_CLOSE_WRITE) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    ::close(reader);
    EXPECT_FALSE(written);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
    EXPECT_EQ(ReadFile(cache), std::string("\x01\x02\x03\x04"));
}

// What a kill leaves between a .cache's write and its rename goes at the pack's next listing: only
// regular files of the writer's exact temporary name; a link, a folder or another name stays.
TEST_F(PlacedContentTest, LeftoverCacheCopiesAreRemovedAtTheNextListing)
{
    WriteFile("Assets/pack/Assets.toml", kAssetsToml);
    WriteFile("Assets/pack/big.bin.cache.tmp-a1B2c3", "left");
    WriteFile("Assets/pack/Sounds/wind.dat.cache.tmp-ZZZZZZ", "left");
    WriteFile("Assets/pack/Sounds/wind.dat.cache.tmp-short", "a file of the pack");
    WriteFile("Assets/pack/big.bin.tmp-abcdef", "a file of the pack");
    fs::create_directories("Assets/pack/folder.cache.tmp-BBBBBB");
    fs::create_symlink(fs::absolute("outside/secret.txt"), "Assets/pack/link.cache.tmp-CCCCCC");
    ASSERT_TRUE(LoadAssetPack("pack", "Config.toml")) << log.Dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status("Assets/pack/big.bin.cache.tmp-a1B2c3")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("Assets/pack/Sounds/wind.dat.cache.tmp-ZZZZZZ")));
    EXPECT_TRUE(fs::is_regular_file("Assets/pack/Sounds/wind.dat.cache.tmp-short"));
    EXPECT_TRUE(fs::is_regular_file("Assets/pack/big.bin.tmp-abcdef"));
    EXPECT_TRUE(fs::is_directory("Assets/pack/folder.cache.tmp-BBBBBB"));
    EXPECT_TRUE(fs::is_symlink("Assets/pack/link.cache.tmp-CCCCCC"));
    EXPECT_EQ(ReadFile("outside/secret.txt"), "outside the pack, 32 bytes long.");
    // What stays is listed as what it is: the files by name, the server's leftovers not at all.
    const std::vector<std::string> listed = Listed("pack");
    EXPECT_TRUE(Contains(listed, "pack\\Sounds\\wind.dat.cache.tmp-short"));
    EXPECT_TRUE(Contains(listed, "pack\\big.bin.tmp-abcdef"));
    EXPECT_FALSE(Contains(listed, "pack\\link.cache.tmp-CCCCCC"));
}

// A map's Map.toml is read as a manifest of its pack: anything else in its place is an Error line
// naming it (the map goes on without its config, as for a file that does not parse), never a wait,
// a read without end or a read outside the pack.
TEST_F(PlacedContentTest, AMapTomlThatIsNoRegularFileOfItsPackIsNamedAndNotRead)
{
    const PlacedKind kinds[] = {
        {"a FIFO", MakeFifo},
        {"a link to a Map.toml outside the pack",
         [](const fs::path& p) {
             WriteFile("outside/Map.toml", "[map]\ncompatible_game_modes = [\"outside\"]\n[custom_data]\n");
             fs::create_symlink(fs::absolute("outside/Map.toml"), p);
         }},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink("Gone.toml", p); }},
        {"a file beyond the manifest bound",
         [](const fs::path& p) {
             WriteFile(p, "[map]\ncompatible_game_modes = [\"huge\"]\n[custom_data]\n");
             fs::resize_file(p, kManifestFileBound + 1);
         }},
    };
    const char* reasons[] = {"it is not a regular file", "it leads outside its folder", "leads nowhere",
                             "it is larger than"};
    for (size_t i = 0; i < std::size(kinds); ++i)
    {
        SCOPED_TRACE(kinds[i].name);
        fs::remove_all("Assets");
        fs::create_directories("Assets/pack/Maps/M");
        const fs::path file = "Assets/pack/Maps/M/Map.toml";
        kinds[i].make(file);
        log.Take();
        KelvoMapConfig config;
        EXPECT_TRUE(EndsWithoutWaitingOn({file}, [&] { config = LoadMapConfig("pack", "M", "pack/Maps/M", "", true); }));
        EXPECT_TRUE(config.compatible_game_modes.empty());
        EXPECT_TRUE(config.document_toml.empty());
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Map.toml 'Assets/pack/Maps/M/Map.toml'")) << log.Dump();
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, reasons[i])) << log.Dump();
    }
}

// The listing of every map reads each pack's own Assets.toml only; a map script in a map's place
// that cannot be read whole (a FIFO) is named, and no package is loaded from it.
TEST_F(PlacedContentTest, MapListingsAndMapScriptsStayInTheirPack)
{
    WriteFile("outside/Assets.toml", "[asset_pack]\nname = \"Out\"\n[assets]\nmaps = { Far = \"Maps/Far\" }\n");
    fs::create_directories("Assets/linked");
    fs::create_symlink(fs::absolute("outside/Assets.toml"), "Assets/linked/Assets.toml");
    for (const KelvoMapConfig& map : ListAllMaps())
        EXPECT_NE(map.key, "Far");
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "'Assets/linked/Assets.toml' leads outside its Asset Pack"))
        << log.Dump();

    fs::create_directories("Assets/pack/Maps");
    ASSERT_EQ(::mkfifo("Assets/pack/Maps/Island.lua", 0644), 0);
    const KelvoContentSeams saved = ContentSeams();
    std::vector<std::string> loaded;
    ContentSeams().force_no_map_script = [] { return false; };
    ContentSeams().load_package = [&](const std::string&, bool, bool, const std::string& source) {
        loaded.push_back(source);
        return true;
    };
    const std::string map = ServerConfig.map;
    ServerConfig.map = "pack::Island";
    LoadMapPackage("pack/Maps/Island");
    ServerConfig.map = map;
    ContentSeams() = saved;
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Map Script 'Assets/pack/Maps/Island.lua' cannot be read"))
        << log.Dump();
}

// The listing of every map goes on past a folder it cannot read: every other pack's maps are
// listed, and the line names the folder (the file system's order decides which packs a listing
// that stopped there would have lost, so there are several).
TEST_F(PlacedContentTest, AnUnreadableFolderCostsTheMapListingOnlyItsOwnMaps)
{
    constexpr int kPacks = 8;
    for (int i = 0; i < kPacks; ++i)
        WriteFile("Assets/pack" + std::to_string(i) + "/Assets.toml",
                  "[asset_pack]\nname = \"P\"\n[assets]\nmaps = { Map" + std::to_string(i) + " = \"Maps/M\" }\n");
    fs::create_directories("Assets/locked/inner");
    kelvo::test::UnreadableFolder unreadable("Assets/locked");
    std::set<std::string> listed;
    for (const KelvoMapConfig& map : ListAllMaps())
        if (!map.built_in)
            listed.insert(map.key);
    EXPECT_EQ(listed.size(), static_cast<size_t>(kPacks));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Folder 'Assets/locked' cannot be read")) << log.Dump();
}

// A sub-folder of a pack that cannot be read costs only its own files: the pack loads with the
// rest, and the line names the folder.
TEST_F(PlacedContentTest, AnUnreadableFolderOfAPackCostsOnlyItsFiles)
{
    WriteFile("Assets/pack/Assets.toml", kAssetsToml);
    WriteFile("Assets/pack/kept.txt", "kept");
    WriteFile("Assets/pack/locked/in.txt", "cannot be read");
    kelvo::test::UnreadableFolder unreadable("Assets/pack/locked");
    ASSERT_TRUE(LoadAssetPack("pack", "Config.toml")) << log.Dump();
    EXPECT_EQ(Listed("pack"), (std::vector<std::string>{"pack\\Assets.toml", "pack\\kept.txt"}));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "'Assets/pack/locked' cannot be read")) << log.Dump();
}

// What a relist leaves out of a pack it lists again is named once, not at every relist, and the
// listing holds only what can be served, so the joins that follow do not ask for what is refused.
TEST_F(PlacedContentTest, ARelistLeavesOutWhatItCannotReadAndNamesItOnce)
{
    struct Case
    {
        const char* name;
        std::function<void()> make;                      // after the first listing
        std::vector<std::string> listed;                 // after the relists
        const char* line;                                // a piece of the one line that names it
        std::function<std::unique_ptr<kelvo::test::UnreadableFolder>()> lock = nullptr;
    };
    const Case cases[] = {
        {"a FIFO in place of a listed file",
         [] {
             fs::remove("Assets/pack/sub/in.txt");
             MakeFifo("Assets/pack/sub/in.txt");
         },
         {"pack\\Assets.toml", "pack\\kept.txt"}, "'Assets/pack/sub/in.txt' is not a regular file"},
        {"a folder in place of a listed file",
         [] {
             fs::remove("Assets/pack/sub/in.txt");
             fs::create_directory("Assets/pack/sub/in.txt");
         },
         {"pack\\Assets.toml", "pack\\kept.txt"}, "'Assets/pack/sub/in.txt' is a folder now"},
        {"a listed sub-folder made unreadable", [] {}, {"pack\\Assets.toml", "pack\\kept.txt"},
         "'Assets/pack/sub' cannot be read",
         [] { return std::make_unique<kelvo::test::UnreadableFolder>("Assets/pack/sub"); }},
        {"the pack's folder made unreadable", [] {}, {}, "Asset Pack 'pack' cannot be read",
         [] { return std::make_unique<kelvo::test::UnreadableFolder>("Assets/pack"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all("Assets");
        g_AssetPacks.clear();
        WriteFile("Assets/pack/Assets.toml", kAssetsToml);
        WriteFile("Assets/pack/kept.txt", "kept");
        WriteFile("Assets/pack/sub/in.txt", "listed first");
        ASSERT_TRUE(LoadAssetPack("pack", "Config.toml")) << log.Dump();
        ASSERT_EQ(Listed("pack"),
                  (std::vector<std::string>{"pack\\Assets.toml", "pack\\kept.txt", "pack\\sub\\in.txt"}));
        c.make();
        const auto lock = c.lock ? c.lock() : nullptr;
        log.Take();
        size_t named = 0;
        for (int relist = 0; relist < 3; ++relist)
        {
            RelistAssetPackFiles(*g_AssetPacks.at("pack"));
            for (const LoggedLine& line : log.Take())
                if (line.text.find(c.line) != std::string::npos)
                    ++named;
        }
        EXPECT_EQ(Listed("pack"), c.listed) << log.Dump();
        EXPECT_EQ(named, 1u) << log.Dump();
    }
}

// A pack's manifest that leads outside the pack is no part of what clients get: the pack is not
// loaded and the line names the link.
TEST_F(PlacedContentTest, AnAssetsTomlThatLeadsOutsideItsPackLeavesThePackOut)
{
    WriteFile("outside/Assets.toml", kAssetsToml);
    fs::create_directories("Assets/pack");
    fs::create_symlink(fs::absolute("outside/Assets.toml"), "Assets/pack/Assets.toml");
    EXPECT_FALSE(LoadAssetPack("pack", "Config.toml"));
    EXPECT_EQ(FindAssetPack("pack"), nullptr);
    EXPECT_TRUE(
        log.HasContaining(KelvoLog::Error, "Assets/pack/Assets.toml' cannot be read: it leads outside its folder"))
        << log.Dump();
}
