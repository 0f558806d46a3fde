// The public calls of NetSockets (listen sockets, connections, poll groups, sends, receives, closes,
// status) and the helpers they share with the service thread. NetSocketsImpl.h describes the design.
#include "platform/steam/NetSockets.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#include "platform/steam/Callbacks.h"
#include "platform/steam/NetSocketsImpl.h"
#include "platform/steam/NetUtils.h"

namespace kelvo::steam
{

// ----- messages -----
NetMessage::~NetMessage()
{
    if (m_Packet != nullptr)
        enet_packet_destroy(static_cast<ENetPacket*>(m_Packet));
}

void NetMessage::Release()
{
    if (m_Shared == nullptr)
    {
        delete this;
        return;
    }
    // Messages of a shared frame own nothing of their own (m_Packet is null).
    m_Shared->Drop();
}

// ----- helpers -----

ConnectionInfo NetSockets::Impl::InfoQueued(const Connection& c) const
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

void NetSockets::Impl::PostStatusQueued(const Connection& c, ConnectionState oldState)
{
    ConnectionStatusChanged change;
    change.connection = c.handle;
    change.info = InfoQueued(c);
    change.oldState = oldState;
    dispatcher.Post(change);
}

// Reads the peer's figures into the connection (both locks held).
void NetSockets::Impl::ReadPeerFiguresLocked(Connection& c)
{
    if (c.peer == nullptr)
        return;
    c.ping = static_cast<int32_t>(c.peer->roundTripTime);
    // ENet counts lost packets per 65536 sent over its last interval.
    float loss = static_cast<float>(c.peer->packetLoss) / static_cast<float>(ENET_PEER_PACKET_LOSS_SCALE);
    c.quality = 1.0f - std::min(1.0f, loss);
    c.unackedReliable = static_cast<int32_t>(c.peer->reliableDataInTransit);
    const Backlog* backlog = c.host == nullptr || c.host->backlogs.empty() ? nullptr : BacklogOf(*c.host, c.peer);
    c.waitingReliable = backlog != nullptr && backlog->connectId == c.peer->connectID
                            ? static_cast<int32_t>(std::min<size_t>(backlog->bytes, INT32_MAX))
                            : 0;
}

bool NetSockets::Impl::SendFrameLocked(Connection& c, uint8_t channel, ENetPacket* packet)
{
    if (c.peer == nullptr || !HandToEnetLocked(*c.host, c.peer, channel, packet))
    {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

namespace
{
// Lets go of a reference the backlog held: the last one (ENet holds none) frees the packet.
void ReleaseHeld(ENetPacket* packet)
{
    if (--packet->referenceCount == 0)
        enet_packet_destroy(packet);
}

// The reliable bytes ENet lets a peer have unacknowledged, as its own send pass reckons it.
size_t WindowOf(const ENetPeer& peer)
{
    return std::max<size_t>(static_cast<size_t>(peer.packetThrottle) * peer.windowSize / ENET_PEER_PACKET_THROTTLE_SCALE,
                            peer.mtu);
}
} // namespace

NetSockets::Impl::Backlog* NetSockets::Impl::BacklogOf(Host& host, const ENetPeer* peer)
{
    if (host.host == nullptr || peer < host.host->peers || peer >= host.host->peers + host.peerSlots)
        return nullptr;
    if (host.backlogs.size() != host.peerSlots)
        host.backlogs.resize(host.peerSlots);
    return &host.backlogs[static_cast<size_t>(peer - host.host->peers)];
}

// Whether ENet would put `size` more reliable bytes for the peer on the wire at the next send: what
// is in flight plus what was handed to it since the last send stays within the window (a frame
// alone always goes, as in ENet).
bool NetSockets::Impl::FitsWindow(const ENetPeer& peer, const Backlog& backlog, uint64_t epoch, size_t size)
{
    const size_t waiting = backlog.epoch == epoch ? backlog.handed : 0;
    const size_t inFlight = static_cast<size_t>(peer.reliableDataInTransit) + waiting;
    return inFlight == 0 || inFlight + size <= WindowOf(peer);
}

// Counts reliable bytes just handed to ENet toward what the next send puts in flight.
void NetSockets::Impl::NoteHanded(Backlog& backlog, uint64_t epoch, size_t bytes)
{
    if (backlog.epoch != epoch)
    {
        backlog.epoch = epoch;
        backlog.handed = 0;
    }
    backlog.handed += bytes;
}

// Hands one frame to ENet, or holds a reliable one back in the peer's backlog when the window
// cannot take it (or older frames wait there). False when ENet refused it: the caller keeps its
// packet. A held packet carries a reference of the backlog's, so frames several peers share stay.
bool NetSockets::Impl::HandToEnetLocked(Host& host, ENetPeer* peer, uint8_t channel, ENetPacket* packet)
{
    Backlog* backlog = nullptr;
    if (channel == kReliableChannel && (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0 &&
        peer->state == ENET_PEER_STATE_CONNECTED)
        backlog = BacklogOf(host, peer);
    if (backlog == nullptr)
        return enet_peer_send(peer, channel, packet) == 0;
    if (backlog->connectId != peer->connectID)
    {
        // A frame of an earlier peer of the slot that no feed has dropped yet.
        DropBacklog(*backlog);
        backlog->connectId = peer->connectID;
    }
    if (backlog->packets.empty() && !backlog->closeAfter &&
        FitsWindow(*peer, *backlog, host.sendEpoch, packet->dataLength))
    {
        if (enet_peer_send(peer, channel, packet) != 0)
            return false;
        NoteHanded(*backlog, host.sendEpoch, packet->dataLength);
        return true;
    }
    ++packet->referenceCount;
    backlog->packets.push_back(packet);
    backlog->bytes += packet->dataLength;
    if (!backlog->listed)
    {
        backlog->listed = true;
        host.backlogged.push_back(static_cast<uint32_t>(peer - host.host->peers));
    }
    return true;
}

// Frees what a backlog holds (its peer is gone, or its slot went to another peer).
void NetSockets::Impl::DropBacklog(Backlog& backlog)
{
    for (ENetPacket* packet : backlog.packets)
        ReleaseHeld(packet);
    backlog.packets.clear();
    backlog.bytes = 0;
    backlog.closeAfter = false;
    backlog.handed = 0;
}

void NetSockets::Impl::DropBacklogOf(Host& host, const ENetPeer* peer)
{
    if (host.backlogs.empty())
        return;
    if (Backlog* backlog = BacklogOf(host, peer))
        DropBacklog(*backlog);   // it leaves the list at the next feed
}

// Hands ENet what its peers' windows have room for now, oldest first; a close that waited for a
// backlog goes once it is empty. A peer that left loses its backlog. True when anything was handed
// (a send to the wire is due).
bool NetSockets::Impl::FeedBacklogsLocked(Host& host)
{
    bool fed = false;
    for (size_t i = 0; i < host.backlogged.size();)
    {
        const uint32_t index = host.backlogged[i];
        ENetPeer* peer = &host.host->peers[index];
        Backlog& backlog = host.backlogs[index];
        if (peer->state != ENET_PEER_STATE_CONNECTED || peer->connectID != backlog.connectId)
            DropBacklog(backlog);
        while (!backlog.packets.empty() &&
               FitsWindow(*peer, backlog, host.sendEpoch, backlog.packets.front()->dataLength))
        {
            ENetPacket* packet = backlog.packets.front();
            backlog.packets.pop_front();
            backlog.bytes -= packet->dataLength;
            if (enet_peer_send(peer, kReliableChannel, packet) == 0)
            {
                NoteHanded(backlog, host.sendEpoch, packet->dataLength);
                fed = true;
            }
            ReleaseHeld(packet);
        }
        if (backlog.packets.empty() && backlog.closeAfter)
        {
            backlog.closeAfter = false;
            enet_peer_disconnect_later(peer, backlog.closeData);
            fed = true;
        }
        if (backlog.packets.empty())
        {
            backlog.listed = false;
            host.backlogged[i] = host.backlogged.back();
            host.backlogged.pop_back();
        }
        else
        {
            ++i;
        }
    }
    return fed;
}

// Whether a backlog could be fed now (the service thread must not sleep on it).
bool NetSockets::Impl::BacklogDue(const Host& host)
{
    for (uint32_t index : host.backlogged)
    {
        const ENetPeer& peer = host.host->peers[index];
        const Backlog& backlog = host.backlogs[index];
        if (peer.state != ENET_PEER_STATE_CONNECTED || peer.connectID != backlog.connectId ||
            backlog.packets.empty() ||
            FitsWindow(peer, backlog, host.sendEpoch, backlog.packets.front()->dataLength))
            return true;
    }
    return false;
}

// Whether the peer's close waits behind its backlog (the peer stays until it has gone).
bool NetSockets::Impl::ClosesAfterBacklog(Host& host, const ENetPeer* peer)
{
    if (host.backlogs.empty())
        return false;
    const Backlog* backlog = BacklogOf(host, peer);
    return backlog != nullptr && backlog->closeAfter && backlog->connectId == peer->connectID;
}

// Feeds the backlogs and puts what ENet holds for the host on the wire.
void NetSockets::Impl::SendToWireLocked(Host& host)
{
    sendbatch::Scope batch(host.BatchedSocket());
    FeedBacklogsLocked(host);
    enet_host_flush(host.host);
    ++host.sendEpoch;
}

void NetSockets::Impl::SendCloseLocked(Connection& c, int32_t code, const char* text)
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
        // Waits until everything queued (the close frame last) is acknowledged; behind a backlog,
        // until the backlog has gone to ENet too.
        const enet_uint32 data = kDisconnectOnPurpose | (static_cast<uint32_t>(code) & 0x7FFFFFFFu);
        Backlog* backlog = c.host->backlogs.empty() ? nullptr : BacklogOf(*c.host, c.peer);
        if (backlog != nullptr && !backlog->packets.empty())
        {
            backlog->closeAfter = true;
            backlog->closeData = data;
        }
        else
        {
            enet_peer_disconnect_later(c.peer, data);
        }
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
void NetSockets::Impl::DiscardLocked(Connection& c)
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
void NetSockets::Impl::MoveToGroupQueued(Connection& c)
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

void NetSockets::Impl::StartClosingLocked(Host& host)
{
    if (host.closing)
        return;
    host.closing = true;
    host.closeDeadline = Clock::now() + kCloseGrace;
    if (host.group != nullptr)
    {
        // The first host of the port to close sets the grace for all of them.
        int64_t first = 0;
        const int64_t mine = host.closeDeadline.time_since_epoch().count();
        static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
        if (!host.group->deadlineNs.compare_exchange_strong(first, mine))
            host.closeDeadline = Clock::time_point(Clock::duration(first));
    }
    for (size_t i = 0; i < host.host->peerCount; ++i)
    {
        ENetPeer* peer = &host.host->peers[i];
        if (peer->state != ENET_PEER_STATE_DISCONNECTED && HandleOf(peer) == kNoConnection &&
            peer->state != ENET_PEER_STATE_DISCONNECT_LATER && peer->state != ENET_PEER_STATE_DISCONNECTING &&
            !ClosesAfterBacklog(host, peer))
            enet_peer_disconnect(peer, kDisconnectOnPurpose);
    }
    unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                      [&](const auto& entry) { return entry.peer->host == host.host; }),
                       unidentified.end());
}

// Whether a closing host may go: the hosts its port is shared with are done with their peers too
// (see ListenGroup), or the grace ran out.
bool NetSockets::Impl::MayDestroyLocked(Host& host, Clock::time_point now)
{
    if (!host.closing)
        return false;
    if (!host.done && AllPeersGone(host))
    {
        host.done = true;
        if (host.group != nullptr)
            host.group->busy.fetch_sub(1);
    }
    if (now >= host.closeDeadline)
        return true;
    return host.done && (host.group == nullptr || host.group->busy.load() == 0);
}

// Destroys the host's ENet host (its peers reset without a word); the Host stays for the caller to erase.
void NetSockets::Impl::DestroyHostLocked(Host& host)
{
    if (host.host == nullptr)
        return;
    ForgetHostAdmissionLocked(host);
    if (!host.done && host.group != nullptr)
        host.group->busy.fetch_sub(1);
    host.done = true;
    for (Backlog& backlog : host.backlogs)
        DropBacklog(backlog);
    host.backlogs.clear();
    host.backlogged.clear();
    WidenPeerWindowLocked(host);   // ENet resets and frees every slot it made
    enet_host_destroy(host.host);
    host.host = nullptr;
}

void NetSockets::Impl::Wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
}

namespace
{
// What every host of ours gets, listening or connecting: ENet refuses bigger packets both ways, so a
// peer cannot make us reassemble more than one message; and room for what hundreds of peers send
// while the threads that read the socket wait for a core: with ENet's own 256 KB a descheduled reader
// lost datagrams, and every reliable command behind a lost one then waited in a list ENet walks per
// arriving command (the kernel caps the size).
void SetHostLimits(ENetHost* host)
{
    host->maximumPacketSize = kMaxMessageSize + 1;
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, static_cast<int>(kListenSocketBufferBytes));
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, static_cast<int>(kListenSocketBufferBytes));
}
} // namespace

