// Networking sockets over ENet. Two locks: the host lock covers every ENet call (the hosts, their
// peers and packets); the queue lock covers what a caller touches per message (the bundles being
// built, the receive and poll-group queues, the connection states senders check). The order is host
// lock, then queue lock, then the dispatcher's. In steady play the service thread takes the queue
// lock only for changes of connection state: a main loop's handed-off bundles reach it through a
// lock-free outbox, and the messages it takes in go back through a lock-free inbox that the receive
// calls publish. So a main loop's sends and receives never wait for the datagrams that thread writes
// or reads, nor for the thread itself when a busy machine deschedules it.
// A service thread per object pumps the hosts (receiving, acknowledging, resending, timing out); a
// receive call that finds nothing waiting pumps its own host too. Sends are queued and leave at
// explicit points: a no-Nagle send, a flush call (the server hands one to the service thread at the
// end of each main-loop pass), or, as a backstop for callers that never flush, the service thread a
// short Nagle delay after the first unflushed send. Small messages to one connection travel packed in
// bundle frames, so ENet's per-packet costs are paid per bundle. Frames on the wire are described in
// Frames.h.
#include "platform/steam/NetSockets.h"

#include <enet/enet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/RateLimiter.h"
#include "platform/steam/Callbacks.h"
#include "platform/steam/Frames.h"
#include "platform/steam/Mailbox.h"
#include "platform/steam/NetUtils.h"

namespace kelvo::steam
{

namespace
{
constexpr uint8_t kReliableChannel = 0;     // data, hello, accept and close: one ordered stream
constexpr uint8_t kUnreliableChannel = 1;
constexpr size_t kChannelCount = 2;
static_assert(kMaxCloseTextLength <= frames::kMaxCloseText);

// A disconnect made on purpose carries this bit with the close code; a time-out carries 0.
constexpr enet_uint32 kDisconnectOnPurpose = 0x80000000u;

// Peers of one listen socket; ENet walks all of them on each pump, so the number stays modest.
constexpr size_t kMaxPeersPerListenSocket = 512;
// How long a new peer may take to send its hello.
constexpr std::chrono::milliseconds kHelloDeadline{10000};
// How long a closing host keeps pumping so the peers hear the close.
constexpr std::chrono::milliseconds kCloseGrace{1500};
// Longest the service thread sleeps between pumps (ENet's resends, pings and time-outs need them).
constexpr int kServiceIntervalMs = 5;
// Queued sends that no flush took wait at most this long for the service thread (the backstop).
constexpr int64_t kNagleNs = 5'000'000;
// A host with this much queued is flushed by the sending thread at once, so memory held in queued
// packets stays bounded whatever a caller does before its flush. Well above what a pass of relays
// to a full server queues, whose datagrams the service thread writes after the pass instead.
constexpr size_t kFlushBytes = 4 * 1024 * 1024;
// Small messages to one connection are packed into bundle frames until the flush: ENet's cost is per
// packet (a command, an acknowledgement, a list walk), and a pass of relays to one player is many
// tiny messages. A bundle leaves once it would fill a datagram: ENet then never fragments it (its
// fragments cost more than whole packets), and a lost unreliable datagram loses only what it carried.
constexpr size_t kReliableBundleBytes = 1200;
constexpr size_t kUnreliableBundleBytes = 1200;
// Room for the fullest bundle: just under its limit, plus a largest message with its header.
constexpr size_t kBundleCapacity =
    std::max(kReliableBundleBytes, kUnreliableBundleBytes) + frames::kMaxBundled + frames::kBundledHeaderSize;
// While a caller keeps pumping a host itself (a main loop's receive step, which also flushes at the
// end of its pass), the service thread leaves that host to it entirely instead of fighting over the
// lock: no pumps, no Nagle flushes. Longer than a pass, so only an owner that stalls gets help.
constexpr int64_t kCallerPumpingNs = 100'000'000;
// The service thread's pass when no host has a peer (only housekeeping to do).
constexpr int kIdleServiceIntervalMs = 1000;

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

NetAddress FromEnet(const ENetAddress& address)
{
    NetAddress out;
    out.SetIPv4(ntohl(address.host), address.port);
    return out;
}

ENetAddress ToEnet(const NetAddress& address)
{
    ENetAddress out{};
    out.host = htonl(address.GetIPv4());
    out.port = address.port;
    return out;
}

void InitEnetOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

struct Options
{
    int32_t timeoutInitial = kDefaultTimeoutInitialMs;
    int32_t timeoutConnected = kDefaultTimeoutConnectedMs;
    int32_t maxPerAddress = kDefaultMaxConnectionsPerAddress;
};

// Warnings about one peer address: a few per second, the rest counted and reported in one line.
constexpr int kPeerWarningsPerSecond = 5;

Options ReadOptions(int count, const ConfigValue* values)
{
    Options options;
    for (int i = 0; values != nullptr && i < count; ++i)
    {
        // Rates and buffer sizes are accepted for the call's shape: ENet paces by itself.
        if (values[i].key == ConfigKey::TimeoutInitial && values[i].value > 0)
            options.timeoutInitial = values[i].value;
        else if (values[i].key == ConfigKey::TimeoutConnected && values[i].value > 0)
            options.timeoutConnected = values[i].value;
        else if (values[i].key == ConfigKey::MaxConnectionsPerAddress && values[i].value > 0)
            options.maxPerAddress = values[i].value;
    }
    return options;
}

void SetPeerTimeout(ENetPeer* peer, int32_t ms)
{
    enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, static_cast<enet_uint32>(ms), static_cast<enet_uint32>(ms));
}

// ENet throws away a share of a peer's unreliable packets whenever a round trip takes longer than
// the one before (its packet throttle). On a busy machine round trips jitter with scheduling, not
// with the network, and runs of state updates never left the sender. An unreliable message may
// still be lost on the way; the sender no longer discards it itself. Set on each side once the link
// is up (the connect handshake checks the values it carried).
void KeepUnreliableUnthrottled(ENetPeer* peer)
{
    peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleAcceleration = 0;
    peer->packetThrottleDeceleration = 0;
}
} // namespace

// ----- messages -----
NetMessage::~NetMessage()
{
    if (m_Packet != nullptr)
        enet_packet_destroy(static_cast<ENetPacket*>(m_Packet));
}

void NetMessage::Release()
{
    delete this;
}

// ----- the implementation -----
struct NetSockets::Impl
{
    // Fields marked "queue" are guarded by the queue lock, fields marked "both" are written under both
    // locks (so either lock is enough to read them); the rest are the host lock's.
    struct Host
    {
        ENetHost* host = nullptr;
        ListenSocketHandle listen = kNoListenSocket;   // 0: the host of one client connection
        NetAddress bound;
        Options options;
        std::atomic<bool> closing{false};   // written under the host lock
        Clock::time_point closeDeadline;
        std::atomic<int64_t> lastCallerPumpNs{0};
        // queue: what waits for the next flush (the atomics are read by the service thread without it)
        size_t queuedBytes = 0;                      // sent since its last flush
        std::atomic<int64_t> flushRequestedNs{0};   // when flushPending was set: the Nagle delay runs from here
        std::atomic<bool> flushPending{false};
        bool flushNow = false;         // a sender found the host due for a flush at once
        std::vector<ConnectionHandle> bundling;   // connections with bundles waiting for the flush
    };

    // Whether a connection's peer can take messages, as senders holding only the queue lock see it.
    enum class Link : uint8_t
    {
        Pending,   // not (yet) connected at the ENet level
        Up,
        Gone,      // ENet has let go of the peer, or we closed it
    };

