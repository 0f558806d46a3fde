// The game-server object: start and shutdown, product and listing state (kept for tests to read),
// anonymous log-on, server identity and address, and ticket authentication sessions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/steam/Callbacks.h"
#include "platform/steam/NetSockets.h"
#include "platform/steam/NetUtils.h"
#include "platform/steam/SteamTypes.h"

namespace kelvo::steam
{

// Everything the server announced about itself.
struct GameServerState
{
    uint32_t ip = 0;
    uint16_t gamePort = 0;
    uint16_t queryPort = 0;
    ServerMode mode = ServerMode::NoAuthentication;
    std::string version;
    std::string modDir;
    std::string product;
    std::string description;
    bool dedicated = false;
    bool loggedOn = false;
    bool advertise = false;
    int32_t maxPlayers = 0;
    bool passwordProtected = false;
    std::string mapName;
    std::string serverName;
    std::map<std::string, std::string> rules;
};

inline constexpr uint64_t kDefaultServerSteamID = 0x0180000000000001ull;
// Environment overrides for what GetSteamID / GetPublicIP report.
inline constexpr const char* kServerSteamIDVariable = "KELVO_SERVER_STEAMID";
inline constexpr const char* kPublicIPVariable = "KELVO_PUBLIC_IP";
// The game transport's service threads: 1 to 8, or "auto" (the default: NetSockets::DefaultServiceThreads).
inline constexpr const char* kNetThreadsVariable = "KELVO_NET_THREADS";

class GameServer
{
public:
    void SetModDir(const char* text);
    void SetProduct(const char* text);
    void SetGameDescription(const char* text);
    void SetDedicatedServer(bool dedicated);
    void SetAdvertiseServerActive(bool active);
    void SetMaxPlayerCount(int count);
    void SetPasswordProtected(bool isProtected);
    void SetMapName(const char* text);
    void SetServerName(const char* text);
    void SetKeyValue(const char* key, const char* value);
    void ClearAllKeyValues();

    // Completes through callbacks: 101 then 115 (secure when the mode authenticates and secures).
    void LogOnAnonymous();
    // Completes through callback 103.
    void LogOff();
    bool LoggedOn() const;

    uint64_t GetSteamID() const;
    // Host byte order IPv4: KELVO_PUBLIC_IP when set, else the bound address of the first listen
    // socket when it is a specific one, else 127.0.0.1.
    uint32_t GetPublicIP() const;
    std::string GetPublicIPText() const;

    // Checks the ticket now; the verdict arrives as callback 143 in RunCallbacks.
    BeginAuthResult BeginAuthSession(const void* ticket, int length, uint64_t steamId);
    void EndAuthSession(uint64_t steamId);
    bool HasAuthSession(uint64_t steamId) const;

    GameServerState State() const;

    // Used by GameServerInit: forgets everything and records the start arguments.
    void Reset(uint32_t ip, uint16_t gamePort, uint16_t queryPort, ServerMode mode, const char* version);

private:
    template <class Field, class Value>
    void Store(Field GameServerState::*field, Value value)
    {
        std::lock_guard lock(m_Lock);
        m_State.*field = std::move(value);
    }

    mutable std::mutex m_Lock;
    GameServerState m_State;
    std::set<uint64_t> m_AuthSessions;
};

// Starts the game server: false when the game port (UDP) is already taken or init ran twice.
bool GameServerInit(uint32_t ip, uint16_t steamPort, uint16_t gamePort, uint16_t queryPort, ServerMode mode,
                    const char* version);
// Closes every connection, drops queued callbacks, ends the interfaces. Safe to call twice.
void GameServerShutdown();
// Delivers the game server's queued callbacks on the calling thread.
void GameServerRunCallbacks();

// The interfaces of the running game server; null before GameServerInit and after shutdown.
GameServer* SteamGameServer();
NetSockets* SteamGameServerNetworkingSockets();

} // namespace kelvo::steam
