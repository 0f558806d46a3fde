// Assets.toml reading and rewriting, the asset-pack store, the file walk and the .cache files.
#include "content/AssetPack.h"
#include "content/DepotItem.h"
#include "foundation/PersonFile.h"
#include "foundation/Utils.h"

#include "ContentTestUtil.h"
#include "../foundation/PlacedFiles.h"

#include <gtest/gtest.h>

using namespace content_test;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace asset_packs_tests
{
// Text that a missing Assets.toml is expected to be replaced with, compared byte for byte, so any
// change in spacing or comment lines in the writer must be made here too.
const char* const kNewPackTemplate = R"(# asset pack configurations
[asset_pack]
    # asset pack name
    name =              "my-pack"
    # contributors
    author =            ""
    # version
    version =           "0.0.1"
    # image URL
    image =             ""
    # unreal engine folder - the name of the root folder (the one inside UnrealProject/Content/) which the assets will have references to each other
    unreal_folder =     "my-pack"

# assets files
[assets]
    # maps
    [assets.maps]
        # MyMap = "MyFolder/MyAwesomeMap"
        # ...

    # static meshes
    [assets.static_meshes]
        # SM_Flower_01 = "MyFolder/SM_Awesome_Flower_01"
        # ...

    # skeletal meshes
    [assets.skeletal_meshes]
        # SK_Better_Man = "Characters/SK_BetterMan_03"
        # ...

    # sounds
    [assets.sounds]
        # A_Awesome_Music = "Sounds/A_Awesome_Music"
        # ...

    # animations
    [assets.animations]
        # A_Character_Jump = "Animations/A_Character_Jump"
        # ...

    # particles
    [assets.particles]
        # P_Big_Explosion = "Particles/P_Big_Explosion"
        # ...

    # materials
    [assets.materials]
        # M_Red_Textured = "Materials/M_Red_Textured"
        # ...

    # other assets (for not yet categorized ones)
    [assets.others]
        # A_Audio_Rifle_Fire = "Audios/A_Audio_Rifle_Fire_03"
        # ...
)";

// Complete manifest whose static meshes are listed out of key order (SM_Zed before SM_Alpha), so
// the rewrite's sorting shows; the reading cases are made from it by replacing one substring each.
const char* const kFullAssetsToml = R"([asset_pack]
name = "My Pack"
author = "someone"
unreal_folder = "MyPackContent"
version = "1.2.0"
image = "https://example.invalid/i.png"
[assets]
maps = { }
static_meshes = { SM_Zed = "Props/SM_Zed", SM_Alpha = "Props/SM_Alpha" }
skeletal_meshes = { }
sounds = { }
animations = { }
particles = { }
materials = { }
others = { }
)";

// Each test runs with a TempWorkDir and captured logs, and both pack registries are emptied before
// and after, so a load in one test can never meet another test's pack and take the "already
// loaded" path.
class AssetPackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server is switched on because, as WithoutAServerNothingIsWritten shows, no
        // Assets.toml is written without it; TearDown switches it off again.
        SetContentServerPresent(true);
        g_AssetPacks.clear();
        g_DepotAssetPacks.clear();
    }
    void TearDown() override
    {
        g_AssetPacks.clear();
        g_DepotAssetPacks.clear();
        SetContentServerPresent(false);
    }
    // Held for the whole test; every test reaches its files through relative paths under
    // "Assets/".
    TempWorkDir dir;
    // Tests call Clear right before the load they inspect, so Has and Count see only that load's
    // lines.
    LogCapture log;
};

// Reads a pack's manifest by folder name, relative to the working directory, the same path
// LoadAssetPack is checked against.
std::string AssetsTomlOf(const std::string& pack)
{
    return ReadFile("Assets/" + pack + "/Assets.toml");
}
} // namespace asset_packs_tests
using namespace asset_packs_tests;

