// The service thread of NetSockets: its start and stop, its loop, the pumps that take datagrams in,
// and the bundles, flushes and hand-offs that send them out.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/os/HeapTrim.h"
#include "platform/steam/NetSocketsImpl.h"
#include "platform/steam/NetUtils.h"

namespace kelvo::steam
{

// ----- start and stop -----

NetSockets::Impl::Impl(CallbackDispatcher& dispatcher, size_t shard, Admission& admission)
    : dispatcher(dispatcher), shard(shard), admission(admission)
{
    InitEnetOnce();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] {
        char name[16];
        std::snprintf(name, sizeof(name), "kelvo-net-%u", static_cast<unsigned>(this->shard));
        pthread_setname_np(pthread_self(), name);
        ServiceLoop();
    });
}

void NetSockets::Impl::BeginStop()
{
    {
        std::lock_guard guard(hostLock);
        if (stopping)
            return;
        for (auto& [handle, connection] : connections)
            SendCloseLocked(*connection, kEndReasonLocalShutdown, "");
        for (auto& [handle, connection] : connections)
            DiscardLocked(*connection);
        {
            std::lock_guard queued(queueLock);
            ClearConnections();
        }
        for (auto& host : hosts)
            StartClosingLocked(*host);
        stopping = true;
    }
    Wake();
}

NetSockets::Impl::~Impl()
{
    BeginStop();
    thread.join();
    DropMailboxes();
    for (auto& host : hosts)
        DestroyHostLocked(*host);
    for (auto& [handle, group] : groups)
        for (NetMessage* message : group.queue)
            message->Release();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// ----- the service thread -----

// Pumps the hosts that have datagrams waiting, whose queued sends reached their Nagle delay, or for
// which a timer of ENet's is due (resends, pings and time-outs only advance when a host is pumped),
// then sleeps until the next of these: an idle connection costs the thread a wake-up per ping, not
// one per interval. A send that must leave wakes the thread (a hand-off, a Nagle delay to time).
void NetSockets::Impl::ServiceLoop()
{
    std::vector<pollfd> fds;
    std::vector<const ENetHost*> polled;
    std::vector<const ENetHost*> readable;
    std::vector<pollfd> waitedFds;   // sockets of hosts waiting out their interval, not in fds
    std::vector<std::pair<const ENetHost*, int64_t>> waited;   // and when their interval ends
    int64_t housekeepingNs = 0;
    // This thread frees most of what the owners send: it hands its cache of freed blocks back
    // before each give-back of the heap.
    HeapTrimServer trimServer([](void* impl) noexcept { static_cast<Impl*>(impl)->Wake(); }, this);
    for (;;)
    {
        int64_t waitNs = 0;
        {
            std::lock_guard guard(hostLock);
            sleepsLong = false;
            // Peers another shard turned away to make room go first: the room is taken.
            EvictPostedLocked();
            // What owners handed off is written first. Their sends of the next pass go on
            // meanwhile: this thread takes no lock of theirs for it.
            FlushHandedOffLocked();
            int64_t nowNs = NowNs();
            bool anyClosing = false;
            for (auto& host : hosts)
            {
                // Queued sends wait for their flush (the caller's, or the Nagle delay's): a pump
                // would send them piecemeal; the acknowledgements coming in meanwhile wait with them.
                anyClosing = anyClosing || host->closing;
                const bool pending = host->flushPending;
                const int64_t requestedNs = host->flushRequestedNs;
                const bool isReadable = std::find(readable.begin(), readable.end(), host->host) != readable.end();
                const bool timerDue = nowNs >= host->enetDueNs;
                if (nowNs - host->lastCallerPumpNs < kCallerPumpingNs)
                {
                    // The owner pumps at the start of its pass; what arrives meanwhile is taken
                    // in (and acknowledged) here, on this thread, at most once an interval, so
                    // one pump answers many datagrams and the owner is not interrupted for
                    // each. The bundles of the owner's pass wait for its flush.
                    if (timerDue || (isReadable && nowNs - host->servicePumpNs >= host->ackIntervalNs))
                    {
                        PumpHostLocked(*host, false);
                        NoteServicePumpLocked(*host, nowNs);
                    }
                    continue;
                }
                const bool flushDue = pending && nowNs - requestedNs >= kNagleNs;
                if (flushDue || (!pending && (timerDue || isReadable)))
                {
                    PumpHostLocked(*host);
                    NoteServicePumpLocked(*host, nowNs);
                }
            }
            if (anyClosing || nowNs >= housekeepingNs)
            {
                HousekeepingLocked();
                // Closing hosts are looked at each interval; a peer's hello deadline when it runs out.
                housekeepingNs = nowNs + (anyClosing ? kServiceIntervalNs : kIdleServiceIntervalMs * 1'000'000LL);
                for (const Unidentified& waiting : unidentified)
                    housekeepingNs = std::min<int64_t>(
                        housekeepingNs,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(waiting.deadline.time_since_epoch())
                            .count());
            }
            if (stopping && hosts.empty())
                return;
            // What is due next, and which sockets to watch meanwhile.
            nowNs = NowNs();
            int64_t wakeNs = housekeepingNs;
            if (!outbox.Empty() || !evictions.Empty())
                wakeNs = nowNs;
            fds.clear();
            polled.clear();
            waitedFds.clear();
            waited.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            for (auto& host : hosts)
            {
                host->enetDueNs = EnetDueNs(*host->host, nowNs);
                // A backlog with room in its window is fed by the next pump. (A host waiting for
                // its flush is fed by that flush.)
                if (!host->flushPending && BacklogDue(*host))
                    host->enetDueNs = nowNs;
                wakeNs = std::min(wakeNs, host->enetDueNs);
                const bool callerPumps = nowNs - host->lastCallerPumpNs < kCallerPumpingNs;
                if (host->flushPending)
                {
                    // Its datagrams wait for the flush: the owner's, or once the owner stopped
                    // pumping, the Nagle delay's.
                    wakeNs = std::min(wakeNs, callerPumps ? host->lastCallerPumpNs + kCallerPumpingNs
                                                          : host->flushRequestedNs + kNagleNs);
                    continue;
                }
                if (callerPumps && nowNs - host->servicePumpNs < host->ackIntervalNs)
                {
                    // Pumped a moment ago: what arrives waits for the rest of the interval.
                    wakeNs = std::min(wakeNs, host->servicePumpNs + host->ackIntervalNs);
                    waitedFds.push_back({host->host->socket, POLLIN, 0});
                    waited.push_back({host->host, host->servicePumpNs + host->ackIntervalNs});
                    continue;
                }
                fds.push_back({host->host->socket, POLLIN, 0});
                polled.push_back(host->host);
            }
            waitNs = std::clamp<int64_t>(wakeNs - nowNs, 0, kIdleServiceIntervalMs * 1'000'000LL);
            sleepsLong = waitNs > kServiceIntervalNs;
            plannedWakeNs = nowNs + waitNs;
        }
        timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
        ::ppoll(fds.data(), fds.size(), &wait, nullptr);
        trimServer.ServeHeapTrim();
        readable.clear();
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                readable.push_back(polled[i - 1]);
        // The sockets left out for their interval are looked at as the interval ends (mostly the
        // wake-up was for that): what they hold is taken in on this round, not after one more
        // round of planning and polling that would only find it there.
        if (!waitedFds.empty())
        {
            const int64_t wokeNs = NowNs();
            size_t due = 0;
            for (size_t i = 0; i < waited.size(); ++i)
                if (wokeNs >= waited[i].second)
                {
                    waitedFds[due] = waitedFds[i];
                    waited[due++] = waited[i];
                }
            if (due > 0 && ::poll(waitedFds.data(), due, 0) > 0)
                for (size_t i = 0; i < due; ++i)
                    if (waitedFds[i].revents != 0)
                        readable.push_back(waited[i].first);
        }
        if (fds[0].revents != 0)
        {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &drained, sizeof(drained));
        }
    }
}