// A listen host of this shard on the address. With reusePort, other shards bind the same port, and
// the kernel keeps each peer's datagrams on one of the sockets. Null when it cannot be bound.
NetSockets::Impl::Host* NetSockets::Impl::AddListenHost(const ENetAddress& bind, const Options& listenOptions,
                                                        ListenSocketHandle listen, bool reusePort,
                                                        const std::shared_ptr<ListenGroup>& group)
{
    std::lock_guard guard(hostLock);
    // ENet binds no socket without an address: ours is bound here, after the option that lets the
    // other shards share its port.
    ENetHost* host = enet_host_create(nullptr, static_cast<size_t>(listenOptions.maxConnections), kChannelCount, 0, 0);
    if (host == nullptr)
        return nullptr;
    const int one = 1;
    if ((reusePort && ::setsockopt(host->socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) ||
        enet_socket_bind(host->socket, &bind) != 0)
    {
        enet_host_destroy(host);
        return nullptr;
    }
    host->address = bind;
    SetHostLimits(host);
    auto entry = std::make_unique<Host>();
    entry->host = host;
    entry->peerSlots = host->peerCount;
    entry->options = listenOptions;
    entry->admitted.assign(entry->peerSlots, 0);
    host->intercept = &Impl::WidenForHandshake;
    NarrowPeerWindowLocked(*entry);
    // ENet itself ignores the handshakes of an address with twice the cap, so a flood of them never
    // reaches us; below that we turn the extra ones away with a reason and a line.
    host->duplicatePeers = std::min<size_t>(static_cast<size_t>(listenOptions.maxConnections),
                                            static_cast<size_t>(entry->options.maxPerAddress) * 2);
    ENetAddress actual{};
    enet_socket_get_address(host->socket, &actual);
    entry->bound = FromEnet(actual);
    entry->listen = listen;
    entry->group = group;
    group->busy.fetch_add(1);
    Host* added = entry.get();
    {
        std::lock_guard queued(queueLock);
        listenSockets.emplace(listen, added);
        hosts.push_back(std::move(entry));
    }
    Wake();
    return added;
}

// What a send to the connection would find: OK, NoConnection (unknown, closed or gone) or
// InvalidState (nothing goes to a client before it is accepted; a client waits for its link).
Result NetSockets::Impl::SendableQueued(const Connection* c) const
{
    if (c == nullptr || c->link == Link::Gone || c->state == ConnectionState::ClosedByPeer ||
        c->state == ConnectionState::ProblemDetectedLocally)
        return Result::NoConnection;
    if (c->link != Link::Up || (!c->clientSide && c->state != ConnectionState::Connected))
        return Result::InvalidState;
    return Result::OK;
}

// The shard's part of SendMessagesToConnections: each recipient's bundles of the channel so far,
// then the shared frames, are handed to the service thread in one piece.
void NetSockets::Impl::HandOffShared(const ConnectionHandle* connections, int count, const RelayFramesRef& frames,
                                     uint8_t channel, Result* results)
{
    bool wake = false;
    {
        std::lock_guard queued(queueLock);
        wake = HandOffSharedQueued(connections, count, frames, channel, results);
    }
    if (wake)
        Wake();
}

// HandOffShared with the queue lock held; true when the service thread must be woken.
bool NetSockets::Impl::HandOffSharedQueued(const ConnectionHandle* connections, int count,
                                           const RelayFramesRef& frames, uint8_t channel, Result* results)
{
    const size_t bytes = frames->bytes.size();
    // A relay still open on the channel was sent before these frames.
    bool wake = SealOpenRelayQueued(channel);
    {
        std::vector<HandedOff> handed;   // one per host of the recipients (a listen socket each)
        handed.reserve(1);
        for (int i = 0; i < count; ++i)
        {
            Connection* c = Find(connections[i]);
            results[i] = SendableQueued(c);
            if (results[i] != Result::OK)
                continue;
            auto it = std::find_if(handed.begin(), handed.end(), [&](const HandedOff& h) { return h.host == c->host; });
            if (it == handed.end())
            {
                handed.push_back({c->host, {}, {}});
                handed.back().shared.push_back({frames.Share(), channel, {}});
                handed.back().shared.back().recipients.reserve(static_cast<size_t>(count - i));
                it = handed.end() - 1;
            }
            // What the connection has bundled on the channel goes first.
            SealQueued(*c, channel);
            for (ENetPacket* packet : c->sealed[channel])
                it->bundles.push_back({c, channel, packet});
            c->sealed[channel].clear();
            it->shared.back().recipients.push_back(c);
        }
        // The frames are held once per host, whatever the number of recipients.
        for (HandedOff& h : handed)
        {
            if (AccountQueued(*h.host, bytes, 0) == Due::Wake)
                wake = true;
            outbox.Post(std::move(h));
        }
    }
    return wake;
}

// A small message to a list of connections (no-Nagle sends excepted): added to the shard's open
// relay on its channel when the list and what a send to each of them finds are those of the calls
// before, else the open relay is handed off and a new one opened for this list. results[i] is what
// the send found for connections[i]; the Due is the first recipient's host's.
NetSockets::Impl::Due NetSockets::Impl::RelayToListQueued(const ConnectionHandle* connections, int count,
                                                          uint8_t channel, const void* data, size_t size, int flags,
                                                          Result* results, bool& wake)
{
    Host* host = nullptr;
    for (int i = 0; i < count; ++i)
    {
        const Connection* c = Find(connections[i]);
        results[i] = SendableQueued(c);
        if (host == nullptr && results[i] == Result::OK)
            host = c->host;
    }
    OpenRelay& open = openRelay[channel];
    if (open.frames && !(open.list.size() == static_cast<size_t>(count) &&
                         std::equal(open.list.begin(), open.list.end(), connections) &&
                         std::equal(open.results.begin(), open.results.end(), results)))
        wake = SealOpenRelayQueued(channel) || wake;
    if (host == nullptr)
        return Due::Nothing;   // no one to send to
    if (!open.frames)
    {
        open.frames = RelayFramesRef(new RelayFrames);
        open.list.assign(connections, connections + count);
        open.results.assign(results, results + count);
        for (int i = 0; i < count; ++i)
            if (results[i] == Result::OK)
                Find(connections[i])->inOpenRelay[channel] = true;
    }
    open.frames->Append(data, size, BundleLimit(channel));
    // The relay leaves with the first recipient's host's flush (or Nagle delay): any flush hands
    // every open relay off first.
    return AccountQueued(*host, size + frames::kBundledHeaderSize, flags);
}

// Hands the open relay of the channel off as shared frames (after what its recipients were sent
// before); true when the service thread must be woken.
bool NetSockets::Impl::SealOpenRelayQueued(uint8_t channel)
{
    OpenRelay& open = openRelay[channel];
    if (!open.frames)
        return false;
    const RelayFramesRef frames = std::move(open.frames);
    for (ConnectionHandle handle : open.list)
        if (Connection* c = Find(handle))
            c->inOpenRelay[channel] = false;
    framesBuilt.fetch_add(frames->spans.size(), std::memory_order_relaxed);
    sealResults.resize(open.list.size());
    return HandOffSharedQueued(open.list.data(), static_cast<int>(open.list.size()), frames, channel,
                               sealResults.data());
}

bool NetSockets::Impl::SealOpenRelaysQueued()
{
    bool wake = false;
    for (uint8_t channel = 0; channel < kChannelCount; ++channel)
        wake = SealOpenRelayQueued(channel) || wake;
    return wake;
}

// ----- the public calls -----

NetSockets::NetSockets(CallbackDispatcher& dispatcher, int serviceThreads)
    : m_Admission(std::make_unique<NetSocketsAdmission>())
{
    const size_t count = static_cast<size_t>(std::clamp(serviceThreads, 1, static_cast<int>(kMaxShards)));
    m_Admission->byShard.resize(count);
    m_Admission->shards.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        m_Shards.push_back(std::make_unique<Impl>(dispatcher, i, *m_Admission));
        m_Admission->shards[i] = m_Shards.back().get();
    }
}