// The folder exists but holds no manifest: the template is written and read back, so name,
// unreal_folder and folder all come out as "my-pack" and version as the template's "0.0.1".
TEST_F(AssetPackTest, MissingAssetsTomlIsCreatedFromTheTemplate)
{
    fs::create_directories("Assets/my-pack");
    ASSERT_TRUE(LoadAssetPack("my-pack", "Config.toml"));
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "Assets.toml not found for Asset Pack my-pack! Creating a new one!"));
    EXPECT_EQ(AssetsTomlOf("my-pack"), kNewPackTemplate);
    // A manifest the server just made holds nothing of a person's to keep aside.
    EXPECT_FALSE(fs::exists("Assets/my-pack/Assets.toml.bak"));
    const KelvoAssetPackConfig* config = FindAssetPack("my-pack");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->name, "my-pack");
    EXPECT_EQ(config->unreal_folder, "my-pack");
    EXPECT_EQ(config->version, "0.0.1");
    EXPECT_EQ(config->folder, "my-pack");
}

// Each case loads one hand-written manifest and checks the single warning or error it causes, the
// values kept in memory, the .bak copy and the file as rewritten.
TEST_F(AssetPackTest, ReadingReportsRepairsAndRewrites)
{
    struct Case
    {
        const char* name;
        std::string file;
        int level;            // level of the one expected report (-1: none)
        const char* report;   // start of its text
        std::string version;  // version in memory afterwards
        size_t static_meshes; // entries afterwards
        size_t sounds;
        const char* unreal_folder;
    };
    const std::string full = kFullAssetsToml;
    // Swaps the first occurrence of from in the full text; from must appear verbatim in
    // kFullAssetsToml, because a find that returns npos makes replace throw.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = full;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Traced outcomes: a numeric version is an Error and the version falls back to "0.0.1"; one
    // wrong-typed sound entry is an Error and leaves no sounds at all in memory, not one; missing
    // keys are Warnings only; an empty unreal_folder becomes the folder name "p".
    const Case cases[] = {
        {"complete", full, -1, "", "1.2.0", 2, 0, "MyPackContent"},
        {"image missing", replace("image = \"https://example.invalid/i.png\"\n", ""), KelvoLog::Warning,
         "", "1.2.0", 2, 0, "MyPackContent"},
        {"version is a number", replace("version = \"1.2.0\"", "version = 3"), KelvoLog::Error,
         "Error parsing Assets.toml:\n", "0.0.1", 2, 0, "MyPackContent"},
        {"sounds hold a number", replace("sounds = { }", "sounds = { A_Good = \"S/A_Good\", A_Bad = 4 }"),
         KelvoLog::Error, "Error parsing Assets.toml:\n", "1.2.0", 2, 0, "MyPackContent"},
        {"sounds missing", replace("sounds = { }\n", ""), KelvoLog::Warning, "", "1.2.0", 2, 0, "MyPackContent"},
        {"empty unreal folder", replace("unreal_folder = \"MyPackContent\"", "unreal_folder = \"\""), -1, "",
         "1.2.0", 2, 0, "p"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts with no loaded packs and no Assets tree, so the previous case's
        // registration, .bak or rewrite cannot leak into it.
        g_AssetPacks.clear();
        fs::remove_all("Assets");
        WriteFile("Assets/p/Assets.toml", c.file);
        // Cleared after the file is written, so the counts below cover only this load.
        log.Clear();
        ASSERT_TRUE(LoadAssetPack("p", "Config.toml"));
        const KelvoAssetPackConfig* config = FindAssetPack("p");
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->version, c.version);
        EXPECT_EQ(config->static_meshes.size(), c.static_meshes);
        EXPECT_EQ(config->sounds.size(), c.sounds);
        EXPECT_EQ(config->unreal_folder, c.unreal_folder);
        // Each file is written by hand, not in the template's layout: the rewrite keeps it first.
        EXPECT_EQ(ReadFile("Assets/p/Assets.toml.bak"), c.file);
        EXPECT_TRUE(log.Has(KelvoLog::Warning,
                            "Assets/p/Assets.toml was copied to Assets/p/Assets.toml.bak before it is rewritten."))
            << log.Dump();
        // One warning is the .bak notice asserted just above, so it is taken off the count; the
        // "image missing" case, for example, logs two warnings and leaves 1 here.
        const size_t warnings = log.Count(KelvoLog::Warning) - 1;
        const size_t errors = log.Count(KelvoLog::Error);
        // A Warning case must add exactly one more warning, about the missing key, and an Error
        // case exactly one error starting with its report text; the "complete" and "empty unreal
        // folder" cases must add neither.
        if (c.level == KelvoLog::Warning)
        {
            EXPECT_EQ(warnings, 1u) << log.Dump();
            EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "\nAdding the missing key to Assets.toml..."));
        }
        else if (c.level == KelvoLog::Error)
        {
            EXPECT_EQ(errors, 1u) << log.Dump();
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.report));
        }
        else
            EXPECT_EQ(warnings + errors, 0u) << log.Dump();
        // The rewrite reads back as what is in memory, sorted and complete.
        const KelvoAssetPackConfig reread = ParseAssetsToml("Assets/p/Assets.toml", true);
        // The reread must match memory even in the error cases, where it is the fallback version
        // "0.0.1" that has been written out.
        EXPECT_EQ(reread.version, c.version);
        EXPECT_EQ(reread.image, config->image);
        EXPECT_EQ(reread.static_meshes, config->static_meshes);
        EXPECT_EQ(reread.unreal_folder, config->unreal_folder);
    }
    // The last rewrite lists the entries sorted by key.
    const std::string text = AssetsTomlOf("p");
    // The input listed SM_Zed first; after the rewrite SM_Alpha comes first, on its own line with
    // eight spaces of indent.
    EXPECT_LT(text.find("SM_Alpha"), text.find("SM_Zed"));
    EXPECT_NE(text.find("        SM_Alpha = \"Props/SM_Alpha\"\n"), std::string::npos);
}

