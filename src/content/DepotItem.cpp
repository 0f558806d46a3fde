// Depot item kinds and the process-wide Depot lists of the installed items.
#include "content/DepotItem.h"

KelvoDepotItems g_DepotAssetPacks;
KelvoDepotItems g_DepotPackages;

const char* DepotFilterTypeText(KelvoDepotFilterType type)
{
    return type == KelvoDepotFilterType::AssetPack ? "Asset Pack" : "Package";
}

const char* DepotFilterTypeFolder(KelvoDepotFilterType type)
{
    return type == KelvoDepotFilterType::AssetPack ? "Assets/" : "Packages/";
}
