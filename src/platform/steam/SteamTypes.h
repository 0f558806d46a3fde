// Value types of the game-server and networking-sockets stand-in: handles, result codes, connection
// states, configuration options, addresses, identities, received messages and callback payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::steam
{

// Handles are never 0 while they are live; 0 means "none" everywhere in the server.
using ConnectionHandle = uint32_t;
using ListenSocketHandle = uint32_t;
using PollGroupHandle = uint32_t;
inline constexpr ConnectionHandle kNoConnection = 0;
inline constexpr ListenSocketHandle kNoListenSocket = 0;
inline constexpr PollGroupHandle kNoPollGroup = 0;

// The largest message one send accepts: the server's whole outgoing buffer.
inline constexpr uint32_t kMaxMessageSize = 1024u * 1024u;
// Longest close text carried to the peer (longer texts are cut).
inline constexpr size_t kMaxCloseTextLength = 127;

// Result codes of the calls (the numbers the host code compares against).
enum class Result : int32_t
{
    OK = 1,
    Fail = 2,
    NoConnection = 3,      // handle unknown or already closed
    InvalidParam = 8,      // null data, bad flags
    InvalidState = 11,     // the connection cannot take this call yet (not connected)
    LimitExceeded = 25,    // message larger than kMaxMessageSize
};

// Send flags: a bit set. Reliable (8) is ordered and delivered; 0 is unreliable.
inline constexpr int kSendUnreliable = 0;
inline constexpr int kSendNoNagle = 1;    // flush at once instead of coalescing with nearby sends
inline constexpr int kSendReliable = 8;

// Connection states as the host code numbers them.
enum class ConnectionState : int32_t
{
    None = 0,
    Connecting = 1,
    FindingRoute = 2,   // never entered by this transport
    Connected = 3,
    ClosedByPeer = 4,
    ProblemDetectedLocally = 5,
};

// End reasons the layer itself produces (a peer's own close code is passed through as it is).
inline constexpr int32_t kEndReasonLocalTimeout = 4002;   // the peer fell silent past the time-out
inline constexpr int32_t kEndReasonLocalShutdown = 4003;  // the local side was destroyed
// The listen side turned the peer away: its address already holds as many connections as one may.
inline constexpr int32_t kEndReasonAddressLimit = 5010;
// The listen side made room for a newer connection: this one had not joined while as many
// connections as may wait were joining (an address holding the most of them loses its oldest).
inline constexpr int32_t kEndReasonPendingLimit = 5011;

// Configuration options given to CreateListenSocketIP / ConnectByIPAddress (32-bit integer values).
enum class ConfigKey : int32_t
{
    SendBufferSize = 9,
    SendRateMin = 10,
    SendRateMax = 11,
    TimeoutInitial = 24,     // milliseconds a connection may take to come up
    TimeoutConnected = 25,   // milliseconds of silence after which a live connection is dropped
    // Listen sockets: connections one IP address may hold at once (this layer's own key).
    MaxConnectionsPerAddress = 200,
    // Listen sockets: connections (peers) the socket holds in all, and how many of them may be
    // waiting to join (not yet marked joined by MarkConnectionJoined) at once (this layer's own keys).
    MaxConnections = 201,
    MaxPendingConnections = 202,
};
struct ConfigValue
{
    ConfigKey key = ConfigKey::TimeoutInitial;
    int32_t value = 0;
};

// Default time-outs when no option is given.
inline constexpr int32_t kDefaultTimeoutInitialMs = 10000;
inline constexpr int32_t kDefaultTimeoutConnectedMs = 10000;
// A few per address, far below the listen socket's own cap: one process cannot hold every slot.
inline constexpr int32_t kDefaultMaxConnectionsPerAddress = 8;
inline constexpr int32_t kDefaultMaxConnections = 512;

// An IP address and port. IPv4 is kept as an IPv4-mapped IPv6 address; the transport itself only
// speaks IPv4 (IPv6 addresses parse and print, but cannot be listened on or connected to).
struct NetAddress
{
    uint8_t ip[16] = {};
    uint16_t port = 0;

    void Clear();
    bool IsIPv4() const;                 // IPv4-mapped (or the all-zero "any" address)
    uint32_t GetIPv4() const;            // host byte order; 0 when not IPv4
    void SetIPv4(uint32_t hostOrderIp, uint16_t port);
    bool IsAny() const;                  // all zero: bind to every interface
    // Parses "1.2.3.4", "1.2.3.4:5", "::1", "[::1]:5"; false (address cleared) when it does not parse.
    bool ParseString(const char* text);
    // "1.2.3.4" or "1.2.3.4:5"; IPv6 as "::1" or "[::1]:5".
    std::string ToString(bool withPort) const;
};

// Who is at the other end. A client names itself by its SteamID in the layer's hello.
enum class IdentityType : int32_t
{
    Invalid = 0,
    IPAddress = 1,
    SteamID = 16,
};
struct NetIdentity
{
    IdentityType type = IdentityType::Invalid;
    uint64_t steamId = 0;
    NetAddress address;

    bool IsSteamID() const { return type == IdentityType::SteamID; }
    uint64_t GetSteamID64() const { return type == IdentityType::SteamID ? steamId : 0; }
    void SetSteamID64(uint64_t id)
    {
        type = IdentityType::SteamID;
        steamId = id;
    }
};

// Everything known about one connection.
struct ConnectionInfo
{
    NetIdentity identityRemote;
    int64_t userData = -1;
    ListenSocketHandle listenSocket = kNoListenSocket;   // 0 for connections this side opened
    NetAddress addressRemote;
    ConnectionState state = ConnectionState::None;
    int32_t endReason = 0;
    std::string endDebug;          // close text of the peer, or the layer's own reason
    std::string description;       // "#<handle> <address>" for log lines
};

// Cheap per-connection figures, refreshed by the host once per pass.
struct QuickConnectionStatus
{
    ConnectionState state = ConnectionState::None;
    int32_t ping = -1;                 // measured round-trip time, milliseconds
    float connectionQualityLocal = -1.0f;
    float connectionQualityRemote = -1.0f;
    float outPacketsPerSec = 0.0f;
    float outBytesPerSec = 0.0f;
    float inPacketsPerSec = 0.0f;
    float inBytesPerSec = 0.0f;
    int32_t sendRateBytesPerSecond = 0;
    int32_t pendingUnreliable = 0;
    int32_t pendingReliable = 0;       // reliable bytes waiting for room in the peer's window
    int32_t sentUnackedReliable = 0;   // reliable bytes on the wire, not yet acknowledged
    int64_t queueTimeUsec = 0;
};

struct SharedFrame;

// One received message. The data belongs to the message until Release(), which frees both; the
// receiver may keep it and release it on any thread.
class NetMessage
{
public:
    const void* data = nullptr;
    uint32_t size = 0;
    ConnectionHandle connection = kNoConnection;
    int64_t connectionUserData = -1;
    int64_t messageNumber = 0;
    int32_t flags = 0;                 // kSendReliable when it came reliably

    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(data); }
    void Release();

    // Only the layer creates messages; the transport's packet holds the bytes.
    explicit NetMessage(void* packet) : m_Packet(packet) {}

private:
    friend struct SharedFrame;
    ~NetMessage();
    void* m_Packet;
    // Set for the messages of one received bundle, which share its packet and one allocation; the
    // last of them released frees both.
    SharedFrame* m_Shared = nullptr;
};

