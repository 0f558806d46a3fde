// The loaded-package list (load order), batch loading, the package signals to clients, and the
// hooks through which packages reach services built elsewhere (class registrars, timers, HTTP,
// entity clean-up, asset packs, the Depot).
#pragma once

#include "foundation/MissingHook.h"
#include "packages/KelvoPackage.h"
#include "scripting/ScriptValue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::scripting
{
class IClass;
}

// The owned packages in load order (a package is appended before its Load runs).
extern std::vector<std::unique_ptr<KelvoPackage>> g_LoadedPackages;

// The first loaded package whose folder name equals the name lower-cased; nothing is trimmed.
KelvoPackage* FindLoadedPackage(const std::string& name);
// A copy of the list, for callers that may unload while walking it.
std::vector<KelvoPackage*> GetLoadedPackages();
// Folder names in load order joined by "," ("" when none).
std::string JoinLoadedPackageNames();
// The loaded packages with each package's requirements (its manifest's packages_requirements
// that are loaded, depth first) before it, otherwise in list order: the order in which a start
// loads them. A cycle is cut where it closes.
std::vector<KelvoPackage*> LoadedPackagesRequirementsFirst();
// The package whose engine this is, or null.
KelvoPackage* FindPackageByEngine(const kelvo::scripting::Engine* engine);

// Takes a package out of the list and destroys it (a package whose load failed).
void DropPackage(KelvoPackage* package);
// Whether the package folder of that name is a link that loops or leads nowhere: then it is named
// in a Warning line as the start's listing names it (never "not found").
bool NamedUnresolvedPackageFolder(const std::string& name);
// Creates, appends and loads a package. Names unsafe as paths (IsSafeFolderName) are refused
// before they become paths (Error line); an existing folder whose name only fails IsValidName
// loads after a warning. Returns null when skipped, refused, missing or failed (a failed
// package is removed again and cleaned up); *not_found, when given, tells whether that was
// because no package has that name (no folder, or the placeholder "none").
KelvoPackage* LoadPackage(const std::string& name, bool is_library, bool is_map_package,
                          const std::string& map_path, bool* not_found = nullptr);
void UnloadAllPackages();
// Unloads every package, then loads them again in the start's order: a package's requirements
// first, even when they come later in the list.
void ReloadAllPackages();
// Unloads and loads one package again (what it requires loads first, when not loaded); one whose
// load fails is removed.
void ReloadPackage(KelvoPackage* package);
// Hot reloads every package, requirements first.
void HotReloadAllPackages();
// Off fires "Load" in every non-library package (requirements first), then sends the requirements.
void SetBatchLoading(bool on);
bool IsBatchLoading();
// Whether the package of that name is out because its manifest could not be read at its last load.
bool ManifestWasUnreadable(const std::string& name);
// Rebuilds the server's requirements and broadcasts signal 14 (nothing without a server).
void SendScriptingFilesRequirements();
// The three lists of signal 14 over every loaded package, in load order.
void CollectAllClientFiles(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                           std::vector<uint32_t>& sizes, uint64_t& total,
                           std::vector<std::shared_ptr<const std::string>>* contents = nullptr);

// What packages need of the script API and the Depot client, which are built above the package
// layer. A service nobody provided reports itself at Error (once) and refuses; the start-up check
// lists it.
struct PackageServiceHooks
{
    // Registers "File" and "Server" / the 15 other script classes into the package's engine
    // (before the engine is initialized).
    std::function<void(KelvoPackage&)> register_server_classes;
    std::function<void(KelvoPackage&)> register_script_classes;
    // Creates the package's HTTP and Timer objects (setting http_object / timer_object).
    std::function<void(KelvoPackage&)> create_service_objects;
    // The native object and class of a service of the package ("Timer_I", "HTTP_S") for the
    // announcement and the "Init" event; false when the service does not exist.
    std::function<bool(KelvoPackage&, const std::string& class_name, kelvo::scripting::UserdataPair& object,
                       kelvo::scripting::IClass*& cls)>
        find_service_object;
    // Announces the existing script objects of an entity class to a newly loaded package.
    std::function<void(KelvoPackage&, const std::string& class_name)> announce_existing_objects;
    // Clean-up: destroys the entities the package spawned (auto_cleanup) / joins its HTTP
    // requests and deletes its HTTP and Timer objects.
    std::function<void(KelvoPackage&)> destroy_package_entities;
    std::function<void(KelvoPackage&)> release_service_objects;
    // Per tick: whether any package has an armed timer / finished HTTP requests waiting (the
    // walks below are skipped when not; by default they always run); the package's timers / its
    // finished HTTP requests.
    std::function<bool()> timers_armed = [] { return true; };
    std::function<bool()> http_results_waiting = [] { return true; };
    std::function<void(KelvoPackage&, float seconds)> tick_timers;
    std::function<void(KelvoPackage&)> deliver_http_results;
    // Installs a missing package from the Depot (server started with --auto_download 1).
    std::function<bool(const std::string& name)> install_from_depot;
    // Whether a server exists (signals are sent and requirements marked only then). Empty: when
    // a message sink is set.
    std::function<bool()> server_exists;

    PackageServiceHooks();
};
template <class Visit> void ForEachHook(PackageServiceHooks& h, Visit&& visit)
{
    visit(h.register_server_classes, "PackageServices.register_server_classes");
    visit(h.register_script_classes, "PackageServices.register_script_classes");
    visit(h.create_service_objects, "PackageServices.create_service_objects");
    visit(h.find_service_object, "PackageServices.find_service_object");
    visit(h.announce_existing_objects, "PackageServices.announce_existing_objects");
    visit(h.destroy_package_entities, "PackageServices.destroy_package_entities");
    visit(h.release_service_objects, "PackageServices.release_service_objects");
    visit(h.tick_timers, "PackageServices.tick_timers");
    visit(h.deliver_http_results, "PackageServices.deliver_http_results");
    visit(h.install_from_depot, "PackageServices.install_from_depot");
}
PackageServiceHooks& PackageServices();
// Puts every package service back to its stand-in (tests).
void ResetPackageServices();
// Names of the package services still without a provider.
std::vector<std::string> UnprovidedPackageServices();

// Wires the package layer into the host (console command, tick, loading) and the content
// subsystem (batch loading, requirement lists).
void InstallPackageHooks();
