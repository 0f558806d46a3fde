// Asset kinds, references, the list of references in use and the built-in asset pack.
#include "content/AssetReference.h"
#include "content/DefaultAssetPack.h"
#include "content/Requirements.h"

#include "ContentTestUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace content_test;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace asset_references_tests
{
// The test pack keys SM_Both both as a static and as a skeletal mesh, to show which kind wins, and
// gives itself a display name unlike its folder name.
class AssetReferenceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_AssetPacks.clear();
        g_UsedAssets.clear();
        g_UsedAssetCounts.clear();
        auto pack = std::make_unique<KelvoAssetPack>("my-pack");
        pack->config.name = "My Display Name";
        pack->config.static_meshes["SM_Both"] = "Props/SM_Both_Static";
        pack->config.skeletal_meshes["SM_Both"] = "Props/SK_Both";
        pack->config.skeletal_meshes["SK_Man"] = "Chars/SK_Man";
        pack->config.others["X_Thing"] = "Misc/X_Thing";
        pack->config.maps["Desert"] = "Maps/Desert";
        g_AssetPacks["my-pack"] = std::move(pack);
        SetContentServerPresent(true);
        // Reset so each test can see whether one of its calls set the flag.
        g_RequirementsDirty = false;
    }
    void TearDown() override
    {
        g_AssetPacks.clear();
        g_UsedAssets.clear();
        g_UsedAssetCounts.clear();
        SetContentServerPresent(false);
    }
    LogCapture log;
};
} // namespace asset_references_tests
using namespace asset_references_tests;

// Single bits name their kind and 12 (4|8) has a combined name; 0x8000 is Unknown, while 1, 0 and
// other mixes such as 6 (2|4) and 20 (4|16) are all Invalid.
TEST(AssetTypeNameTest, NamesOfKinds)
{
    const std::pair<int, const char*> cases[] = {
        {1, "Invalid"},      {2, "Map"},       {4, "StaticMesh"},  {8, "SkeletalMesh"},
        {12, "StaticMesh or SkeletalMesh"},    {16, "Sound"},      {32, "Animation"},
        {64, "Particle"},    {128, "Material"}, {256, "Other"},    {0x8000, "Unknown"},
        {6, "Invalid"},      {0, "Invalid"},   {20, "Invalid"},
    };
    for (const auto& [kinds, name] : cases)
        EXPECT_EQ(AssetTypeName(kinds), name) << kinds;
}

TEST_F(AssetReferenceTest, LookupsByKind)
{
    struct Case
    {
        std::string reference;
        int kinds;
        uint16_t type;
        std::string path;
    };
    const auto& builtin = DefaultAssetPack();
    // A failed lookup gives type 1 and an empty path. SM_Both asked as 12 comes back as static
    // (4), SK_Man as skeletal (8); X_Thing in others is found with 0x8000 but not with 256; Desert
    // fails when asked as a static mesh.
    const Case cases[] = {
        {"kelvo-world::SM_Cube", 4, 4, "KelvoWorld/Props/BasicShapes/SM_Cube"},
        {"KelvoWorld::SM_Cube", 4, 4, "KelvoWorld/Props/BasicShapes/SM_Cube"},
        {"kelvo-world::TestingMap", 2, 2, "KelvoWorld/" + builtin.maps.at("TestingMap")},
        {"my-pack::SM_Both", 12, 4, "my-pack/Props/SM_Both_Static"},
        {"my-pack::SK_Man", 12, 8, "my-pack/Chars/SK_Man"},
        {"my-pack::X_Thing", 256, 1, ""},
        {"my-pack::X_Thing", 0x8000, 0x8000, "my-pack/Misc/X_Thing"},
        {"my-pack::Desert", 2, 2, "my-pack/Maps/Desert"},
        {"my-pack::Desert", 4, 1, ""},
        {"::SM_Cube", 4, 1, ""},
        {"kelvo-world::X_Anything", 0x8000, 1, ""},
    };
    for (const Case& c : cases)
    {
        const AssetLookupResult result = FindAsset(c.reference, c.kinds);
        EXPECT_EQ(result.type, c.type) << c.reference;
        EXPECT_EQ(result.path, c.path) << c.reference;
    }
    // The map's path starts with a top folder of its own, yet the result above still carries the
    // "KelvoWorld/" prefix.
    EXPECT_EQ(builtin.maps.at("TestingMap"), "KelvoWorldMaps/Maps/Testing/KelvoTestingMap");
}