// An Assets.toml that is there but cannot be read is not a missing one: the pack is not loaded, an
// Error line names the file and says why, nothing is written over it, and the quiet read (the
// command-line tool's) reports it as unreadable instead of reading the defaults.
TEST_F(AssetPackTest, AManifestThatCannotBeReadLeavesThePackOutAndTheFileAsItIs)
{
    // Each placed case puts something that cannot be read as a regular file at the manifest path,
    // together with the reason text the report must carry.
    for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
    {
        SCOPED_TRACE(c.label);
        g_AssetPacks.clear();
        fs::remove_all("Assets");
        fs::create_directories("Assets/placed");
        const fs::path manifest = "Assets/placed/Assets.toml";
        kelvo::test::Place(c.kind, manifest, kManifestFileBound);
        // Taken without following links, so the check after the load proves the entry was neither
        // replaced nor followed.
        const fs::file_type placed = fs::symlink_status(manifest).type();
        // Only the FIFO case hands its path to FifoRelease; every other kind hands over an empty
        // list.
        const std::vector<fs::path> fifo =
            c.kind == kelvo::test::Placed::Fifo ? std::vector<fs::path>{manifest} : std::vector<fs::path>{};
        log.Clear();
        {
            // The release object lives only as long as the one call that opens the path, and is
            // made again for the quiet read below.
            kelvo::test::FifoRelease release(fifo);
            EXPECT_FALSE(LoadAssetPack("placed", "Config.toml"));
        }
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "'Assets/placed/Assets.toml' cannot be read: " +
                                                           std::string(c.reason)))
            << log.Dump();
        // An unreadable manifest must not be taken for an absent one, so the template warning must
        // not appear either.
        EXPECT_FALSE(log.HasContaining(KelvoLog::Warning, "Assets.toml not found")) << log.Dump();
        EXPECT_EQ(fs::symlink_status(manifest).type(), placed);
        // exists on symlink_status is true for any entry at that path, a dangling link included,
        // so no .bak of any kind may have been made.
        EXPECT_FALSE(fs::exists(fs::symlink_status("Assets/placed/Assets.toml.bak")));

        std::string unreadable;
        {
            kelvo::test::FifoRelease release(fifo);
            // The third argument receives the reason; the returned config is discarded, since only
            // the report is checked.
            ParseAssetsToml(manifest.string(), true, &unreadable);
        }
        EXPECT_NE(unreadable.find(c.reason), std::string::npos) << unreadable;
    }
}

