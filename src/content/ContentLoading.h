// Loading the server's content at start-up and after a map change: the Depot check, the map's
// asset pack and configuration, the packages, the configured asset packs and the map package, in
// one batch. Calls into the package layer go through replaceable hooks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "content/DepotItem.h"
#include "foundation/MissingHook.h"

// What the content loading needs of the package layer, the Depot client and the host, which are
// built above it. A hook nobody provided reports itself at Error (once) and refuses (loads
// nothing, counts none, installs nothing); the start-up check lists it.
struct KelvoContentSeams
{
    // Loads one package by folder name; returns whether a package was created and loaded.
    // Arguments: name, library, map package, source (map package: folder or file or built-in name).
    std::function<bool(const std::string&, bool, bool, const std::string&)> load_package;
    // Number of loaded packages.
    std::function<size_t()> loaded_package_count;
    // Switches batch loading on and off (off fires "Load" and sends the scripting files).
    std::function<void(bool)> set_batch_loading;
    // True once any package asked for no map script.
    std::function<bool()> force_no_map_script;
    // Checks the installed items of one kind against the Depot.
    std::function<KelvoDepotItems(KelvoDepotFilterType, const std::string&)> check_depot_updates;
    // Installs a missing item from the Depot (server started with --auto_download 1); true when
    // its folder is in place afterwards.
    std::function<bool(KelvoDepotFilterType, const std::string&)> install_from_depot;
    // Asks the server to stop (not forced) after a fatal content error.
    std::function<void()> request_stop;
};
template <class Visit> void ForEachHook(KelvoContentSeams& h, Visit&& visit)
{
    visit(h.load_package, "ContentSeams.load_package");
    visit(h.loaded_package_count, "ContentSeams.loaded_package_count");
    visit(h.set_batch_loading, "ContentSeams.set_batch_loading");
    visit(h.force_no_map_script, "ContentSeams.force_no_map_script");
    visit(h.check_depot_updates, "ContentSeams.check_depot_updates");
    visit(h.install_from_depot, "ContentSeams.install_from_depot");
    visit(h.request_stop, "ContentSeams.request_stop");
}
KelvoContentSeams& ContentSeams();
// Puts every seam back to its stand-in (tests).
void ResetContentSeams();
// Names of the content seams still without a provider, with the requirements' and the HTTP
// server's hooks.
std::vector<std::string> UnprovidedContentSeams();

// Runs the whole content load; false when the map was invalid (the stop was requested then).
bool LoadPackagesAndAssets();
// Loads the configured packages (or every package folder, or only the game mode) as a batch.
void LoadPackages(bool server_side, const std::vector<std::string>& names);

// Wires the content subsystem into the server: marks the server present, and sets the host's
// start-up content-loading and HTTP-server hooks where the host exposes them.
void InstallContentHooks();
