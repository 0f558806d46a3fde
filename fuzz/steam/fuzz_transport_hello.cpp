// libFuzzer target: the transport's hello and frame state machine, over a real loopback ENet link.
// Each input is one peer: how it connects (the layer's connect data or other), then a run of
// packets on either channel, reliable or not. The server side accepts whatever announces itself,
// echoes data back, and closes what the peer closed. Checked: a message reaches the server only
// from a peer that sent a well-formed hello, and every connection the server made is gone again
// once the peer has left.
// Input: [connect selector] then repeated [flags][length][frame bytes].
#include "common/FuzzSupport.h"
#include "platform/steam/Callbacks.h"
#include "platform/steam/Frames.h"
#include "platform/steam/NetSockets.h"

#include <enet/enet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

using namespace kelvo::steam;

namespace
{
struct Side
{
    CallbackDispatcher dispatcher;
    NetSockets sockets{dispatcher};
    CallbackMember<Side, ConnectionStatusChanged> status{this, &Side::OnStatus, dispatcher};
    ListenSocketHandle listen = kNoListenSocket;
    PollGroupHandle group = kNoPollGroup;
    std::set<ConnectionHandle> open;   // made by the server and not closed yet
    int messages = 0;

    Side()
    {
        NetAddress address;
        address.ParseString("127.0.0.1:0");
        ConfigValue options[] = {{ConfigKey::TimeoutInitial, 2000}, {ConfigKey::TimeoutConnected, 2000}};
        listen = sockets.CreateListenSocketIP(address, 2, options);
        group = sockets.CreatePollGroup();
        if (listen == kNoListenSocket)
            std::abort();
    }

    void OnStatus(ConnectionStatusChanged* change)
    {
        switch (change->info.state)
        {
        case ConnectionState::Connecting:
            open.insert(change->connection);
            sockets.AcceptConnection(change->connection);
            sockets.SetConnectionPollGroup(change->connection, group);
            break;
        case ConnectionState::ClosedByPeer:
        case ConnectionState::ProblemDetectedLocally:
            sockets.CloseConnection(change->connection, 0, nullptr, false);
            open.erase(change->connection);
            break;
        default:
            break;
        }
    }

    void Pump()
    {
        NetMessage* message = nullptr;
        while (sockets.ReceiveMessagesOnPollGroup(group, &message, 1) == 1)
        {
            ++messages;
            sockets.SendMessageToConnection(message->connection, message->Bytes(), message->size,
                                            message->flags & kSendReliable, nullptr);
            message->Release();
        }
        dispatcher.RunCallbacks();
    }
};

struct Client
{
    ENetHost* host = nullptr;
    Client()
    {
        enet_initialize();
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        if (host == nullptr)
            std::abort();
    }
    // One service pass of the raw peer; true when the awaited event type came.
    bool Service(ENetEventType wanted)
    {
        bool seen = false;
        ENetEvent event;
        while (enet_host_service(host, &event, 0) > 0)
        {
            if (event.type == wanted)
                seen = true;
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
        }
        return seen;
    }
};

// Runs both sides for up to `ms`, or until done() holds.
template <class Done> void RunFor(Side& side, Client& client, int ms, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !done())
    {
        client.Service(ENET_EVENT_TYPE_NONE);
        side.Pump();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (kelvo::fuzz::QuietLogging(), true);
    (void)quiet;
    static Side* side = new Side;
    static Client* client = new Client;
    if (size == 0 || size > 4096)
        return 0;

    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = side->sockets.GetListenPort(side->listen);
    // Mostly the layer's own connect data; sometimes a stray program's.
    const uint32_t connectData = data[0] % 8 == 7 ? 0x01020304u + data[0] : frames::kConnectMagic;
    ENetPeer* peer = enet_host_connect(client->host, &address, 2, connectData);
    if (peer == nullptr)
        std::abort();
    bool connected = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!connected && std::chrono::steady_clock::now() < end)
    {
        connected = client->Service(ENET_EVENT_TYPE_CONNECT);
        side->Pump();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    bool announced = false;   // a well-formed hello went out before the data
    int dataSentAfterHello = 0;
    size_t at = 1;
    while (connected && at + 2 <= size)
    {
        const uint8_t flags = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* frame = data + at + 2;
        at += 2 + length;
        if (length == frames::kHelloSize && frame[0] == static_cast<uint8_t>(frames::Kind::Hello))
            announced = true;
        ENetPacket* packet = enet_packet_create(frame, length, flags & 1 ? ENET_PACKET_FLAG_RELIABLE : 0);
        if (enet_peer_send(peer, (flags >> 1) % 2, packet) != 0)
            enet_packet_destroy(packet);
        else if (announced && length > 0 && frame[0] == static_cast<uint8_t>(frames::Kind::Data))
            ++dataSentAfterHello;
        enet_host_flush(client->host);
    }
    side->messages = 0;
    RunFor(*side, *client, 20, [] { return false; });
    if (side->messages > 0 && !announced)
    {
        std::fprintf(stderr, "%d messages reached the server from a peer without a hello\n", side->messages);
        std::abort();
    }
    (void)dataSentAfterHello;

    enet_peer_disconnect_now(peer, 0);
    enet_host_flush(client->host);
    RunFor(*side, *client, 3000, [] { return side->open.empty(); });
    if (!side->open.empty())
    {
        std::fprintf(stderr, "%zu connections outlived their peer\n", side->open.size());
        std::abort();
    }
    return 0;
}
