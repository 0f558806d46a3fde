// Asset kinds and references: PACK::KEY looked up in the loaded packs by kind, the checks applied
// to the references entities are given, and the list of references in use that clients receive.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/AssetPack.h"

enum KelvoAssetType : uint16_t
{
    AssetInvalid = 1,
    AssetMap = 2,
    AssetStaticMesh = 4,
    AssetSkeletalMesh = 8,
    AssetSound = 16,
    AssetAnimation = 32,
    AssetParticle = 64,
    AssetMaterial = 128,
    AssetOther = 256,
    AssetUnknown = 0x8000,
};

struct AssetLookupResult
{
    uint16_t type = AssetInvalid; // the one kind bit whose map held the key; 1 when not found
    std::string path;             // prefix, "/" and the pack's path; empty when not found
};

// "Map", "StaticMesh", ..., "StaticMesh or SkeletalMesh" for 12, "Invalid" for anything else.
std::string AssetTypeName(int kinds);
// prefix + "/" + map[key], or empty when the key is absent.
std::string FindAssetPathInMap(const KelvoAssetMap& map, const std::string& prefix, const std::string& key);
// Looks PACK::KEY up for a set of kinds (bitwise OR); kind 1 and an empty path when not found.
AssetLookupResult FindAsset(const std::string& reference, int kinds);
// Checks a reference an entity is given and counts it in use; returns the text the entity keeps.
std::string ResolveAssetReference(const std::string& reference, int kinds, uint16_t& kind_found, bool required);
// One user of a counted reference went away (its entity is gone); the last one takes it off the
// list of references in use. A reference that is not counted is ignored.
void ReleaseAssetReference(const std::string& reference);
// Splits at the first "::"; two empty texts (with an error line) when there is none.
std::pair<std::string, std::string> ParseAssetKey(const std::string& reference);

// References in use: counts by reference text, and the texts in order of first use. Main thread.
extern std::unordered_map<std::string, int32_t> g_UsedAssetCounts;
extern std::vector<std::string> g_UsedAssets;
// Empties the list of references in use (each content load does); the counts stay.
void ClearUsedAssets();
