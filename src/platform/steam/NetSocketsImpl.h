// The private part of NetSockets: the Impl struct with its state, constants and small helpers, for
// NetSockets.cpp (the public calls) and NetSocketsService.cpp (the service thread) only.
//
// Networking sockets over ENet. A server side is split into shards, one per service thread: each
// has its own ENet host on the shared UDP port (SO_REUSEPORT: the kernel keeps a peer's datagrams on
// one socket), its own connections, locks and thread, so one connection lives in one shard and its
// order is that shard's. A connection handle names its shard in its top bits. The caps of a listen
// socket count every shard's peers through the Admission record (below), whose lock is the
// innermost. Within a shard, two locks: the host lock covers every ENet call (the hosts, their
// peers and packets); the queue lock covers what a caller touches per message (the bundles being
// built, the receive and poll-group queues, the connection states senders check). The order is host
// lock, then queue lock, then the dispatcher's. In steady play the service thread takes the queue
// lock only for changes of connection state: a main loop's handed-off bundles reach it through a
// lock-free outbox, and the messages it takes in go back through a lock-free inbox that the receive
// calls publish. So a main loop's sends and receives never wait for the datagrams that thread writes
// or reads, nor for the thread itself when a busy machine deschedules it.
// A service thread per shard pumps its hosts (receiving, acknowledging, resending, timing out); a
// receive call that finds nothing waiting pumps its own host too. Sends are queued and leave at
// explicit points: a no-Nagle send, a flush call (the server hands one to the service thread at the
// end of each main-loop pass), or, as a backstop for callers that never flush, the service thread a
// short Nagle delay after the first unflushed send. Small messages to one connection travel packed in
// bundle frames, so ENet's per-packet costs are paid per bundle. Frames on the wire are described in
// Frames.h.
#pragma once

#include <enet/enet.h>
#include <enet/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/RateLimiter.h"
#include "platform/steam/Frames.h"
#include "platform/steam/Mailbox.h"
#include "platform/steam/NetSockets.h"
#include "platform/steam/SendBatch.h"

