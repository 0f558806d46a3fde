// SAssets: the static script class "Assets": the asset packs the server knows and the asset keys
// of each kind in one pack, from which scripts build asset references (pack, "::", key).
#pragma once

#include "content/AssetPack.h"
#include "scripting/api/ScriptRegistration.h"

#include <string>
#include <unordered_map>
#include <vector>

struct SAssets
{
    using PackEntry = std::unordered_map<std::string, std::string>;
    // The built-in pack first, then every loaded pack.
    static std::vector<PackEntry> GetAssetPacks();
    // The keys of one kind (one of the pack's ordered maps) in key order; an empty list for a
    // pack that is not loaded. The eight kind getters are instances of it.
    template <KelvoAssetMap KelvoAssetPackConfig::*Kind>
    static std::vector<std::string> Keys(const std::string& pack)
    {
        return KeysOf(pack, Kind);
    }
    static std::vector<std::string> KeysOf(const std::string& pack,
                                           KelvoAssetMap KelvoAssetPackConfig::*kind);
};

namespace kelvo::api
{
template <> struct ClassRows<SAssets>
{
    static constexpr bool kHasSideFlag = false;
    static auto Server() { return RowList<>{}; }
    static auto Client() { return RowList<>{}; }
    static auto Both()
    {
        using C = KelvoAssetPackConfig;
        return RowList{StaticRow{"GetAssetPacks", &SAssets::GetAssetPacks},
                          StaticRow{"GetMaps", &SAssets::Keys<&C::maps>},
                          StaticRow{"GetStaticMeshes", &SAssets::Keys<&C::static_meshes>},
                          StaticRow{"GetSkeletalMeshes", &SAssets::Keys<&C::skeletal_meshes>},
                          StaticRow{"GetSounds", &SAssets::Keys<&C::sounds>},
                          StaticRow{"GetAnimations", &SAssets::Keys<&C::animations>},
                          StaticRow{"GetParticles", &SAssets::Keys<&C::particles>},
                          StaticRow{"GetMaterials", &SAssets::Keys<&C::materials>},
                          StaticRow{"GetOthers", &SAssets::Keys<&C::others>}};
    }
    static auto NotOnServer() { return RowList<>{}; }
};
} // namespace kelvo::api