// After a pump of the service thread: the interval to the next one of a host its owner pumps
// follows the datagrams that came in since the last (see kAckBatch).
void NetSockets::Impl::NoteServicePumpLocked(Host& host, int64_t nowNs)
{
    const enet_uint32 received = host.host->totalReceivedPackets - host.receivedAtServicePump;
    const int64_t elapsedNs = std::max<int64_t>(nowNs - host.servicePumpNs, 0);
    host.ackIntervalNs = received == 0 ? kLongestAckDelayNs
                                       : std::clamp<int64_t>(elapsedNs / received * kAckBatch, kServiceIntervalNs,
                                                             kLongestAckDelayNs);
    host.receivedAtServicePump = host.host->totalReceivedPackets;
    host.servicePumpNs = nowNs;
}

// When ENet next needs the host pumped though no datagram arrives: the earliest resend or time-out
// of a reliable command in flight, or ping of a connected peer that has been quiet; soon when
// commands wait to be sent (held back by a full window) or events wait to be delivered. INT64_MAX:
// never. A timer found already run out that the last pump did not act on (ENet's own next-check
// time can lag behind its commands) is looked at again an interval later, never in a tight loop.
int64_t NetSockets::Impl::EnetDueNs(const ENetHost& host, int64_t nowNs)
{
    const int64_t soon = nowNs + kServiceIntervalNs;
    if (!enet_list_empty(&host.dispatchQueue))
        return soon;
    const enet_uint32 enetNow = enet_time_get();
    int64_t dueNs = INT64_MAX;
    for (size_t i = 0; i < host.peerCount; ++i)
    {
        const ENetPeer& peer = host.peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE)
            continue;
        if (!enet_list_empty(&peer.outgoingCommands) || !enet_list_empty(&peer.acknowledgements))
            return soon;
        enet_uint32 due = 0;
        if (!enet_list_empty(&peer.sentReliableCommands))
        {
            // ENet looks at its commands once its next-check time has come; by then the oldest
            // command in flight is the one to resend first.
            const auto* oldest =
                reinterpret_cast<const ENetOutgoingCommand*>(enet_list_front(&peer.sentReliableCommands));
            due = ENET_TIME_LESS(peer.nextTimeout, enetNow) ? oldest->sentTime + oldest->roundTripTimeout
                                                            : peer.nextTimeout;
        }
        else if (peer.state == ENET_PEER_STATE_CONNECTED)
            due = peer.lastReceiveTime + peer.pingInterval;   // ENet pings only connected peers
        else
            continue;   // waits for the peer: nothing of ENet's runs out meanwhile
        // ENet counts whole milliseconds: one more, so the timer has surely run out at the pump.
        const int64_t at = ENET_TIME_LESS(due, enetNow)
                               ? soon
                               : nowNs + (static_cast<int64_t>(ENET_TIME_DIFFERENCE(due, enetNow)) + 1) * 1'000'000LL;
        dueNs = std::min(dueNs, at);
    }
    return dueNs;
}

