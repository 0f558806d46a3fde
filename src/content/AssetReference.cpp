// Asset kinds and references: lookups by kind in the loaded packs and the list of references in use.
#include "content/AssetReference.h"

#include "content/Requirements.h"
#include "foundation/Log.h"

#include <algorithm>
#include <unordered_set>

// Counts per reference text: each successful resolve adds one and each release takes one away, and
// the entry is erased when it reaches zero.
std::unordered_map<std::string, int32_t> g_UsedAssetCounts;
// Reference texts in order of first use since the last ClearUsedAssets; this order is what clients
// receive.
std::vector<std::string> g_UsedAssets;

namespace
{
// Membership of g_UsedAssets, so a use costs one lookup. Rebuilt when the list was changed directly.
std::unordered_set<std::string> g_UsedAssetsListed;

bool IsListedInUse(const std::string& reference)
{
    // The sizes differ only when g_UsedAssets was changed without the set; the set is then rebuilt
    // from the list before the lookup.
    if (g_UsedAssetsListed.size() != g_UsedAssets.size())
        g_UsedAssetsListed = std::unordered_set<std::string>(g_UsedAssets.begin(), g_UsedAssets.end());
    return g_UsedAssetsListed.count(reference) != 0;
}

// Kind bits in search order, each with the map it searches. "Other" (256) has no map.
struct KindMap
{
    uint16_t bit;
    // Member pointer to the map of this kind, so one loop can search every kind of a pack.
    KelvoAssetMap KelvoAssetPackConfig::*map;
};
// The first bit in this order whose map holds the key wins. For example, with kinds 12 and the key
// in both mesh maps, StaticMesh is reported. Kinds 256 alone matches no entry, so it never finds
// anything.
constexpr KindMap kKindMaps[] = {
    {AssetMap, &KelvoAssetPackConfig::maps},
    {AssetStaticMesh, &KelvoAssetPackConfig::static_meshes},
    {AssetSkeletalMesh, &KelvoAssetPackConfig::skeletal_meshes},
    {AssetSound, &KelvoAssetPackConfig::sounds},
    {AssetAnimation, &KelvoAssetPackConfig::animations},
    {AssetParticle, &KelvoAssetPackConfig::particles},
    {AssetMaterial, &KelvoAssetPackConfig::materials},
    {AssetUnknown, &KelvoAssetPackConfig::others},
};
} // namespace

std::string AssetTypeName(int kinds)
{
    // Matches exact values only, so a combination other than 12 (for example 6) is named
    // "Invalid".
    switch (kinds)
    {
    case AssetInvalid: return "Invalid";
    case AssetMap: return "Map";
    case AssetStaticMesh: return "StaticMesh";
    case AssetSkeletalMesh: return "SkeletalMesh";
    case AssetStaticMesh | AssetSkeletalMesh: return "StaticMesh or SkeletalMesh";
    case AssetSound: return "Sound";
    case AssetAnimation: return "Animation";
    case AssetParticle: return "Particle";
    case AssetMaterial: return "Material";
    case AssetOther: return "Other";
    case AssetUnknown: return "Unknown";
    default: return "Invalid";
    }
}

std::string FindAssetPathInMap(const KelvoAssetMap& map, const std::string& prefix, const std::string& key)
{
    auto found = map.find(key);
    return found == map.end() ? std::string() : prefix + "/" + found->second;
}

std::pair<std::string, std::string> ParseAssetKey(const std::string& reference)
{
    const size_t split = reference.find("::");
    // "pack::key" splits at 4 into {"pack", "key"}, and "a::b::c" gives {"a", "b::c"}. A leading
    // "::" gives an empty pack name, which FindAsset treats as not found without a further
    // message.
    if (reference.size() < 2 || split == std::string::npos)
    {
        Log(KelvoLog::Error, "Invalid Asset Key: '%s'! Correct pattern is 'ASSET_PACK_NAME::ASSET_KEY'!",
            reference.c_str());
        return {};
    }
    return {reference.substr(0, split), reference.substr(split + 2)};
}

