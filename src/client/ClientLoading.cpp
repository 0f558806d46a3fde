// The end of a transfer: loading the server's map, asset packs and packages with the script API
// in its client form and announcing the client, or applying the package reloads the server asked
// for after a hot download.
#include "client/KelvoClient.h"

#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/ContentLoading.h"
#include "content/HTTPClient.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "packages/PackageConfig.h"
#include "packages/PackageList.h"
#include "scripting/Events.h"
#include "scripting/api/ScriptEntity.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace kelvo::client
{
using kelvo::network::OutgoingMessage;

// Sets the ClientSideFlag of each of the eight script classes listed below, and sets
// g_EventsServerSide to the opposite value; LoadServerMap passes true before any asset pack or
// package is loaded.
void UseClientSideRegistration(bool clientSide)
{
    using namespace kelvo::api;
    ClientSideFlag<SCable> = clientSide;
    ClientSideFlag<SCharacter> = clientSide;
    ClientSideFlag<SGrenade> = clientSide;
    ClientSideFlag<SMelee> = clientSide;
    ClientSideFlag<SPlayer> = clientSide;
    ClientSideFlag<SProp> = clientSide;
    ClientSideFlag<SVehicle> = clientSide;
    ClientSideFlag<SWeapon> = clientSide;
    g_EventsServerSide = !clientSide;
}

void KelvoClient::FinishTransfer()
{
    // The check that filled the queue has ended before the transfer began.
    JoinValidation();
    // Set by the hot download of signal 14: only the packages are reloaded, and the map stays as
    // it is.
    if (g_HotReloadPending)
    {
        Log(KelvoLog::Verbose, "Finished! HotReloading the Packages...");
        g_TransferState = ClientTransferState::Idle;
        g_HotReloadPending = false;
        // The loops read copies. Both queues and the queued remote events are cleared only after
        // every reload, because ReloadPackages replays m_QueuedRemoteEvents to any package it
        // newly loads.
        const std::vector<std::string> hot = g_HotReloadQueue;
        const std::vector<std::string> full = g_ReloadQueue;
        // The hot queue goes first with reload false, which means HotReload or HotLoad. The full
        // queue follows with reload true, so a name in both queues is hot-reloaded and then
        // reloaded.
        for (const std::string& name : hot)
            ReloadPackages(name, false);
        for (const std::string& name : full)
            ReloadPackages(name, true);
        m_QueuedRemoteEvents.clear();
        g_ReloadQueue.clear();
        g_HotReloadQueue.clear();
        return;
    }
    Log(KelvoLog::Debug, "Finished! Loading the map...");
    // An ordinary join loads the map and then announces the client to the server.
    LoadServerMap(true);
}

bool KelvoClient::LoadAssetPack(const std::string& name, const std::string& requiredBy)
{
    return ::LoadAssetPack(name, requiredBy);
}

void KelvoClient::LoadServerMap(bool announce)
{
    // The progress counters are set to a fixed 0 of 100 for this stage; nothing below advances
    // them.
    g_TransferState = ClientTransferState::LoadingMap;
    g_CurrentFileProgress = 0;
    g_CurrentFileSize = 100;
    g_TransferDone = 0;
    g_TransferTotal = 100;
    UseClientSideRegistration(true);

    // An empty pack part means the map key names no asset pack, so mapLoaded is false and the
    // connection closes.
    const auto [pack, key] = ParseAssetKey(g_ServerMap);
    // Short-circuited: the pack is loaded before the lookup. The asset found must have the map
    // type; an asset of another type under that key also fails.
    const bool mapLoaded = !pack.empty() && LoadAssetPack(pack, "Map") && FindAsset(g_ServerMap, AssetMap).type == AssetMap;
    if (!mapLoaded)
    {
        CloseConnection(MapLoadFailed, "Failed to load Map from Asset Pack! Was it supposed to happen?");
        return;
    }
    // The error_code overloads do not throw: a missing or unreadable packages folder skips the
    // manifest step instead of ending the join.
    std::error_code error;
    if (fs::is_directory(g_PackagesFolder, error))
        for (const fs::directory_entry& entry : fs::directory_iterator(g_PackagesFolder, error))
        {
            const std::string folder = entry.path().filename().string();
            const fs::path manifest = entry.path() / "Package.toml";
            // Hidden folders and folders without a Package.toml file are passed over without a
            // message.
            if (folder.empty() || folder.front() == '.' || !fs::is_regular_file(manifest, error))
                continue;
            try
            {
                // Not quiet: a manifest the server sent that cannot be read (broken, nested beyond
                // what the reader takes, or larger than a client holds of what a server sends)
                // throws, and the join cannot go on without it.
                const KelvoPackageConfig config =
                    ParsePackageToml(folder, manifest.string(), false, kServerSentTomlBounds);
                // Each package's asset requirements are loaded with the package's name as the
                // requester. The result of each load is ignored, so a missing pack does not stop
                // the join here.
                for (const std::string& required : config.assets_requirements)
                    LoadAssetPack(required, config.name);
            }
            catch (const std::exception& e)
            {
                Log(KelvoLog::Error, "Package.toml of '%s' could not be read: %s", folder.c_str(), e.what());
                CloseConnection(MapLoadFailed, "The Package.toml of '" + folder + "' sent by the server cannot be read!");
                return;
            }
        }
    for (const std::string& name : g_ServerAssetPacks)
        LoadAssetPack(name, "additional Asset Pack");
    // The list is cleared, so a second call does not load these packs again.
    g_ServerAssetPacks.clear();
    // With announce false, only the map and the asset packs are loaded. No package is loaded, and
    // the server is not told.
    if (!announce)
        return;
    LoadPackages(false, m_PackagesToLoad);
    SetBatchLoading(false);
    OutgoingMessage msg;
    auto& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::Signal));
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketSignalType::ClientLoaded));
    w.WriteString("Anonymous");
    // m_Loaded is set only when the ClientLoaded signal was sent. Until then,
    // HandleScriptingFilesRequirements ignores hot downloads.
    if (SendBuilt(msg, kelvo::network::kSendReliable))
    {
        m_Loaded = true;
        Log(KelvoLog::Display, "Loaded the map '%s' and %lu package(s); the server was told.", g_ServerMap.c_str(),
            static_cast<unsigned long>(g_LoadedPackages.size()));
    }
}

void KelvoClient::ReloadPackages(const std::string& name, bool reload)
{
    KelvoPackage* package = FindLoadedPackage(name);
    // There are three cases. A loaded package with reload true is reloaded. A loaded package with
    // reload false is hot-reloaded. A package that is not loaded is loaded anew.
    if (package != nullptr && reload)
    {
        Log(KelvoLog::Debug, "Reloading the Package '%s'!", name.c_str());
        package->Reload();
        return;
    }
    if (package != nullptr)
    {
        Log(KelvoLog::Debug, "HotReloading the Package '%s'!", name.c_str());
        package->HotReload();
        return;
    }
    Log(KelvoLog::Debug, "HotLoading the Package '%s'!", name.c_str());
    KelvoPackage* loaded = LoadPackage(name, false, false, std::string());
    // A package that fails to load gets no event replay and raises no error here.
    if (loaded == nullptr)
        return;
    // The new package hears the remote events it missed while it was away.
    for (const QueuedRemoteEvent& event : m_QueuedRemoteEvents)
        for (const kelvo::scripting::PackageClass& entry : kelvo::scripting::ClassesByPackage::Of<SEvents>())
            if (entry.package == loaded && entry.cls != nullptr)
                kelvo::scripting::CallEventGuarded(*entry.cls, event.name, event.args);
}

} // namespace kelvo::client