NetSockets::~NetSockets()
{
    {
        std::lock_guard guard(m_Admission->lock);
        m_Admission->closing = true;
    }
    // Every shard closes before any is waited for: a listen host keeps its socket until its
    // siblings on the other shards are done too. (A shard that posted to another before it saw
    // `closing` did so under its host lock, which its BeginStop waits for.)
    for (auto& shard : m_Shards)
        shard->BeginStop();
    m_Shards.clear();
}

int NetSockets::DefaultServiceThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    // A full server's relays keep one thread per core busy: on four cores, two threads fell behind
    // at 999 players while four kept up.
    return std::clamp(cores, 1, 4);
}

int NetSockets::ServiceThreads() const
{
    return static_cast<int>(m_Shards.size());
}

NetSockets::Impl* NetSockets::ShardOf(ConnectionHandle connection) const
{
    const size_t shard = connection >> kShardShift;
    return shard < m_Shards.size() ? m_Shards[shard].get() : nullptr;
}

int NetSockets::ServiceThreadOf(ConnectionHandle connection) const
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return -1;
    std::lock_guard guard(impl->queueLock);
    return impl->Find(connection) != nullptr ? static_cast<int>(impl->shard) : -1;
}

namespace
{
constexpr int kUnsharedPortAttempts = 8;

// A UDP port on the address (ENet's order: the host in network order) that no socket holds at the
// moment of the call, or 0 when none could be had.
uint16_t UnsharedUdpPort(uint32_t networkOrderHost)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = networkOrderHost;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}
} // namespace

