// The game-server object and the process-wide start, shutdown and callback run of the steam layer.
#include "platform/steam/GameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/steam/AuthTicket.h"

namespace kelvo::steam
{

namespace
{
// Tickets are short texts; anything longer is refused before it is looked at.
constexpr int kMaxTicketLength = 1024;

// g_InitLock orders GameServerInit and GameServerShutdown. The owners hold the objects, and the
// atomics let SteamGameServer and SteamGameServerNetworkingSockets read them without that lock.
std::mutex g_InitLock;
std::unique_ptr<GameServer> g_GameServerOwner;
std::unique_ptr<NetSockets> g_SocketsOwner;
// These pointers are published only after the objects are built, and they are cleared before the
// objects are destroyed.
std::atomic<GameServer*> g_GameServer{nullptr};
std::atomic<NetSockets*> g_Sockets{nullptr};

// A null text becomes an empty string, so every text setter accepts null.
std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// True when nothing else holds the UDP port on that address.
bool UdpPortFree(uint32_t hostOrderIp, uint16_t port)
{
    // With port 0 the system picks a port, so there is nothing to check.
    if (port == 0)
        return true;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderIp);
    // A bind that succeeds means no one holds the port. The probe socket is closed at once, so the
    // port is free again when the transport binds it.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}
} // namespace

// Each listing setter stores one field under the lock.
void GameServer::SetModDir(const char* text) { Store(&GameServerState::modDir, Text(text)); }
void GameServer::SetProduct(const char* text) { Store(&GameServerState::product, Text(text)); }
void GameServer::SetGameDescription(const char* text) { Store(&GameServerState::description, Text(text)); }
void GameServer::SetDedicatedServer(bool dedicated) { Store(&GameServerState::dedicated, dedicated); }
void GameServer::SetAdvertiseServerActive(bool active) { Store(&GameServerState::advertise, active); }
void GameServer::SetMaxPlayerCount(int count) { Store(&GameServerState::maxPlayers, count); }
void GameServer::SetPasswordProtected(bool isProtected) { Store(&GameServerState::passwordProtected, isProtected); }
void GameServer::SetMapName(const char* text) { Store(&GameServerState::mapName, Text(text)); }
void GameServer::SetServerName(const char* text) { Store(&GameServerState::serverName, Text(text)); }

// A null key is ignored, a null value stores an empty string, and setting an existing key replaces
// its value.
void GameServer::SetKeyValue(const char* key, const char* value)
{
    if (key == nullptr)
        return;
    std::lock_guard lock(m_Lock);
    m_State.rules[key] = Text(value);
}
void GameServer::ClearAllKeyValues()
{
    std::lock_guard lock(m_Lock);
    m_State.rules.clear();
}

void GameServer::LogOnAnonymous()
{
    bool secure;
    {
        std::lock_guard lock(m_Lock);
        m_State.loggedOn = true;
        // mode is read under the same lock that sets loggedOn. Both callbacks are delivered only
        // in a later GameServerRunCallbacks. The policy flag is 1 only for
        // AuthenticationAndSecure.
        secure = m_State.mode == ServerMode::AuthenticationAndSecure;
    }
    GameServerCallbacks().Post(ServersConnected{});
    GameServerCallbacks().Post(PolicyResponse{static_cast<uint8_t>(secure ? 1 : 0)});
}

void GameServer::LogOff()
{
    {
        std::lock_guard lock(m_Lock);
        // Logging off while not logged on posts nothing.
        if (!m_State.loggedOn)
            return;
        m_State.loggedOn = false;
    }
    GameServerCallbacks().Post(ServersDisconnected{static_cast<int32_t>(Result::OK)});
}

bool GameServer::LoggedOn() const
{
    std::lock_guard lock(m_Lock);
    return m_State.loggedOn;
}

uint64_t GameServer::GetSteamID() const
{
    if (const char* text = std::getenv(kServerSteamIDVariable); text != nullptr && *text != '\0')
    {
        char* end = nullptr;
        errno = 0;
        unsigned long long id = std::strtoull(text, &end, 10);
        // The whole text must be a nonzero decimal. "12x", "abc", "0" or an out-of-range value all
        // fall back to kDefaultServerSteamID.
        if (errno == 0 && end != text && *end == '\0' && id != 0)
            return id;
    }
    return kDefaultServerSteamID;
}

uint32_t GameServer::GetPublicIP() const
{
    if (const char* text = std::getenv(kPublicIPVariable); text != nullptr && *text != '\0')
    {
        NetAddress address;
        // The variable counts only as a real IPv4 address, not the any-address. Otherwise the
        // transport's bound listen address is used if it is specific.
        if (address.ParseString(text) && address.IsIPv4() && !address.IsAny())
            return address.GetIPv4();
    }
    NetAddress bound;
    NetSockets* sockets = SteamGameServerNetworkingSockets();
    if (sockets != nullptr && sockets->GetListenAddress(kNoListenSocket, &bound) && !bound.IsAny())
        return bound.GetIPv4();
    return 0x7F000001u;   // bound to every interface: loopback is the one address sure to reach it
}

std::string GameServer::GetPublicIPText() const
{
    NetAddress address;
    address.SetIPv4(GetPublicIP(), 0);
    return address.ToString(false);
}

BeginAuthResult GameServer::BeginAuthSession(const void* ticket, int length, uint64_t steamId)
{
    // Bad lengths are refused before any session is recorded, so they never count as duplicates.
    if (ticket == nullptr || length <= 0 || length > kMaxTicketLength)
        return BeginAuthResult::InvalidTicket;
    {
        std::lock_guard lock(m_Lock);
        // A second BeginAuthSession for the same SteamID is refused until EndAuthSession. The
        // session stays recorded even when the ticket is refused.
        if (!m_AuthSessions.insert(steamId).second)
            return BeginAuthResult::DuplicateRequest;
    }
    AuthTicketResponse response;
    response.steamId = steamId;
    response.ownerSteamId = steamId;
    // The verdict reaches the caller only through the posted AuthTicketResponse. The OK returned
    // below means the request was taken, not that the ticket is valid.
    response.response = VerifyAuthTicket(ticket, static_cast<size_t>(length), steamId);
    if (response.response != AuthResponse::OK)
        NetDebug(DebugLevel::Warning, "ticket of SteamID %llu refused (%d)", static_cast<unsigned long long>(steamId),
                 static_cast<int>(response.response));
    GameServerCallbacks().Post(response);
    return BeginAuthResult::OK;
}

void GameServer::EndAuthSession(uint64_t steamId)
{
    std::lock_guard lock(m_Lock);
    m_AuthSessions.erase(steamId);
}

bool GameServer::HasAuthSession(uint64_t steamId) const
{
    std::lock_guard lock(m_Lock);
    return m_AuthSessions.count(steamId) != 0;
}

GameServerState GameServer::State() const
{
    std::lock_guard lock(m_Lock);
    return m_State;
}

void GameServer::Reset(uint32_t ip, uint16_t gamePort, uint16_t queryPort, ServerMode mode, const char* version)
{
    std::lock_guard lock(m_Lock);
    // Every listing field and rule goes back to its default, and all auth sessions are dropped.
    m_State = GameServerState{};
    m_State.ip = ip;
    m_State.gamePort = gamePort;
    m_State.queryPort = queryPort;
    m_State.mode = mode;
    m_State.version = Text(version);
    m_AuthSessions.clear();
}

namespace
{
// The game transport's service threads: KELVO_NET_THREADS=N (1 to 8) spreads the connections over
// N threads; unset or "auto", half the cores the process may use, at most 4.
int ServerServiceThreads()
{
    const char* text = std::getenv(kNetThreadsVariable);
    if (text == nullptr || *text == '\0' || std::strcmp(text, "auto") == 0)
        return NetSockets::DefaultServiceThreads();
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // For example, "3" gives 3, while "0", "9" or "2x" log an error and use the default.
    if (*end != '\0' || n < 1 || n > 8)
    {
        const int fallback = NetSockets::DefaultServiceThreads();
        NetDebug(DebugLevel::Error, "%s must be 1 to 8 or auto: using %d service threads", kNetThreadsVariable,
                 fallback);
        return fallback;
    }
    return static_cast<int>(n);
}
} // namespace

bool GameServerInit(uint32_t ip, uint16_t /*steamPort*/, uint16_t gamePort, uint16_t queryPort, ServerMode mode,
                    const char* version)
{
    std::lock_guard lock(g_InitLock);
    // A second init while a server exists changes nothing and returns false.
    if (g_GameServerOwner)
        return false;
    // The port is checked first, so a failure leaves nothing created.
    if (!UdpPortFree(ip, gamePort))
    {
        NetDebug(DebugLevel::Error, "game port %u is already in use", static_cast<unsigned>(gamePort));
        return false;
    }
    // Callbacks left from an earlier run are dropped before the new objects can post.
    GameServerCallbacks().Clear();
    g_GameServerOwner = std::make_unique<GameServer>();
    g_GameServerOwner->Reset(ip, gamePort, queryPort, mode, version);
    g_SocketsOwner = std::make_unique<NetSockets>(GameServerCallbacks(), ServerServiceThreads());
    // The server is built and Reset before either pointer is published.
    g_GameServer.store(g_GameServerOwner.get());
    g_Sockets.store(g_SocketsOwner.get());
    return true;
}

void GameServerShutdown()
{
    std::unique_ptr<NetSockets> sockets;
    std::unique_ptr<GameServer> server;
    {
        std::lock_guard lock(g_InitLock);
        // The pointers are cleared first, so later lookups see null. The objects are destroyed
        // outside the lock, with the sockets before the server.
        g_Sockets.store(nullptr);
        g_GameServer.store(nullptr);
        sockets = std::move(g_SocketsOwner);
        server = std::move(g_GameServerOwner);
    }
    sockets.reset();   // tells every peer, stops the service thread
    server.reset();
    // Drops whatever the sockets posted while closing, so no callback outlives the objects.
    GameServerCallbacks().Clear();
}

void GameServerRunCallbacks()
{
    // Delivery happens on the calling thread.
    GameServerCallbacks().RunCallbacks();
}

GameServer* SteamGameServer()
{
    return g_GameServer.load();
}

NetSockets* SteamGameServerNetworkingSockets()
{
    return g_Sockets.load();
}

} // namespace kelvo::steam