TEST_F(AssetReferenceTest, ReportsOfFailedLookups)
{
    // An empty pack name fails without a single log line, unlike the other failures below.
    log.Clear();
    FindAsset("::SM_Cube", 4);
    EXPECT_TRUE(log.All().empty()) << log.Dump();

    FindAsset("KelvoWorld::SM_Cube", 4);
    EXPECT_TRUE(log.Has(KelvoLog::Warning,
                        "Using deprecated Asset Path key 'KelvoWorld::SM_Cube'. Please update it to 'kelvo-world::SM_Cube'."));
    FindAsset("nope::SM_Cube", 4);
    EXPECT_TRUE(log.Has(KelvoLog::Error,
                        "Asset Pack 'nope' not found! Make sure it exists and/or is being correctly loaded!"));
    FindAsset("my-pack::A_Missing", 16);
    // The report uses the display name "My Display Name" and the kind name from AssetTypeName, not
    // the folder name.
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Asset 'A_Missing' of type 'Sound' not found in 'My Display Name' Asset Pack!"));
    FindAsset("no-separator", 4);
    EXPECT_TRUE(log.Has(KelvoLog::Error,
                        "Invalid Asset Key: 'no-separator'! Correct pattern is 'ASSET_PACK_NAME::ASSET_KEY'!"));
}

// Three resolves of one reference list it once, count it three times and set the dirty flag only
// on the first.
TEST_F(AssetReferenceTest, ResolvingCountsReferencesOnce)
{
    uint16_t kind = 0;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ResolveAssetReference("my-pack::SK_Man", 12, kind, true), "my-pack::SK_Man");
        EXPECT_EQ(kind, 8);
        if (i == 0)
        {
            // exchange reads and clears in one step, so the later iterations see only a fresh set.
            EXPECT_TRUE(g_RequirementsDirty.exchange(false));
        }
        else
            EXPECT_FALSE(g_RequirementsDirty);
    }
    EXPECT_EQ(g_UsedAssets, std::vector<std::string>{"my-pack::SK_Man"});
    EXPECT_EQ(g_UsedAssetCounts.at("my-pack::SK_Man"), 3);

    // After a content load empties the list, the next use lists the reference again.
    ClearUsedAssets();
    ResolveAssetReference("my-pack::SK_Man", 8, kind, true);
    EXPECT_EQ(g_UsedAssets, std::vector<std::string>{"my-pack::SK_Man"});
    EXPECT_EQ(g_UsedAssetCounts.at("my-pack::SK_Man"), 4);
    // Also when the list was emptied directly.
    g_UsedAssets.clear();
    ResolveAssetReference("my-pack::SK_Man", 8, kind, true);
    EXPECT_EQ(g_UsedAssets.size(), 1u);
}

TEST_F(AssetReferenceTest, ResolvingOddReferences)
{
    // 77 shows whether kind was written: an empty or full-path reference leaves it, a failed
    // lookup sets 1, and a found one its kind.
    uint16_t kind = 77;
    log.Clear();
    // With the last argument false an empty reference is returned without any log line; with true
    // it is an Error naming the kind.
    EXPECT_EQ(ResolveAssetReference("", 16, kind, false), "");
    EXPECT_TRUE(log.All().empty());
    EXPECT_EQ(ResolveAssetReference("", 16, kind, true), "");
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to load asset of type 'Sound'! The path was empty!"));
    EXPECT_EQ(kind, 77);

    // A reference with no separator is returned unchanged, with a warning, and is not added to the
    // list.
    EXPECT_EQ(ResolveAssetReference("Props/SM_Rock", 4, kind, true), "Props/SM_Rock");
    EXPECT_TRUE(log.Has(KelvoLog::Warning,
                        "Using deprecated way of loading assets with full paths (Props/SM_Rock). This will slow down the "
                        "loading time and also doesn't provide validation! Please use the new pattern "
                        "'ASSET_PACK_PATH::ASSET_KEY'!"));
    EXPECT_EQ(kind, 77);

    EXPECT_EQ(ResolveAssetReference("my-pack::A_Missing", 16, kind, true), "");
    EXPECT_EQ(kind, 1);
    // The old spelling is returned and listed as written, not in the new one; the failed my-pack
    // lookup above was not listed.
    EXPECT_EQ(ResolveAssetReference("KelvoWorld::SK_Mannequin", 8, kind, true), "KelvoWorld::SK_Mannequin");
    EXPECT_EQ(kind, 8);
    EXPECT_EQ(g_UsedAssets, std::vector<std::string>{"KelvoWorld::SK_Mannequin"});
}