// Another thread's ENet work on the host (a pump, a flush) may have set a timer well before the
// service thread's wake-up: then it is woken to plan again. (Timers within an interval of the
// wake-up are not worth one: ENet counts whole milliseconds, so the same timer seen again may
// look a little earlier.)
void NetSockets::Impl::NoteEnetWorkLocked(const Host& host)
{
    if (!sleepsLong)
        return;
    const int64_t dueNs = EnetDueNs(*host.host, NowNs());
    if (dueNs == INT64_MAX || dueNs + kServiceIntervalNs >= plannedWakeNs)
        return;
    sleepsLong = false;
    Wake();
}

// Closes the bundle being built on one channel (its packet's length becomes what was written) and
// puts it after the connection's sealed ones.
void NetSockets::Impl::SealQueued(Connection& c, uint8_t channel)
{
    ENetPacket* packet = c.bundle[channel];
    if (packet == nullptr)
        return;
    // Shrinking only sets the length: ENet frees the whole allocation with the packet.
    enet_packet_resize(packet, c.bundleBytes[channel]);
    c.sealed[channel].push_back(packet);
    c.bundle[channel] = nullptr;
    c.bundleBytes[channel] = 0;
}

// Takes everything bundled for the connection, each channel in its order. Only pointers move: the
// queue lock is held for as short a time as can be.
void NetSockets::Impl::TakeConnectionQueued(Connection& c, std::vector<Outgoing>& out)
{
    for (uint8_t channel = 0; channel < kChannelCount; ++channel)
    {
        SealQueued(c, channel);
        for (ENetPacket* packet : c.sealed[channel])
            out.push_back({&c, channel, packet});
        c.sealed[channel].clear();
    }
}

// Takes everything bundled on the host; the host then has nothing waiting for a flush.
void NetSockets::Impl::TakeBundlesQueued(Host& host, std::vector<Outgoing>& out)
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
void NetSockets::Impl::EmitHandedOffLocked(std::vector<Host*>& touched)
{
    outbox.TakeAll([&](HandedOff& handed) {
        SendTakenLocked(handed.bundles);
        EmitSharedLocked(handed.shared);
        if (std::find(touched.begin(), touched.end(), handed.host) == touched.end())
            touched.push_back(handed.host);
    });
}

// The service thread's part of a hand-off: the bundles go to ENet and the datagrams out.
void NetSockets::Impl::FlushHandedOffLocked()
{
    flushing.clear();
    EmitHandedOffLocked(flushing);
    for (Host* host : flushing)
    {
        SendToWireLocked(*host);
        NoteEnetWorkLocked(*host);
    }
}

// For a caller about to give ENet later messages of a connection (both locks held, so that no
// hand-off slips in between): what was handed off goes to ENet first. The datagrams stay the
// service thread's to write; true when it must be woken for them.
bool NetSockets::Impl::EmitHandedOffAheadQueued()
{
    // Relays still open were sent before too.
    const bool sealed = SealOpenRelaysQueued();
    if (outbox.Empty())
        return sealed;
    std::vector<Host*> touched;
    EmitHandedOffLocked(touched);
    for (Host* host : touched)
        outbox.Post({host, {}, {}});
    return sealed || !touched.empty();
}

// Frees what was handed off or taken in without anyone to send or receive it (shutting down).
void NetSockets::Impl::DropMailboxes()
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
void NetSockets::Impl::SendTakenLocked(std::vector<Outgoing>& taken)
{
    for (Outgoing& out : taken)
        SendFrameLocked(*out.connection, out.channel, out.packet);
    taken.clear();
}

