// The static functions of the script class "Server": settings and their persistence, the map and
// package requests that the tick performs, chat lines, and the server-wide values.
#include "scripting/api/SServer.h"

#include "content/ConfinedFile.h"
#include "content/MapConfig.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlText.h"
#include "foundation/Utils.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "platform/steam/GameServer.h"
#include "scripting/Events.h"
#include "scripting/api/SHTTP.h"
#include "scripting/api/ScriptMessages.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;
namespace fs = std::filesystem;

namespace kelvo::api
{
std::unordered_map<std::string, ScriptValue>& ServerValues()
{
    static std::unordered_map<std::string, ScriptValue> values;
    return values;
}
} // namespace kelvo::api

namespace
{
// The running server; the functions that act through it are a script error without one.
kelvo::network::KelvoServer& RunningServer()
{
    if (g_Server == nullptr) throw std::runtime_error("There is no server running.");
    return *g_Server;
}

// Rewrites Config.toml when the script asked for it (the escaped, atomic writer).
void PersistIf(const std::optional<bool>& persist)
{
    if (persist.value_or(false)) SaveConfig("Config.toml");
}

// The game-server interface, when the game server runs.
template <class F> void TellGameServer(F&& tell)
{
    if (kelvo::steam::GameServer* gs = kelvo::steam::SteamGameServer()) tell(*gs);
}

// Refused before the name is used anywhere, so no queue or log line carries a path.
void CheckPackageName(const std::string& name)
{
    if (!IsSafeFolderName(name)) throw std::runtime_error("'" + name + "' is not a package folder name.");
}

// The three package requests: which list of the tick they join, and the line that refuses a name
// whose package is (or is not) loaded already.
struct PackageRequest
{
    std::vector<std::string> kelvo::network::KelvoServer::*list;
    bool needsLoaded;
    KelvoLog::LogType level;
    const char* refusal;
};
constexpr PackageRequest kUnloadRequest{&kelvo::network::KelvoServer::PendingUnloads, true, KelvoLog::Error,
                                        "Package '%s' not found for unloading!"};
constexpr PackageRequest kLoadRequest{&kelvo::network::KelvoServer::PendingLoads, false, KelvoLog::Warning,
                                      "Cannot load package '%s' because it's already loaded!"};
constexpr PackageRequest kReloadRequest{&kelvo::network::KelvoServer::PendingReloads, true, KelvoLog::Error,
                                        "Package '%s' not found for reloading!"};

void QueuePackageRequest(const std::string& name, const PackageRequest& request)
{
    CheckPackageName(name);
    auto& server = RunningServer();
    if ((FindLoadedPackage(name) != nullptr) != request.needsLoaded)
    {
        Log(request.level, request.refusal, name.c_str());
        return;
    }
    (server.*request.list).push_back(name);
}

void WriteChat(kelvo::network::NetWriter& w, const std::string& message)
{
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::Signal));
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketSignalType::ChatMessage));
    w.WriteString(message);
    w.WriteU32(0); // sent by the server
}
} // namespace

void SServer::Stop()
{
    RunningServer().Stop(false);
}

void SServer::HTTPRequest(const std::string& uri, std::optional<std::string> endpoint,
                          std::optional<std::string> method, std::optional<std::string> data,
                          std::optional<std::string> contentType, std::optional<bool> compress,
                          std::optional<Headers> headers,
                          std::optional<kelvo::scripting::ScriptFunctionRef> callback)
{
    Log(KelvoLog::Warning, "Using deprecated function 'Server.HTTPRequest'! It has been replaced by "
                           "HTTP.Request() or HTTP.RequestSync()!");
    auto result = SHTTP::RequestSync(uri, std::move(endpoint), std::move(method), std::move(data),
                                     std::move(contentType), compress, std::move(headers));
    if (!callback || !*callback) return;
    // An error of the callback is this call's error: it is not caught here.
    ScriptValue ignored;
    (*callback)->Call(ignored, {result["Status"], result["Data"]});
}

void SServer::SendChatMessage(SPlayer* player, const std::string& message)
{
    if (player == nullptr) throw std::runtime_error(kelvo::api::kDeadEntityError);
    kelvo::api::SendScriptMessage(player, [&](kelvo::network::NetWriter& w) { WriteChat(w, message); });
}