// Splits at the first "::" only, so the key may contain more; no separator gives two empty parts,
// and a single colon is no separator.
TEST(ParseAssetKeyTest, SplitsAtTheFirstSeparator)
{
    LogCapture log;
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"pack::key", "pack", "key"},
        {"pack::a::b", "pack", "a::b"},
        {"::key", "", "key"},
        {"pack::", "pack", ""},
        {"nothing", "", ""},
        {":", "", ""},
    };
    for (const auto& [reference, pack, key] : cases)
    {
        const auto result = ParseAssetKey(reference);
        EXPECT_EQ(result.first, pack) << reference;
        EXPECT_EQ(result.second, key) << reference;
    }
}

TEST(DefaultAssetPackTest, RecordAndCounts)
{
    const KelvoAssetPackConfig& pack = DefaultAssetPack();
    EXPECT_EQ(&pack, &g_DefaultAssetPack);
    EXPECT_EQ(pack.name, "kelvo world Default Assets");
    EXPECT_EQ(pack.folder, "kelvo-world");
    EXPECT_EQ(pack.unreal_folder, "KelvoWorld");
    EXPECT_EQ(pack.author, "kelvo\xE2\x84\xA2");
    // Five plain letters plus three escaped bytes: the size is counted in bytes, not characters.
    EXPECT_EQ(pack.author.size(), 8u);
    EXPECT_EQ(pack.version, "1.0.0");
    EXPECT_EQ(pack.maps.size(), 2u);
    EXPECT_EQ(pack.static_meshes.size(), 466u);
    EXPECT_EQ(pack.skeletal_meshes.size(), 52u);
    EXPECT_EQ(pack.sounds.size(), 223u);
    EXPECT_EQ(pack.animations.size(), 162u);
    EXPECT_EQ(pack.particles.size(), 133u);
    EXPECT_EQ(pack.materials.size(), 87u);
    EXPECT_TRUE(pack.others.empty());
    // 467 static-mesh pairs and 232 sound pairs in the data: a repeated key keeps its first path.
    EXPECT_EQ(DefaultAssetPackPairCount(), 1125u + 1u + 9u);
    EXPECT_EQ(pack.static_meshes.at("SM_Cube"), "Props/BasicShapes/SM_Cube");
}