// A pack's rewrite at load keeps what its author wrote beyond the template (a value of the wrong
// type, keys and comments of their own) as Assets.toml.bak first; a file already in the template's
// form gets no copy, so an edit costs one copy, never one per load.
TEST_F(AssetPackTest, ARewriteKeepsWhatTheAuthorWroteFirstAndOnlyOnce)
{
    // Both texts differ from the template's form in ways a parse-and-format round trip would lose,
    // so each must be copied aside before the rewrite.
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"an author written as a number",
         "[asset_pack]\nname = \"mine\"\nauthor = 7\n[assets]\nmaps = { Desert = \"Maps/Desert\" }\n"},
        {"keys and comments of the author's own",
         "# my maps\n[asset_pack]\nname = \"mine\"\nlicense = \"CC0\"\n[assets]\nmaps = { Desert = \"Maps/Desert\" } # the big one\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_AssetPacks.clear();
        fs::remove_all("Assets");
        WriteFile("Assets/mine/Assets.toml", c.text);
        log.Clear();
        ASSERT_TRUE(LoadAssetPack("mine", "Config.toml")) << log.Dump();
        // A wrong-typed author or unknown keys do not cost the pack its one maps entry.
        EXPECT_EQ(FindAssetPack("mine")->maps.size(), 1u) << "its maps stay";
        EXPECT_EQ(ReadFile("Assets/mine/Assets.toml.bak"), c.text);
        EXPECT_TRUE(log.Has(KelvoLog::Warning,
                            "Assets/mine/Assets.toml was copied to Assets/mine/Assets.toml.bak before it is rewritten."))
            << log.Dump();
        const std::string rewritten = AssetsTomlOf("mine");
        // The file on disk is now exactly FormatAssetsToml of the config in memory; the second
        // load below starts from that text.
        EXPECT_EQ(rewritten, FormatAssetsToml(*FindAssetPack("mine")));

        // The next load finds the template's text: no second copy.
        g_AssetPacks.clear();
        log.Clear();
        ASSERT_TRUE(LoadAssetPack("mine", "Config.toml")) << log.Dump();
        EXPECT_EQ(AssetsTomlOf("mine"), rewritten);
        // The first load's .bak is still there; the second load must add no numbered copy and log
        // no copy notice.
        EXPECT_FALSE(fs::exists("Assets/mine/Assets.toml.bak.1"));
        EXPECT_FALSE(log.HasContaining(KelvoLog::Warning, "before it is rewritten")) << log.Dump();
    }
}

TEST_F(AssetPackTest, RefusedFileLeavesThePackUnloadedAndTheFileUnchanged)
{
    // Each text fails the parse, so the load returns false, nothing is registered and the file
    // stays byte for byte as written.
    const std::string cases[] = {
        "[asset_pack]\nname = \"x\"\n",                                   // no [assets]
        "[assets]\nmaps = {}\n",                                          // no [asset_pack]
        "[asset_pack\nname = ",                                           // not TOML
        "asset_pack = 3\n[assets]\n",                                     // [asset_pack] not a table
    };
    for (const std::string& text : cases)
    {
        SCOPED_TRACE(text);
        // No registry clear is needed between cases, since a refused load registers nothing.
        WriteFile("Assets/bad/Assets.toml", text);
        log.Clear();
        EXPECT_FALSE(LoadAssetPack("bad", "Config.toml"));
        EXPECT_EQ(FindAssetPack("bad"), nullptr);
        EXPECT_EQ(AssetsTomlOf("bad"), text);
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error,
                                      "Error parsing Assets.toml, please fix it! The Asset Pack will not be loaded!\n"));
    }
}

// Quotes, backslashes, a newline, a tab and a key with spaces must be escaped by FormatAssetsToml
// so that parsing gives back the same strings.
TEST_F(AssetPackTest, TextsWithQuotesAndBackslashesSurviveTheRewrite)
{
    KelvoAssetPackConfig config;
    config.name = "Quote \" and \\ back\nslash";
    config.author = "tab\there";
    config.sounds["A Key With Space"] = "Sounds/\"odd\"\\path";
    WriteFile("Assets/q/Assets.toml", FormatAssetsToml(config));
    ASSERT_TRUE(LoadAssetPack("q", "Config.toml"));
    // Read after the load, which may have rewritten the file, so the strings are checked in the
    // file as it finally stands.
    const KelvoAssetPackConfig reread = ParseAssetsToml("Assets/q/Assets.toml", false);
    EXPECT_EQ(reread.name, config.name);
    EXPECT_EQ(reread.author, config.author);
    EXPECT_EQ(reread.sounds, config.sounds);
}

// With no server the empty folder gets no template: the load fails with the parse error, and no
// Assets.toml appears.
TEST_F(AssetPackTest, WithoutAServerNothingIsWritten)
{
    SetContentServerPresent(false);
    fs::create_directories("Assets/lone");
    EXPECT_FALSE(LoadAssetPack("lone", "Config.toml"));
    EXPECT_FALSE(fs::exists("Assets/lone/Assets.toml"));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing Assets.toml, please fix it!"));
}