    struct Connection
    {
        ConnectionHandle handle = kNoConnection;
        Host* host = nullptr;
        ENetPeer* peer = nullptr;         // null once ENet has let go of the peer
        bool clientSide = false;
        ConnectionState state = ConnectionState::None;   // both
        Link link = Link::Pending;                       // both
        NetIdentity identity;
        NetAddress address;
        int64_t userData = -1;                           // queue
        PollGroupHandle group = kNoPollGroup;            // queue
        std::deque<NetMessage*> queue;    // queue: messages not (yet) handed to a poll group
        int32_t endReason = 0;            // both
        std::string endDebug;             // both
        bool closeReceived = false;
        int64_t nextMessageNumber = 1;    // queue
        Options options;
        // queue: by channel, small messages waiting for the flush: full bundles already made into
        // packets (oldest first), then the one being built.
        std::vector<ENetPacket*> sealed[kChannelCount];
        std::string bundle[kChannelCount];
        bool listedAsBundling = false;      // queue: in host->bundling
        // The peer's figures as last read under the host lock, for callers that do not wait for it.
        std::atomic<int32_t> ping{0};
        std::atomic<float> quality{1.0f};
        std::atomic<int32_t> unackedReliable{0};

        Connection() = default;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection()
        {
            for (auto& packets : sealed)
                for (ENetPacket* packet : packets)
                    enet_packet_destroy(packet);
        }
    };

    // A bundle taken for sending: a sealed packet, or the bytes of one still to be made into a packet
    // (outside the queue lock). The connection outlives it while the host lock is held.
    struct Outgoing
    {
        Connection* connection;
        uint8_t channel;
        ENetPacket* packet;
        std::string bytes;
    };

    // A host's bundles handed to the service thread, which sends them and flushes the host. Posted
    // with no bundles, it only asks for the flush.
    struct HandedOff
    {
        Host* host;
        std::vector<Outgoing> bundles;
    };
    using Arrived = std::vector<std::pair<Connection*, NetMessage*>>;

    struct PollGroup
    {
        std::deque<NetMessage*> queue;
    };

