// The requirement lists: their byte form, and the rebuild from the asset store, the Depot list and
// the packages into a published snapshot.
#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/DepotItem.h"
#include "content/Requirements.h"

#include "ContentTestUtil.h"

#include <gtest/gtest.h>

using namespace content_test;

// Each of the eleven lists is written as a little-endian u32 count, then each element as a u32
// length plus its bytes for text, or as one u32 for a number.
TEST(RequirementsBytesTest, ElevenListsLittleEndian)
{
    KelvoRequirementLists lists;
    lists.used_assets = {"p::K"};
    lists.asset_hashes = {0x04030201};
    lists.asset_sizes = {7};
    lists.asset_paths = {"p\\a"};
    lists.package_names = {"pk"};
    const std::string bytes = SerializeRequirements(lists);
    std::string expected;
    // u32 appends the low byte first, so 0x04030201 becomes the bytes 01 02 03 04.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            expected += static_cast<char>(v >> (8 * i));
    };
    // The comma operator keeps the appends in order, and the trailing numbers give each list's
    // position; list 1 is used_assets: count 1, length 4, then "p::K".
    u32(1), u32(4), expected += "p::K";       // 1
    u32(0), u32(0), u32(0);                    // 2-4
    // asset_hashes and asset_sizes come before asset_paths in the byte form.
    u32(1), u32(0x04030201);                   // 5
    u32(1), u32(7);                            // 6
    // "p\\a" is three characters (p, backslash, a), so its length is 3.
    u32(1), u32(3), expected += "p\\a";       // 7
    u32(0), u32(0), u32(0);                    // 8-10
    u32(1), u32(2), expected += "pk";         // 11
    EXPECT_EQ(bytes, expected);

    KelvoRequirementLists back;
    ASSERT_TRUE(ParseRequirements(bytes, back));
    EXPECT_EQ(back.asset_paths, lists.asset_paths);
    EXPECT_EQ(back.asset_hashes, lists.asset_hashes);
    EXPECT_EQ(back.package_names, lists.package_names);
    // total_size is not part of the byte form, so empty lists are eleven zero counts, 11 × 4 = 44
    // bytes.
    EXPECT_EQ(SerializeRequirements(KelvoRequirementLists()).size(), 44u);

    // Truncated, overlong and absurd counts are refused, never over-read.
    EXPECT_FALSE(ParseRequirements(bytes.substr(0, bytes.size() - 1), back));
    // One extra trailing byte is refused, so a parse must use up exactly its input.
    EXPECT_FALSE(ParseRequirements(bytes + "x", back));
    std::string huge = bytes;
    // Byte 3 is the high byte, so the first count becomes 0x7FFFFFFF, which is far more entries
    // than the remaining bytes can hold.
    huge[0] = '\xFF', huge[1] = '\xFF', huge[2] = '\xFF', huge[3] = '\x7F';
    EXPECT_FALSE(ParseRequirements(huge, back));
}

TEST(RequirementsRebuildTest, CollectsPacksDepotAndPackages)
{
    TempWorkDir dir;
    LogCapture log;
    // The pack maps and used-asset set are globals shared between tests, so each test clears them
    // first.
    g_AssetPacks.clear();
    auto local = std::make_unique<KelvoAssetPack>("local-pack");
    local->cached_files.push_back({11, "a.txt", "local-pack", 1, 10, nullptr});
    // A 5,000,000,000-byte file goes into asset_sizes cut to 32 bits (705,032,704), while
    // total_size keeps the full 64-bit sum.
    local->cached_files.push_back({22, "b.bin", "local-pack\\Sub\\Dir", 1, 5000000000ull, nullptr});
    g_AssetPacks["local-pack"] = std::move(local);
    // depot-pack has the same version here as in the Depot list, so it is named in the depot lists
    // instead of being served from here.
    auto depot = std::make_unique<KelvoAssetPack>("depot-pack");
    depot->config.version = "2.0.0";
    depot->cached_files.push_back({33, "c.txt", "depot-pack", 1, 3, nullptr});
    g_AssetPacks["depot-pack"] = std::move(depot);
    KelvoDepotItem item;
    item.listed = true;
    item.version = "2.0.0";
    item.download_url = "https://depot.invalid/depot-pack.zip";
    g_DepotAssetPacks["depot-pack"] = item;
    g_UsedAssets = {"local-pack::SM_A"};
    // The collector must add its own bytes to total_size, giving 12 + 10 + 5,000,000,000 =
    // 5,000,000,022.
    SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
        lists.package_paths = {"pkg\\Client\\Index.lua"};
        lists.package_hashes = {44};
        lists.package_sizes = {12};
        lists.package_names = {"pkg"};
        lists.total_size += 12;
    });
    uint64_t reported = 0;
    SetRequirementsRebuiltCallback([&](uint64_t total) { reported = total; });

    g_RequirementsDirty = true;
    ASSERT_TRUE(KelvoRequirements::RebuildIfDirty());
    // The first call rebuilds and clears the dirty flag, so the second call does nothing and
    // returns false.
    EXPECT_FALSE(KelvoRequirements::RebuildIfDirty());
    const auto snapshot = KelvoRequirements::Current();
    const KelvoRequirementLists& lists = snapshot->lists;
    EXPECT_EQ(lists.used_assets, std::vector<std::string>{"local-pack::SM_A"});
    EXPECT_EQ(lists.depot_names, std::vector<std::string>{"depot-pack"});
    EXPECT_EQ(lists.depot_urls, std::vector<std::string>{"https://depot.invalid/depot-pack.zip"});
    EXPECT_EQ(lists.depot_versions, std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(lists.asset_paths, (std::vector<std::string>{"local-pack\\a.txt", "local-pack\\Sub\\Dir\\b.bin"}));
    EXPECT_EQ(lists.asset_hashes, (std::vector<uint32_t>{11, 22}));
    EXPECT_EQ(lists.asset_sizes, (std::vector<uint32_t>{10, static_cast<uint32_t>(5000000000ull)}));
    EXPECT_EQ(lists.total_size, 12u + 10u + 5000000000ull);
    EXPECT_EQ(reported, lists.total_size);
    // asset_files keys use forward slashes, while asset_paths keep backslashes.
    EXPECT_TRUE(snapshot->asset_files.count("local-pack/Sub/Dir/b.bin"));
    EXPECT_FALSE(snapshot->asset_files.count("depot-pack/c.txt"));
    EXPECT_TRUE(snapshot->package_files.count("pkg/Client/Index.lua"));
    EXPECT_EQ(KelvoRequirements::GetBytes(), snapshot->bytes);
    EXPECT_EQ(KelvoRequirements::GetBytes(), KelvoRequirements::GetBytes());

    // A Depot item of another version is served from here.
    g_DepotAssetPacks["depot-pack"].version = "1.0.0";
    // Rebuild runs even though the dirty flag is clear.
    KelvoRequirements::Rebuild();
    EXPECT_TRUE(KelvoRequirements::Current()->asset_files.count("depot-pack/c.txt"));
    EXPECT_TRUE(KelvoRequirements::Current()->lists.depot_names.empty());

    // Clearing the hooks and globals and calling Reset leaves the empty 44-byte form for later
    // tests.
    SetPackageRequirementsCollector(nullptr);
    SetRequirementsRebuiltCallback(nullptr);
    g_AssetPacks.clear();
    g_DepotAssetPacks.clear();
    g_UsedAssets.clear();
    KelvoRequirements::Reset();
    EXPECT_EQ(KelvoRequirements::GetBytes().size(), 44u);
}