void SServer::BroadcastChatMessage(const std::string& message)
{
    kelvo::api::SendScriptMessage(nullptr, [&](kelvo::network::NetWriter& w) { WriteChat(w, message); });
}

void SServer::ChangeMap(const std::string& map)
{
    // The tick performs it; a later request in the same tick replaces this one.
    RunningServer().PendingMap = map;
}

std::string SServer::GetMap()
{
    // A client's own settings name no server: it answers for the server it joined.
    return g_IsServerSide ? ServerConfig.map : kelvo::network::Hooks().JoinedServerInfo().map;
}

ScriptValue SServer::GetMapConfig_I()
{
    ScriptValue out = ScriptValue::NewMap();
    if (g_CurrentMapConfig.document_toml.empty()) return out;
    std::map<std::string, ScriptValue> keys;
    std::string error;
    if (!ParseTomlScriptValues(g_CurrentMapConfig.document_toml, "Map.toml", keys, error))
        throw std::runtime_error("The map's Map.toml cannot be read: " + error);
    for (auto& [key, value] : keys)
        kelvo::scripting::MapInsert(*out.GetMap(), ScriptValue::String(key), std::move(value));
    return out;
}

ScriptValue SServer::GetMapConfig()
{
    throw std::runtime_error(
        "The built-in Server script did not run in this package, so there is no map configuration.");
}

ScriptValue SServer::GetMapSpawnPoints()
{
    throw std::runtime_error(
        "The built-in Server script did not run in this package, so there are no spawn points.");
}

std::vector<ScriptValue> SServer::GetMaps()
{
    std::vector<ScriptValue> out;
    for (const KelvoMapConfig& map : ListAllMaps())
    {
        ScriptValue modes = ScriptValue::NewArray();
        for (const std::string& mode : map.compatible_game_modes)
        {
            Log(KelvoLog::Warning, "COMPATIBLE %s", mode.c_str());
            modes.GetArray()->push_back(ScriptValue::String(mode));
        }
        ScriptValue entry = ScriptValue::NewMap();
        kelvo::scripting::MapInsert(*entry.GetMap(), ScriptValue::String("key"),
                                    ScriptValue::String(map.pack + "::" + map.key));
        kelvo::scripting::MapInsert(*entry.GetMap(), ScriptValue::String("author"),
                                    ScriptValue::String(map.author));
        kelvo::scripting::MapInsert(*entry.GetMap(), ScriptValue::String("compatible_game_modes"),
                                    std::move(modes));
        out.push_back(std::move(entry));
    }
    return out;
}

std::string SServer::GetVersion()
{
    return kServerVersionText;
}

std::string SServer::GetIP()
{
    return g_Server != nullptr ? g_Server->PublicAddress() : std::string();
}

std::int32_t SServer::GetPort()
{
    return ServerConfig.port;
}

std::int32_t SServer::GetQueryPort()
{
    return ServerConfig.query_port;
}

void SServer::UnloadPackage(const std::string& name)
{
    QueuePackageRequest(name, kUnloadRequest);
}

void SServer::LoadPackage(const std::string& name)
{
    QueuePackageRequest(name, kLoadRequest);
}

void SServer::ReloadPackage(const std::string& name)
{
    QueuePackageRequest(name, kReloadRequest);
}

std::vector<std::string> SServer::GetPackages(std::optional<bool> onlyLoaded)
{
    const bool loadedOnly = onlyLoaded.value_or(true);
    // Listings are sorted by name, so every answer is the same on every machine. One entry that
    // cannot be resolved is named and left out; a packages folder that cannot be read at all
    // reaches the script with its reason.
    std::vector<std::string> folders;
    if (const std::error_code failed =
            ListSubFolders(g_PackagesFolder, folders, [](const fs::path& entry, const std::error_code& why) {
                Log(KelvoLog::Warning, "Package folder '%s' cannot be read (%s), it will not be listed.",
                    entry.c_str(), why.message().c_str());
            }))
        throw fs::filesystem_error("cannot list the Packages folder", g_PackagesFolder, failed);
    std::vector<std::string> names;
    for (std::string& name : folders)
        if (!loadedOnly || FindLoadedPackage(name) != nullptr)
            names.push_back(std::move(name));
    return names;
}

