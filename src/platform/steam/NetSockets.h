// Networking sockets over ENet: listen sockets, client connections, poll groups, reliable and
// unreliable messages up to 1 MiB, close codes and texts, time-outs. One object is one side (the
// game server's, or one client's); each owns one or more service threads that move datagrams in and
// out (a listen socket's connections are spread over them, each kept on one), and a receive call
// that finds nothing waiting also looks at the sockets itself. Every call may be made
// from any thread; status changes arrive only through the dispatcher given at construction.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/steam/SteamTypes.h"

namespace kelvo::steam
{

class CallbackDispatcher;
struct NetSocketsAdmission;

class NetSockets
{
public:
    // Connection status changes (callback 1221) are posted to this dispatcher. With several service
    // threads (at most 8), each listen socket is bound once per thread on the same port, and the
    // kernel keeps each peer on one of them.
    explicit NetSockets(CallbackDispatcher& dispatcher, int serviceThreads = 1);
    // Closes every connection (peers see state 4 with kEndReasonLocalShutdown) and stops the thread.
    ~NetSockets();
    NetSockets(const NetSockets&) = delete;
    NetSockets& operator=(const NetSockets&) = delete;

    // The service threads a server takes by default: one per core this process may run on, at most
    // 4, at least 1.
    static int DefaultServiceThreads();
    int ServiceThreads() const;
    // Which service thread carries the connection (0 .. ServiceThreads()-1); -1 for an unknown handle.
    int ServiceThreadOf(ConnectionHandle connection) const;

    // ----- server side -----
    // Binds UDP on the address (port included). 0 when the address is not IPv4 or cannot be bound.
    ListenSocketHandle CreateListenSocketIP(const NetAddress& address, int optionCount, const ConfigValue* options);
    bool CloseListenSocket(ListenSocketHandle socket);   // closes its connections too
    // The port a listen socket is bound to (useful after binding port 0); 0 when unknown.
    uint16_t GetListenPort(ListenSocketHandle socket) const;
    // The bound address of a listen socket (kNoListenSocket: the oldest open one); false when none.
    bool GetListenAddress(ListenSocketHandle socket, NetAddress* address) const;

    // A connection that reported state 1 (Connecting) becomes 3 (Connected). OK, or NoConnection /
    // InvalidState when the handle is unknown or not waiting to be accepted.
    Result AcceptConnection(ConnectionHandle connection);

    // The owner says this connection's peer has joined (it proved who it is): from now on it no
    // longer counts against the listen socket's pending cap (MaxPendingConnections), so it is never
    // made room for. False for an unknown handle or a client-side connection.
    bool MarkConnectionJoined(ConnectionHandle connection);

    PollGroupHandle CreatePollGroup();
    bool DestroyPollGroup(PollGroupHandle group);   // its connections stay, without a group
    // kNoPollGroup takes the connection out of its group. Queued messages move with it.
    bool SetConnectionPollGroup(ConnectionHandle connection, PollGroupHandle group);
    // Up to max messages of the group's connected connections, in arrival order: the count taken,
    // or -1 when the group is unknown. Each message is the caller's until it calls Release().
    int ReceiveMessagesOnPollGroup(PollGroupHandle group, NetMessage** out, int max);

    // ----- client side -----
    // The SteamID this side announces in its hello: a client connection takes the one set when it
    // is opened.
    void SetLocalSteamID(uint64_t steamId);
    uint64_t GetLocalSteamID() const;
    // Starts a connection (state 1 at once, 3 when the server accepts). TimeoutInitial bounds the
    // wait. 0 when the address is not IPv4 or has no port.
    ConnectionHandle ConnectByIPAddress(const NetAddress& address, int optionCount, const ConfigValue* options);

    // ----- both sides -----
    // flags: kSendReliable (8) or kSendUnreliable (0), optionally | kSendNoNagle. Thread-safe.
    // OK; NoConnection for an unknown or closed handle; LimitExceeded above kMaxMessageSize;
    // InvalidState before the connection is up (server side: before AcceptConnection); InvalidParam
    // for null data. The message is queued: it leaves at once with kSendNoNagle, else at the next
    // flush (FlushMessagesOnConnection, FlushPendingMessages) or at the latest after a short Nagle
    // delay.
    Result SendMessageToConnection(ConnectionHandle connection, const void* data, uint32_t size, int flags,
                                   int64_t* outMessageNumber);
    // The same message to every connection of the list, under one lock: a large one as one
    // reference-counted packet for all, a small one (up to 512 bytes) added to each connection's bundle of
    // the pass. results[i] is what SendMessageToConnection would have returned for connections[i].
    void SendMessageToConnections(const ConnectionHandle* connections, int count, const void* data, uint32_t size,
                                  int flags, Result* results);
    // Messages that go alike to every connection of the list (a pass's relays to every player): their
    // bundle frames are built once, and each service thread gets them once for its connections, which
    // receive them after what was sent to them before, each channel in order. Messages too large to
    // bundle are sent one by one as by SendMessageToConnections. results[i] is as there.
    struct Outgoing
    {
        const void* data;
        uint32_t size;
        int flags;
    };
    void SendMessagesToConnections(const ConnectionHandle* connections, int count, const Outgoing* messages,
                                   int messageCount, Result* results);
    // Sends at once whatever is still queued on this connection's host.
    Result FlushMessagesOnConnection(ConnectionHandle connection);
    // Sends at once whatever is queued on every host of this side.
    void FlushPendingMessages();
    // The same, done by the service thread, which is woken for it: the caller's thread returns
    // without paying for the system calls of the datagrams (the end of a main-loop pass, whose
    // thread has the world to run).
    void HandOffPendingMessages();
    // Bundle frames this side has built so far: each connection's own bundles, and each frame built
    // once for many connections (a relay to a list or to every player) counted once. A figure for
    // tests and benchmarks that check how messages were packed.
    uint64_t BundleFramesBuilt() const;
    // Messages of one connection that is in no poll group: the count, or -1 for an unknown handle.
    int ReceiveMessagesOnConnection(ConnectionHandle connection, NetMessage** out, int max);

    // Frees the handle at once. The peer sees state 4 with this code and text (text cut to
    // kMaxCloseTextLength). Reliable data queued before the close is delivered before it; linger is
    // accepted for the call's shape (data is always flushed first). False for an unknown handle.
    bool CloseConnection(ConnectionHandle connection, int reason, const char* text, bool linger);

    bool GetConnectionInfo(ConnectionHandle connection, ConnectionInfo* info) const;
    // State and measured round-trip time (ping, milliseconds). False for an unknown handle.
    bool GetQuickConnectionStatus(ConnectionHandle connection, QuickConnectionStatus* status) const;
    bool SetConnectionUserData(ConnectionHandle connection, int64_t userData);
    int64_t GetConnectionUserData(ConnectionHandle connection) const;   // -1 for an unknown handle

    // For tests: forget every connection and socket without telling any peer, as if the process had
    // died (peers find out by their time-out).
    void DropAllSilently();

    struct Impl;

private:
    Impl* ShardOf(ConnectionHandle connection) const;
    static void SendToConnections(Impl& impl, const ConnectionHandle* connections, int count, const void* data,
                                  uint32_t size, int flags, Result* results, int64_t* outMessageNumber);
    std::unique_ptr<NetSocketsAdmission> m_Admission;
    std::vector<std::unique_ptr<Impl>> m_Shards;
    std::atomic<uint32_t> m_NextReceiveShard{0};
};

} // namespace kelvo::steam
