// The server start called by the entry point: the process environment, the game server on the
// configured ports, the one KelvoServer and its run.
#include "foundation/StartServer.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "network/KelvoServer.h"
#include "platform/steam/AuthTicket.h"
#include "platform/steam/GameServer.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The product's application id in the game-server layer.
constexpr const char* kSteamAppId = "2900210";

// The query port belongs to the game server as much as the game port: it is held for the whole
// run, so a second server on the same query port fails to start like one on the same game port.
int g_QuerySocket = -1;

bool HoldQueryPort(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return false;
    }
    g_QuerySocket = fd;
    return true;
}

void ReleaseQueryPort()
{
    if (g_QuerySocket >= 0)
        ::close(g_QuerySocket);
    g_QuerySocket = -1;
}

// Without KELVO_AUTH_SECRET the server keeps a secret of its own beside Config.toml, so a client
// on the same machine can join the server of a fresh checkout with nothing to set.
// False when the start must not go on: a secret file that is there but cannot be read is never
// replaced by a new secret, which would refuse every client holding the old one.
bool PrepareAuthSecret()
{
    std::error_code error;
    const std::string folder = std::filesystem::current_path(error).string();
    const kelvo::steam::ServerSecretResult result = kelvo::steam::PrepareServerSecret(folder);
    switch (result.source)
    {
    case kelvo::steam::ServerSecretResult::Environment:
        break;
    case kelvo::steam::ServerSecretResult::FileMade:
        Log(KelvoLog::Display,
            "No KELVO_AUTH_SECRET is set: made a new authentication secret in '%s' (clients on this machine "
            "read it there; give other clients the same text as KELVO_AUTH_SECRET).",
            result.path.c_str());
        break;
    case kelvo::steam::ServerSecretResult::FileRead:
        Log(KelvoLog::Display, "No KELVO_AUTH_SECRET is set: using the authentication secret in '%s'.",
            result.path.c_str());
        break;
    case kelvo::steam::ServerSecretResult::Failed:
        if (result.unreadable)
        {
            Log(KelvoLog::Error,
                "No KELVO_AUTH_SECRET is set and the authentication secret file '%s' is not usable: %s. The server "
                "does not start.",
                result.path.c_str(), result.error.c_str());
            return false;
        }
        Log(KelvoLog::Error,
            "No KELVO_AUTH_SECRET is set and the authentication secret file '%s' could not be written: %s. "
            "Every join will be refused.",
            result.path.c_str(), result.error.c_str());
        break;
    }
    return true;
}

void StopServerFromOutside(bool force)
{
    // A stop signal while the stop already runs the scripts' handlers is a second stop: it gives up
    // what they wait for (a flush that hangs), which the first stop lets them finish.
    if (!force && StopHandlersRunning())
        EndStopHandlerRequests();
    if (g_Server)
        g_Server->Stop(force);
}

// A script's os.exit asks for the stop that its Server.Stop() asks for.
void StopServerFromScript()
{
    if (g_Server == nullptr)
        throw std::runtime_error("There is no server running.");
    g_Server->Stop(false);
}
} // namespace

bool StartServer()
{
    using namespace kelvo;
    if (::setenv("SteamAppId", kSteamAppId, 1) != 0)
        Log(KelvoLog::Warning,
            "Failed to set SteamAppId ENV. Maybe this won't be able to be launched through Steam directly.");

    // The entry point pauses before the failed start's exit, after this last line.
    if (!ServerConfig.offline && !PrepareAuthSecret())
        return false;

    const std::string version = std::string(kServerVersionText) + ".0";
    const auto mode = ServerConfig.offline ? steam::ServerMode::NoAuthentication
                                           : steam::ServerMode::AuthenticationAndSecure;
    const uint16_t gamePort = static_cast<uint16_t>(ServerConfig.port);
    const uint16_t queryPort = static_cast<uint16_t>(ServerConfig.query_port);
    // The transport reports a bad setting or a port it cannot take while it starts.
    network::InstallNetworkDebugOutput();
    bool up = HoldQueryPort(queryPort);
    if (up)
        up = steam::GameServerInit(0, 0, gamePort, queryPort, mode, version.c_str());
    if (!up)
    {
        ReleaseQueryPort();
        Log(KelvoLog::Error,
            "Failed to init Steam Game Server on Ports %d and %d. Make sure you have no other proccess using that ports "
            "and you have a steam_appid.txt file besides KelvoWorldServer executable.",
            static_cast<int>(ServerConfig.port), static_cast<int>(ServerConfig.query_port));
        // The entry point pauses before the failed start's exit, after its own last line.
        return false;
    }

    // The server lives until the process ends: worker threads and hooks may still reach it.
    if (!g_Server)
        g_Server = new network::KelvoServer();
    g_Network = g_Server;
    SetStopServerFunction(StopServerFromOutside);
    SetScriptStopFunction(StopServerFromScript);

    try
    {
        g_Server->Run(ServerConfig.ip, gamePort);
    }
    catch (...)
    {
        // The entry point reports the crash; its line must not wait in a queue nobody empties.
        g_Server->JoinWorkersAfterFailure();
        ReleaseQueryPort();
        throw;
    }
    ReleaseQueryPort();
    return !g_Server->StartFailed();
}
