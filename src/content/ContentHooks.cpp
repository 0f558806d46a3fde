// Wiring of the content subsystem into the host and the package layer: the start-up content
// load, the HTTP file server and its heartbeat, the requirements rebuild and the asset packs that
// packages ask for.
#include "content/AssetPack.h"
#include "content/ContentLoading.h"
#include "content/Depot.h"
#include "content/HTTPServer.h"
#include "content/Requirements.h"
#include "foundation/KelvoCLI.h"
#include "foundation/ServerConfig.h"
#include "network/KelvoServer.h"
#include "network/Seams.h"
#include "platform/steam/GameServer.h"

#include <filesystem>

#if __has_include("packages/PackageList.h")
#include "packages/PackageList.h"
#define KELVO_CONTENT_HAS_PACKAGES 1
#endif

namespace
{
// The same install as the command-line tool's, requirements included. A requirement that fails
// does not keep the item itself from loading: only its folder being in place counts.
bool InstallFromDepot(KelvoDepotFilterType type, const std::string& name)
{
    KelvoCLI::UpdateDepotItem(type, name, false, false);
    std::error_code error;
    return std::filesystem::is_directory(std::string(DepotFilterTypeFolder(type)) + name, error);
}
} // namespace

void InstallContentHooks()
{
    SetContentServerPresent(true);
    auto& hooks = kelvo::network::Hooks();
    hooks.LoadPackagesAndAssets = [] { return LoadPackagesAndAssets(); };
    hooks.StartHttpServer = [](const std::string& ip, uint16_t port) { return KelvoHTTPServer::Start(ip, port); };
    hooks.StopHttpServer = [] { KelvoHTTPServer::Stop(); };
    // HTTP threads never rebuild the requirements: the main thread does it once per tick when they
    // are out of date (after the package work, which may mark them).
    auto tick_packages = hooks.TickPackages;
    hooks.TickPackages = [tick_packages](float seconds) {
        if (tick_packages)
            tick_packages(seconds);
        KelvoRequirements::RebuildIfDirty();
    };

    KelvoHTTPServer::SetHeartbeatHandler([] {
        if (g_Server)
            g_Server->ResetHeartbeat();
    });
    // The rule follows every rebuild, whether or not the server is advertised.
    SetRequirementsRebuiltCallback([](uint64_t total) {
        if (g_Server)
            g_Server->TotalDownloadSize = total;
        if (kelvo::steam::GameServer* gs = kelvo::steam::SteamGameServer())
            gs->SetKeyValue("FilesTotalSize", std::to_string(total).c_str());
    });
    KelvoDepotSettings::ApplyTrustedAuthorities();
    // A stop (signal or console) abandons a store request under way at start or at a map change,
    // even while the typed "stop" still waits behind the tick that the map change holds.
    KelvoDepotSettings::SetStopCheck([] { return StopAbandonsRequest(false); });
    ContentSeams().check_depot_updates = [](KelvoDepotFilterType type, const std::string& folder) {
        return CheckDepotUpdates(type, folder, nullptr, true);
    };
    ContentSeams().install_from_depot = InstallFromDepot;
    ContentSeams().request_stop = [] {
        if (g_Server)
            g_Server->Stop(false);
    };
#ifdef KELVO_CONTENT_HAS_PACKAGES
    PackageServices().server_exists = [] { return IsContentServerPresent(); };
    PackageServices().install_from_depot = [](const std::string& name) {
        return InstallFromDepot(KelvoDepotFilterType::Package, name);
    };
#endif
}