ListenSocketHandle NetSockets::CreateListenSocketIP(const NetAddress& address, int optionCount,
                                                    const ConfigValue* options)
{
    if (!address.IsIPv4())
    {
        NetDebug(DebugLevel::Error, "cannot listen on %s: only IPv4 is supported", address.ToString(true).c_str());
        return kNoListenSocket;
    }
    const Options listenOptions = ReadOptions(optionCount, options);
    ENetAddress bind = ToEnet(address);
    ListenSocketHandle handle = kNoListenSocket;
    {
        Impl* impl = m_Shards.front().get();
        std::lock_guard guard(impl->hostLock);
        handle = Impl::NextHandle(impl->nextListen, impl->listenSockets);
    }
    // Every shard binds the same port. One left to the system is first taken by a socket without
    // SO_REUSEPORT: with the option set, the system's own choice may be a port another socket of
    // this user already shares that way (another server's), and the two would split each other's
    // datagrams. A process may take the port between the probe and the bind: then another port.
    const bool systemPort = bind.port == 0 && m_Shards.size() > 1;
    for (int attempt = 1;; ++attempt)
    {
        if (systemPort && (bind.port = UnsharedUdpPort(bind.host)) == 0)
            break;
        auto group = std::make_shared<ListenGroup>();
        bool bound = true;
        for (auto& shard : m_Shards)
        {
            Impl::Host* host = shard->AddListenHost(bind, listenOptions, handle, m_Shards.size() > 1, group);
            if (host == nullptr)
            {
                bound = false;
                break;
            }
            bind.port = host->bound.port;
        }
        if (bound)
            return handle;
        CloseListenSocket(handle);
        if (!systemPort || attempt == kUnsharedPortAttempts)
            break;
    }
    NetDebug(DebugLevel::Error, "cannot listen on %s", address.ToString(true).c_str());
    return kNoListenSocket;
}