// Hands frames shared by many connections to ENet: one packet per frame for the whole shard, which
// ENet's reference count frees once every recipient is done with it. The packets borrow the
// frames' bytes (no copy per shard).
void NetSockets::Impl::EmitSharedLocked(std::vector<Shared>& shared)
{
    for (Shared& batch : shared)
    {
        const enet_uint32 flags = batch.channel == kReliableChannel ? ENET_PACKET_FLAG_RELIABLE : 0;
        for (size_t frame = 0; frame < batch.frames->spans.size(); ++frame)
        {
            ENetPacket* packet = batch.frames->Packet(frame, flags);
            if (packet == nullptr)
                continue;
            ++packet->referenceCount;   // ours until every recipient has it
            for (Connection* c : batch.recipients)
                if (c->peer != nullptr)
                    HandToEnetLocked(*c->host, c->peer, batch.channel, packet);
            if (--packet->referenceCount == 0)
                enet_packet_destroy(packet);
        }
    }
    shared.clear();
}

// Hands every bundle waiting on the host to ENet (after what was handed off), the queue lock
// held only while they are taken.
void NetSockets::Impl::EmitBundlesLocked(Host& host)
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
// False when no packet could be had for it (out of memory): the message is not queued.
bool NetSockets::Impl::BundleQueued(Connection& c, uint8_t channel, const void* data, size_t size)
{
    ENetPacket*& bundle = c.bundle[channel];
    size_t& written = c.bundleBytes[channel];
    if (bundle == nullptr)
    {
        bundle = enet_packet_create(nullptr, kBundleCapacity, channel == kReliableChannel ? ENET_PACKET_FLAG_RELIABLE : 0);
        if (bundle == nullptr)
            return false;
        framesBuilt.fetch_add(1, std::memory_order_relaxed);
        bundle->data[0] = static_cast<uint8_t>(frames::Kind::Bundle);
        written = frames::kHeaderSize;
    }
    // Room for it: a bundle under its limit has kMaxBundled + kBundledHeaderSize bytes left.
    written += frames::PutBundled(bundle->data + written, data, size);
    if (!c.listedAsBundling)
    {
        c.host->bundling.push_back(c.handle);
        c.listedAsBundling = true;
    }
    // A bundle stops once it would fill a datagram.
    if (written >= BundleLimit(channel))
        SealQueued(c, channel);
    return true;
}

// Sends what the host has queued now.
void NetSockets::Impl::FlushHostLocked(Host& host)
{
    EmitBundlesLocked(host);
    SendToWireLocked(host);
    NoteEnetWorkLocked(host);
}

// Flushes the hosts that a sender found due (flushNow).
void NetSockets::Impl::FlushDueLocked()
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

// Accounts for a send just queued on the host: a no-Nagle send (or a large backlog) goes out at
// once; otherwise the host waits for a flush.
NetSockets::Impl::Due NetSockets::Impl::AccountQueued(Host& host, size_t bytes, int flags)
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

// ----- the peer window -----
//
// ENet walks a host's peer slots, all peerCount of them, on every send and twice on every pump, and
// reads each one's state: at a full server's size (two thousand slots) the walk is a large part of
// what a pump of a quiet host costs. A newcomer takes the lowest free slot, so the peers in use gather at
// the bottom: a listen host's peerCount is kept down to its highest slot in use. A handshake is
// the one datagram that names no slot; the pump that reads one puts every slot back in view, so
// ENet finds a free slot (and counts an address's peers) exactly as before. A datagram naming a
// slot above the window names a free slot, which ENet ignores either way.

namespace
{
// The host a pump of this thread is reading.
thread_local NetSockets::Impl::Host* t_Pumped = nullptr;
} // namespace

void NetSockets::Impl::NarrowPeerWindowLocked(Host& host)
{
    if (host.listen == kNoListenSocket)
        return;
    size_t count = host.host->peerCount;
    while (count > 0 && host.host->peers[count - 1].state == ENET_PEER_STATE_DISCONNECTED)
        --count;
    host.host->peerCount = count;
}

int ENET_CALLBACK NetSockets::Impl::WidenForHandshake(ENetHost* host, ENetEvent*)
{
    // The header's first field: the slot, under two flag bits and two session bits.
    if (t_Pumped != nullptr && host == t_Pumped->host && host->receivedDataLength >= 2 &&
        (((host->receivedData[0] << 8) | host->receivedData[1]) & 0x0FFF) == ENET_PROTOCOL_MAXIMUM_PEER_ID)
        WidenPeerWindowLocked(*t_Pumped);
    return 0;   // ENet handles the datagram as ever
}