namespace kelvo::steam
{

constexpr uint8_t kReliableChannel = 0;     // data, hello, accept and close: one ordered stream
constexpr uint8_t kUnreliableChannel = 1;
constexpr size_t kChannelCount = 2;
static_assert(kMaxCloseTextLength <= frames::kMaxCloseText);

// A disconnect made on purpose carries this bit with the close code; a time-out carries 0.
constexpr enet_uint32 kDisconnectOnPurpose = 0x80000000u;

// Connection handles carry their shard in these top bits; the rest is a per-shard counter.
constexpr uint32_t kShardShift = 29;
constexpr size_t kMaxShards = 8;
constexpr uint32_t kHandleCounterMask = (1u << kShardShift) - 1;
static_assert(kMaxShards - 1 <= (UINT32_MAX >> kShardShift));

// Peers one listen socket may have (ENet's own limit on peer ids is 4095); the owner sizes it from
// its player limit. ENet walks all of them on each pump, so the number stays modest.
constexpr int32_t kMaxPeersPerListenSocket = 4000;
// Socket buffers of a listen socket (both ways).
constexpr size_t kListenSocketBufferBytes = 8 * 1024 * 1024;
// How long a new peer may take to send its hello.
constexpr std::chrono::milliseconds kHelloDeadline{10000};
// How long a closing host keeps pumping so the peers hear the close.
constexpr std::chrono::milliseconds kCloseGrace{1500};
// The service thread pumps a host when a datagram arrives or a timer of ENet's (a resend, a ping of
// a quiet peer, a time-out) is due, and otherwise sleeps. A host its owner pumps is pumped by the
// thread at most once per this interval, or a longer one when its traffic is light (kAckBatch): what
// arrives meanwhile waits, so one pump answers many datagrams. So is a host whose peers have commands
// held back (a full window) or events undelivered.
constexpr int kServiceIntervalMs = 5;
constexpr int64_t kServiceIntervalNs = kServiceIntervalMs * 1'000'000LL;
// A host its owner pumps is pumped by the service thread between the owner's passes to acknowledge
// what arrives (the senders' round trips and windows depend on it) and to keep the socket's buffer
// from filling; what arrives is taken in at the owner's next pass whatever the thread does. A wake-up
// of the thread costs about as much as reading a few dozen datagrams, so the interval follows the
// host's traffic: long enough for a pump to answer kAckBatch datagrams, at least kServiceIntervalMs,
// and at most kLongestAckDelayNs (half of the server's 33 ms tick), which bounds how late an
// acknowledgement is.
constexpr uint32_t kAckBatch = 32;
constexpr int64_t kLongestAckDelayNs = 16'000'000;
// Queued sends that no flush took wait at most this long for the service thread (the backstop).
constexpr int64_t kNagleNs = 5'000'000;
// A host with this much queued is flushed by the sending thread at once, so memory held in queued
// packets stays bounded whatever a caller does before its flush. Well above what a pass of relays
// to a full server queues, whose datagrams the service thread writes after the pass instead.
constexpr size_t kFlushBytes = 4 * 1024 * 1024;
// A pass's hand-off of at most this much (a dozen datagrams) is written by the owner itself.
constexpr size_t kOwnFlushBytes = 16 * 1024;
// Small messages to one connection are packed into bundle frames until the flush: ENet's cost is per
// packet (a command, an acknowledgement, a list walk), and a pass of relays to one player is many
// tiny messages. A bundle leaves once it would fill a datagram: ENet then never fragments it (its
// fragments cost more than whole packets), and a lost unreliable datagram loses only what it carried.
constexpr size_t kReliableBundleBytes = 1200;
constexpr size_t kUnreliableBundleBytes = 1200;
inline constexpr size_t BundleLimit(uint8_t channel)
{
    return channel == kReliableChannel ? kReliableBundleBytes : kUnreliableBundleBytes;
}
// Room for the fullest bundle: just under its limit, plus a largest message with its header.
constexpr size_t kBundleCapacity =
    std::max(kReliableBundleBytes, kUnreliableBundleBytes) + frames::kMaxBundled + frames::kBundledHeaderSize;
// While a caller keeps pumping a host itself (a main loop's receive step, which also flushes at the
// end of its pass), the service thread leaves that host to it entirely instead of fighting over the
// lock: no pumps, no Nagle flushes. Longer than a pass, so only an owner that stalls gets help.
constexpr int64_t kCallerPumpingNs = 100'000'000;
// The most datagrams one call of ENet's service reads from its socket.
constexpr enet_uint32 kEnetReadsPerCall = 256;
// Longest the service thread sleeps: housekeeping (the caps' records, warnings held back) looks round
// this often even when nothing else is due.
constexpr int kIdleServiceIntervalMs = 1000;

using Clock = std::chrono::steady_clock;

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline NetAddress FromEnet(const ENetAddress& address)
{
    NetAddress out;
    out.SetIPv4(ntohl(address.host), address.port);
    return out;
}

inline ENetAddress ToEnet(const NetAddress& address)
{
    ENetAddress out{};
    out.host = htonl(address.GetIPv4());
    out.port = address.port;
    return out;
}

inline void InitEnetOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

struct Options
{
    int32_t timeoutInitial = kDefaultTimeoutInitialMs;
    int32_t timeoutConnected = kDefaultTimeoutConnectedMs;
    int32_t maxPerAddress = kDefaultMaxConnectionsPerAddress;
    int32_t maxConnections = kDefaultMaxConnections;
    int32_t maxPending = 0;   // 0: a quarter of maxConnections
    int32_t PendingCap() const { return maxPending > 0 ? maxPending : std::max(1, maxConnections / 4); }
};

// Warnings about one peer address: a few per second, the rest counted and reported in one line.
constexpr int kPeerWarningsPerSecond = 5;

inline Options ReadOptions(int count, const ConfigValue* values)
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
        else if (values[i].key == ConfigKey::MaxConnections && values[i].value > 0)
            options.maxConnections = std::min(values[i].value, kMaxPeersPerListenSocket);
        else if (values[i].key == ConfigKey::MaxPendingConnections && values[i].value > 0)
            options.maxPending = values[i].value;
    }
    return options;
}

inline void SetPeerTimeout(ENetPeer* peer, int32_t ms)
{
    enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, static_cast<enet_uint32>(ms), static_cast<enet_uint32>(ms));
}

