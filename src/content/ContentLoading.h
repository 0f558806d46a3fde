// Loading the server's content at start-up and after a map change: the Depot check, the map's
// asset pack and configuration, the packages, the configured asset packs and the map package, in
// one batch. Calls into the package layer go through replaceable hooks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "content/DepotItem.h"

// What the content loading needs of the package layer and the host. Every hook has a harmless
// default so the content code runs (and is tested) without them.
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
    // Checks the installed items of one kind against the Depot; the default logs at Error that no
    // Depot client is wired in and returns an empty list.
    std::function<KelvoDepotItems(KelvoDepotFilterType, const std::string&)> check_depot_updates;
    // Installs a missing item from the Depot (server started with --auto_download 1); true when
    // its folder is in place afterwards. Empty: nothing is installed.
    std::function<bool(KelvoDepotFilterType, const std::string&)> install_from_depot;
    // Asks the server to stop (not forced) after a fatal content error.
    std::function<void()> request_stop;
    // Sleeps before stopping (2 s in the server; tests skip it).
    std::function<void()> fatal_pause;
};
KelvoContentSeams& ContentSeams();
// Puts every seam back to its default.
void ResetContentSeams();

// Runs the whole content load; false when the map was invalid (the stop was requested then).
bool LoadPackagesAndAssets();
// Loads the configured packages (or every package folder, or only the game mode) as a batch.
void LoadPackages(bool server_side, const std::vector<std::string>& names);

// Wires the content subsystem into the server: marks the server present, and sets the host's
// start-up content-loading and HTTP-server hooks where the host exposes them.
void InstallContentHooks();