namespace
{
// Asks every shard (each holds its own copy of what is shared, e.g. a listen socket or a poll group):
// true when any of them had it.
template <class Shards, class Ask>
bool AnyShard(Shards& shards, Ask ask)
{
    bool found = false;
    for (auto& shard : shards)
        found = ask(*shard) || found;
    return found;
}
} // namespace

bool NetSockets::CloseListenSocket(ListenSocketHandle socket)
{
    return AnyShard(m_Shards, [&](Impl& shard) { return shard.CloseListenSocket(socket); });
}

bool NetSockets::Impl::CloseListenSocket(ListenSocketHandle socket)
{
    Impl* impl = this;
    std::lock_guard guard(impl->hostLock);
    auto it = impl->listenSockets.find(socket);
    if (it == impl->listenSockets.end())
        return false;
    Impl::Host* host = it->second;
    for (auto c = impl->connections.begin(); c != impl->connections.end();)
    {
        if (c->second->host == host)
        {
            impl->SendCloseLocked(*c->second, 0, "");
            impl->DiscardLocked(*c->second);
            std::lock_guard queued(impl->queueLock);
            impl->ForgetConnection(*c->second);
            c = impl->connections.erase(c);
        }
        else
        {
            ++c;
        }
    }
    impl->StartClosingLocked(*host);
    {
        std::lock_guard queued(impl->queueLock);
        impl->listenSockets.erase(it);
    }
    impl->Wake();
    return true;
}

uint16_t NetSockets::GetListenPort(ListenSocketHandle socket) const
{
    NetAddress address;
    return GetListenAddress(socket, &address) ? address.port : 0;
}

bool NetSockets::GetListenAddress(ListenSocketHandle socket, NetAddress* address) const
{
    Impl* impl = m_Shards.front().get();
    std::lock_guard guard(impl->queueLock);
    auto it = socket == kNoListenSocket ? impl->listenSockets.begin() : impl->listenSockets.find(socket);
    if (it == impl->listenSockets.end())
        return false;
    *address = it->second->bound;
    return true;
}

Result NetSockets::AcceptConnection(ConnectionHandle connection)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return Result::NoConnection;
    std::lock_guard guard(impl->hostLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr)
        return Result::NoConnection;
    if (c->clientSide || c->state != ConnectionState::Connecting || c->peer == nullptr)
        return Result::InvalidState;
    ENetPacket* packet = enet_packet_create(nullptr, frames::kAcceptSize, ENET_PACKET_FLAG_RELIABLE);
    frames::WriteAccept(packet->data);
    if (!impl->SendFrameLocked(*c, kReliableChannel, packet))
        return Result::NoConnection;
    SetPeerTimeout(c->peer, c->options.timeoutConnected);
    {
        std::lock_guard queued(impl->queueLock);
        c->state = ConnectionState::Connected;
        impl->MoveToGroupQueued(*c);
        impl->PostStatusQueued(*c, ConnectionState::Connecting);
        // The accept is the answer the client waits for: no Nagle delay.
        Impl::AccountQueued(*c->host, frames::kAcceptSize, kSendNoNagle);
    }
    impl->FlushDueLocked();
    return Result::OK;
}

bool NetSockets::MarkConnectionJoined(ConnectionHandle connection)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    std::lock_guard guard(impl->hostLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr || c->clientSide)
        return false;
    c->joined = true;
    impl->MarkJoinedLocked(*c);
    return true;
}

PollGroupHandle NetSockets::CreatePollGroup()
{
    // One handle for the group in every shard.
    PollGroupHandle handle = kNoPollGroup;
    {
        Impl* impl = m_Shards.front().get();
        std::lock_guard guard(impl->queueLock);
        handle = Impl::NextHandle(impl->nextGroup, impl->groups);
    }
    for (auto& impl : m_Shards)
    {
        std::lock_guard guard(impl->queueLock);
        impl->groups.emplace(handle, Impl::PollGroup{});
    }
    return handle;
}

bool NetSockets::DestroyPollGroup(PollGroupHandle group)
{
    return AnyShard(m_Shards, [&](Impl& shard) { return shard.DestroyPollGroup(group); });
}

bool NetSockets::Impl::DestroyPollGroup(PollGroupHandle group)
{
    Impl* impl = this;
    std::lock_guard guard(impl->queueLock);
    auto it = impl->groups.find(group);
    if (it == impl->groups.end())
        return false;
    impl->MergeInboxQueued();
    // Messages waiting in the group go back to their connections, in order.
    for (NetMessage* message : it->second.queue)
        if (Impl::Connection* c = impl->Find(message->connection))
            c->queue.push_back(message);
        else
            message->Release();
    impl->groups.erase(it);
    for (auto& [handle, c] : impl->connections)
        if (c->group == group)
            c->group = kNoPollGroup;
    return true;
}

bool NetSockets::SetConnectionPollGroup(ConnectionHandle connection, PollGroupHandle group)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    std::lock_guard guard(impl->queueLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr || (group != kNoPollGroup && impl->groups.count(group) == 0))
        return false;
    impl->MergeInboxQueued();
    if (c->group == group)
        return true;
    if (c->group != kNoPollGroup)
    {
        // Take this connection's messages back out of the old group, keeping their order.
        auto& queue = impl->groups[c->group].queue;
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
    impl->MoveToGroupQueued(*c);
    return true;
}

