// Replaceable hooks through which the host reaches subsystems that are built beside it (entities,
// scripting, packages, content) and that must not be linked into every test of the host. A
// provider sets its hooks in one Install...Hooks() function called at start-up; tests set them
// directly. A hook nobody provided answers with a neutral value and writes an Error line naming
// itself (once per hook), so a forgotten provider never passes silently; UnprovidedHooks lists them.
//
// All hooks run on the main thread unless their comment says otherwise.
#pragma once

#include "foundation/MissingHook.h"
#include "network/ProgramRole.h"
#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::network
{
using kelvo::scripting::ScriptValue;

// What a client knows of the server it joined, from that server's information.
struct JoinedServer
{
    std::string name;
    std::string map;
    std::string description;
    std::int32_t maxPlayers = 0;
};

// What a load of a package by name came to. Failed: the loader has logged why (a refused name, a
// manifest or script that failed); NotFound: no package has that name.
enum class PackageLoadResult : std::uint8_t
{
    Failed = 0,
    Loaded,
    NotFound,
};

// Why a package that a command names is not loaded: no folder has that name, its folder is there
// but it is not loaded, or its manifest could not be read at its last load.
enum class UnloadedPackage : std::uint8_t
{
    NoFolder = 0,
    NotLoaded,
    ManifestUnreadable,
    FolderUnreadable, // there is an entry at its name, but no folder can be read through it
};

struct ServerHooks
{
    // ---- entities -------------------------------------------------------------------------

    // The entity tick: delete the entities destroyed since the last tick, then tick every live one.
    std::function<void(float seconds)> EntityTick;

    // A method call (kind 2) from connection `caller`. Returns false when no entity has that id
    // (the message is then dropped without a line). The arguments start at args' offset; the
    // provider reads them with args and must not act when args.Failed() is set after reading.
    std::function<bool(uint32_t caller, uint32_t entityId, uint8_t methodId, NetReader& args)> InvokeEntityMethod;

    // An entity reference read from the network: the entity's script value (its wrapper as a
    // userdata, or nil when it has none) when the registry holds that id, else nullopt (the reader
    // then makes a deferred entity); an entity still being spawned, whose wrapper is yet to come,
    // counts as not held yet.
    std::function<std::optional<ScriptValue>(uint32_t entityId)> ResolveEntity;

    // The network id of the entity a userdata value wraps (0 when the wrapper is detached), or
    // nullopt when the userdata's type is not an entity wrapper (the writer then throws
    // "Invalid Entity!"). The default knows the entity types but no wrapper: it answers 0 for them.
    std::function<std::optional<uint32_t>(const kelvo::scripting::UserdataPair& userdata)> EntityIdOfUserdata;

    // The sending player's script object for a remote event (its SPlayer userdata), or nullopt
    // when the connection has no player controller yet.
    std::function<std::optional<ScriptValue>(uint32_t connection)> PlayerScriptObject;

    // A value message (kind 6) on the client role: entity id, key and value start at the reader's
    // offset (byte 1). The server refuses kind 6 from clients and never calls this.
    std::function<void(NetReader& message)> ApplyEntityValue;

    // ---- scripting --------------------------------------------------------------------------

    // Fires a script event on the Server class ("Start", "Stop", "Tick", "Console", "LogEntry" ...)
    // with the arguments; false when a handler returned false.
    std::function<bool(const std::string& name, const std::vector<ScriptValue>& args)> FireServerEvent;

    // Fires the user event `name` on the "Events" class in every package (remote events).
    std::function<void(const std::string& name, const std::vector<ScriptValue>& args)> DispatchRemoteEvent;

    // ---- packages ---------------------------------------------------------------------------

    // The per-tick package work: for every package not loaded by inclusion, in load order, its
    // timers; then, in the same order, its finished HTTP requests; then one save of each package's
    // persistent data that changed since the last tick.
    std::function<void(float seconds)> TickPackages;

    // Start-up content: Depot checks, map, packages, asset packs, the map's package, "Load".
    // False when the map could not be loaded (logged, and the server asked to stop).
    std::function<bool()> LoadPackagesAndAssets;
    // Unloads every package (shutdown and map change).
    std::function<void()> UnloadAllPackages;

    // Whether a package with that folder name is loaded (names are trimmed by the provider).
    std::function<bool(const std::string& name)> IsPackageLoaded;
    // For a package that is not loaded: whether its folder exists, and why it is out.
    std::function<UnloadedPackage(const std::string& name)> WhyPackageNotLoaded;
    // Loads a top-level package with the folder check.
    std::function<PackageLoadResult(const std::string& name)> LoadPackage;
    // Unloads a loaded package (erased from the list, not as part of a reload).
    std::function<void(const std::string& name)> UnloadPackage;
    // Reloads (unload then load) / hot-reloads one loaded package.
    std::function<void(const std::string& name)> ReloadPackage;
    std::function<void(const std::string& name)> HotReloadPackage;
    // Reloads every package in one batch / hot-reloads every package (and sends the requirements).
    std::function<void()> ReloadAllPackages;
    std::function<void()> HotReloadAllPackages;
    // Runs code in a loaded package's script engine under a chunk name; the result is discarded.
    std::function<void(const std::string& name, const std::string& code, const std::string& chunk)> RunPackageScript;
    // Rebuilds the requirements and broadcasts the scripting-files signal.
    std::function<void()> SendScriptingFilesRequirements;

    // ---- content ------------------------------------------------------------------------------

    // Starts the HTTP file server on the ip and game port (unless one runs) / stops it. The start
    // says false (its error already logged) when the port could not be bound.
    std::function<bool(const std::string& ip, uint16_t port)> StartHttpServer;
    std::function<void()> StopHttpServer;

    // ---- client side ----------------------------------------------------------------------------

    // Sends a remote event from a client's scripts to the server ("Events.CallRemote" on a client).
    // The client connection provides it; anywhere else the call is a script error.
    std::function<bool(const std::string& name, const std::vector<ScriptValue>& args)> SendRemoteEventToServer =
        [](const std::string&, const std::vector<ScriptValue>&) -> bool {
        throw std::runtime_error("There is no connection to a server to send remote events to.");
    };

    // The name and map of the server this client joined ("Server.GetName" and "Server.GetMap" on a
    // client answer them, never the client's own settings).
    std::function<JoinedServer()> JoinedServerInfo;

    // ---- log entries ----------------------------------------------------------------------------

    // Forwards one queued log entry (the "LogEntry" event and the host client's copy). The default
    // is the host's own forwarding; a replacement takes its place whole.
    std::function<void(const std::string& line, int level)> ForwardLogEntry;
};

// Every hook that needs a provider, with its name and the roles that call it: one list for the
// stand-ins and each program's start-up check. (EntityIdOfUserdata works without a provider on the
// types alone; ForwardLogEntry empty means the host's own forwarding; SendRemoteEventToServer's
// default is the refusal every program without a connection to a server gives.)
template <class Visit> void ForEachHookWithRoles(ServerHooks& h, Visit&& visit)
{
    visit(kBothRoles, h.EntityTick, "EntityTick");
    // Method calls reach the server from players and a client from the server.
    visit(kBothRoles, h.InvokeEntityMethod, "InvokeEntityMethod");
    visit(kBothRoles, h.ResolveEntity, "ResolveEntity");
    visit(kServerRole, h.PlayerScriptObject, "PlayerScriptObject");
    // Without scripts no handler can refuse: an event is allowed.
    visit(kServerRole, h.FireServerEvent, "FireServerEvent", true);
    visit(kBothRoles, h.DispatchRemoteEvent, "DispatchRemoteEvent");
    visit(kClientRole, h.ApplyEntityValue, "ApplyEntityValue");
    visit(kClientRole, h.JoinedServerInfo, "JoinedServerInfo");
    visit(kBothRoles, h.TickPackages, "TickPackages");
    visit(kServerRole, h.LoadPackagesAndAssets, "LoadPackagesAndAssets");
    visit(kServerRole, h.UnloadAllPackages, "UnloadAllPackages");
    visit(kServerRole, h.IsPackageLoaded, "IsPackageLoaded");
    visit(kServerRole, h.WhyPackageNotLoaded, "WhyPackageNotLoaded");
    visit(kServerRole, h.LoadPackage, "LoadPackage");
    visit(kServerRole, h.UnloadPackage, "UnloadPackage");
    visit(kServerRole, h.ReloadPackage, "ReloadPackage");
    visit(kServerRole, h.HotReloadPackage, "HotReloadPackage");
    visit(kServerRole, h.ReloadAllPackages, "ReloadAllPackages");
    visit(kServerRole, h.HotReloadAllPackages, "HotReloadAllPackages");
    visit(kServerRole, h.RunPackageScript, "RunPackageScript");
    visit(kServerRole, h.SendScriptingFilesRequirements, "SendScriptingFilesRequirements");
    visit(kServerRole, h.StartHttpServer, "StartHttpServer");
    visit(kServerRole, h.StopHttpServer, "StopHttpServer");
}

// Every slot of the list above, whatever its role (the stand-ins).
template <class Visit> void ForEachHook(ServerHooks& h, Visit&& visit)
{
    ForEachHookWithRoles(h, [&](uint8_t, auto& hook, const char* name, auto... fallback) {
        visit(hook, name, fallback...);
    });
}

// The process-wide hooks. Set them before the server starts; they are read without a lock.
ServerHooks& Hooks();
// Puts every hook back to its stand-in (tests), and reports missing ones again.
void ResetHooks();
// Names of the hooks that the role calls and that still have no provider, in the list's order.
std::vector<std::string> UnprovidedHooks(ProgramRole role = ProgramRole::Server);

} // namespace kelvo::network