// The tree mixes a small file, a file over 16384 bytes with a stale .cache, .exe and .bat files,
// dot entries in a subfolder and at the top, and a nested sound, so the listing shows what the
// walk keeps and what it skips.
TEST_F(AssetPackTest, WalkListsHashesAndCachesTheFilesClientsNeed)
{
    const std::string big = PatternBytes(20000);
    WriteFile("Assets/pack/a.txt", "0123456789");
    WriteFile("Assets/pack/big.bin", big);
    WriteFile("Assets/pack/big.bin.cache", "old!");
    WriteFile("Assets/pack/tool.exe", "MZ");
    WriteFile("Assets/pack/run.bat", "echo");
    WriteFile("Assets/pack/sub/.git/x", "hidden");
    WriteFile("Assets/pack/sub/.hidden", "hidden");
    WriteFile("Assets/pack/.git/config", "top-level dot folders are listed");
    WriteFile("Assets/pack/Sounds/Music/song.wav", "RIFF");
    WriteFile("Assets/pack/Assets.toml", kFullAssetsToml);
    log.EnableVerbose();
    ASSERT_TRUE(LoadAssetPack("pack", "Config.toml"));
    // g_AssetPacks maps the folder name to the loaded pack; at throws if the load had not
    // registered it.
    const KelvoAssetPack& pack = *g_AssetPacks.at("pack");

    std::vector<std::string> listed;
    // The owner uses backslashes as separators, so they are turned into slashes to find the file
    // on disk and hash it again.
    for (const KelvoFileRequirement& file : pack.cached_files)
    {
        listed.push_back(file.owner + "\\" + file.path);
        EXPECT_EQ(file.kind, 1);
        uint64_t size = 0;
        std::string disk = file.owner;
        std::replace(disk.begin(), disk.end(), '\\', '/');
        EXPECT_EQ(file.hash, HashFile("Assets/" + disk + "/" + file.path, size));
        EXPECT_EQ(file.size, size);
    }
    // Listed in byte order ('.' < 'A' < 'S' < 'a' < 'b'); the .exe, .bat, .cache and the dot
    // entries under sub are absent.
    const std::vector<std::string> expected = {"pack\\.git\\config", "pack\\Assets.toml", "pack\\Sounds\\Music\\song.wav",
                                               "pack\\a.txt", "pack\\big.bin"};
    EXPECT_EQ(listed, expected);

    // Only the file over 16384 bytes has a .cache: its hash, least significant byte first.
    uint64_t size = 0;
    // The stale "old!" was also four bytes long, so the bytes are compared with the hash, not only
    // counted.
    const uint32_t hash = HashFile("Assets/pack/big.bin", size);
    const std::string cache = ReadFile("Assets/pack/big.bin.cache");
    ASSERT_EQ(cache.size(), 4u);
    // Bytes are put back together least significant first: a hash of 0x11223344 would be stored as
    // 44 33 22 11.
    EXPECT_EQ(static_cast<uint32_t>(static_cast<unsigned char>(cache[0]) | static_cast<unsigned char>(cache[1]) << 8 |
                                    static_cast<unsigned char>(cache[2]) << 16 |
                                    static_cast<uint32_t>(static_cast<unsigned char>(cache[3])) << 24),
              hash);
    // a.txt is ten bytes, under the 16384-byte threshold, so it gets no .cache.
    EXPECT_FALSE(fs::exists("Assets/pack/a.txt.cache"));

    // The same total is expected in the Display line and in the sum that
    // AppendCachedFileRequirements reports.
    uint64_t total = 0;
    for (const auto& file : pack.cached_files)
        total += file.size;
    EXPECT_TRUE(log.Has(KelvoLog::Display, "Asset Pack 'pack' loaded (5 files - " + FormatBytes(total) + ")."))
        << log.Dump();
    EXPECT_TRUE(log.Has(KelvoLog::Debug, "Loading and Caching local Asset Pack 'pack'..."));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Verbose, "Updating cached file '"));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Verbose, "Asset file found 'pack\\Sounds\\Music\\song.wav' (hash "));

    // The requirement texts join owner and path with a backslash.
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes;
    uint64_t sum = 0;
    pack.AppendCachedFileRequirements(paths, hashes, sizes, sum);
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(sum, total);

    // A second load changes nothing, not even the .cache files.
    fs::remove("Assets/pack/big.bin.cache");
    log.Clear();
    EXPECT_TRUE(LoadAssetPack("pack", "Map"));
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Asset Pack 'pack' already loaded, skipping."));
    EXPECT_FALSE(fs::exists("Assets/pack/big.bin.cache"));
}