int NetSockets::ReceiveMessagesOnPollGroup(PollGroupHandle group, NetMessage** out, int max)
{
    if (out == nullptr)
        return -1;
    // Each shard in turn, starting one further each call, so no shard's connections wait behind
    // another's when the caller's budget runs out.
    const size_t count = m_Shards.size();
    const size_t first = count == 1 ? 0 : m_NextReceiveShard.fetch_add(1, std::memory_order_relaxed) % count;
    int taken = 0;
    for (size_t i = 0; i < count && taken < max; ++i)
    {
        const int got = m_Shards[(first + i) % count]->ReceiveOnPollGroup(group, out + taken, max - taken);
        if (got < 0)
            return -1;
        taken += got;
    }
    return taken;
}

int NetSockets::Impl::ReceiveOnPollGroup(PollGroupHandle group, NetMessage** out, int max)
{
    Impl* impl = this;
    bool empty = false;
    {
        std::lock_guard queued(impl->queueLock);
        auto it = impl->groups.find(group);
        if (it == impl->groups.end())
            return -1;
        impl->MergeInboxQueued();
        empty = it->second.queue.empty();
        // A caller that receives keeps its sockets' datagrams and flushes in hand (also when its
        // receive budget leaves messages waiting and it does not pump).
        const int64_t nowNs = NowNs();
        for (auto& [handle, listening] : impl->listenSockets)
            if (!listening->closing)
                listening->lastCallerPumpNs = nowNs;
    }
    if (empty)
    {
        // Nothing waiting: look at the sockets now rather than wait for the service thread. Should
        // that thread be busy with them (writing a flush, taking datagrams in), the caller does not
        // wait: what it takes in is there for the next call.
        std::unique_lock host(impl->hostLock, std::try_to_lock);
        if (host.owns_lock())
            for (auto& [handle, listening] : impl->listenSockets)
                if (!listening->closing)
                    // A flush handed to the service thread stays its work.
                    impl->PumpHostLocked(*listening, impl->outbox.Empty());
    }
    std::lock_guard queued(impl->queueLock);
    auto it = impl->groups.find(group);
    if (it == impl->groups.end())
        return -1;
    impl->MergeInboxQueued();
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
    for (auto& impl : m_Shards)
        impl->localSteamId.store(steamId);
}

uint64_t NetSockets::GetLocalSteamID() const
{
    return m_Shards.front()->localSteamId.load();
}

ConnectionHandle NetSockets::ConnectByIPAddress(const NetAddress& address, int optionCount,
                                                const ConfigValue* options)
{
    if (!address.IsIPv4() || address.IsAny() || address.port == 0)
    {
        NetDebug(DebugLevel::Error, "cannot connect to %s", address.ToString(true).c_str());
        return kNoConnection;
    }
    // Connections of this side go through the first service thread.
    Impl* impl = m_Shards.front().get();
    std::lock_guard guard(impl->hostLock);
    ENetHost* host = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
    if (host == nullptr)
        return kNoConnection;
    SetHostLimits(host);
    ENetAddress target = ToEnet(address);
    ENetPeer* peer = enet_host_connect(host, &target, kChannelCount, frames::kConnectMagic);
    if (peer == nullptr)
    {
        enet_host_destroy(host);
        return kNoConnection;
    }
    auto entry = std::make_unique<Impl::Host>();
    entry->host = host;
    entry->peerSlots = host->peerCount;
    entry->options = ReadOptions(optionCount, options);
    auto connection = std::make_unique<Impl::Connection>();
    connection->host = entry.get();
    connection->peer = peer;
    connection->clientSide = true;
    connection->helloId = impl->localSteamId.load();
    connection->state = ConnectionState::Connecting;
    connection->identity.type = IdentityType::IPAddress;
    connection->identity.address = address;
    connection->address = address;
    connection->options = entry->options;
    SetPeerTimeout(peer, connection->options.timeoutInitial);
    Impl::ReadPeerFiguresLocked(*connection);
    ConnectionHandle handle = kNoConnection;
    {
        std::lock_guard queued(impl->queueLock);
        connection->handle = impl->NextConnectionHandle();
        handle = connection->handle;
        Impl::SetHandle(peer, handle);
        impl->PostStatusQueued(*connection, ConnectionState::None);
        impl->AddConnection(std::move(connection));
        impl->hosts.push_back(std::move(entry));
    }
    impl->Wake();
    return handle;
}

Result NetSockets::SendMessageToConnection(ConnectionHandle connection, const void* data, uint32_t size, int flags,
                                           int64_t* outMessageNumber)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return Result::NoConnection;
    Result result = Result::Fail;
    SendToConnections(*impl, &connection, 1, data, size, flags, &result, outMessageNumber);
    return result;
}

namespace
{
// A list of connections split by shard, with each one's place in the list (results go back there).
struct ByShard
{
    std::vector<ConnectionHandle> handles[kMaxShards];
    std::vector<int> places[kMaxShards];
    std::vector<Result> results;

    // False when the list is empty or names no shard.
    void Split(const ConnectionHandle* connections, int count, size_t shards)
    {
        for (size_t s = 0; s < shards; ++s)
        {
            handles[s].clear();
            places[s].clear();
        }
        for (int i = 0; i < count; ++i)
        {
            const size_t s = connections[i] >> kShardShift;
            if (s >= shards)
                continue;
            handles[s].push_back(connections[i]);
            places[s].push_back(i);
        }
    }

    // Calls send(shard index, its handles, their count, their results) once per shard with a share
    // of the list, and puts each result back in the caller's place (a handle of no shard names no
    // connection).
    template <class Send>
    void ForEachShare(const ConnectionHandle* connections, int count, size_t shards, Result* out, Send send)
    {
        Split(connections, count, shards);
        for (int i = 0; i < count; ++i)
            out[i] = Result::NoConnection;
        for (size_t s = 0; s < shards; ++s)
        {
            if (handles[s].empty())
                continue;
            results.assign(handles[s].size(), Result::Fail);
            send(s, handles[s].data(), static_cast<int>(handles[s].size()), results.data());
            for (size_t k = 0; k < handles[s].size(); ++k)
                out[places[s][k]] = results[k];
        }
    }
};
} // namespace

