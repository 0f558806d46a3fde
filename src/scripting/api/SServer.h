// SServer: the static script class "Server" through which scripts read and change the server's
// settings, the map and the package set, talk to players in the chat and share values between
// packages. No instances; every function is static.
#pragma once

#include "scripting/api/ScriptRegistration.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct SServer
{
    using Headers = std::unordered_map<std::string, std::string>;

    static void Stop();
    static void HTTPRequest(const std::string& uri, std::optional<std::string> endpoint,
                            std::optional<std::string> method, std::optional<std::string> data,
                            std::optional<std::string> contentType, std::optional<bool> compress,
                            std::optional<Headers> headers,
                            std::optional<kelvo::scripting::ScriptFunctionRef> callback);
    static void SendChatMessage(SPlayer* player, const std::string& message);
    static void BroadcastChatMessage(const std::string& message);
    static void ChangeMap(const std::string& map);
    static std::string GetMap();
    static kelvo::scripting::ScriptValue GetMapConfig_I();
    // Stand-ins that the built-in Server text replaces with script functions in every package;
    // reaching one means that text did not run, which is reported rather than answered with nil.
    static kelvo::scripting::ScriptValue GetMapConfig();
    static kelvo::scripting::ScriptValue GetMapSpawnPoints();
    static std::vector<kelvo::scripting::ScriptValue> GetMaps();
    static std::string GetVersion();
    static std::string GetIP();
    static std::int32_t GetPort();
    static std::int32_t GetQueryPort();
    static void UnloadPackage(const std::string& name);
    static void LoadPackage(const std::string& name);
    static void ReloadPackage(const std::string& name);
    static std::vector<std::string> GetPackages(std::optional<bool> onlyLoaded);
    static void SetValue(const std::string& key, const kelvo::scripting::ScriptValue& value);
    static kelvo::scripting::ScriptValue GetValue(const std::string& key,
                                                  std::optional<kelvo::scripting::ScriptValue> fallback);
    static void SetName(const std::string& name, std::optional<bool> persist);
    static std::string GetName();
    static void SetDescription(const std::string& description, std::optional<bool> persist);
    static std::string GetDescription();
    static void SetMaxPlayers(std::uint32_t count, std::optional<bool> persist);
    static std::int32_t GetMaxPlayers();
    static void SetPassword(const std::string& password, std::optional<bool> persist);
    static void SetLogo(const std::string& logo, std::optional<bool> persist);
    static bool IsAnnounced();
};

namespace kelvo::api
{
// The server-wide values of SetValue/GetValue: shared by every package, kept for the whole run
// (entities are held as their ids, functions never).
std::unordered_map<std::string, kelvo::scripting::ScriptValue>& ServerValues();

template <> struct ClassRows<SServer>
{
    static constexpr bool kHasSideFlag = false;
    static auto Server() { return RowList<>{}; }
    static auto Client() { return RowList<>{}; }
    // The order is the order scripts and tools list the statics in.
    static auto Both()
    {
        return RowList{
            StaticRow{"Stop", &SServer::Stop},
            StaticRow{"HTTPRequest", &SServer::HTTPRequest},
            StaticRow{"SendChatMessage", &SServer::SendChatMessage},
            StaticRow{"BroadcastChatMessage", &SServer::BroadcastChatMessage},
            StaticRow{"ChangeMap", &SServer::ChangeMap},
            StaticRow{"GetMap", &SServer::GetMap},
            StaticRow{"GetMapConfig_I", &SServer::GetMapConfig_I},
            StaticRow{"GetMapConfig", &SServer::GetMapConfig},
            StaticRow{"GetMapSpawnPoints", &SServer::GetMapSpawnPoints},
            StaticRow{"GetMaps", &SServer::GetMaps},
            StaticRow{"GetVersion", &SServer::GetVersion},
            StaticRow{"GetIP", &SServer::GetIP},
            StaticRow{"GetPort", &SServer::GetPort},
            StaticRow{"GetQueryPort", &SServer::GetQueryPort},
            StaticRow{"UnloadPackage", &SServer::UnloadPackage},
            StaticRow{"LoadPackage", &SServer::LoadPackage},
            StaticRow{"ReloadPackage", &SServer::ReloadPackage},
            StaticRow{"GetPackages", &SServer::GetPackages},
            StaticRow{"SetValue", &SServer::SetValue},
            StaticRow{"GetValue", &SServer::GetValue},
            StaticRow{"SetName", &SServer::SetName},
            StaticRow{"GetName", &SServer::GetName},
            StaticRow{"SetDescription", &SServer::SetDescription},
            StaticRow{"GetDescription", &SServer::GetDescription},
            StaticRow{"SetMaxPlayers", &SServer::SetMaxPlayers},
            StaticRow{"GetMaxPlayers", &SServer::GetMaxPlayers},
            StaticRow{"SetPassword", &SServer::SetPassword},
            StaticRow{"SetLogo", &SServer::SetLogo},
            StaticRow{"IsAnnounced", &SServer::IsAnnounced},
        };
    }
    static auto NotOnServer() { return RowList<>{}; }
};
} // namespace kelvo::api