// ENet throws away a share of a peer's unreliable packets whenever a round trip takes longer than
// the one before (its packet throttle). On a busy machine round trips jitter with scheduling, not
// with the network, and runs of state updates never left the sender. An unreliable message may
// still be lost on the way; the sender no longer discards it itself. Set on each side once the link
// is up (the connect handshake checks the values it carried).
inline void KeepUnreliableUnthrottled(ENetPeer* peer)
{
    peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleAcceleration = 0;
    peer->packetThrottleDeceleration = 0;
}

// ENet lets a peer have at most its window of reliable bytes unacknowledged, and the window it
// agrees at connect is at most 64 KB. A full server's relays to one player run at several hundred
// KB a second, so at a round trip of 100 ms and more (a busy machine, a far player) the window, not
// the link, holds them back: they wait in the peer's outgoing list, which ENet walks from the start
// on every pump and flush, one cache miss per waiting command. The walk grows with the backlog and
// the backlog with the walk, until the service thread reads its socket too late and the kernel drops
// datagrams (whose resends add to the backlog). The receiving side checks only sequence numbers, so a
// wider window is the sender's own business; what it bounds is what is in flight, not what is queued.
constexpr enet_uint32 kReliableWindowBytes = 1024 * 1024;
static_assert(kReliableWindowBytes > ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);

// Set once the link is up: ENet recomputes the window only when a peer announces a bandwidth limit,
// which neither side of ours does (their hosts have none).
inline void WidenReliableWindow(ENetPeer* peer)
{
    peer->windowSize = kReliableWindowBytes;
}

// The messages of one received bundle: one allocation holds them all after this header, and they
// point into the bundle's packet, so a bundle of tiny calls costs one allocation instead of a copy
// and two allocations per message. Messages may be released on any thread, in any order.
struct SharedFrame
{
    std::atomic<uint32_t> refs;
    uint32_t count;
    ENetPacket* packet;

    NetMessage* Messages() { return reinterpret_cast<NetMessage*>(this + 1); }

    // A frame for `count` messages (each to be placed with Place) holding the packet.
    static SharedFrame* Create(ENetPacket* packet, uint32_t count)
    {
        void* memory = ::operator new(sizeof(SharedFrame) + sizeof(NetMessage) * count);
        auto* frame = new (memory) SharedFrame{{count}, count, packet};
        return frame;
    }
    NetMessage* Place(uint32_t index)
    {
        NetMessage* message = new (&Messages()[index]) NetMessage(nullptr);
        message->m_Shared = this;
        return message;
    }
    // One of its messages was released; the last one frees the packet and the block.
    void Drop()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        enet_packet_destroy(packet);
        this->~SharedFrame();
        ::operator delete(this);
    }
};
static_assert(sizeof(SharedFrame) % alignof(NetMessage) == 0);

// The bundle frames of a pass's relays to every player, written once by the sender: each service
// thread's packets point into these bytes instead of copying them, and the block goes when the last
// packet and the last hand-off let go of it (packets are freed on any shard's thread).
struct RelayFrames
{
    std::atomic<uint32_t> refs{1};                       // the builder's
    std::string bytes;                                   // the frames, one after another
    std::vector<std::pair<uint32_t, uint32_t>> spans;    // each frame's offset and size in bytes

    RelayFrames* Retain()
    {
        refs.fetch_add(1, std::memory_order_relaxed);
        return this;
    }
    // Adds one small message (1..kMaxBundled bytes); a frame stops once it holds `limit` bytes or
    // more, like a bundle of one connection, so it never needs more than a datagram. Only while
    // the frames are not handed off.
    void Append(const void* data, size_t size, size_t limit)
    {
        if (spans.empty() || spans.back().second >= limit)
        {
            spans.push_back({static_cast<uint32_t>(bytes.size()), 1});
            bytes.push_back(static_cast<char>(frames::Kind::Bundle));
        }
        const size_t at = bytes.size();
        bytes.resize(at + frames::kBundledHeaderSize + size);
        spans.back().second +=
            static_cast<uint32_t>(frames::PutBundled(reinterpret_cast<uint8_t*>(bytes.data()) + at, data, size));
    }
    void Release()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // A packet of one frame that borrows its bytes and holds a reference until ENet frees it. The
    // bytes are never written again once frames are handed off.
    ENetPacket* Packet(size_t frame, enet_uint32 flags)
    {
        ENetPacket* packet = enet_packet_create(bytes.data() + spans[frame].first, spans[frame].second,
                                                flags | ENET_PACKET_FLAG_NO_ALLOCATE);
        if (packet == nullptr)
            return nullptr;
        packet->userData = Retain();
        packet->freeCallback = [](ENetPacket* freed) { static_cast<RelayFrames*>(freed->userData)->Release(); };
        return packet;
    }
};

