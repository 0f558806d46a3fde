// The public calls of NetSockets (listen sockets, connections, poll groups, sends, receives, closes,
// status) and the helpers they share with the service thread. NetSocketsImpl.h describes the design.
#include "platform/steam/NetSockets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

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
}

bool NetSockets::Impl::SendFrameLocked(Connection& c, uint8_t channel, ENetPacket* packet)
{
    if (c.peer == nullptr || enet_peer_send(c.peer, channel, packet) != 0)
    {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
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
    for (size_t i = 0; i < host.host->peerCount; ++i)
    {
        ENetPeer* peer = &host.host->peers[i];
        if (peer->state != ENET_PEER_STATE_DISCONNECTED && HandleOf(peer) == kNoConnection &&
            peer->state != ENET_PEER_STATE_DISCONNECT_LATER && peer->state != ENET_PEER_STATE_DISCONNECTING)
            enet_peer_disconnect(peer, kDisconnectOnPurpose);
    }
    unidentified.erase(std::remove_if(unidentified.begin(), unidentified.end(),
                                      [&](const auto& entry) { return entry.peer->host == host.host; }),
                       unidentified.end());
}

void NetSockets::Impl::Wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
}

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
    const Options listenOptions = ReadOptions(optionCount, options);
    ENetHost* host = enet_host_create(&bind, static_cast<size_t>(listenOptions.maxConnections), kChannelCount, 0, 0);
    if (host == nullptr)
    {
        NetDebug(DebugLevel::Error, "cannot listen on %s", address.ToString(true).c_str());
        return kNoListenSocket;
    }
    // ENet refuses bigger packets both ways, so a peer cannot make us reassemble more than one message.
    host->maximumPacketSize = kMaxMessageSize + 1;
    // Room for what hundreds of peers send while the threads that read the socket wait for a core:
    // with ENet's own 256 KB a descheduled reader lost datagrams, and every reliable command behind a
    // lost one then waited in a list ENet walks per arriving command (the kernel caps the size).
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, static_cast<int>(kListenSocketBufferBytes));
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, static_cast<int>(kListenSocketBufferBytes));
    auto entry = std::make_unique<Impl::Host>();
    entry->host = host;
    entry->options = listenOptions;
    // ENet itself ignores the handshakes of an address with twice the cap, so a flood of them never
    // reaches us; below that we turn the extra ones away with a reason and a line.
    host->duplicatePeers = std::min<size_t>(static_cast<size_t>(listenOptions.maxConnections),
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
            m_Impl->ForgetConnection(*c->second);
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

bool NetSockets::MarkConnectionJoined(ConnectionHandle connection)
{
    std::lock_guard guard(m_Impl->hostLock);
    Impl::Connection* c = m_Impl->Find(connection);
    if (c == nullptr || c->clientSide)
        return false;
    c->joined = true;
    return true;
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
    // Room for what hundreds of peers send while the threads that read the socket wait for a core:
    // with ENet's own 256 KB a descheduled reader lost datagrams, and every reliable command behind a
    // lost one then waited in a list ENet walks per arriving command (the kernel caps the size).
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, static_cast<int>(kListenSocketBufferBytes));
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, static_cast<int>(kListenSocketBufferBytes));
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
        m_Impl->AddConnection(std::move(connection));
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
                if (!Impl::BundleQueued(*c, channel, data, size))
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
        m_Impl->ForgetConnection(c);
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
    m_Impl->ClearConnections();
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