void NetSockets::SendMessageToConnections(const ConnectionHandle* connections, int count, const void* data,
                                          uint32_t size, int flags, Result* results)
{
    if (count <= 0 || connections == nullptr || results == nullptr)
        return;
    if (m_Shards.size() == 1)
        return SendToConnections(*m_Shards.front(), connections, count, data, size, flags, results, nullptr);
    // One call per shard for its share of the list.
    thread_local ByShard split;
    split.ForEachShare(connections, count, m_Shards.size(), results,
                       [&](size_t s, const ConnectionHandle* handles, int n, Result* shareResults) {
                           SendToConnections(*m_Shards[s], handles, n, data, size, flags, shareResults, nullptr);
                       });
}

void NetSockets::SendMessagesToConnections(const ConnectionHandle* connections, int count, const Outgoing* messages,
                                           int messageCount, Result* results)
{
    if (count <= 0 || connections == nullptr || results == nullptr || messageCount <= 0 || messages == nullptr)
        return;
    // The bundle frames of each channel, built once for every recipient of every shard. A message
    // that cannot be bundled goes the ordinary way, after what was bundled before it.
    RelayFramesRef frames[kChannelCount];
    auto sealShared = [&](uint8_t channel) {
        RelayFramesRef done = std::move(frames[channel]);
        if (!done || done->spans.empty())
            return;
        m_Shards.front()->framesBuilt.fetch_add(done->spans.size(), std::memory_order_relaxed);
        thread_local ByShard split;
        split.ForEachShare(connections, count, m_Shards.size(), results,
                           [&](size_t s, const ConnectionHandle* handles, int n, Result* shareResults) {
                               m_Shards[s]->HandOffShared(handles, n, done, channel, shareResults);
                           });
    };
    for (int m = 0; m < messageCount; ++m)
    {
        const Outgoing& message = messages[m];
        const uint8_t channel = (message.flags & kSendReliable) != 0 ? kReliableChannel : kUnreliableChannel;
        const bool bundled = message.size >= 1 && message.size <= frames::kMaxBundled && message.data != nullptr &&
                             (message.flags & kSendNoNagle) == 0;
        if (!bundled)
        {
            sealShared(channel);
            SendMessageToConnections(connections, count, message.data, message.size, message.flags, results);
            continue;
        }
        RelayFramesRef& block = frames[channel];
        if (!block)
        {
            // Room for every message of the call once: the frames are written without a copy.
            block = RelayFramesRef(new RelayFrames);
            size_t room = 0;
            // (up to the next message sent on its own, which closes the frames of its channel)
            for (int k = m; k < messageCount && messages[k].size <= frames::kMaxBundled; ++k)
                room += 1 + frames::kBundledHeaderSize + messages[k].size;
            block->bytes.reserve(std::min<size_t>(room, size_t{1} << 20));
        }
        block->Append(message.data, message.size, BundleLimit(channel));
    }
    for (uint8_t channel = 0; channel < kChannelCount; ++channel)
        sealShared(channel);
}

void NetSockets::SendToConnections(Impl& implRef, const ConnectionHandle* connections, int count, const void* data,
                                   uint32_t size, int flags, Result* results, int64_t* outMessageNumber)
{
    Impl* impl = &implRef;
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

    std::unique_lock host(impl->hostLock, std::defer_lock);
    if (!bundled || (flags & kSendNoNagle) != 0)
        host.lock();
    bool wake = false;
    bool flush = false;
    int perConnection = count;   // recipients whose messages go into their own bundles or packets
    auto note = [&](Impl::Due due) {
        wake = wake || due == Impl::Due::Wake;
        flush = flush || due == Impl::Due::Flush;
    };
    {
        std::lock_guard queued(impl->queueLock);
        if (packet != nullptr)
        {
            // Our own reference: a flush in the loop may send (and release) the copies queued so far.
            ++packet->referenceCount;
            // What was handed off goes to ENet before anything of this send.
            wake = impl->EmitHandedOffAheadQueued();
        }
        else if (count > 1 && (flags & kSendNoNagle) == 0)
        {
            // A relay to a list: its frames are built once for the list.
            note(impl->RelayToListQueued(connections, count, channel, data, size, flags, results, wake));
            perConnection = 0;   // every result is set
        }
        for (int i = 0; i < perConnection; ++i)
        {
            Impl::Connection* c = impl->Find(connections[i]);
            results[i] = impl->SendableQueued(c);
            if (results[i] != Result::OK)
                continue;
            if (bundled)
            {
                // What the open relay holds for it was sent before.
                if (c->inOpenRelay[channel])
                    wake = impl->SealOpenRelayQueued(channel) || wake;
                if (!impl->BundleQueued(*c, channel, data, size))
                {
                    results[i] = Result::Fail;
                    continue;
                }
            }
            else
            {
                // The channel's order: what is bundled for this connection goes first.
                Impl::SealQueued(*c, channel);
                for (ENetPacket* earlier : c->sealed[channel])
                    impl->SendFrameLocked(*c, channel, earlier);
                c->sealed[channel].clear();
                if (c->peer == nullptr || !impl->HandToEnetLocked(*c->host, c->peer, channel, packet))
                {
                    results[i] = Result::Fail;
                    continue;
                }
            }
            results[i] = Result::OK;
            if (outMessageNumber != nullptr)
                *outMessageNumber = c->nextMessageNumber;   // numbers of sent messages are informative only
            note(Impl::AccountQueued(*c->host, size + 1, flags));
        }
    }
    if (flush)
    {
        // A no-Nagle send holds the host lock already; a large backlog of bundles takes it here.
        if (!host.owns_lock())
            host.lock();
        impl->FlushDueLocked();
    }
    if (packet != nullptr && --packet->referenceCount == 0)
        enet_packet_destroy(packet);
    if (host.owns_lock())
        host.unlock();
    if (wake)
        impl->Wake();
}

void NetSockets::FlushPendingMessages()
{
    for (auto& shard : m_Shards)
        shard->FlushPending();
}

void NetSockets::Impl::FlushPending()
{
    std::lock_guard guard(hostLock);
    FlushHandedOffLocked();
    FlushQueuedHostsLocked();
}