// One reference to a RelayFrames, let go when destroyed (so a hand-off dropped unsent frees its share).
class RelayFramesRef
{
public:
    RelayFramesRef() = default;
    explicit RelayFramesRef(RelayFrames* adopted) : m_Frames(adopted) {}
    RelayFramesRef(RelayFramesRef&& other) noexcept : m_Frames(std::exchange(other.m_Frames, nullptr)) {}
    RelayFramesRef& operator=(RelayFramesRef&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            m_Frames = std::exchange(other.m_Frames, nullptr);
        }
        return *this;
    }
    RelayFramesRef(const RelayFramesRef&) = delete;
    RelayFramesRef& operator=(const RelayFramesRef&) = delete;
    ~RelayFramesRef() { Reset(); }

    void Reset()
    {
        if (m_Frames != nullptr)
            m_Frames->Release();
        m_Frames = nullptr;
    }
    RelayFramesRef Share() const { return RelayFramesRef(m_Frames->Retain()); }
    RelayFrames* operator->() const { return m_Frames; }
    explicit operator bool() const { return m_Frames != nullptr; }

private:
    RelayFrames* m_Frames = nullptr;
};

// The hosts of one listen socket, one per shard, bound to one port. The kernel picks the socket of
// an arriving datagram by a hash over the sockets of the port still open: once one of them closes,
// peers of the others are steered to sockets that do not know them, and their acknowledgements,
// pings and disconnects are lost. So a closing host keeps its socket open until every host of its
// listen socket is done with its peers, or until their one shared grace runs out.
struct ListenGroup
{
    std::atomic<int> busy{0};              // hosts still open, or closing with peers left
    std::atomic<int64_t> deadlineNs{0};    // set by the first host to close: the grace of them all
};

// ----- the implementation -----
struct NetSockets::Impl
{
    // Fields marked "queue" are guarded by the queue lock, fields marked "both" are written under both
    // locks (so either lock is enough to read them); the rest are the host lock's.
    // Reliable frames a peer's window cannot put on the wire at the next send. ENet keeps a command
    // its window holds back in the peer's outgoing list and walks that whole list again on every
    // pump and flush (it skips what is held back instead of stopping there), so a backlog handed to
    // ENet costs the service thread a cache miss per waiting frame per pass, until the thread reads
    // its socket too late and the kernel drops the acknowledgements that would have drained it.
    // Here they wait in order and cost nothing until the peer's acknowledgements make room; each
    // pump and flush then hands ENet what fits. A close asked for behind a backlog waits for it too.
    // Host lock. Only the reliable channel waits: unreliable frames went past held-back reliable
    // ones in ENet before as well (their order is per channel).
    struct Backlog
    {
        std::deque<ENetPacket*> packets;   // oldest first; each holds a reference of ours
        size_t bytes = 0;                  // their data
        enet_uint32 connectId = 0;         // the peer's connection these belong to
        size_t handed = 0;                 // reliable bytes handed to ENet in send epoch `epoch`
        uint64_t epoch = 0;
        bool closeAfter = false;           // then enet_peer_disconnect_later with closeData
        enet_uint32 closeData = 0;
        bool listed = false;               // in Host::backlogged
    };

