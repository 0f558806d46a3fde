// The static functions of the script class "Assets": read-only views of the asset-pack store.
#include "scripting/api/SAssets.h"

#include "content/AssetPack.h"
#include "content/DefaultAssetPack.h"

namespace
{
SAssets::PackEntry EntryOf(const KelvoAssetPackConfig& config, const std::string& folder)
{
    // Path is the folder key the pack is stored under, not a field of its config.
    return {{"Name", config.name}, {"Path", folder}, {"Author", config.author}, {"Version", config.version}};
}

} // namespace

std::vector<SAssets::PackEntry> SAssets::GetAssetPacks()
{
    std::vector<PackEntry> packs;
    // The +1 is for the built-in pack, which always comes first under the fixed folder name
    // "kelvo-world".
    packs.reserve(g_AssetPacks.size() + 1);
    packs.push_back(EntryOf(DefaultAssetPack(), "kelvo-world"));
    for (const auto& [folder, pack] : g_AssetPacks)
        packs.push_back(EntryOf(pack->config, folder));
    return packs;
}

std::vector<std::string> SAssets::KeysOf(const std::string& pack, KelvoAssetMap KelvoAssetPackConfig::*kind)
{
    std::vector<std::string> keys;
    const KelvoAssetPackConfig* config = FindAssetPack(pack);
    // An unknown pack name yields an empty list rather than an error.
    if (config == nullptr) return keys;
    // kind selects one of the config's maps through a pointer-to-member. The keys come out in that
    // map's iteration order, and the paths are dropped.
    const KelvoAssetMap& map = config->*kind;
    keys.reserve(map.size());
    for (const auto& [key, path] : map)
        keys.push_back(key);
    return keys;
}