// A pump sends what ENet holds. With sendBundles, what is bundled goes with it; without, the
// bundles wait for their flush.
void NetSockets::Impl::PumpHostLocked(Host& host, bool sendBundles)
{
    t_Pumped = &host;
    sendbatch::Scope batch(host.BatchedSocket());   // all sent before the host lock is let go
    if (sendBundles)
        EmitBundlesLocked(host);
    FeedBacklogsLocked(host);
    ENetEvent event;
    // A call of ENet's that finds no event waiting sends, reads the socket, and sends again (the
    // acknowledgements of what it read), walking every peer slot for each send; the calls after it
    // only hand out the events it queued. So once those are out, the pump stops: calling once more
    // would cost two more walks and a read to learn that the socket is empty. It calls again only
    // when the read may have left datagrams behind (ENet reads at most kEnetReadsPerCall per call,
    // and stops at an event it reports at once, like a connect) or an event's handling gave ENet
    // something to send. Bounded so one flooded socket cannot starve the others. The queue lock is
    // taken only for a change of state, never while ENet reads and writes the socket.
    bool readAgain = true;
    for (int guard = 0; guard < 4096; ++guard)
    {
        const bool reads = enet_list_empty(&host.host->dispatchQueue);
        if (reads && !readAgain)
            break;
        const enet_uint32 receivedBefore = host.host->totalReceivedPackets;
        if (enet_host_service(host.host, &event, 0) <= 0)
            break;
        if (reads)
            readAgain = host.host->totalReceivedPackets - receivedBefore >= kEnetReadsPerCall;
        if (StageLocked(event))
            continue;
        readAgain = true;
        std::lock_guard queued(queueLock);
        PublishQueued();
        HandleEventLocked(host, event);
    }
    ++host.sendEpoch;
    // The acknowledgements just taken in made room in their peers' windows: what waited for it
    // leaves now, not at the next pump.
    if (FeedBacklogsLocked(host))
    {
        enet_host_flush(host.host);
        ++host.sendEpoch;
    }
    // What came in waits in the inbox for the next receive call, which publishes it.
    if (!arrived.empty())
    {
        const size_t staged = arrived.size();
        inbox.Post(std::move(arrived));
        arrived.clear();
        // The batch left with its buffer: the next one gets its room at once instead of growing
        // into it an allocation at a time.
        arrived.reserve(staged);
    }
    t_Pumped = nullptr;
    NarrowPeerWindowLocked(host);
    // A caller's pump may have let a peer in or sent commands whose timers the service thread does
    // not know of yet.
    NoteEnetWorkLocked(host);
}

// Whether a warning about a peer from this address may be written now; a second of them that
// went over the limit is reported first in one line.
bool NetSockets::Impl::AllowPeerWarningLocked(const ENetAddress& from)
{
    uint64_t suppressed = 0;
    const bool allowed = peerWarnings.Allow(from.host, RateLimiter<uint32_t>::Clock::now(), suppressed);
    if (suppressed > 0)
        ReportSuppressedLocked(from.host, suppressed);
    return allowed;
}

void NetSockets::Impl::ReportSuppressedLocked(uint32_t host, uint64_t count)
{
    ENetAddress address{};
    address.host = host;
    NetDebug(DebugLevel::Warning, "suppressed %llu more warnings about peers from %s within one second",
             static_cast<unsigned long long>(count), FromEnet(address).ToString(false).c_str());
}

// Turns a new peer away with a close frame that says why (the client reports code and text).
void NetSockets::Impl::RefuseLocked(ENetPeer* peer, int32_t code, const char* text)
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