    struct Host
    {
        ENetHost* host = nullptr;
        // Every peer slot ENet made. A listen host's host->peerCount is only the window in use
        // (see NarrowPeerWindowLocked): index by this, never by peerCount.
        size_t peerSlots = 0;
        ListenSocketHandle listen = kNoListenSocket;   // 0: the host of one client connection
        NetAddress bound;
        Options options;
        std::atomic<bool> closing{false};   // written under the host lock
        Clock::time_point closeDeadline;
        // A listen host: the hosts its port is shared with. `done` once it counts no more in `busy`.
        std::shared_ptr<ListenGroup> group;
        bool done = false;
        std::atomic<int64_t> lastCallerPumpNs{0};
        int64_t servicePumpNs = 0;   // when the service thread last pumped it
        enet_uint32 receivedAtServicePump = 0;       // ENet's count of datagrams read, then
        int64_t ackIntervalNs = kServiceIntervalNs;  // between its pumps while its owner pumps it
        int64_t enetDueNs = 0;       // when ENet next needs it pumped though nothing arrives
        // queue: what waits for the next flush (the atomics are read by the service thread without it)
        size_t queuedBytes = 0;                      // sent since its last flush
        std::atomic<int64_t> flushRequestedNs{0};   // when flushPending was set: the Nagle delay runs from here
        std::atomic<bool> flushPending{false};
        bool flushNow = false;         // a sender found the host due for a flush at once
        std::vector<ConnectionHandle> bundling;   // connections with bundles waiting for the flush
        // By peer index: the serial of the peer's entry in the Admission record (0: none).
        std::vector<uint64_t> admitted;
        // By peer index (made at the first reliable send): what its window holds back.
        std::vector<Backlog> backlogs;
        std::vector<uint32_t> backlogged;   // peer indices whose backlog holds frames or a close
        // Counts the host's sends to the wire (a flush, a pump): what was handed to ENet before the
        // last one is on the wire or in ENet's resend list, both of which reliableDataInTransit counts.
        uint64_t sendEpoch = 1;
        // The socket whose datagrams a pump or flush of the host sends in batches (SendBatch.h): a
        // listen host's, which writes many per flush; -1 (each at once) for a client's own host.
        int BatchedSocket() const { return listen != kNoListenSocket ? host->socket : -1; }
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
        // A connection of this side introduces itself with the local id it was opened under, so one
        // transport can hold connections of several ids (a load tool's bots).
        uint64_t helloId = 0;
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
        // Server side: the owner said the peer has joined (MarkConnectionJoined); until then the
        // connection counts against its listen socket's pending cap.
        bool joined = false;
        Clock::time_point arrived;        // when its peer connected: the oldest pending goes first
        int64_t nextMessageNumber = 1;    // queue
        Options options;
        // queue: by channel, small messages waiting for the flush: full bundles (oldest first), then
        // the one being built. A bundle is written straight into the packet ENet sends (room for
        // the fullest, its length cut to what was written when sealed): no buffer to copy it from.
        std::vector<ENetPacket*> sealed[kChannelCount];
        ENetPacket* bundle[kChannelCount] = {};
        size_t bundleBytes[kChannelCount] = {};   // written into bundle[channel], its kind byte included
        bool listedAsBundling = false;      // queue: in host->bundling
        // queue: by channel, a recipient of the shard's open relay (what it was sent before goes
        // first, what it is sent next waits until the relay is handed off).
        bool inOpenRelay[kChannelCount] = {};
        // The peer's figures as last read under the host lock, for callers that do not wait for it.
        std::atomic<int32_t> ping{0};
        std::atomic<float> quality{1.0f};
        std::atomic<int32_t> unackedReliable{0};
        std::atomic<int32_t> waitingReliable{0};   // held back in its backlog for the window

        Connection() = default;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection()
        {
            for (auto& packets : sealed)
                for (ENetPacket* packet : packets)
                    enet_packet_destroy(packet);
            for (ENetPacket* packet : bundle)
                if (packet != nullptr)
                    enet_packet_destroy(packet);
        }
    };

    // A bundle taken for sending. The connection outlives it while the host lock is held.
    struct Outgoing
    {
        Connection* connection;
        uint8_t channel;
        ENetPacket* packet;
    };

    // Bundle frames that go alike to many connections of a shard (a pass's relays to every player):
    // built once for all shards; each service thread makes them packets once and queues those
    // packets for each of its recipients, after what the recipient had bundled before.
    struct Shared
    {
        RelayFramesRef frames;
        uint8_t channel;
        std::vector<Connection*> recipients;
    };