    explicit Impl(CallbackDispatcher& dispatcher) : dispatcher(dispatcher)
    {
        InitEnetOnce();
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "kelvo-net");
            ServiceLoop();
        });
    }

    ~Impl()
    {
        {
            std::lock_guard guard(hostLock);
            for (auto& [handle, connection] : connections)
                SendCloseLocked(*connection, kEndReasonLocalShutdown, "");
            for (auto& [handle, connection] : connections)
                DiscardLocked(*connection);
            {
                std::lock_guard queued(queueLock);
                connections.clear();
            }
            for (auto& host : hosts)
                StartClosingLocked(*host);
            stopping = true;
        }
        Wake();
        thread.join();
        DropMailboxes();
        for (auto& host : hosts)
            enet_host_destroy(host->host);
        for (auto& [handle, group] : groups)
            for (NetMessage* message : group.queue)
                message->Release();
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // ----- helpers -----
    // A name ending in "Locked" is called with the host lock held and takes the queue lock itself
    // where it needs it; one ending in "Queued" is called with the queue lock held (and maybe the
    // host lock too) and takes no lock.

    template <class Table>
    static uint32_t NextHandle(uint32_t& counter, const Table& live)
    {
        do
        {
            ++counter;
        } while (counter == 0 || live.count(counter) != 0);
        return counter;
    }

    Connection* Find(ConnectionHandle handle)
    {
        auto it = connections.find(handle);
        return it == connections.end() ? nullptr : it->second.get();
    }
    const Connection* Find(ConnectionHandle handle) const
    {
        auto it = connections.find(handle);
        return it == connections.end() ? nullptr : it->second.get();
    }

    static ConnectionHandle HandleOf(const ENetPeer* peer)
    {
        return static_cast<ConnectionHandle>(reinterpret_cast<uintptr_t>(peer->data));
    }
    static void SetHandle(ENetPeer* peer, ConnectionHandle handle)
    {
        peer->data = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    }

    ConnectionInfo InfoQueued(const Connection& c) const
    {
        ConnectionInfo info;
        info.identityRemote = c.identity;
        info.userData = c.userData;
        info.listenSocket = c.clientSide ? kNoListenSocket : c.host->listen;
        info.addressRemote = c.address;
        info.state = c.state;
        info.endReason = c.endReason;
        info.endDebug = c.endDebug;
        char description[96];
        std::snprintf(description, sizeof(description), "#%u %s", static_cast<unsigned>(c.handle),
                      c.address.ToString(true).c_str());
        info.description = description;
        return info;
    }

    void PostStatusQueued(const Connection& c, ConnectionState oldState)
    {
        ConnectionStatusChanged change;
        change.connection = c.handle;
        change.info = InfoQueued(c);
        change.oldState = oldState;
        dispatcher.Post(change);
    }

    // Reads the peer's figures into the connection (both locks held).
    static void ReadPeerFiguresLocked(Connection& c)
    {
        if (c.peer == nullptr)
            return;
        c.ping = static_cast<int32_t>(c.peer->roundTripTime);
        // ENet counts lost packets per 65536 sent over its last interval.
        float loss = static_cast<float>(c.peer->packetLoss) / static_cast<float>(ENET_PEER_PACKET_LOSS_SCALE);
        c.quality = 1.0f - std::min(1.0f, loss);
        c.unackedReliable = static_cast<int32_t>(c.peer->reliableDataInTransit);
    }

    bool SendFrameLocked(Connection& c, uint8_t channel, ENetPacket* packet)
    {
        if (c.peer == nullptr || enet_peer_send(c.peer, channel, packet) != 0)
        {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }

    void SendCloseLocked(Connection& c, int32_t code, const char* text)
    {
        // What was sent before the close goes before it, what was handed off first. From here on
        // senders see the connection gone, so no hand-off can hold anything of it any more.
        emitting.clear();
        bool wake = false;
        {
            std::lock_guard queued(queueLock);
            wake = EmitHandedOffAheadQueued();
            TakeConnectionQueued(c, emitting);
            c.link = Link::Gone;
        }
        SendTakenLocked(emitting);   // (dropped when ENet has let go of the peer)
        if (wake)
            Wake();
        if (c.peer == nullptr)
            return;
        size_t length = text != nullptr ? std::min(std::strlen(text), kMaxCloseTextLength) : 0;
        if (c.peer->state == ENET_PEER_STATE_CONNECTED)
        {
            ENetPacket* packet =
                enet_packet_create(nullptr, frames::kCloseHeaderSize + length, ENET_PACKET_FLAG_RELIABLE);
            frames::WriteClose(packet->data, code, text, length);
            SendFrameLocked(c, kReliableChannel, packet);
            // Waits until everything queued (the close frame last) is acknowledged.
            enet_peer_disconnect_later(c.peer, kDisconnectOnPurpose | (static_cast<uint32_t>(code) & 0x7FFFFFFFu));
        }
        else
        {
            enet_peer_disconnect(c.peer, kDisconnectOnPurpose | (static_cast<uint32_t>(code) & 0x7FFFFFFFu));
        }
        // Out at once: a kick must not wait for the service thread.
        FlushHostLocked(*c.host);
        SetHandle(c.peer, kNoConnection);
        c.peer = nullptr;
    }

    // Frees the connection's queued messages (also those already handed to its poll group).
    void DiscardLocked(Connection& c)
    {
        {
            std::lock_guard queued(queueLock);
            MergeInboxQueued();
            for (NetMessage* message : c.queue)
                message->Release();
            c.queue.clear();
            if (c.group != kNoPollGroup)
            {
                auto it = groups.find(c.group);
                if (it != groups.end())
                {
                    auto& queue = it->second.queue;
                    auto end = std::remove_if(queue.begin(), queue.end(), [&](NetMessage* message) {
                        if (message->connection != c.handle)
                            return false;
                        message->Release();
                        return true;
                    });
                    queue.erase(end, queue.end());
                }
            }
        }
        if (c.clientSide && c.host != nullptr)
            StartClosingLocked(*c.host);
    }

    // Once connected and in a group, a connection's waiting messages join the group's queue.
    void MoveToGroupQueued(Connection& c)
    {
        if (c.state != ConnectionState::Connected || c.group == kNoPollGroup)
            return;
        auto it = groups.find(c.group);
        if (it == groups.end())
            return;
        for (NetMessage* message : c.queue)
            it->second.queue.push_back(message);
        c.queue.clear();
    }

    void StartClosingLocked(Host& host)
    {
        if (host.closing)
            return;
        host.closing = true;
        host.closeDeadline = Clock::now() + kCloseGrace;
        for (size_t i = 0; i < host.host->peerCount; ++i)
        {
            ENetPeer* peer = &host.host->peers[i];
            if (peer->state != ENET_PEER_STATE_DISCONNECTED && HandleOf(peer) == kNoConnection &&
                peer->state != ENET_PEER_STATE_DISCONNECT_LATER && peer->state != ENET_PEER_STATE_DISCONNECTING)
                enet_peer_disconnect(peer, kDisconnectOnPurpose);
        }
        unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                          [&](const auto& entry) { return entry.first->host == host.host; }),
                           unidentified.end());
    }

    static bool AllPeersGone(const Host& host)
    {
        for (size_t i = 0; i < host.host->peerCount; ++i)
            if (host.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                return false;
        return true;
    }

    void Wake()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }

    // ----- the service thread -----

    // Pumps the hosts that have datagrams waiting or whose queued sends reached their Nagle delay;
    // every kServiceIntervalMs all of them, since ENet's resends, pings and time-outs only advance
    // when a host is pumped.
    void ServiceLoop()
    {
        std::vector<pollfd> fds;
        std::vector<const ENetHost*> polled;
        std::vector<const ENetHost*> readable;
        Clock::time_point nextFull = Clock::now();
        for (;;)
        {
            int64_t flushWaitNs = INT64_MAX;
            bool sleepIdle = false; // idleWait as decided under the lock
            {
                std::lock_guard guard(hostLock);
                Clock::time_point now = Clock::now();
                bool full = now >= nextFull;
                if (full)
                    nextFull = now + std::chrono::milliseconds(kServiceIntervalMs);
                bool anyClosing = false;
                // What owners handed off is written first. Their sends of the next pass go on
                // meanwhile: this thread takes no lock of theirs for it.
                FlushHandedOffLocked();
                int64_t nowNs = NowNs();
                for (auto& host : hosts)
                {
                    // Queued sends wait for their flush (the caller's, or the Nagle delay's): a pump
                    // would send them piecemeal; the acknowledgements coming in meanwhile wait with them.
                    anyClosing = anyClosing || host->closing;
                    const bool pending = host->flushPending;
                    const int64_t requestedNs = host->flushRequestedNs;
                    const bool isReadable = std::find(readable.begin(), readable.end(), host->host) != readable.end();
                    if (nowNs - host->lastCallerPumpNs < kCallerPumpingNs)
                    {
                        // The owner pumps at the start of its pass; what arrives meanwhile is taken
                        // in (and acknowledged) here, on this thread, at the regular interval, so
                        // one pump answers many datagrams and the owner is not interrupted for
                        // each. The bundles of the owner's pass wait for its flush.
                        if (full)
                            PumpHostLocked(*host, false);
                        continue;
                    }
                    bool flushDue = pending && nowNs - requestedNs >= kNagleNs;
                    if (flushDue || (!pending && (full || isReadable)))
                        PumpHostLocked(*host);
                    else if (pending)
                        flushWaitNs = std::min(flushWaitNs, requestedNs + kNagleNs - nowNs);
                }
                if (full || anyClosing)
                    HousekeepingLocked();
                if (stopping && hosts.empty())
                    return;
                idleWait = flushWaitNs == INT64_MAX && !anyClosing && unidentified.empty() &&
                           outbox.Empty() && std::all_of(hosts.begin(), hosts.end(), [](const auto& h) {
                               return !h->flushPending && h->host->connectedPeers == 0 && AllPeersGone(*h);
                           });
                sleepIdle = idleWait;
                fds.clear();
                polled.clear();
                fds.push_back({wakeFd, POLLIN, 0});
                for (auto& host : hosts)
                {
                    if (nowNs - host->lastCallerPumpNs < kCallerPumpingNs || host->flushPending)
                        continue;
                    fds.push_back({host->host->socket, POLLIN, 0});
                    polled.push_back(host->host);
                }
            }
            int64_t waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(nextFull - Clock::now()).count();
            // With no peer at all there is nothing to resend or time out: the thread sleeps until a
            // datagram or a wake-up (a peer that a caller's pump let in wakes it), looking round only
            // once a second.
            const int64_t longest = sleepIdle ? kIdleServiceIntervalMs * 1'000'000LL : kServiceIntervalMs * 1'000'000LL;
            if (sleepIdle)
                waitNs = longest;
            waitNs = std::clamp<int64_t>(std::min(waitNs, flushWaitNs), 0, longest);
            timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
            ::ppoll(fds.data(), fds.size(), &wait, nullptr);
            readable.clear();
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    readable.push_back(polled[i - 1]);
            if (fds[0].revents != 0)
            {
                uint64_t drained;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &drained, sizeof(drained));
            }
        }
    }

    // Makes the bundle being built on one channel a packet, after the connection's sealed ones.
    static void SealQueued(Connection& c, uint8_t channel)
    {
        std::string& bundle = c.bundle[channel];
        if (bundle.empty())
            return;
        if (ENetPacket* packet = enet_packet_create(bundle.data(), bundle.size(),
                                                    channel == kReliableChannel ? ENET_PACKET_FLAG_RELIABLE : 0))
            c.sealed[channel].push_back(packet);
        bundle.clear();
    }

    // Takes everything bundled for the connection, each channel in its order. Only pointers and
    // buffers move: the queue lock is held for as short a time as can be.
    static void TakeConnectionQueued(Connection& c, std::vector<Outgoing>& out)
    {
        for (uint8_t channel = 0; channel < kChannelCount; ++channel)
        {
            for (ENetPacket* packet : c.sealed[channel])
                out.push_back({&c, channel, packet, {}});
            c.sealed[channel].clear();
            if (!c.bundle[channel].empty())
            {
                out.push_back({&c, channel, nullptr, std::move(c.bundle[channel])});
                c.bundle[channel].clear();
            }
        }
    }

    // Takes everything bundled on the host; the host then has nothing waiting for a flush.
    void TakeBundlesQueued(Host& host, std::vector<Outgoing>& out)
    {
        for (ConnectionHandle handle : host.bundling)
            if (Connection* c = Find(handle))
            {
                TakeConnectionQueued(*c, out);
                c->listedAsBundling = false;
            }
        host.bundling.clear();
        host.queuedBytes = 0;
        host.flushPending = false;
        host.flushNow = false;
    }

    // Hands what owners handed off to ENet, in the order it was handed off; `touched` gets the
    // hosts concerned, whose flush is still to come.
    void EmitHandedOffLocked(std::vector<Host*>& touched)
    {
        outbox.TakeAll([&](HandedOff& handed) {
            SendTakenLocked(handed.bundles);
            if (std::find(touched.begin(), touched.end(), handed.host) == touched.end())
                touched.push_back(handed.host);
        });
    }

    // The service thread's part of a hand-off: the bundles go to ENet and the datagrams out.
    void FlushHandedOffLocked()
    {
        flushing.clear();
        EmitHandedOffLocked(flushing);
        for (Host* host : flushing)
            enet_host_flush(host->host);
    }

    // For a caller about to give ENet later messages of a connection (both locks held, so that no
    // hand-off slips in between): what was handed off goes to ENet first. The datagrams stay the
    // service thread's to write; true when it must be woken for them.
    bool EmitHandedOffAheadQueued()
    {
        if (outbox.Empty())
            return false;
        std::vector<Host*> touched;
        EmitHandedOffLocked(touched);
        for (Host* host : touched)
            outbox.Post({host, {}});
        return !touched.empty();
    }

    // Frees what was handed off or taken in without anyone to send or receive it (shutting down).
    void DropMailboxes()
    {
        outbox.TakeAll([](HandedOff& handed) {
            for (Outgoing& out : handed.bundles)
                if (out.packet != nullptr)
                    enet_packet_destroy(out.packet);
        });
        inbox.TakeAll([](Arrived& batch) {
            for (auto& [connection, message] : batch)
                message->Release();
        });
    }

    // Hands taken bundles to ENet. Nothing can be sent on a channel of theirs meanwhile: messages
    // that go to ENet directly need the host lock, and bundled ones wait for the next flush.
    void SendTakenLocked(std::vector<Outgoing>& taken)
    {
        for (Outgoing& out : taken)
        {
            if (out.packet == nullptr)
                out.packet = enet_packet_create(out.bytes.data(), out.bytes.size(),
                                                out.channel == kReliableChannel ? ENET_PACKET_FLAG_RELIABLE : 0);
            if (out.packet != nullptr)
                SendFrameLocked(*out.connection, out.channel, out.packet);
        }
        taken.clear();
    }

    // Hands every bundle waiting on the host to ENet (after what was handed off), the queue lock
    // held only while they are taken.
    void EmitBundlesLocked(Host& host)
    {
        emitting.clear();
        bool wake = false;
        {
            std::lock_guard queued(queueLock);
            wake = EmitHandedOffAheadQueued();
            TakeBundlesQueued(host, emitting);
        }
        SendTakenLocked(emitting);
        if (wake)
            Wake();
    }

    // Adds one small message to the connection's bundle on that channel; a full bundle is sealed.
    static void BundleQueued(Connection& c, uint8_t channel, const void* data, size_t size)
    {
        std::string& bundle = c.bundle[channel];
        if (bundle.capacity() == 0)   // a flush took the last buffer: one allocation for the next
            bundle.reserve(kBundleCapacity);
        frames::AppendBundled(bundle, data, size);
        if (!c.listedAsBundling)
        {
            c.host->bundling.push_back(c.handle);
            c.listedAsBundling = true;
        }
        // A bundle stops once it would fill a datagram.
        if (bundle.size() >= (channel == kReliableChannel ? kReliableBundleBytes : kUnreliableBundleBytes))
            SealQueued(c, channel);
    }

    // Whether sends wait on the host for a flush.
    static bool HasQueued(const Host& host) { return host.flushPending || host.queuedBytes > 0; }

    // Sends what the host has queued now.
    void FlushHostLocked(Host& host)
    {
        EmitBundlesLocked(host);
        enet_host_flush(host.host);
    }

    // Flushes the hosts that a sender found due (flushNow).
    void FlushDueLocked()
    {
        for (auto& host : hosts)
        {
            bool due = false;
            {
                std::lock_guard queued(queueLock);
                due = host->flushNow;
            }
            if (due)
                FlushHostLocked(*host);
        }
    }

    enum class Due
    {
        Nothing,
        Wake,    // the service thread must be woken to time the Nagle delay
        Flush,   // the sender must flush the host at once (flushNow is set)
    };

    // Accounts for a send just queued on the host: a no-Nagle send (or a large backlog) goes out at
    // once; otherwise the host waits for a flush.
    static Due AccountQueued(Host& host, size_t bytes, int flags)
    {
        host.queuedBytes += bytes;
        const bool now = (flags & kSendNoNagle) != 0 || host.queuedBytes >= kFlushBytes;
        if (now)
            host.flushNow = true;
        if (host.flushPending)
            return now ? Due::Flush : Due::Nothing;
        host.flushPending = true;
        host.flushRequestedNs = NowNs();
        if (now)
            return Due::Flush;
        // A host its owner pumps is flushed by the owner at the end of its pass; waking the service
        // thread for it would only take a core from the owner in mid-pass. (Should the owner stall,
        // the thread's regular passes find the delay run out.)
        return host.flushRequestedNs - host.lastCallerPumpNs >= kCallerPumpingNs ? Due::Wake : Due::Nothing;
    }

    // A pump sends what ENet holds. With sendBundles, what is bundled goes with it; without, the
    // bundles wait for their flush.
    void PumpHostLocked(Host& host, bool sendBundles = true)
    {
        if (sendBundles)
            EmitBundlesLocked(host);
        ENetEvent event;
        // Bounded so one flooded socket cannot starve the others. The queue lock is taken only for a
        // change of state, never while ENet reads and writes the socket.
        for (int guard = 0; guard < 4096 && enet_host_service(host.host, &event, 0) > 0; ++guard)
        {
            if (StageLocked(event))
                continue;
            std::lock_guard queued(queueLock);
            PublishQueued();
            HandleEventLocked(host, event);
        }
        // What came in waits in the inbox for the next receive call, which publishes it.
        if (!arrived.empty())
        {
            inbox.Post(std::move(arrived));
            arrived.clear();
        }
        // A caller's pump let a peer in while the service thread sleeps as if idle: it must
        // resume its regular passes for the peer's resends and time-outs.
        if (idleWait && !AllPeersGone(host))
        {
            idleWait = false;
            Wake();
        }
    }

    // Whether a warning about a peer from this address may be written now; a second of them that
    // went over the limit is reported first in one line.
    bool AllowPeerWarningLocked(const ENetAddress& from)
    {
        uint64_t suppressed = 0;
        const bool allowed = peerWarnings.Allow(from.host, RateLimiter<uint32_t>::Clock::now(), suppressed);
        if (suppressed > 0)
            ReportSuppressedLocked(from.host, suppressed);
        return allowed;
    }

    static void ReportSuppressedLocked(uint32_t host, uint64_t count)
    {
        ENetAddress address{};
        address.host = host;
        NetDebug(DebugLevel::Warning, "suppressed %llu more warnings about peers from %s within one second",
                 static_cast<unsigned long long>(count), FromEnet(address).ToString(false).c_str());
    }

    // Live peers of a listen host from the same IP address as `peer` (itself not counted); peers
    // on their way out do not count.
    static size_t PeersFromSameAddress(const Host& host, const ENetPeer* peer)
    {
        size_t same = 0;
        for (size_t i = 0; i < host.host->peerCount; ++i)
        {
            const ENetPeer& other = host.host->peers[i];
            if (&other == peer || other.address.host != peer->address.host)
                continue;
            switch (other.state)
            {
            case ENET_PEER_STATE_CONNECTING:
            case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
            case ENET_PEER_STATE_CONNECTION_PENDING:
            case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
            case ENET_PEER_STATE_CONNECTED:
                ++same;
                break;
            default:
                break;
            }
        }
        return same;
    }

    // Turns a new peer away with a close frame that says why (the client reports code and text).
    void RefuseLocked(ENetPeer* peer, int32_t code, const char* text)
    {
        const size_t length = std::min(std::strlen(text), kMaxCloseTextLength);
        ENetPacket* packet = enet_packet_create(nullptr, frames::kCloseHeaderSize + length, ENET_PACKET_FLAG_RELIABLE);
        if (packet != nullptr)
        {
            frames::WriteClose(packet->data, code, text, length);
            if (enet_peer_send(peer, kReliableChannel, packet) != 0)
                enet_packet_destroy(packet);
        }
        enet_peer_disconnect_later(peer, kDisconnectOnPurpose | (static_cast<uint32_t>(code) & 0x7FFFFFFFu));
    }

    void HousekeepingLocked()
    {
        ExpireUnidentifiedLocked();
        peerWarnings.Sweep(RateLimiter<uint32_t>::Clock::now(), ReportSuppressedLocked);
        // Hosts that were closing and have no peers left (or ran out of grace) go away.
        Clock::time_point now = Clock::now();
        for (auto it = hosts.begin(); it != hosts.end();)
        {
            Host& host = **it;
            if (host.closing && (AllPeersGone(host) || now >= host.closeDeadline))
            {
                // No hand-off may name the host once it is gone (one needs the queue lock).
                std::lock_guard queued(queueLock);
                FlushHandedOffLocked();
                enet_host_destroy(host.host);
                it = hosts.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }

    void ExpireUnidentifiedLocked()
    {
        Clock::time_point now = Clock::now();
        for (auto it = unidentified.begin(); it != unidentified.end();)
        {
            if (now >= it->second)
            {
                if (AllowPeerWarningLocked(it->first->address))
                    NetDebug(DebugLevel::Warning, "peer %s sent no hello in time",
                             FromEnet(it->first->address).ToString(true).c_str());
                enet_peer_disconnect(it->first, kDisconnectOnPurpose);
                it = unidentified.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }

    void ForgetUnidentifiedLocked(ENetPeer* peer)
    {
        unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                          [&](const auto& entry) { return entry.first == peer; }),
                           unidentified.end());
    }

    // An event and everything it leads to is handled with both locks held.
    void HandleEventLocked(Host& host, ENetEvent& event)
    {
        switch (event.type)
        {
        case ENET_EVENT_TYPE_CONNECT:
            OnConnectLocked(host, event);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            OnReceiveLocked(host, event);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            OnDisconnectLocked(host, event);
            break;
        case ENET_EVENT_TYPE_NONE:
            break;
        }
    }

    void OnConnectLocked(Host& host, ENetEvent& event)
    {
        KeepUnreliableUnthrottled(event.peer);
        if (host.listen != kNoListenSocket)
        {
            if (host.closing || event.data != frames::kConnectMagic)
            {
                if (AllowPeerWarningLocked(event.peer->address))
                    NetDebug(DebugLevel::Warning, "refused a foreign peer from %s",
                             FromEnet(event.peer->address).ToString(true).c_str());
                enet_peer_disconnect_now(event.peer, 0);
                return;
            }
            const size_t same = PeersFromSameAddress(host, event.peer);
            if (same >= static_cast<size_t>(host.options.maxPerAddress))
            {
                if (AllowPeerWarningLocked(event.peer->address))
                    NetDebug(DebugLevel::Warning,
                             "refused a connection from %s: its address already holds %zu connections (at most %d)",
                             FromEnet(event.peer->address).ToString(true).c_str(), same, host.options.maxPerAddress);
                SetHandle(event.peer, kNoConnection);
                RefuseLocked(event.peer, kEndReasonAddressLimit, "Too many connections from your address");
                return;
            }
            SetHandle(event.peer, kNoConnection);
            SetPeerTimeout(event.peer, host.options.timeoutInitial);
            // The hello follows the connect at once; a peer that sends none only holds a slot.
            unidentified.emplace_back(event.peer, Clock::now() + std::min(kHelloDeadline, std::chrono::milliseconds(
                                                                                          host.options.timeoutInitial)));
            return;
        }
        // Our own connection came up: introduce ourselves.
        Connection* c = Find(HandleOf(event.peer));
        if (c == nullptr)
            return;
        c->link = Link::Up;
        ReadPeerFiguresLocked(*c);
        ENetPacket* packet = enet_packet_create(nullptr, frames::kHelloSize, ENET_PACKET_FLAG_RELIABLE);
        frames::WriteHello(packet->data, localSteamId.load());
        SendFrameLocked(*c, kReliableChannel, packet);
    }

    void OnReceiveLocked(Host& host, ENetEvent& event)
    {
        ENetPacket* packet = event.packet;
        ConnectionHandle handle = HandleOf(event.peer);
        Connection* c = handle != kNoConnection ? Find(handle) : nullptr;
        std::optional<frames::Frame> frame = frames::Decode(packet->data, packet->dataLength);
        if (!frame)
        {
            if (AllowPeerWarningLocked(event.peer->address))
                NetDebug(DebugLevel::Warning, "dropped a malformed frame (%u bytes) from %s",
                         static_cast<unsigned>(packet->dataLength), FromEnet(event.peer->address).ToString(true).c_str());
            // Before its hello a peer has nothing to say but the hello: a garbled one ends it.
            if (host.listen != kNoListenSocket && handle == kNoConnection)
            {
                ForgetUnidentifiedLocked(event.peer);
                enet_peer_disconnect(event.peer, kDisconnectOnPurpose);
            }
            enet_packet_destroy(packet);
            return;
        }

        switch (frame->kind)
        {
        case frames::Kind::Data:
        case frames::Kind::Bundle:
            if (c == nullptr)
            {
                NetDebug(DebugLevel::Verbose, "dropped messages from an unannounced peer %s",
                         FromEnet(event.peer->address).ToString(true).c_str());
                break;
            }
            // (A pump stages these before they get here; the queue lock is held, so publish at once.)
            StageFrameLocked(*c, packet, *frame, event.channelID);
            PublishQueued();
            return;
        case frames::Kind::Hello:
            if (host.listen == kNoListenSocket || handle != kNoConnection || host.closing)
            {
                if (AllowPeerWarningLocked(event.peer->address))
                    NetDebug(DebugLevel::Warning, "unexpected hello from %s",
                             FromEnet(event.peer->address).ToString(true).c_str());
                break;
            }
            if (std::find_if(unidentified.begin(), unidentified.end(),
                             [&](const auto& entry) { return entry.first == event.peer; }) == unidentified.end())
                break;   // a peer already being turned away
            {
                auto connection = std::make_unique<Connection>();
                connection->handle = NextHandle(nextConnection, connections);
                connection->host = &host;
                connection->peer = event.peer;
                connection->link = event.peer->state == ENET_PEER_STATE_CONNECTED ? Link::Up : Link::Pending;
                connection->state = ConnectionState::Connecting;
                connection->identity.SetSteamID64(frame->steamId);
                connection->address = FromEnet(event.peer->address);
                connection->options = host.options;
                SetHandle(event.peer, connection->handle);
                ReadPeerFiguresLocked(*connection);
                ForgetUnidentifiedLocked(event.peer);
                PostStatusQueued(*connection, ConnectionState::None);
                connections.emplace(connection->handle, std::move(connection));
            }
            break;
        case frames::Kind::Accept:
            if (c == nullptr || !c->clientSide || c->state != ConnectionState::Connecting)
            {
                if (AllowPeerWarningLocked(event.peer->address))
                    NetDebug(DebugLevel::Warning, "unexpected accept from %s",
                             FromEnet(event.peer->address).ToString(true).c_str());
                break;
            }
            c->state = ConnectionState::Connected;
            SetPeerTimeout(c->peer, c->options.timeoutConnected);
            PostStatusQueued(*c, ConnectionState::Connecting);
            break;
        case frames::Kind::Close:
            if (c == nullptr)
                break;
            c->closeReceived = true;
            c->endReason = frame->code;
            c->endDebug = frame->text.substr(0, kMaxCloseTextLength);
            break;
        }
        enet_packet_destroy(packet);
    }

    // A received data or bundle frame of a known connection: its messages are staged in `arrived`
    // under the host lock alone, then go through the inbox to the receive calls, which publish them
    // under the queue lock; the transport's thread never takes that lock for them. The frame's
    // packet is kept by its message or released here.
    void StageFrameLocked(Connection& c, ENetPacket* packet, const frames::Frame& frame, uint8_t channel)
    {
        ReadPeerFiguresLocked(c);
        auto stage = [&](ENetPacket* holder, const uint8_t* bytes, size_t size) {
            auto* message = new NetMessage(holder);
            message->data = bytes;
            message->size = static_cast<uint32_t>(size);
            message->flags = channel == kReliableChannel ? kSendReliable : kSendUnreliable;
            arrived.emplace_back(&c, message);
        };
        if (frame.kind == frames::Kind::Data)
        {
            // The message keeps the packet: no copy on the way in.
            stage(packet, frame.payload, frame.payloadSize);
            return;
        }
        // Each message gets a packet of its own: messages are released one by one, anywhere.
        frames::ForEachBundled(frame.payload, frame.payloadSize, [&](const uint8_t* bytes, size_t size) {
            if (ENetPacket* own = enet_packet_create(bytes, size, 0))
                stage(own, own->data, size);
        });
        enet_packet_destroy(packet);
    }

    // Stages the event when it is a data or bundle frame of a known connection.
    bool StageLocked(ENetEvent& event)
    {
        if (event.type != ENET_EVENT_TYPE_RECEIVE)
            return false;
        Connection* c = Find(HandleOf(event.peer));
        if (c == nullptr)
            return false;
        std::optional<frames::Frame> frame = frames::Decode(event.packet->data, event.packet->dataLength);
        if (!frame || (frame->kind != frames::Kind::Data && frame->kind != frames::Kind::Bundle))
            return false;
        StageFrameLocked(*c, event.packet, *frame, event.channelID);
        return true;
    }

    // Staged messages join their connections' queues (and poll groups), in arrival order.
    void PublishBatchQueued(Arrived& batch)
    {
        for (auto& [c, message] : batch)
        {
            message->connection = c->handle;
            message->connectionUserData = c->userData;
            message->messageNumber = c->nextMessageNumber++;
            c->queue.push_back(message);
        }
        Connection* last = nullptr;
        for (auto& [c, message] : batch)
            if (c != last)
            {
                MoveToGroupQueued(*c);
                last = c;
            }
    }

    // Everything in the inbox joins the queues. A connection stays alive while messages of its are
    // in the inbox: it is erased only under both locks, after this ran (DiscardLocked), and a pump
    // posts what it staged before it lets go of the host lock.
    void MergeInboxQueued()
    {
        inbox.TakeAll([&](Arrived& batch) { PublishBatchQueued(batch); });
    }

    // The inbox, then what the running pump staged (both locks held).
    void PublishQueued()
    {
        MergeInboxQueued();
        PublishBatchQueued(arrived);
        arrived.clear();
    }

    void OnDisconnectLocked(Host& /*host*/, ENetEvent& event)
    {
        ConnectionHandle handle = HandleOf(event.peer);
        SetHandle(event.peer, kNoConnection);
        ForgetUnidentifiedLocked(event.peer);
        Connection* c = handle != kNoConnection ? Find(handle) : nullptr;
        if (c == nullptr)
            return;
        c->peer = nullptr;
        c->link = Link::Gone;
        ConnectionState old = c->state;
        if (c->closeReceived)
        {
            c->state = ConnectionState::ClosedByPeer;
        }
        else if ((event.data & kDisconnectOnPurpose) != 0)
        {
            c->state = ConnectionState::ClosedByPeer;
            c->endReason = static_cast<int32_t>(event.data & 0x7FFFFFFFu);
        }
        else
        {
            c->state = ConnectionState::ProblemDetectedLocally;
            c->endReason = kEndReasonLocalTimeout;
            c->endDebug = old == ConnectionState::Connecting && c->clientSide ? "Timed out attempting to connect"
                                                                              : "Timed out";
        }
        PostStatusQueued(*c, old);
    }

    CallbackDispatcher& dispatcher;
    mutable std::mutex hostLock;
    mutable std::mutex queueLock;
    std::vector<Outgoing> emitting;   // host lock: bundles taken for sending, kept for its capacity
    Arrived arrived;                  // host lock: staged by the running pump
    std::vector<Host*> flushing;      // host lock: hosts of the hand-offs being flushed
    Mailbox<HandedOff> outbox;        // owners' flushes for the service thread
    Mailbox<Arrived> inbox;           // messages taken in, for the receive calls to publish
    std::thread thread;
    int wakeFd = -1;
    bool stopping = false;
    bool idleWait = false; // under the lock: the service thread sleeps with no peer anywhere
    std::atomic<uint64_t> localSteamId{0};

    std::vector<std::unique_ptr<Host>> hosts;                 // both
    std::map<ListenSocketHandle, Host*> listenSockets;   // both; ordered: the oldest one comes first
    std::unordered_map<ConnectionHandle, std::unique_ptr<Connection>> connections;   // both
    std::unordered_map<PollGroupHandle, PollGroup> groups;    // queue
    std::vector<std::pair<ENetPeer*, Clock::time_point>> unidentified;   // connected, no hello yet
    RateLimiter<uint32_t> peerWarnings{kPeerWarningsPerSecond, std::chrono::seconds(1)};   // by IPv4 address
    uint32_t nextConnection = 0;   // both
    uint32_t nextListen = 0;
    uint32_t nextGroup = 0;        // queue
};

// ----- the public calls -----

NetSockets::NetSockets(CallbackDispatcher& dispatcher) : m_Impl(std::make_unique<Impl>(dispatcher)) {}

NetSockets::~NetSockets() = default;

ListenSocketHandle NetSockets::CreateListenSocketIP(const NetAddress& address, int optionCount,
                                                    const ConfigValue* options)
{
    if (!address.IsIPv4())
    {
        NetDebug(DebugLevel::Error, "cannot listen on %s: only IPv4 is supported", address.ToString(true).c_str());
        return kNoListenSocket;
    }
    ENetAddress bind = ToEnet(address);
    std::lock_guard guard(m_Impl->hostLock);
    ENetHost* host = enet_host_create(&bind, kMaxPeersPerListenSocket, kChannelCount, 0, 0);
    if (host == nullptr)
    {
        NetDebug(DebugLevel::Error, "cannot listen on %s", address.ToString(true).c_str());
        return kNoListenSocket;
    }
    // ENet refuses bigger packets both ways, so a peer cannot make us reassemble more than one message.
    host->maximumPacketSize = kMaxMessageSize + 1;
    auto entry = std::make_unique<Impl::Host>();
    entry->host = host;
    entry->options = ReadOptions(optionCount, options);
    // ENet itself ignores the handshakes of an address with twice the cap, so a flood of them never
    // reaches us; below that we turn the extra ones away with a reason and a line.
    host->duplicatePeers = std::min<size_t>(kMaxPeersPerListenSocket,
                                            static_cast<size_t>(entry->options.maxPerAddress) * 2);
    ENetAddress actual{};
    enet_socket_get_address(host->socket, &actual);
    entry->bound = FromEnet(actual);
    entry->listen = Impl::NextHandle(m_Impl->nextListen, m_Impl->listenSockets);
    ListenSocketHandle handle = entry->listen;
    {
        std::lock_guard queued(m_Impl->queueLock);
        m_Impl->listenSockets.emplace(entry->listen, entry.get());
        m_Impl->hosts.push_back(std::move(entry));
    }
    m_Impl->Wake();
    return handle;
}

bool NetSockets::CloseListenSocket(ListenSocketHandle socket)
{
    std::lock_guard guard(m_Impl->hostLock);
    auto it = m_Impl->listenSockets.find(socket);
    if (it == m_Impl->listenSockets.end())
        return false;
    Impl::Host* host = it->second;
    for (auto c = m_Impl->connections.begin(); c != m_Impl->connections.end();)
    {
        if (c->second->host == host)
        {
            m_Impl->SendCloseLocked(*c->second, 0, "");
            m_Impl->DiscardLocked(*c->second);
            std::lock_guard queued(m_Impl->queueLock);
            c = m_Impl->connections.erase(c);
        }
        else
        {
            ++c;
        }
    }
    m_Impl->StartClosingLocked(*host);
    {
        std::lock_guard queued(m_Impl->queueLock);
        m_Impl->listenSockets.erase(it);
    }
    m_Impl->Wake();
    return true;
}

uint16_t NetSockets::GetListenPort(ListenSocketHandle socket) const
{
    NetAddress address;
    return GetListenAddress(socket, &address) ? address.port : 0;
}

bool NetSockets::GetListenAddress(ListenSocketHandle socket, NetAddress* address) const
{
    std::lock_guard guard(m_Impl->queueLock);
    auto it = socket == kNoListenSocket ? m_Impl->listenSockets.begin() : m_Impl->listenSockets.find(socket);
    if (it == m_Impl->listenSockets.end())
        return false;
    *address = it->second->bound;
    return true;
}

Result NetSockets::AcceptConnection(ConnectionHandle connection)
{
    std::lock_guard guard(m_Impl->hostLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr)
        return Result::NoConnection;
    if (c->clientSide || c->state != ConnectionState::Connecting || c->peer == nullptr)
        return Result::InvalidState;
    ENetPacket* packet = enet_packet_create(nullptr, frames::kAcceptSize, ENET_PACKET_FLAG_RELIABLE);
    frames::WriteAccept(packet->data);
    if (!m_Impl->SendFrameLocked(*c, kReliableChannel, packet))
        return Result::NoConnection;
    SetPeerTimeout(c->peer, c->options.timeoutConnected);
    {
        std::lock_guard queued(m_Impl->queueLock);
        c->state = ConnectionState::Connected;
        m_Impl->MoveToGroupQueued(*c);
        m_Impl->PostStatusQueued(*c, ConnectionState::Connecting);
        // The accept is the answer the client waits for: no Nagle delay.
        Impl::AccountQueued(*c->host, frames::kAcceptSize, kSendNoNagle);
    }
    m_Impl->FlushDueLocked();
    return Result::OK;
}

PollGroupHandle NetSockets::CreatePollGroup()
{
    std::lock_guard guard(m_Impl->queueLock);
    PollGroupHandle handle = Impl::NextHandle(m_Impl->nextGroup, m_Impl->groups);
    m_Impl->groups.emplace(handle, Impl::PollGroup{});
    return handle;
}

bool NetSockets::DestroyPollGroup(PollGroupHandle group)
{
    std::lock_guard guard(m_Impl->queueLock);
    auto it = m_Impl->groups.find(group);
    if (it == m_Impl->groups.end())
        return false;
    m_Impl->MergeInboxQueued();
    // Messages waiting in the group go back to their connections, in order.
    for (NetMessage* message : it->second.queue)
        if (Impl::Connection* c = m_Impl->Find(message->connection))
            c->queue.push_back(message);
        else
            message->Release();
    m_Impl->groups.erase(it);
    for (auto& [handle, c] : m_Impl->connections)
        if (c->group == group)
            c->group = kNoPollGroup;
    return true;
}

bool NetSockets::SetConnectionPollGroup(ConnectionHandle connection, PollGroupHandle group)
{
    std::lock_guard guard(m_Impl->queueLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr || (group != kNoPollGroup && m_Impl->groups.count(group) == 0))
        return false;
    m_Impl->MergeInboxQueued();
    if (c->group == group)
        return true;
    if (c->group != kNoPollGroup)
    {
        // Take this connection's messages back out of the old group, keeping their order.
        auto& queue = m_Impl->groups[c->group].queue;
        std::deque<NetMessage*> mine;
        auto end = std::remove_if(queue.begin(), queue.end(), [&](NetMessage* message) {
            if (message->connection != connection)
                return false;
            mine.push_back(message);
            return true;
        });
        queue.erase(end, queue.end());
        mine.insert(mine.end(), c->queue.begin(), c->queue.end());
        c->queue.swap(mine);
    }
    c->group = group;
    m_Impl->MoveToGroupQueued(*c);
    return true;
}

int NetSockets::ReceiveMessagesOnPollGroup(PollGroupHandle group, NetMessage** out, int max)
{
    if (out == nullptr)
        return -1;
    bool empty = false;
    {
        std::lock_guard queued(m_Impl->queueLock);
        auto it = m_Impl->groups.find(group);
        if (it == m_Impl->groups.end())
            return -1;
        m_Impl->MergeInboxQueued();
        empty = it->second.queue.empty();
        // A caller that receives keeps its sockets' datagrams and flushes in hand (also when its
        // receive budget leaves messages waiting and it does not pump).
        const int64_t nowNs = NowNs();
        for (auto& [handle, listening] : m_Impl->listenSockets)
            if (!listening->closing)
                listening->lastCallerPumpNs = nowNs;
    }
    if (empty)
    {
        // Nothing waiting: look at the sockets now rather than wait for the service thread. Should
        // that thread be busy with them (writing a flush, taking datagrams in), the caller does not
        // wait: what it takes in is there for the next call.
        std::unique_lock host(m_Impl->hostLock, std::try_to_lock);
        if (host.owns_lock())
            for (auto& [handle, listening] : m_Impl->listenSockets)
                if (!listening->closing)
                    // A flush handed to the service thread stays its work.
                    m_Impl->PumpHostLocked(*listening, m_Impl->outbox.Empty());
    }
    std::lock_guard queued(m_Impl->queueLock);
    auto it = m_Impl->groups.find(group);
    if (it == m_Impl->groups.end())
        return -1;
    m_Impl->MergeInboxQueued();
    int count = 0;
    auto& queue = it->second.queue;
    while (count < max && !queue.empty())
    {
        out[count++] = queue.front();
        queue.pop_front();
    }
    return count;
}

void NetSockets::SetLocalSteamID(uint64_t steamId)
{
    m_Impl->localSteamId.store(steamId);
}

uint64_t NetSockets::GetLocalSteamID() const
{
    return m_Impl->localSteamId.load();
}

ConnectionHandle NetSockets::ConnectByIPAddress(const NetAddress& address, int optionCount,
                                                const ConfigValue* options)
{
    if (!address.IsIPv4() || address.IsAny() || address.port == 0)
    {
        NetDebug(DebugLevel::Error, "cannot connect to %s", address.ToString(true).c_str());
        return kNoConnection;
    }
    std::lock_guard guard(m_Impl->hostLock);
    ENetHost* host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
    if (host == nullptr)
        return kNoConnection;
    // ENet refuses bigger packets both ways, so a peer cannot make us reassemble more than one message.
    host->maximumPacketSize = kMaxMessageSize + 1;
    ENetAddress target = ToEnet(address);
    ENetPeer* peer = enet_host_connect(host, &target, kChannelCount, frames::kConnectMagic);
    if (peer == nullptr)
    {
        enet_host_destroy(host);
        return kNoConnection;
    }
    auto entry = std::make_unique<Impl::Host>();
    entry->host = host;
    entry->options = ReadOptions(optionCount, options);
    auto connection = std::make_unique<Impl::Connection>();
    connection->host = entry.get();
    connection->peer = peer;
    connection->clientSide = true;
    connection->state = ConnectionState::Connecting;
    connection->identity.type = IdentityType::IPAddress;
    connection->identity.address = address;
    connection->address = address;
    connection->options = entry->options;
    SetPeerTimeout(peer, connection->options.timeoutInitial);
    Impl::ReadPeerFiguresLocked(*connection);
    ConnectionHandle handle = kNoConnection;
    {
        std::lock_guard queued(m_Impl->queueLock);
        connection->handle = Impl::NextHandle(m_Impl->nextConnection, m_Impl->connections);
        handle = connection->handle;
        Impl::SetHandle(peer, handle);
        m_Impl->PostStatusQueued(*connection, ConnectionState::None);
        m_Impl->connections.emplace(handle, std::move(connection));
        m_Impl->hosts.push_back(std::move(entry));
    }
    m_Impl->Wake();
    return handle;
}

Result NetSockets::SendMessageToConnection(ConnectionHandle connection, const void* data, uint32_t size, int flags,
                                           int64_t* outMessageNumber)
{
    Result result = Result::Fail;
    SendToConnections(&connection, 1, data, size, flags, &result, outMessageNumber);
    return result;
}

void NetSockets::SendMessageToConnections(const ConnectionHandle* connections, int count, const void* data,
                                          uint32_t size, int flags, Result* results)
{
    SendToConnections(connections, count, data, size, flags, results, nullptr);
}

void NetSockets::SendToConnections(const ConnectionHandle* connections, int count, const void* data, uint32_t size,
                                   int flags, Result* results, int64_t* outMessageNumber)
{
    if (count <= 0 || connections == nullptr || results == nullptr)
        return;
    auto failAll = [&](Result result) {
        for (int i = 0; i < count; ++i)
            results[i] = result;
    };
    if (data == nullptr && size > 0)
        return failAll(Result::InvalidParam);
    if (size > kMaxMessageSize)
        return failAll(Result::LimitExceeded);
    bool reliable = (flags & kSendReliable) != 0;
    const uint8_t channel = reliable ? kReliableChannel : kUnreliableChannel;
    // A small message joins each recipient's bundle, under the queue lock alone. A larger one is one
    // packet for every recipient, built outside the locks (copying a large message must not hold up
    // the others) and handed to ENet under the host lock; ENet counts the references its queued
    // commands hold. So is a no-Nagle send, which leaves at once.
    const bool bundled = size >= 1 && size <= frames::kMaxBundled;
    ENetPacket* packet = nullptr;
    if (!bundled)
    {
        packet = enet_packet_create(nullptr, size + 1, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
        if (packet == nullptr)
            return failAll(Result::Fail);
        packet->data[0] = static_cast<uint8_t>(frames::Kind::Data);
        if (size > 0)
            std::memcpy(packet->data + 1, data, size);
    }

    std::unique_lock host(m_Impl->hostLock, std::defer_lock);
    if (!bundled || (flags & kSendNoNagle) != 0)
        host.lock();
    bool wake = false;
    bool flush = false;
    {
        std::lock_guard queued(m_Impl->queueLock);
        if (packet != nullptr)
        {
            // Our own reference: a flush in the loop may send (and release) the copies queued so far.
            ++packet->referenceCount;
            // What was handed off goes to ENet before anything of this send.
            wake = m_Impl->EmitHandedOffAheadQueued();
        }
        for (int i = 0; i < count; ++i)
        {
            Impl::Connection* c = m_Impl->Find(connections[i]);
            if (c == nullptr || c->link == Impl::Link::Gone || c->state == ConnectionState::ClosedByPeer ||
                c->state == ConnectionState::ProblemDetectedLocally)
            {
                results[i] = Result::NoConnection;
                continue;
            }
            // Nothing goes to a client before it is accepted; a client waits for its link to come up.
            if (c->link != Impl::Link::Up || (!c->clientSide && c->state != ConnectionState::Connected))
            {
                results[i] = Result::InvalidState;
                continue;
            }
            if (bundled)
            {
                Impl::BundleQueued(*c, channel, data, size);
            }
            else
            {
                // The channel's order: what is bundled for this connection goes first.
                Impl::SealQueued(*c, channel);
                for (ENetPacket* earlier : c->sealed[channel])
                    m_Impl->SendFrameLocked(*c, channel, earlier);
                c->sealed[channel].clear();
                if (c->peer == nullptr || enet_peer_send(c->peer, channel, packet) != 0)
                {
                    results[i] = Result::Fail;
                    continue;
                }
            }
            results[i] = Result::OK;
            if (outMessageNumber != nullptr)
                *outMessageNumber = c->nextMessageNumber;   // numbers of sent messages are informative only
            switch (Impl::AccountQueued(*c->host, size + 1, flags))
            {
            case Impl::Due::Nothing:
                break;
            case Impl::Due::Wake:
                wake = true;
                break;
            case Impl::Due::Flush:
                flush = true;
                break;
            }
        }
    }
    if (flush)
    {
        // A no-Nagle send holds the host lock already; a large backlog of bundles takes it here.
        if (!host.owns_lock())
            host.lock();
        m_Impl->FlushDueLocked();
    }
    if (packet != nullptr && --packet->referenceCount == 0)
        enet_packet_destroy(packet);
    if (host.owns_lock())
        host.unlock();
    if (wake)
        m_Impl->Wake();
}

void NetSockets::FlushPendingMessages()
{
    std::lock_guard guard(m_Impl->hostLock);
    m_Impl->FlushHandedOffLocked();
    for (auto& host : m_Impl->hosts)
    {
        bool queuedAny = false;
        {
            std::lock_guard queued(m_Impl->queueLock);
            queuedAny = Impl::HasQueued(*host);
        }
        if (queuedAny)
            m_Impl->FlushHostLocked(*host);
    }
}

void NetSockets::HandOffPendingMessages()
{
    bool wake = false;
    {
        // The queue lock only, and the service thread never waits for the owner here nor the owner
        // for it: the bundles go through the outbox, while the thread may still be writing the
        // previous hand-off.
        std::lock_guard queued(m_Impl->queueLock);
        for (auto& host : m_Impl->hosts)
            if (Impl::HasQueued(*host))
            {
                Impl::HandedOff handed{host.get(), {}};
                m_Impl->TakeBundlesQueued(*host, handed.bundles);
                m_Impl->outbox.Post(std::move(handed));
                wake = true;
            }
    }
    if (wake)
        m_Impl->Wake();
}

Result NetSockets::FlushMessagesOnConnection(ConnectionHandle connection)
{
    std::lock_guard guard(m_Impl->hostLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr || c->peer == nullptr)
        return Result::NoConnection;
    m_Impl->FlushHostLocked(*c->host);
    return Result::OK;
}

int NetSockets::ReceiveMessagesOnConnection(ConnectionHandle connection, NetMessage** out, int max)
{
    if (out == nullptr)
        return -1;
    std::lock_guard guard(m_Impl->hostLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr)
        return -1;
    bool empty = false;
    {
        std::lock_guard queued(m_Impl->queueLock);
        m_Impl->MergeInboxQueued();
        empty = c->queue.empty();
    }
    if (empty && c->host != nullptr && !c->host->closing)
    {
        c->host->lastCallerPumpNs = NowNs();
        m_Impl->PumpHostLocked(*c->host);
    }
    std::lock_guard queued(m_Impl->queueLock);
    m_Impl->MergeInboxQueued();
    int count = 0;
    while (count < max && !c->queue.empty())
    {
        out[count++] = c->queue.front();
        c->queue.pop_front();
    }
    return count;
}

bool NetSockets::CloseConnection(ConnectionHandle connection, int reason, const char* text, bool /*linger*/)
{
    {
        std::lock_guard guard(m_Impl->hostLock);
        auto it = m_Impl->connections.find(connection);
        if (it == m_Impl->connections.end())
            return false;
        Impl::Connection& c = *it->second;
        m_Impl->SendCloseLocked(c, reason, text);
        m_Impl->DiscardLocked(c);
        std::lock_guard queued(m_Impl->queueLock);
        m_Impl->connections.erase(it);
    }
    m_Impl->Wake();
    return true;
}

bool NetSockets::GetConnectionInfo(ConnectionHandle connection, ConnectionInfo* info) const
{
    std::lock_guard guard(m_Impl->queueLock);
    const Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr || info == nullptr)
        return false;
    *info = m_Impl->InfoQueued(*c);
    return true;
}

bool NetSockets::GetQuickConnectionStatus(ConnectionHandle connection, QuickConnectionStatus* status) const
{
    // The peer's figures are read fresh when the host lock is free; while the service thread holds
    // it (a main loop asks every pass for every player) the figures of its last look serve.
    std::unique_lock host(m_Impl->hostLock, std::try_to_lock);
    std::lock_guard queued(m_Impl->queueLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr || status == nullptr)
        return false;
    if (host.owns_lock())
        Impl::ReadPeerFiguresLocked(*c);
    *status = QuickConnectionStatus{};
    status->state = c->state;
    if (c->link != Impl::Link::Gone)
    {
        status->ping = c->ping;
        status->connectionQualityLocal = c->quality;
        status->connectionQualityRemote = c->quality;
        status->sentUnackedReliable = c->unackedReliable;
    }
    return true;
}

bool NetSockets::SetConnectionUserData(ConnectionHandle connection, int64_t userData)
{
    std::lock_guard guard(m_Impl->queueLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr)
        return false;
    m_Impl->MergeInboxQueued();
    c->userData = userData;
    for (NetMessage* message : c->queue)
        message->connectionUserData = userData;
    return true;
}

int64_t NetSockets::GetConnectionUserData(ConnectionHandle connection) const
{
    std::lock_guard guard(m_Impl->queueLock);
    const Impl::Connection* c = m_Impl->Find(connection);
    return c == nullptr ? -1 : c->userData;
}

void NetSockets::DropAllSilently()
{
    std::lock_guard guard(m_Impl->hostLock);
    std::lock_guard queued(m_Impl->queueLock);
    m_Impl->DropMailboxes();
    for (auto& [handle, c] : m_Impl->connections)
    {
        c->host = nullptr;   // the hosts go below; nothing may start closing them
        for (NetMessage* message : c->queue)
            message->Release();
        c->queue.clear();
    }
    m_Impl->connections.clear();
    for (auto& [handle, group] : m_Impl->groups)
    {
        for (NetMessage* message : group.queue)
            message->Release();
        group.queue.clear();
    }
    // Destroying a host resets its peers without a word to them.
    for (auto& host : m_Impl->hosts)
        enet_host_destroy(host->host);
    m_Impl->hosts.clear();
    m_Impl->listenSockets.clear();
    m_Impl->unidentified.clear();
}

} // namespace kelvo::steam
