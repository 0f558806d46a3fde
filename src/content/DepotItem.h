// The record of one Depot item (a package or an asset pack of the online store or of the disk).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum class KelvoDepotFilterType : uint8_t
{
    AssetPack = 0,
    Package = 1,
};

struct KelvoDepotItem
{
    std::string name;
    std::string author;
    std::string size;
    std::string path;
    std::string download_url;
    std::string image_url;
    std::string version;
    std::string spare_text;
    std::string category;
    std::string description;
    std::vector<std::string> spare_list;
    std::vector<std::string> packages_requirements;
    std::vector<std::string> assets_requirements;
    int32_t number_1 = 0;
    int32_t number_2 = 0;
    int32_t number_3 = 0;
    int32_t number_4 = 0;
    bool is_official = false;
    bool installed = false;
    bool listed = false;
    bool is_package = false;
    bool local_only = false;
    bool update_available = false;
};

using KelvoDepotItems = std::unordered_map<std::string, KelvoDepotItem>;

// "Asset Pack" / "Package"
const char* DepotFilterTypeText(KelvoDepotFilterType type);
// "Assets/" / "Packages/"
const char* DepotFilterTypeFolder(KelvoDepotFilterType type);

// The Depot's view of the installed asset packs and packages, replaced by every content load
// (main thread only). Empty while no Depot is reachable.
extern KelvoDepotItems g_DepotAssetPacks;
extern KelvoDepotItems g_DepotPackages;