void SServer::SetValue(const std::string& key, const ScriptValue& value)
{
    if (kelvo::scripting::ContainsFunction(value))
        throw std::runtime_error("It is not possible to store functions with SetValue()!");
    auto& values = kelvo::api::ServerValues();
    if (value.IsNil())
        values.erase(key);
    else
        values.insert_or_assign(key, kelvo::api::ToSharedValue(value));
    // Every package's script side keeps its own copy; the result cancels nothing.
    kelvo::scripting::CallEventInPackages<SServer>("ValueChange_I", {ScriptValue::String(key), value});
}

ScriptValue SServer::GetValue(const std::string& key, std::optional<ScriptValue> fallback)
{
    const auto& values = kelvo::api::ServerValues();
    auto it = values.find(key);
    if (it == values.end()) return fallback.value_or(ScriptValue());
    // An entity destroyed since it was stored reads as absent.
    std::optional<ScriptValue> out = kelvo::api::FromSharedValue(it->second);
    return out ? std::move(*out) : fallback.value_or(ScriptValue());
}

namespace
{
// The name and the description travel to every joining player in the server information: a text
// that would not leave it room is refused, as such a setting is at start-up.
void RequireServerInfoRoom(std::string KelvoServerConfig::*member, const std::string& text, const char* what)
{
    KelvoServerConfig candidate = ServerConfig;
    candidate.*member = text;
    if (ServerInfoSettingsSize(candidate) <= kServerInfoSettingsLimit) return;
    throw std::length_error(std::string(what) +
                            " does not fit the server information sent to joining players (the name, description, "
                            "map and asset packs may take " +
                            std::to_string(kServerInfoSettingsLimit) + " bytes together). Nothing was changed.");
}
} // namespace

void SServer::SetName(const std::string& name, std::optional<bool> persist)
{
    RequireServerInfoRoom(&KelvoServerConfig::name, name, "The server name");
    ServerConfig.name = name;
    PersistIf(persist);
    TellGameServer([&](kelvo::steam::GameServer& gs) { gs.SetServerName(name.c_str()); });
}

std::string SServer::GetName()
{
    return g_IsServerSide ? ServerConfig.name : kelvo::network::Hooks().JoinedServerInfo().name;
}

void SServer::SetDescription(const std::string& description, std::optional<bool> persist)
{
    RequireServerInfoRoom(&KelvoServerConfig::description, description, "The server description");
    ServerConfig.description = description;
    PersistIf(persist);
}

std::string SServer::GetDescription()
{
    return g_IsServerSide ? ServerConfig.description : kelvo::network::Hooks().JoinedServerInfo().description;
}

void SServer::SetMaxPlayers(std::uint32_t count, std::optional<bool> persist)
{
    if (count == 0 || count > 999) throw std::runtime_error("Max Players must be between 1 and 999!\n");
    ServerConfig.max_players = static_cast<std::int32_t>(count);
    PersistIf(persist);
    TellGameServer([&](kelvo::steam::GameServer& gs) { gs.SetMaxPlayerCount(static_cast<int>(count)); });
}

std::int32_t SServer::GetMaxPlayers()
{
    return g_IsServerSide ? ServerConfig.max_players : kelvo::network::Hooks().JoinedServerInfo().maxPlayers;
}

void SServer::SetPassword(const std::string& password, std::optional<bool> persist)
{
    ServerConfig.password = password;
    ServerConfig.password_hash = password.empty() ? 0u : Hash31(password);
    // Players who join from now on are sent the new hash.
    if (g_Server != nullptr) g_Server->BuildServerInfo();
    PersistIf(persist);
    TellGameServer([&](kelvo::steam::GameServer& gs) { gs.SetPasswordProtected(!password.empty()); });
}

void SServer::SetLogo(const std::string& logo, std::optional<bool> persist)
{
    ServerConfig.logo = logo;
    PersistIf(persist);
    TellGameServer([&](kelvo::steam::GameServer& gs) { gs.SetKeyValue("Logo", logo.c_str()); });
}

bool SServer::IsAnnounced()
{
    return ServerConfig.announce;
}