    // A host's bundles handed to the service thread, which sends them and flushes the host. Posted
    // with no bundles, it only asks for the flush.
    struct HandedOff
    {
        Host* host;
        std::vector<Outgoing> bundles;
        std::vector<Shared> shared;   // after the bundles
    };

    // Small messages that calls one after another send alike to the same list of connections (a
    // relay to many players, one call per message): their frames are built once for the whole list
    // instead of into every recipient's bundle, and handed off as shared frames once anything else
    // must go first (a call with another list, a message of a recipient's own, a flush, a close).
    struct OpenRelay
    {
        std::vector<ConnectionHandle> list;   // as the calls gave it
        std::vector<Result> results;          // what each call found for the list: the same every call
        RelayFramesRef frames;
    };

    using Arrived = std::vector<std::pair<Connection*, NetMessage*>>;

    struct PollGroup
    {
        std::deque<NetMessage*> queue;
    };

    using Admission = NetSocketsAdmission;

    Impl(CallbackDispatcher& dispatcher, size_t shard, Admission& admission);
    ~Impl();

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

    // A relay looks up every recipient of every message: a direct-mapped slot by handle comes first,
    // and handles are handed out in sequence, so live connections mostly have a slot of their own. A
    // slot always points to a live connection (AddConnection and ForgetConnection keep it so, under
    // both locks, like the map); one held by another handle sends the look-up on to the map.
    static constexpr size_t kConnectionSlots = 8192;
    static_assert((kConnectionSlots & (kConnectionSlots - 1)) == 0);

    Connection* Find(ConnectionHandle handle) const
    {
        Connection* slot = connectionSlots[handle & (kConnectionSlots - 1)];
        if (slot != nullptr && slot->handle == handle)
            return slot;
        auto it = connections.find(handle);
        return it == connections.end() ? nullptr : it->second.get();
    }

    // Both locks held. The connection's handle is set.
    void AddConnection(std::unique_ptr<Connection> connection)
    {
        Connection*& slot = connectionSlots[connection->handle & (kConnectionSlots - 1)];
        if (slot == nullptr)
            slot = connection.get();
        const ConnectionHandle handle = connection->handle;
        connections.emplace(handle, std::move(connection));
    }

    // Both locks held; the connection leaves the map next.
    void ForgetConnection(const Connection& connection)
    {
        Connection*& slot = connectionSlots[connection.handle & (kConnectionSlots - 1)];
        if (slot == &connection)
            slot = nullptr;
    }

    // Both locks held.
    void ClearConnections()
    {
        std::fill_n(connectionSlots.get(), kConnectionSlots, nullptr);
        connections.clear();
    }

    static ConnectionHandle HandleOf(const ENetPeer* peer)
    {
        return static_cast<ConnectionHandle>(reinterpret_cast<uintptr_t>(peer->data));
    }

    static void SetHandle(ENetPeer* peer, ConnectionHandle handle)
    {
        peer->data = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    }

    ConnectionInfo InfoQueued(const Connection& c) const;
    void PostStatusQueued(const Connection& c, ConnectionState oldState);
    static void ReadPeerFiguresLocked(Connection& c);
    bool SendFrameLocked(Connection& c, uint8_t channel, ENetPacket* packet);
    static bool HandToEnetLocked(Host& host, ENetPeer* peer, uint8_t channel, ENetPacket* packet);
    static bool FeedBacklogsLocked(Host& host);
    static bool BacklogDue(const Host& host);
    static void DropBacklog(Backlog& backlog);
    static void DropBacklogOf(Host& host, const ENetPeer* peer);
    static Backlog* BacklogOf(Host& host, const ENetPeer* peer);
    static void SendToWireLocked(Host& host);
    static bool FitsWindow(const ENetPeer& peer, const Backlog& backlog, uint64_t epoch, size_t size);
    static bool ClosesAfterBacklog(Host& host, const ENetPeer* peer);
    static void NoteHanded(Backlog& backlog, uint64_t epoch, size_t bytes);
    void SendCloseLocked(Connection& c, int32_t code, const char* text);
    void DiscardLocked(Connection& c);
    void MoveToGroupQueued(Connection& c);
    void StartClosingLocked(Host& host);
    bool MayDestroyLocked(Host& host, Clock::time_point now);
    void DestroyHostLocked(Host& host);

