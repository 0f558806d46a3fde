// Peers that do not speak the layer's handshake are turned away without ever reaching the host code.
#include <gtest/gtest.h>
#include <enet/enet.h>

#include <chrono>

#include "platform/steam/Frames.h"
#include "tests/steam/LoopbackServer.h"

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;
using testing::HasStatus;
using testing::LoopbackServer;

// A bare ENet client aimed at the server.
struct RawPeer
{
    RawPeer(uint16_t port, uint32_t connectData)
    {
        enet_initialize();
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = port;
        peer = enet_host_connect(host, &address, 2, connectData);
    }
    ~RawPeer() { enet_host_destroy(host); }

    // Pumps the client (and the server, on this thread) until the event type shows up.
    bool WaitFor(ENetEventType type, LoopbackServer& server, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(timeout);
        ENetEvent event;
        while (std::chrono::steady_clock::now() < end)
        {
            server.Pump();
            while (enet_host_service(host, &event, 1) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
                if (event.type == type)
                    return true;
            }
        }
        return false;
    }
    void SendRaw(std::vector<uint8_t> bytes)
    {
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }

    ENetHost* host;
    ENetPeer* peer;
};

TEST(SteamForeignPeers, WrongConnectDataIsDisconnectedAtOnce)
{
    LoopbackServer server;
    RawPeer raw(server.Port(), 0);
    EXPECT_TRUE(raw.WaitFor(ENET_EVENT_TYPE_DISCONNECT, server, 3s));
    EXPECT_TRUE(server.Statuses().empty());
}

TEST(SteamForeignPeers, GarbledHelloEndsThePeerAndDataBeforeHelloIsIgnored)
{
    {
        LoopbackServer server;
        RawPeer raw(server.Port(), frames::kConnectMagic);
        ASSERT_TRUE(raw.WaitFor(ENET_EVENT_TYPE_CONNECT, server, 3s));
        raw.SendRaw({1, 2, 3});   // a hello two bytes long
        EXPECT_TRUE(raw.WaitFor(ENET_EVENT_TYPE_DISCONNECT, server, 3s));
        EXPECT_TRUE(server.Statuses().empty());
    }
    {
        LoopbackServer server;
        RawPeer raw(server.Port(), frames::kConnectMagic);
        ASSERT_TRUE(raw.WaitFor(ENET_EVENT_TYPE_CONNECT, server, 3s));
        raw.SendRaw({0, 'e', 'a', 'r', 'l', 'y'});
        std::vector<uint8_t> hello(frames::kHelloSize);
        frames::WriteHello(hello.data(), 4242);
        raw.SendRaw(hello);
        raw.SendRaw({0, 'o', 'k'});
        ASSERT_TRUE(server.WaitUntil([&] { return server.received.size() == 1; }, 3s));
        EXPECT_TRUE(HasStatus(server.Statuses(), ConnectionState::Connected));
        EXPECT_EQ(server.Statuses().front().info.identityRemote.GetSteamID64(), 4242u);
        auto received = server.TakeReceived();
        EXPECT_EQ(received[0].data, (std::vector<uint8_t>{'o', 'k'}));
        // A second hello changes nothing.
        raw.SendRaw(hello);
        server.WaitUntil([] { return false; }, 200ms);
        EXPECT_EQ(server.Statuses().size(), 2u);
    }
}

} // namespace
} // namespace kelvo::steam