// Game-server modes given to GameServerInit.
enum class ServerMode : int32_t
{
    NoAuthentication = 1,
    Authentication = 2,
    AuthenticationAndSecure = 3,
};

// BeginAuthSession's immediate answer (0 = the check has started; the verdict comes as callback 143).
enum class BeginAuthResult : int32_t
{
    OK = 0,
    InvalidTicket = 1,        // empty or too long to be a ticket
    DuplicateRequest = 2,     // a session for this SteamID is already running
};

// Verdict of callback 143.
enum class AuthResponse : int32_t
{
    OK = 0,
    NoSecret = 1,            // this side has no KELVO_AUTH_SECRET: nothing can be verified
    Expired = 2,
    WrongSteamID = 4,
    TicketCanceled = 6,
    Malformed = 7,
    Forged = 8,              // the signature does not match
};

// ----- Callback payloads. Each names its callback id; see Callbacks.h for delivery. -----

struct ServersConnected            // the anonymous log-on succeeded
{
    static constexpr int kCallbackId = 101;
};
struct ServerConnectFailure
{
    static constexpr int kCallbackId = 102;
    int32_t result = 0;
    bool stillRetrying = false;
};
struct ServersDisconnected
{
    static constexpr int kCallbackId = 103;
    int32_t result = 0;
};
struct PolicyResponse
{
    static constexpr int kCallbackId = 115;
    uint8_t secure = 0;
};
struct AuthTicketResponse
{
    static constexpr int kCallbackId = 143;
    uint64_t steamId = 0;
    AuthResponse response = AuthResponse::Malformed;
    uint64_t ownerSteamId = 0;
};
struct ConnectionStatusChanged
{
    static constexpr int kCallbackId = 1221;
    ConnectionHandle connection = kNoConnection;
    ConnectionInfo info;
    ConnectionState oldState = ConnectionState::None;
};

} // namespace kelvo::steam
