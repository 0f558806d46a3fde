// The loaded-package list (load order), batch loading, the package signals to clients, and the
// hooks through which packages reach services built elsewhere (class registrars, timers, HTTP,
// entity clean-up, asset packs, the Depot).
#pragma once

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
// The package whose engine this is, or null.
KelvoPackage* FindPackageByEngine(const kelvo::scripting::Engine* engine);

// Takes a package out of the list and destroys it (a package whose load failed).
void DropPackage(KelvoPackage* package);
// Creates, appends and loads a package. Names unsafe as paths (IsSafeFolderName) are refused
// before they become paths (Error line); an existing folder whose name only fails IsValidName
// loads after a warning. Returns null when skipped, refused, missing or failed (a failed
// package is removed again and cleaned up).
KelvoPackage* LoadPackage(const std::string& name, bool is_library, bool is_map_package,
                          const std::string& map_path);
void UnloadAllPackages();
void ReloadAllPackages();
void HotReloadAllPackages();
// Off fires "Load" in every non-library package (load order), then sends the requirements.
void SetBatchLoading(bool on);
bool IsBatchLoading();
// Rebuilds the server's requirements and broadcasts signal 14 (nothing without a server).
void SendScriptingFilesRequirements();
// The three lists of signal 14 over every loaded package, in load order.
void CollectAllClientFiles(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                           std::vector<uint32_t>& sizes, uint64_t& total,
                           std::vector<std::shared_ptr<const std::string>>* contents = nullptr);

// What packages need from services built elsewhere. Every hook has a harmless default, so the
// package layer runs (and is tested) on its own.
struct PackageServiceHooks
{
    // Registers "File" and "Server" / the 15 other script classes into the package's engine
    // (before the engine is initialized).
    std::function<void(KelvoPackage&)> register_server_classes = [](KelvoPackage&) {};
    std::function<void(KelvoPackage&)> register_script_classes = [](KelvoPackage&) {};
    // Creates the package's HTTP and Timer objects (setting http_object / timer_object).
    std::function<void(KelvoPackage&)> create_service_objects = [](KelvoPackage&) {};
    // The native object and class of a service of the package ("Timer_I", "HTTP_S") for the
    // announcement and the "Init" event; false when the service does not exist.
    std::function<bool(KelvoPackage&, const std::string& class_name, kelvo::scripting::UserdataPair& object,
                       kelvo::scripting::IClass*& cls)>
        find_service_object = [](KelvoPackage&, const std::string&, kelvo::scripting::UserdataPair&,
                                 kelvo::scripting::IClass*&) { return false; };
    // Announces the existing script objects of an entity class to a newly loaded package.
    std::function<void(KelvoPackage&, const std::string& class_name)> announce_existing_objects =
        [](KelvoPackage&, const std::string&) {};
    // Clean-up: destroys the entities the package spawned (auto_cleanup) / joins its HTTP
    // requests and deletes its HTTP and Timer objects.
    std::function<void(KelvoPackage&)> destroy_package_entities = [](KelvoPackage&) {};
    std::function<void(KelvoPackage&)> release_service_objects = [](KelvoPackage&) {};
    // Per tick: whether any package has an armed timer / finished HTTP requests waiting (the
    // walks below are skipped when not); the package's timers / its finished HTTP requests.
    std::function<bool()> timers_armed = [] { return true; };
    std::function<bool()> http_results_waiting = [] { return true; };
    std::function<void(KelvoPackage&, float seconds)> tick_timers = [](KelvoPackage&, float) {};
    std::function<void(KelvoPackage&)> deliver_http_results = [](KelvoPackage&) {};
    // Content: loads an asset pack for a package; installs a missing package from the Depot.
    std::function<void(const std::string& pack, const std::string& required_by)> load_asset_pack =
        [](const std::string&, const std::string&) {};
    std::function<bool(const std::string& name)> install_from_depot = [](const std::string&) { return false; };
    std::function<bool()> auto_download = [] { return false; };
    // Whether a server exists (signals are sent and requirements marked only then).
    std::function<bool()> server_exists;
    // Rebuilds the server's requirements (before signal 14 goes out).
    std::function<void()> rebuild_requirements = [] {};
    // Marks the requirements out of date (a package left the list).
    std::function<void()> mark_requirements_dirty = [] {};
};
PackageServiceHooks& PackageServices();

// Wires the package layer into the host (console command, tick, loading) and the content
// subsystem (batch loading, requirement lists).
void InstallPackageHooks();