AssetLookupResult FindAsset(const std::string& reference, int kinds)
{
    AssetLookupResult result;
    const auto [pack_name, key] = ParseAssetKey(reference);
    if (pack_name.empty())
        return result;
    std::string prefix = pack_name;
    const KelvoAssetPackConfig* pack = nullptr;
    if (pack_name == "KelvoWorld")
    {
        Log(KelvoLog::Warning, "Using deprecated Asset Path key 'KelvoWorld::%s'. Please update it to 'kelvo-world::%s'.",
            key.c_str(), key.c_str());
        // FindAssetPack gives the built-in pack for this name, so this branch skips the null
        // check.
        pack = FindAssetPack(pack_name);
    }
    else
    {
        pack = FindAssetPack(pack_name);
        if (!pack)
        {
            Log(KelvoLog::Error, "Asset Pack '%s' not found! Make sure it exists and/or is being correctly loaded!",
                pack_name.c_str());
            return result;
        }
    }
    // Both names of the built-in pack give paths under "KelvoWorld/".
    if (pack_name == "KelvoWorld" || pack_name == "kelvo-world")
        prefix = "KelvoWorld";
    for (const KindMap& kind : kKindMaps)
    {
        if (!(kinds & kind.bit))
            continue;
        std::string path = FindAssetPathInMap(pack->*kind.map, prefix, key);
        if (!path.empty())
        {
            result.type = kind.bit;
            result.path = std::move(path);
            return result;
        }
    }
    Log(KelvoLog::Error, "Asset '%s' of type '%s' not found in '%s' Asset Pack!", key.c_str(),
        AssetTypeName(kinds).c_str(), pack->name.c_str());
    return result;
}

// kind_found is left untouched for an empty reference or a bare path. On success the reference
// text is returned, not the resolved path.
std::string ResolveAssetReference(const std::string& reference, int kinds, uint16_t& kind_found, bool required)
{
    if (reference.empty())
    {
        if (required)
            Log(KelvoLog::Error, "Failed to load asset of type '%s'! The path was empty!", AssetTypeName(kinds).c_str());
        return {};
    }
    // A bare path bypasses the lookup and the counting, so it never enters the in-use list.
    if (reference.find("::") == std::string::npos)
    {
        Log(KelvoLog::Warning,
            "Using deprecated way of loading assets with full paths (%s). This will slow down the loading time and also "
            "doesn't provide validation! Please use the new pattern 'ASSET_PACK_PATH::ASSET_KEY'!",
            reference.c_str());
        return reference;
    }
    const AssetLookupResult found = FindAsset(reference, kinds);
    kind_found = found.type;
    if (found.type == AssetInvalid)
        return {};
    // This runs on every successful resolve, including repeats, so each entity that keeps the text
    // needs one matching ReleaseAssetReference.
    ++g_UsedAssetCounts[reference];
    // The list is emptied by every content load while the counts stay, so a reference counted
    // before is listed again the first time it is used after that.
    if (!IsListedInUse(reference))
    {
        g_UsedAssets.push_back(reference);
        g_UsedAssetsListed.insert(reference);
        // Clients learn of a newly used reference only through a requirements rebuild, and only a
        // server has one.
        if (IsContentServerPresent())
            g_RequirementsDirty = true;
    }
    return reference;
}

void ClearUsedAssets()
{
    g_UsedAssets.clear();
    g_UsedAssetsListed.clear();
}

void ReleaseAssetReference(const std::string& reference)
{
    auto counted = g_UsedAssetCounts.find(reference);
    if (counted == g_UsedAssetCounts.end())
        return;
    // Other users remain, so the reference stays listed.
    if (--counted->second > 0)
        return;
    g_UsedAssetCounts.erase(counted);
    // Linear search, with erase keeping the first-use order of the remaining entries.
    auto listed = std::find(g_UsedAssets.begin(), g_UsedAssets.end(), reference);
    if (listed == g_UsedAssets.end())
        return;
    g_UsedAssets.erase(listed);
    g_UsedAssetsListed.erase(reference);
    if (IsContentServerPresent())
        g_RequirementsDirty = true;
}