void NetSockets::Impl::HousekeepingLocked()
{
    ExpireUnidentifiedLocked();
    ForgetLeftLocked();
    peerWarnings.Sweep(RateLimiter<uint32_t>::Clock::now(), ReportSuppressedLocked);
    // Hosts that were closing and have no peers left, nor have the hosts sharing their port (or that
    // ran out of grace), go away.
    Clock::time_point now = Clock::now();
    for (auto it = hosts.begin(); it != hosts.end();)
    {
        Host& host = **it;
        if (MayDestroyLocked(host, now))
        {
            // No hand-off may name the host once it is gone (one needs the queue lock).
            std::lock_guard queued(queueLock);
            FlushHandedOffLocked();
            DestroyHostLocked(host);
            it = hosts.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void NetSockets::Impl::ExpireUnidentifiedLocked()
{
    Clock::time_point now = Clock::now();
    for (auto it = unidentified.begin(); it != unidentified.end();)
    {
        if (now >= it->deadline)
        {
            if (AllowPeerWarningLocked(it->peer->address))
                NetDebug(DebugLevel::Warning, "peer %s sent no hello in time",
                         FromEnet(it->peer->address).ToString(true).c_str());
            enet_peer_disconnect(it->peer, kDisconnectOnPurpose);
            it = unidentified.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void NetSockets::Impl::ForgetUnidentifiedLocked(ENetPeer* peer)
{
    unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                      [&](const auto& entry) { return entry.peer == peer; }),
                       unidentified.end());
}

// ----- admission across shards -----

// A handle of this shard: its index in the top bits, a counter below that is never 0.
ConnectionHandle NetSockets::Impl::NextConnectionHandle()
{
    const uint32_t tag = static_cast<uint32_t>(shard) << kShardShift;
    do
    {
        nextConnection = (nextConnection + 1) & kHandleCounterMask;
    } while (nextConnection == 0 || connections.count(tag | nextConnection) != 0);
    return tag | nextConnection;
}

// Forgets this shard's peers that left (or whose slot ENet gave to a newer peer), so they count
// against no cap any more.
void NetSockets::Impl::ForgetLeftLocked()
{
    std::lock_guard guard(admission.lock);
    auto& mine = admission.byShard[shard];
    mine.erase(std::remove_if(mine.begin(), mine.end(),
                              [](const Admission::Entry& e) {
                                  const size_t index = static_cast<size_t>(e.peer - e.host->host->peers);
                                  return e.peer->state != ENET_PEER_STATE_CONNECTED ||
                                         e.host->admitted[index] != e.serial;
                              }),
               mine.end());
}

// ENet let go of the peer in this slot (or gave the slot to a newcomer): the peer's entry in the
// admission record no longer matches the slot, and goes at the record's next look.
void NetSockets::Impl::ForgetSlotLocked(Host& host, const ENetPeer* peer)
{
    const size_t index = static_cast<size_t>(peer - host.host->peers);
    if (index < host.admitted.size())
        host.admitted[index] = 0;
}

// A host about to be destroyed leaves no entry behind.
void NetSockets::Impl::ForgetHostAdmissionLocked(const Host& host)
{
    std::lock_guard guard(admission.lock);
    auto& mine = admission.byShard[shard];
    mine.erase(std::remove_if(mine.begin(), mine.end(), [&](const Admission::Entry& e) { return e.host == &host; }),
               mine.end());
}

// A new peer of a listen host is let in, or turned away with a reason, by the caps of its listen
// socket over every shard: the connections per address, then the pending cap. With the pending
// cap reached, the address that holds the most pending peers loses its oldest one (with the
// newcomer counted, so a flood from one address only replaces its own); joined peers are never
// touched. So idle or slow peers cannot keep a player who proves a ticket out while the player
// slots are not all taken. False when the newcomer itself was turned away.
bool NetSockets::Impl::AdmitLocked(Host& host, ENetPeer* newcomer)
{
    ForgetLeftLocked();
    struct Waiting
    {
        size_t shard;
        uint64_t serial;   // 0: the newcomer
        enet_uint32 address;
        Clock::time_point arrived;
    };
    thread_local std::vector<Waiting> waiting;
    waiting.clear();
    thread_local std::vector<std::pair<size_t, uint64_t>> victims;   // by shard and serial
    victims.clear();
    thread_local std::vector<std::pair<Host*, ENetPeer*>> ownVictims;
    ownVictims.clear();
    size_t same = 0;
    bool newcomerStays = true;
    bool closing = false;
    {
        std::lock_guard guard(admission.lock);
        closing = admission.closing;
        for (size_t s = 0; s < admission.byShard.size(); ++s)
            for (const Admission::Entry& e : admission.byShard[s])
            {
                if (e.listen != host.listen || e.evicting)
                    continue;
                if (e.address == newcomer->address.host)
                    ++same;
                if (!e.joined)
                    waiting.push_back({s, e.serial, e.address, e.arrived});
            }
        if (same >= static_cast<size_t>(host.options.maxPerAddress))
            newcomerStays = false;
        else if (waiting.size() >= static_cast<size_t>(host.options.PendingCap()))
        {
            waiting.push_back({shard, 0, newcomer->address.host, Clock::now()});
            // Evict until the newcomer fits: the cap may have been lowered below what is waiting.
            size_t over = waiting.size() - static_cast<size_t>(host.options.PendingCap());
            while (over-- > 0 && !waiting.empty())
            {
                std::unordered_map<enet_uint32, size_t> perAddress;
                size_t most = 0;
                for (const Waiting& w : waiting)
                    most = std::max(most, ++perAddress[w.address]);
                auto victim = waiting.end();
                for (auto it = waiting.begin(); it != waiting.end(); ++it)
                    if (perAddress[it->address] == most && (victim == waiting.end() || it->arrived < victim->arrived))
                        victim = it;
                if (victim->serial == 0)
                    newcomerStays = false;
                else
                    victims.emplace_back(victim->shard, victim->serial);
                waiting.erase(victim);
            }
            for (auto [s, serial] : victims)
                for (Admission::Entry& e : admission.byShard[s])
                    if (e.serial == serial)
                    {
                        e.evicting = true;
                        if (s == shard)
                            ownVictims.emplace_back(e.host, e.peer);
                    }
        }
        if (newcomerStays)
        {
            const uint64_t serial = ++admission.nextSerial;
            host.admitted[static_cast<size_t>(newcomer - host.host->peers)] = serial;
            admission.byShard[shard].push_back(
                {&host, newcomer, serial, host.listen, newcomer->address.host, Clock::now()});
        }
    }
    // Another shard's victims are its own to turn away; a shard never takes another's lock.
    for (auto [s, serial] : victims)
        if (s != shard && !closing)
        {
            admission.shards[s]->evictions.Post(serial);
            admission.shards[s]->Wake();
        }
    // (The queue lock is held: this runs for an event.)
    for (auto [victimHost, peer] : ownVictims)
        EvictPendingLocked(*victimHost, peer);
    if (newcomerStays)
        return true;
    if (same >= static_cast<size_t>(host.options.maxPerAddress))
    {
        if (AllowPeerWarningLocked(newcomer->address))
            NetDebug(DebugLevel::Warning,
                     "refused a connection from %s: its address already holds %zu connections (at most %d)",
                     FromEnet(newcomer->address).ToString(true).c_str(), same, host.options.maxPerAddress);
        RefuseLocked(newcomer, kEndReasonAddressLimit, "Too many connections from your address");
        return false;
    }
    if (AllowPeerWarningLocked(newcomer->address))
        NetDebug(DebugLevel::Warning,
                 "refused a connection from %s: %d connections are joining, the most of them from its address",
                 FromEnet(newcomer->address).ToString(true).c_str(), host.options.PendingCap());
    RefuseLocked(newcomer, kEndReasonPendingLimit, "Too many connections are joining from your address");
    return false;
}

// Turns away the peers of this shard that a shard picked to make room for a newcomer (the host
// lock held; takes the queue lock for their connections' status).
void NetSockets::Impl::EvictPostedLocked()
{
    if (evictions.Empty())
        return;
    thread_local std::vector<std::pair<Host*, ENetPeer*>> doomed;
    doomed.clear();
    {
        std::lock_guard guard(admission.lock);
        evictions.TakeAll([&](uint64_t serial) {
            for (const Admission::Entry& e : admission.byShard[shard])
                if (e.serial == serial && e.evicting)
                    doomed.emplace_back(e.host, e.peer);
        });
    }
    if (doomed.empty())
        return;
    std::lock_guard queued(queueLock);
    for (auto [host, peer] : doomed)
        if (peer->state == ENET_PEER_STATE_CONNECTED)
            EvictPendingLocked(*host, peer);
}

// The owner said the connection's peer joined: it stops counting against the pending cap.
void NetSockets::Impl::MarkJoinedLocked(const Connection& c)
{
    if (c.peer == nullptr || c.host == nullptr)
        return;
    std::lock_guard guard(admission.lock);
    for (Admission::Entry& e : admission.byShard[shard])
        if (e.peer == c.peer && e.host == c.host)
            e.joined = true;
}

// Lets go of a peer that has not joined at once (its slot is free for the newcomer), with the
// reason in the disconnect; a connection the owner knows is reported closed like a time-out would be.
void NetSockets::Impl::EvictPendingLocked(Host& host, ENetPeer* peer)
{
    if (AllowPeerWarningLocked(peer->address))
        NetDebug(DebugLevel::Warning,
                 "closed a connection from %s that had not joined: %d connections were joining, the most of them "
                 "from its address",
                 FromEnet(peer->address).ToString(true).c_str(), host.options.PendingCap());
    const ConnectionHandle handle = HandleOf(peer);
    ForgetUnidentifiedLocked(peer);
    SetHandle(peer, kNoConnection);
    enet_peer_disconnect_now(peer, kDisconnectOnPurpose | static_cast<uint32_t>(kEndReasonPendingLimit));
    ForgetSlotLocked(host, peer);
    Connection* c = handle != kNoConnection ? Find(handle) : nullptr;
    if (c == nullptr)
        return;
    c->peer = nullptr;
    c->link = Link::Gone;
    const ConnectionState old = c->state;
    c->state = ConnectionState::ProblemDetectedLocally;
    c->endReason = kEndReasonPendingLimit;
    c->endDebug = "Too many connections were joining";
    PostStatusQueued(*c, old);
}

// An event and everything it leads to is handled with both locks held.
void NetSockets::Impl::HandleEventLocked(Host& host, ENetEvent& event)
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

void NetSockets::Impl::OnConnectLocked(Host& host, ENetEvent& event)
{
    DropBacklogOf(host, event.peer);   // an earlier peer's of the slot, should any be left
    KeepUnreliableUnthrottled(event.peer);
    WidenReliableWindow(event.peer);
    if (host.listen != kNoListenSocket)
    {
        // The slot may have held a peer that left since the admission record last looked: that
        // peer's entry must not count the newcomer as itself.
        ForgetSlotLocked(host, event.peer);
        if (host.closing || event.data != frames::kConnectMagic)
        {
            if (AllowPeerWarningLocked(event.peer->address))
                NetDebug(DebugLevel::Warning, "refused a foreign peer from %s",
                         FromEnet(event.peer->address).ToString(true).c_str());
            enet_peer_disconnect_now(event.peer, 0);
            return;
        }
        SetHandle(event.peer, kNoConnection);
        if (!AdmitLocked(host, event.peer))
            return;
        SetPeerTimeout(event.peer, host.options.timeoutInitial);
        // The hello follows the connect at once; a peer that sends none only holds a slot.
        const Clock::time_point now = Clock::now();
        unidentified.push_back(
            {event.peer, now, now + std::min(kHelloDeadline, std::chrono::milliseconds(host.options.timeoutInitial))});
        return;
    }
    // Our own connection came up: introduce ourselves.
    Connection* c = Find(HandleOf(event.peer));
    if (c == nullptr)
        return;
    c->link = Link::Up;
    ReadPeerFiguresLocked(*c);
    ENetPacket* packet = enet_packet_create(nullptr, frames::kHelloSize, ENET_PACKET_FLAG_RELIABLE);
    frames::WriteHello(packet->data, c->helloId);
    SendFrameLocked(*c, kReliableChannel, packet);
}

void NetSockets::Impl::OnReceiveLocked(Host& host, ENetEvent& event)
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
        {
            auto waiting = std::find_if(unidentified.begin(), unidentified.end(),
                                        [&](const auto& entry) { return entry.peer == event.peer; });
            if (waiting == unidentified.end())
                break;   // a peer already being turned away
            auto connection = std::make_unique<Connection>();
            connection->handle = NextConnectionHandle();
            connection->host = &host;
            connection->peer = event.peer;
            connection->link = event.peer->state == ENET_PEER_STATE_CONNECTED ? Link::Up : Link::Pending;
            connection->state = ConnectionState::Connecting;
            connection->identity.SetSteamID64(frame->steamId);
            connection->address = FromEnet(event.peer->address);
            connection->options = host.options;
            connection->arrived = waiting->arrived;
            SetHandle(event.peer, connection->handle);
            ReadPeerFiguresLocked(*connection);
            ForgetUnidentifiedLocked(event.peer);
            PostStatusQueued(*connection, ConnectionState::None);
            AddConnection(std::move(connection));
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
void NetSockets::Impl::StageFrameLocked(Connection& c, ENetPacket* packet, const frames::Frame& frame,
                                        uint8_t channel)
{
    ReadPeerFiguresLocked(c);
    const int32_t flags = channel == kReliableChannel ? kSendReliable : kSendUnreliable;
    auto stage = [&](NetMessage* message, const uint8_t* bytes, size_t size) {
        message->data = bytes;
        message->size = static_cast<uint32_t>(size);
        message->flags = flags;
        arrived.emplace_back(&c, message);
    };
    if (frame.kind == frames::Kind::Data)
    {
        // The message keeps the packet: no copy on the way in.
        stage(new NetMessage(packet), frame.payload, frame.payloadSize);
        return;
    }
    // The bundle's messages share its packet and one block (SharedFrame): no copy, one allocation.
    uint32_t count = 0;
    frames::ForEachBundled(frame.payload, frame.payloadSize, [&](const uint8_t*, size_t) { ++count; });
    if (count == 0)
    {
        enet_packet_destroy(packet);
        return;
    }
    SharedFrame* shared = SharedFrame::Create(packet, count);
    uint32_t index = 0;
    frames::ForEachBundled(frame.payload, frame.payloadSize,
                           [&](const uint8_t* bytes, size_t size) { stage(shared->Place(index++), bytes, size); });
}

// Stages the event when it is a data or bundle frame of a known connection.
bool NetSockets::Impl::StageLocked(ENetEvent& event)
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
void NetSockets::Impl::PublishBatchQueued(Arrived& batch)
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
void NetSockets::Impl::MergeInboxQueued()
{
    inbox.TakeAll([&](Arrived& batch) { PublishBatchQueued(batch); });
}

// The inbox, then what the running pump staged (both locks held).
void NetSockets::Impl::PublishQueued()
{
    MergeInboxQueued();
    PublishBatchQueued(arrived);
    arrived.clear();
}

void NetSockets::Impl::OnDisconnectLocked(Host& host, ENetEvent& event)
{
    DropBacklogOf(host, event.peer);
    ForgetSlotLocked(host, event.peer);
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

} // namespace kelvo::steam