void NetSockets::Impl::FlushQueuedHostsLocked()
{
    for (auto& host : hosts)
    {
        bool queuedAny = false;
        {
            std::lock_guard queued(queueLock);
            queuedAny = Impl::HasQueued(*host);
        }
        if (queuedAny)
            FlushHostLocked(*host);
    }
}

void NetSockets::HandOffPendingMessages()
{
    for (auto& shard : m_Shards)
        shard->HandOffPending();
}

void NetSockets::Impl::HandOffPending()
{
    Impl* impl = this;
    // A pass that queued little is written here: a wake-up of the service thread costs more than a
    // few datagrams do. Only while the thread is not at work on the hosts (this thread never waits
    // for it) and nothing handed off before is still to be written (the order).
    if (std::unique_lock host(impl->hostLock, std::try_to_lock); host.owns_lock())
    {
        size_t queued = 0;
        bool small = impl->outbox.Empty();
        {
            std::lock_guard lock(impl->queueLock);
            for (const OpenRelay& open : impl->openRelay)
                small = small && !open.frames;
            for (auto& entry : impl->hosts)
                queued += entry->queuedBytes;
        }
        if (small && queued <= kOwnFlushBytes)
        {
            impl->FlushQueuedHostsLocked();
            return;
        }
    }
    bool wake = false;
    {
        // The queue lock only, and the service thread never waits for the owner here nor the owner
        // for it: the bundles go through the outbox, while the thread may still be writing the
        // previous hand-off.
        std::lock_guard queued(impl->queueLock);
        wake = impl->SealOpenRelaysQueued();
        for (auto& host : impl->hosts)
            if (Impl::HasQueued(*host))
            {
                Impl::HandedOff handed{host.get(), {}, {}};
                impl->TakeBundlesQueued(*host, handed.bundles);
                impl->outbox.Post(std::move(handed));
                wake = true;
            }
    }
    if (wake)
        impl->Wake();
}

Result NetSockets::FlushMessagesOnConnection(ConnectionHandle connection)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return Result::NoConnection;
    std::lock_guard guard(impl->hostLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr || c->peer == nullptr)
        return Result::NoConnection;
    impl->FlushHostLocked(*c->host);
    return Result::OK;
}

int NetSockets::ReceiveMessagesOnConnection(ConnectionHandle connection, NetMessage** out, int max)
{
    if (out == nullptr)
        return -1;
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return -1;
    std::lock_guard guard(impl->hostLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr)
        return -1;
    bool empty = false;
    {
        std::lock_guard queued(impl->queueLock);
        impl->MergeInboxQueued();
        empty = c->queue.empty();
    }
    if (empty && c->host != nullptr && !c->host->closing)
    {
        c->host->lastCallerPumpNs = NowNs();
        impl->PumpHostLocked(*c->host);
    }
    std::lock_guard queued(impl->queueLock);
    impl->MergeInboxQueued();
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
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    {
        std::lock_guard guard(impl->hostLock);
        auto it = impl->connections.find(connection);
        if (it == impl->connections.end())
            return false;
        Impl::Connection& c = *it->second;
        impl->SendCloseLocked(c, reason, text);
        impl->DiscardLocked(c);
        std::lock_guard queued(impl->queueLock);
        impl->ForgetConnection(c);
        impl->connections.erase(it);
    }
    impl->Wake();
    return true;
}

bool NetSockets::GetConnectionInfo(ConnectionHandle connection, ConnectionInfo* info) const
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    std::lock_guard guard(impl->queueLock);
    const Impl::Connection* c = impl->Find(connection);
    if (c == nullptr || info == nullptr)
        return false;
    *info = impl->InfoQueued(*c);
    return true;
}

bool NetSockets::GetQuickConnectionStatus(ConnectionHandle connection, QuickConnectionStatus* status) const
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    // The peer's figures are read fresh when the host lock is free; while the service thread holds
    // it (a main loop asks every pass for every player) the figures of its last look serve.
    std::unique_lock host(impl->hostLock, std::try_to_lock);
    std::lock_guard queued(impl->queueLock);
    Impl::Connection* c = impl->Find(connection);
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
        status->pendingReliable = c->waitingReliable;
    }
    return true;
}

bool NetSockets::SetConnectionUserData(ConnectionHandle connection, int64_t userData)
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return false;
    std::lock_guard guard(impl->queueLock);
    Impl::Connection* c = impl->Find(connection);
    if (c == nullptr)
        return false;
    impl->MergeInboxQueued();
    c->userData = userData;
    for (NetMessage* message : c->queue)
        message->connectionUserData = userData;
    return true;
}

int64_t NetSockets::GetConnectionUserData(ConnectionHandle connection) const
{
    Impl* impl = ShardOf(connection);
    if (impl == nullptr)
        return -1;
    std::lock_guard guard(impl->queueLock);
    const Impl::Connection* c = impl->Find(connection);
    return c == nullptr ? -1 : c->userData;
}

uint64_t NetSockets::BundleFramesBuilt() const
{
    uint64_t sum = 0;
    for (const auto& shard : m_Shards)
        sum += shard->framesBuilt.load(std::memory_order_relaxed);
    return sum;
}

void NetSockets::DropAllSilently()
{
    for (auto& shard : m_Shards)
        shard->DropAllSilently();
}

void NetSockets::Impl::DropAllSilently()
{
    Impl* impl = this;
    std::lock_guard guard(impl->hostLock);
    std::lock_guard queued(impl->queueLock);
    impl->DropMailboxes();
    for (auto& [handle, c] : impl->connections)
    {
        c->host = nullptr;   // the hosts go below; nothing may start closing them
        for (NetMessage* message : c->queue)
            message->Release();
        c->queue.clear();
    }
    impl->ClearConnections();
    for (auto& [handle, group] : impl->groups)
    {
        for (NetMessage* message : group.queue)
            message->Release();
        group.queue.clear();
    }
    // Destroying a host resets its peers without a word to them.
    for (auto& host : impl->hosts)
        impl->DestroyHostLocked(*host);
    impl->hosts.clear();
    impl->listenSockets.clear();
    impl->unidentified.clear();
}

} // namespace kelvo::steam