// A map's server scripts run only on the server: the walk never lists them for clients (and what
// is not listed is never served).
TEST_F(AssetPackTest, MapServerScriptsAreNeverListed)
{
    // The Island entry is written as Maps\Island/ once TOML undoes the doubled backslash; because
    // Maps/Island.lua is left out below, the map path is matched in this form too.
    WriteFile("Assets/maps/Assets.toml",
              "[asset_pack]\nname = \"Maps\"\n[assets]\nmaps = { Desert = \"Maps/Desert\", Island = \"Maps\\\\Island/\" }\n");
    WriteFile("Assets/maps/Maps/Desert/Map.toml", "[map]\n");
    WriteFile("Assets/maps/Maps/Desert/Server/Index.lua", "-- server only");
    WriteFile("Assets/maps/Maps/Desert/Server/lib/util.lua", "-- server only");
    WriteFile("Assets/maps/Maps/Desert/Client/Index.lua", "-- client");
    WriteFile("Assets/maps/Maps/Desert/Shared/Index.lua", "-- shared");
    WriteFile("Assets/maps/Maps/Island.lua", "-- a map that is one server script");
    // Other is no map path, so this Server folder is walked like any other.
    WriteFile("Assets/maps/Other/Server/readme.txt", "not a map: listed");
    ASSERT_TRUE(LoadAssetPack("maps", "Config.toml"));
    std::vector<std::string> listed;
    for (const KelvoFileRequirement& file : g_AssetPacks.at("maps")->cached_files)
        listed.push_back(file.owner + "\\" + file.path);
    // Both Server/Index.lua and Server/lib/util.lua are absent: the whole subtree under a map's
    // Server folder is left out, while Client and Shared are kept.
    const std::vector<std::string> expected = {"maps\\Assets.toml", "maps\\Maps\\Desert\\Client\\Index.lua",
                                               "maps\\Maps\\Desert\\Map.toml", "maps\\Maps\\Desert\\Shared\\Index.lua",
                                               "maps\\Other\\Server\\readme.txt"};
    EXPECT_EQ(listed, expected);
}

TEST_F(AssetPackTest, LargeTomlFilesGetNoCacheAndHugeFilesAreNotListed)
{
    log.EnableVerbose();
    // A long comment line pushes the manifest over 16384 bytes.
    WriteFile("Assets/pack/Assets.toml", std::string(kFullAssetsToml) + "# " + std::string(20000, 'x') + "\n");
    {
        // A sparse 4 GiB file: too large for the 32-bit sizes clients receive.
        std::ofstream out("Assets/pack/huge.bin", std::ios::binary);
    }
    // 4294967296 is one past the largest 32-bit value, the smallest size that no longer fits.
    fs::resize_file("Assets/pack/huge.bin", 4294967296ull);
    // Called directly with a size over the threshold, it still declines the manifest and writes no
    // .cache.
    UpdateCacheFile("Assets/pack/Assets.toml", 1, 20000);
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Ignoring file 'Assets/pack/Assets.toml' for cache."));
    EXPECT_FALSE(fs::exists("Assets/pack/Assets.toml.cache"));
    ASSERT_TRUE(LoadAssetPack("pack", "Config.toml"));
    const KelvoAssetPack& pack = *g_AssetPacks.at("pack");
    // huge.bin is warned about and not listed, and gets no .cache.
    ASSERT_EQ(pack.cached_files.size(), 1u); // Assets.toml only (rewritten small)
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "huge.bin' is too large (" + FormatBytes(4294967296ull) + ") to be sent to clients")) << log.Dump();
    EXPECT_FALSE(fs::exists("Assets/pack/huge.bin.cache"));
}