TEST(DefaultAssetPackTest, FormsOfKeysAndPaths)
{
    const KelvoAssetPackConfig& pack = DefaultAssetPack();
    // Counts entries by first path component; a path with no slash counts whole, since substr to
    // npos takes everything.
    auto first_components = [](const KelvoAssetMap& map) {
        std::map<std::string, int> counts;
        for (const auto& [key, path] : map)
            ++counts[path.substr(0, path.find('/'))];
        return counts;
    };
    using Counts = std::map<std::string, int>;
    // Each table of counts adds up to its map's size, for example 307+111+22+13+10+2+1 = 466
    // static meshes.
    EXPECT_EQ(first_components(pack.static_meshes),
              (Counts{{"KelvoWorldAssets", 307}, {"KelvoWorldMaps", 111}, {"Weapons", 22}, {"Props", 13},
                      {"Characters", 10}, {"Packs", 2}, {"Vehicles", 1}}));
    EXPECT_EQ(first_components(pack.skeletal_meshes),
              (Counts{{"Weapons", 29}, {"Characters", 14}, {"Vehicles", 6}, {"Props", 2}, {"Packs", 1}}));
    EXPECT_EQ(first_components(pack.sounds), (Counts{{"Characters", 96}, {"Weapons", 65}, {"Effects", 32},
                                                     {"Vehicles", 23}, {"KelvoWorld", 3}, {"Packs", 3}, {"Core", 1}}));
    EXPECT_EQ(first_components(pack.animations), (Counts{{"Characters", 137}, {"Weapons", 24}, {"Packs", 1}}));
    EXPECT_EQ(first_components(pack.particles), (Counts{{"KelvoWorldAssets", 89}, {"Effects", 33}, {"Weapons", 11}}));
    EXPECT_EQ(first_components(pack.materials), (Counts{{"MaterialLibrary", 39}, {"Weapons", 32}, {"UI", 16}}));

    auto prefixed = [](const KelvoAssetMap& map, const std::string& prefix) {
        return std::count_if(map.begin(), map.end(), [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(prefixed(pack.static_meshes, "SM_"), 466);
    EXPECT_EQ(prefixed(pack.skeletal_meshes, "SK_"), 52);
    EXPECT_EQ(prefixed(pack.sounds, "A_"), 223);
    EXPECT_EQ(prefixed(pack.animations, "A_"), 143);
    EXPECT_EQ(prefixed(pack.animations, "AM_"), 19);
    EXPECT_EQ(prefixed(pack.particles, "P_"), 133);
    EXPECT_EQ(prefixed(pack.materials, "MI_"), 58);
    EXPECT_EQ(prefixed(pack.materials, "PM_"), 17);
    EXPECT_EQ(prefixed(pack.materials, "M_"), 12);

    // rfind of npos plus one wraps to 0, so a path with no slash is compared whole; for static
    // meshes 460 of the 466 keys equal their last component.
    auto last_is_key = [](const KelvoAssetMap& map) {
        return std::count_if(map.begin(), map.end(),
                             [](const auto& e) { return e.second.substr(e.second.rfind('/') + 1) == e.first; });
    };
    EXPECT_EQ(last_is_key(pack.static_meshes), 460);
    EXPECT_EQ(last_is_key(pack.animations), 162);
    // The size test keeps ends_with from matching a path that is only "_Cue".
    EXPECT_EQ(std::count_if(pack.sounds.begin(), pack.sounds.end(),
                            [](const auto& e) { return e.second.size() > 4 && e.second.ends_with("_Cue"); }),
              169);
    for (const KelvoAssetMap* map : {&pack.maps, &pack.static_meshes, &pack.skeletal_meshes, &pack.sounds,
                                     &pack.animations, &pack.particles, &pack.materials})
        for (const auto& [key, path] : *map)
        {
            // Every path has two to seven components and no dot anywhere.
            const auto components = std::count(path.begin(), path.end(), '/') + 1;
            EXPECT_TRUE(components >= 2 && components <= 7) << path;
            EXPECT_EQ(path.find('.'), std::string::npos) << path;
        }
}

TEST(DefaultAssetPackTest, KeysTheSystemNames)
{
    const KelvoAssetPackConfig& pack = DefaultAssetPack();
    // Keys named elsewhere in the system; count on a map is 0 or 1, so each must be present.
    const std::pair<const KelvoAssetMap*, std::vector<std::string>> required[] = {
        {&pack.maps, {"TestingMap", "BlankMap"}},
        {&pack.static_meshes,
         {"SM_None", "SM_Grenade_G67", "SM_Cube", "SM_Cone", "SM_T4_Sight", "SM_Scope_25x56", "SM_AK47_Mag_Empty"}},
        {&pack.skeletal_meshes,
         {"SK_None", "SK_Mannequin", "SK_Female", "SK_AK47", "SK_AWP", "SK_SUV", "SK_Hatchback", "SK_Pickup",
          "SK_SportsCar", "SK_Truck_Box", "SK_Truck_Chassis"}},
        {&pack.sounds,
         {"A_EmptySound", "A_Kill_Feedback", "A_Male_01_Death", "A_Male_01_Pain", "A_Explosion_Large",
          "A_Vehicle_Engine_01", "A_Vehicle_Engine_05", "A_Vehicle_Engine_08", "A_Vehicle_Engine_10",
          "A_Vehicle_Engine_14", "A_Vehicle_Horn_Toyota", "A_Vehicle_Brake", "A_Car_Engine_Start", "A_Vehicle_Door",
          "A_AimZoom", "A_Rattle", "A_Rifle_Dry", "A_Rifle_Load", "A_Rifle_Unload", "A_AK47_Shot", "A_SMG_Dry"}},
        {&pack.animations,
         {"AM_Mannequin_Sight_Fire", "AM_Mannequin_Reload_Rifle", "AM_Mannequin_Reload_Pistol", "A_AK47_Fire"}},
        {&pack.particles,
         {"P_Bullet_Trail", "P_Weapon_BarrelSmoke", "P_Weapon_Shells_762x39", "P_Grenade_Special"}},
        {&pack.materials,
         {"M_KelvoMasked", "M_KelvoTranslucent", "M_KelvoTranslucent_Depth", "MI_Crosshair_Regular",
          "MI_Crosshair_Circle", "MI_Crosshair_Crossbow", "MI_Crosshair_Dot", "MI_Crosshair_Holo",
          "MI_Crosshair_Launcher", "MI_Crosshair_Regular_X", "MI_Crosshair_Rocket",
          "MI_Crosshair_Separated_Triangle", "MI_Crosshair_Shotgun", "MI_Crosshair_Square",
          "MI_Crosshair_Submachine", "MI_Crosshair_Tee", "MI_Crosshair_ThreeDots", "MI_Crosshair_Triangle",
          "MI_Crosshair_Vee"}},
    };
    for (const auto& [map, keys] : required)
        for (const std::string& key : keys)
            EXPECT_EQ(map->count(key), 1u) << key;
    // The telling rows.
    EXPECT_EQ(pack.skeletal_meshes.at("SK_Mannequin"), "Characters/Mannequin/SK_Mannequin");
    EXPECT_EQ(pack.sounds.at("A_EmptySound"), "Core/A_EmptySound_Cue");
    EXPECT_EQ(pack.sounds.at("A_Kill_Feedback"), "Weapons/Common/Audios/A_Kill_Feedback_Cue");
    EXPECT_EQ(pack.animations.at("AM_Mannequin_Reload_Pistol"),
              "Characters/Common/Animations/Weapons/AM_Mannequin_Reload_Pistol");
    EXPECT_EQ(pack.particles.at("P_Bullet_Trail"),
              "Weapons/Common/Effects/ParticlesSystems/Weapons/P_Bullet_Trail_System");
    // Here key and last component differ: the masked material key points at the default material.
    EXPECT_EQ(pack.materials.at("M_KelvoMasked"), "MaterialLibrary/M_KelvoDefault");
    EXPECT_EQ(pack.static_meshes.at("SM_Cone"), "Props/BasicShapes/SM_Cone");
    EXPECT_EQ(pack.skeletal_meshes.at("SK_Female"), "Characters/Female/SK_Female");
}

// Every whole asset key that the built-in scripts name is in the built-in pack.
TEST(DefaultAssetPackTest, KeysTheBuiltInScriptsName)
{
    // KELVO_SOURCE_DIR locates the source tree; without its scripts folder the test is skipped,
    // not failed.
    const fs::path scripts = fs::path(KELVO_SOURCE_DIR) / "scripts";
    if (!fs::is_directory(scripts))
        GTEST_SKIP() << "no built-in scripts in this tree";
    const KelvoAssetPackConfig& pack = DefaultAssetPack();
    auto known = [&](const std::string& key) {
        for (const KelvoAssetMap* map : {&pack.maps, &pack.static_meshes, &pack.skeletal_meshes, &pack.sounds,
                                         &pack.animations, &pack.particles, &pack.materials})
            if (map->count(key))
                return true;
        return false;
    };
    // A quoted literal with a known prefix and an underscore that ends on a letter or digit, so
    // prefixes ending in "_" that are glued to something else are not taken as whole keys.
    const std::regex literal(R"re("((?:SK|SM|A|AM|P|MI|M|PM)_[A-Za-z0-9_]*[A-Za-z0-9])")re");
    size_t checked = 0;
    // directory_iterator does not recurse, so only .lua files directly in the folder are read.
    for (const auto& entry : fs::directory_iterator(scripts))
    {
        if (entry.path().extension() != ".lua")
            continue;
        const std::string text = ReadFile(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
        {
            ++checked;
            EXPECT_TRUE(known((*it)[1].str())) << (*it)[1].str() << " in " << entry.path().filename();
        }
    }
    // Fails if the pattern matched nothing, which would make the loop above pass trivially.
    EXPECT_GT(checked, 0u);
}
