// The content load of a server run (start-up and every map change), in the order clients and
// packages rely on: map pack, map configuration, packages, asset packs, map package, "Load".
#include "content/ContentLoading.h"

#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/ConfinedFile.h"
#include "content/HTTPServer.h"
#include "content/MapConfig.h"
#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace
{
KelvoContentSeams MakeDefaultSeams()
{
    KelvoContentSeams seams;
    SetStandIns(seams);
    return seams;
}

// No pause here: at start-up the failed start's exit pauses once after its last line, and a
// stopping server's run ends with a pause of its own.
void StopForInvalidMap(const char* message)
{
    Log(KelvoLog::Error, "%s", message);
    ContentSeams().request_stop();
}

bool LoadOnePackage(const std::string& name)
{
    // A name becomes a folder path: one that could leave the packages folder is refused here ("none"
    // and "" are the loader's own cases and pass through to it); the loader warns about the rest.
    if (!name.empty() && name != "none" && !IsSafeFolderName(name))
    {
        Log(KelvoLog::Error, "Package '%s' has a folder name that is not safe as a path! It will not be loaded.",
            name.c_str());
        return false;
    }
    KelvoContentSeams& seams = ContentSeams();
    return seams.load_package(name, false, false, std::string());
}
} // namespace

KelvoContentSeams& ContentSeams()
{
    static KelvoContentSeams seams = MakeDefaultSeams();
    return seams;
}

void ResetContentSeams()
{
    ContentSeams() = MakeDefaultSeams();
    ForgetReportedHooks();
}

std::vector<std::string> UnprovidedContentSeams()
{
    std::vector<std::string> names = UnprovidedHooksIn(ContentSeams());
    for (std::string& name : UnprovidedRequirementsHooks())
        names.push_back(std::move(name));
    if (KelvoHTTPServer::IsHeartbeatHandlerMissing())
        names.emplace_back("KelvoHTTPServer.HeartbeatHandler");
    return names;
}

void LoadPackages(bool server_side, const std::vector<std::string>& names)
{
    KelvoContentSeams& seams = ContentSeams();
    if (seams.set_batch_loading)
        seams.set_batch_loading(true);
    g_IsServerSide = server_side;
    fs::create_directories(g_PackagesFolder);
    if (names.empty() && ServerConfig.game_mode.empty())
    {
        // One entry that cannot be resolved costs that entry: the start goes on with the rest.
        std::vector<std::string> folders;
        const std::error_code failed =
            ListSubFolders(g_PackagesFolder, folders, [](const fs::path& entry, const std::error_code& why) {
                Log(KelvoLog::Warning, "Package folder '%s' cannot be read (%s), it will not be loaded.",
                    entry.c_str(), why.message().c_str());
            });
        if (failed)
            Log(KelvoLog::Error, "Folder '%s' cannot be read (%s), its Packages will not be loaded.",
                g_PackagesFolder.c_str(), failed.message().c_str());
        for (const std::string& name : folders)
        {
            std::error_code missing;
            if (server_side || fs::exists(fs::path(g_PackagesFolder) / name / "Package.toml", missing))
                LoadOnePackage(name);
        }
    }
    else
    {
        for (const std::string& name : names)
            LoadOnePackage(name);
    }
    if (!ServerConfig.game_mode.empty())
        LoadOnePackage(ServerConfig.game_mode);
}

bool LoadPackagesAndAssets()
{
    KelvoContentSeams& seams = ContentSeams();
    Log(KelvoLog::Debug, "Loading Packages & Assets...");
    ClearUsedAssets();
    // Packs stay loaded across map changes, and their files may have been edited meanwhile: the
    // rebuild below lists them again (reading only what changed), so the new map's clients get
    // the hashes of the bytes they will be sent.
    if (!g_AssetPacks.empty())
        RequestAssetPackRelist();
    if (seams.check_depot_updates)
    {
        g_DepotAssetPacks = seams.check_depot_updates(KelvoDepotFilterType::AssetPack, "Assets/");
        g_DepotPackages = seams.check_depot_updates(KelvoDepotFilterType::Package, "Packages/");
    }
    const auto [pack, key] = ParseAssetKey(ServerConfig.map);
    if (pack.empty() || !LoadAssetPack(pack, "Map"))
    {
        StopForInvalidMap("Invalid Map Asset! Could not find Asset Pack! Closing the server...");
        return false;
    }
    const AssetLookupResult map = FindAsset(ServerConfig.map, AssetMap);
    if (map.type != AssetMap)
    {
        StopForInvalidMap("Invalid Map Asset! Could not find Map or it is an Invalid Type! Closing the server...");
        return false;
    }
    g_CurrentMapConfig = LoadMapConfig(pack, key, map.path, std::string(), true);
    LoadPackages(true, ServerConfig.packages);
    for (const std::string& name : ServerConfig.assets)
        LoadAssetPack(name, "Config.toml");
    if (!seams.loaded_package_count || seams.loaded_package_count() == 0)
        Log(KelvoLog::Display, "No Package loaded.");
    LoadMapPackage(map.path);
    if (seams.set_batch_loading)
        seams.set_batch_loading(false);
    g_RequirementsDirty = true;
    // Built here, on the main thread, so the first client never waits for (nor races) a rebuild.
    KelvoRequirements::Rebuild();
    Log(KelvoLog::Verbose, "Finished loading Packages & Assets.");
    return true;
}