TEST_F(AssetPackTest, NamesAndMissingFolders)
{
    // A pack folder that is missing is an Error naming the pack and what required it; nothing is
    // registered, and the Assets folder itself is created.
    EXPECT_FALSE(LoadAssetPack("missing", "Config.toml"));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Asset Pack 'missing' not found, required by 'Config.toml'."));
    EXPECT_TRUE(g_AssetPacks.empty());
    EXPECT_TRUE(fs::is_directory("Assets"));

    // An empty name fails; both spellings of the built-in pack load and resolve to the same
    // config.
    EXPECT_FALSE(LoadAssetPack("", "Map"));
    EXPECT_TRUE(LoadAssetPack("kelvo-world", "Map"));
    EXPECT_TRUE(LoadAssetPack("KelvoWorld", "Map"));
    EXPECT_EQ(FindAssetPack("kelvo-world"), FindAssetPack("KelvoWorld"));
    EXPECT_EQ(FindAssetPack("kelvo-world")->name, "kelvo world Default Assets");

    // Names unsafe as paths never become paths.
    fs::create_directories("outside");
    // Parent steps, an absolute path, a separator, "..", a leading dot and a control character are
    // each refused before any path is built, so nothing is written into "outside".
    for (const std::string& name : std::vector<std::string>{"../outside", "/etc", "a/b", "..", ".hidden", "new\nline"})
    {
        log.Clear();
        EXPECT_FALSE(LoadAssetPack(name, "Config.toml")) << name;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "has a folder name that is not safe as a path!")) << name;
    }
    EXPECT_TRUE(g_AssetPacks.empty());
    EXPECT_FALSE(fs::exists("outside/Assets.toml"));

    // Outside the name rule but a plain folder: warned about and loaded, as existing folders rely on it.
    for (const std::string& name : std::vector<std::string>{"My_Pack", std::string(65, 'a')})
    {
        // An underscore and a 65-character name are outside the name rule, yet these plain folders
        // are loaded with a warning.
        fs::create_directories("Assets/" + name);
        log.Clear();
        EXPECT_TRUE(LoadAssetPack(name, "Config.toml")) << name << log.Dump();
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "contains an invalid folder name! Please fix it")) << name;
        EXPECT_NE(FindAssetPack(name), nullptr) << name;
    }
}

// A listed depot item whose version matches the manifest's 1.2.0 is not walked: no files are
// listed, no .cache is written, and the Display line carries the version instead of a file count.
TEST_F(AssetPackTest, DepotPacksOfTheSameVersionAreNotWalked)
{
    WriteFile("Assets/depot-pack/Assets.toml", kFullAssetsToml);
    WriteFile("Assets/depot-pack/big.bin", PatternBytes(20000));
    KelvoDepotItem item;
    item.version = "1.2.0";
    item.listed = true;
    g_DepotAssetPacks["depot-pack"] = item;
    ASSERT_TRUE(LoadAssetPack("depot-pack", "Config.toml"));
    EXPECT_TRUE(g_AssetPacks.at("depot-pack")->cached_files.empty());
    EXPECT_FALSE(fs::exists("Assets/depot-pack/big.bin.cache"));
    EXPECT_TRUE(log.Has(KelvoLog::Display, "Asset Pack 'depot-pack' (1.2.0) loaded."));

    // Another version (or a local-only item) is walked.
    g_AssetPacks.clear();
    g_DepotAssetPacks["depot-pack"].version = "1.1.0";
    ASSERT_TRUE(LoadAssetPack("depot-pack", "Config.toml"));
    // With a different version the walk runs and lists the manifest and big.bin.
    EXPECT_EQ(g_AssetPacks.at("depot-pack")->cached_files.size(), 2u);
}

// The names are joined with commas in alphabetical order whatever the load order, and unloading
// empties the list.
TEST_F(AssetPackTest, JoinedNamesAndUnload)
{
    EXPECT_EQ(JoinLoadedAssetPackNames(), "");
    fs::create_directories("Assets/beta");
    fs::create_directories("Assets/alpha");
    ASSERT_TRUE(LoadAssetPack("beta", "Config.toml"));
    EXPECT_EQ(JoinLoadedAssetPackNames(), "beta");
    ASSERT_TRUE(LoadAssetPack("alpha", "Config.toml"));
    EXPECT_EQ(JoinLoadedAssetPackNames(), "alpha,beta");
    UnloadAllAssetPacks();
    EXPECT_EQ(JoinLoadedAssetPackNames(), "");
}