    static bool AllPeersGone(const Host& host)
    {
        for (size_t i = 0; i < host.host->peerCount; ++i)
            if (host.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                return false;
        return true;
    }

    void Wake();
    void NoteEnetWorkLocked(const Host& host);
    static int64_t EnetDueNs(const ENetHost& host, int64_t nowNs);

    // ----- the service thread (NetSocketsService.cpp) -----
    void ServiceLoop();
    static void SealQueued(Connection& c, uint8_t channel);
    static void TakeConnectionQueued(Connection& c, std::vector<Outgoing>& out);
    void TakeBundlesQueued(Host& host, std::vector<Outgoing>& out);
    void EmitHandedOffLocked(std::vector<Host*>& touched);
    void FlushHandedOffLocked();
    bool EmitHandedOffAheadQueued();
    void DropMailboxes();
    void SendTakenLocked(std::vector<Outgoing>& taken);
    void EmitBundlesLocked(Host& host);
    bool BundleQueued(Connection& c, uint8_t channel, const void* data, size_t size);
    Result SendableQueued(const Connection* c) const;
    bool SealOpenRelayQueued(uint8_t channel);
    bool SealOpenRelaysQueued();

    // Whether sends wait on the host for a flush.
    static bool HasQueued(const Host& host) { return host.flushPending || host.queuedBytes > 0; }

    void FlushHostLocked(Host& host);
    void FlushDueLocked();

    enum class Due
    {
        Nothing,
        Wake,    // the service thread must be woken to time the Nagle delay
        Flush,   // the sender must flush the host at once (flushNow is set)
    };

    static Due AccountQueued(Host& host, size_t bytes, int flags);
    Due RelayToListQueued(const ConnectionHandle* connections, int count, uint8_t channel, const void* data,
                          size_t size, int flags, Result* results, bool& wake);
    void PumpHostLocked(Host& host, bool sendBundles = true);
    static void NoteServicePumpLocked(Host& host, int64_t nowNs);
    static void NarrowPeerWindowLocked(Host& host);
    static void WidenPeerWindowLocked(Host& host) { host.host->peerCount = host.peerSlots; }
    static int ENET_CALLBACK WidenForHandshake(ENetHost* host, ENetEvent* event);
    bool AllowPeerWarningLocked(const ENetAddress& from);
    static void ReportSuppressedLocked(uint32_t host, uint64_t count);
    void RefuseLocked(ENetPeer* peer, int32_t code, const char* text);
    void HousekeepingLocked();
    void ExpireUnidentifiedLocked();
    void ForgetUnidentifiedLocked(ENetPeer* peer);
    void EvictPendingLocked(Host& host, ENetPeer* peer);
    void HandleEventLocked(Host& host, ENetEvent& event);
    void OnConnectLocked(Host& host, ENetEvent& event);
    void OnReceiveLocked(Host& host, ENetEvent& event);
    void StageFrameLocked(Connection& c, ENetPacket* packet, const frames::Frame& frame, uint8_t channel);
    bool StageLocked(ENetEvent& event);
    void PublishBatchQueued(Arrived& batch);
    void MergeInboxQueued();
    void PublishQueued();
    void OnDisconnectLocked(Host& /*host*/, ENetEvent& event);
    // Closes every connection and host of the shard and tells its thread to finish once the hosts
    // are gone; the destructor waits for that. Every shard of a side begins before any is waited for:
    // a listen host waits for its siblings on the other shards.
    void BeginStop();
    // ----- a shard's part of the public calls (NetSockets.cpp) -----
    Host* AddListenHost(const ENetAddress& bind, const Options& listenOptions, ListenSocketHandle listen,
                        bool reusePort, const std::shared_ptr<ListenGroup>& group);
    bool CloseListenSocket(ListenSocketHandle socket);
    bool DestroyPollGroup(PollGroupHandle group);
    int ReceiveOnPollGroup(PollGroupHandle group, NetMessage** out, int max);
    void HandOffShared(const ConnectionHandle* connections, int count, const RelayFramesRef& frames, uint8_t channel,
                       Result* results);
    bool HandOffSharedQueued(const ConnectionHandle* connections, int count, const RelayFramesRef& frames,
                             uint8_t channel, Result* results);
    void FlushPending();
    void FlushQueuedHostsLocked();
    void HandOffPending();
    void DropAllSilently();
    // ----- admission across shards -----
    ConnectionHandle NextConnectionHandle();
    void ForgetLeftLocked();
    void ForgetHostAdmissionLocked(const Host& host);
    void ForgetSlotLocked(Host& host, const ENetPeer* peer);
    bool AdmitLocked(Host& host, ENetPeer* peer);
    void EvictPostedLocked();
    void MarkJoinedLocked(const Connection& c);
    void EmitSharedLocked(std::vector<Shared>& shared);

    CallbackDispatcher& dispatcher;
    const size_t shard;
    Admission& admission;
    Mailbox<uint64_t> evictions;   // serials of this shard's peers that another shard turned away
    mutable std::mutex hostLock;
    mutable std::mutex queueLock;
    std::vector<Outgoing> emitting;   // host lock: bundles taken for sending, kept for its capacity
    Arrived arrived;                  // host lock: staged by the running pump
    std::vector<Host*> flushing;      // host lock: hosts of the hand-offs being flushed
    Mailbox<HandedOff> outbox;        // owners' flushes for the service thread
    Mailbox<Arrived> inbox;           // messages taken in, for the receive calls to publish
    OpenRelay openRelay[kChannelCount];   // queue
    std::vector<Result> sealResults;      // queue: scratch of SealOpenRelayQueued
    std::atomic<uint64_t> framesBuilt{0};   // bundle frames made here (see BundleFramesBuilt)
    std::thread thread;
    int wakeFd = -1;
    bool stopping = false;
    // Host lock: the service thread sleeps longer than kServiceIntervalMs. ENet work done by another
    // thread (a pump, a flush) may have set a timer earlier than the thread's wake-up: it wakes the thread.
    bool sleepsLong = false;
    int64_t plannedWakeNs = 0;   // host lock: when the sleeping service thread means to wake
    std::atomic<uint64_t> localSteamId{0};

    std::vector<std::unique_ptr<Host>> hosts;                 // both
    std::map<ListenSocketHandle, Host*> listenSockets;   // both; ordered: the oldest one comes first
    std::unordered_map<ConnectionHandle, std::unique_ptr<Connection>> connections;   // both
    std::unique_ptr<Connection*[]> connectionSlots = std::make_unique<Connection*[]>(kConnectionSlots);   // both
    std::unordered_map<PollGroupHandle, PollGroup> groups;    // queue
    struct Unidentified
    {
        ENetPeer* peer;
        Clock::time_point arrived;
        Clock::time_point deadline;
    };
    std::vector<Unidentified> unidentified;   // connected, no hello yet
    RateLimiter<uint32_t> peerWarnings{kPeerWarningsPerSecond, std::chrono::seconds(1)};   // by IPv4 address
    uint32_t nextConnection = 0;   // both
    uint32_t nextListen = 0;
    uint32_t nextGroup = 0;        // queue
};

// The peers that the caps of a listen socket count, of every shard. Each shard records the peers
// it lets in and forgets those that left (it alone may look at its peers); a shard that must make
// room for a newcomer may pick another shard's peer, marks it evicting and posts its serial to
// that shard, which turns it away. The lock is the transport's innermost: held only to read or
// change the record, never while calling out.
struct NetSocketsAdmission
{
    struct Entry
    {
        NetSockets::Impl::Host* host;   // these two only for the shard that owns the entry
        ENetPeer* peer;
        uint64_t serial;
        ListenSocketHandle listen;
        enet_uint32 address;
        Clock::time_point arrived;
        bool joined = false;     // no longer counts against the pending cap
        bool evicting = false;   // being turned away by its shard: counts for nothing
    };
    std::mutex lock;
    std::vector<std::vector<Entry>> byShard;
    std::vector<NetSockets::Impl*> shards;
    uint64_t nextSerial = 0;
    bool closing = false;   // no shard posts to another any more
};

} // namespace kelvo::steam
