// Connections that never join cannot take the slots of players who do: many addresses holding idle
// peers (with or without the layer's hello) leave room for a newcomer who joins.
#include <gtest/gtest.h>
#include <enet/enet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/steam/Frames.h"
#include "tests/steam/LoopbackServer.h"

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;
using testing::LoopbackServer;

// A bare ENet client bound to a loopback source address of its own (127.x.y.z).
struct SourcePeer
{
    SourcePeer(const std::string& source, uint16_t port)
    {
        enet_initialize();
        ENetAddress bind{};
        enet_address_set_host_ip(&bind, source.c_str());
        bind.port = 0;
        host = enet_host_create(&bind, 1, 2, 0, 0);
        ENetAddress server{};
        enet_address_set_host_ip(&server, "127.0.0.1");
        server.port = port;
        if (host != nullptr)
            peer = enet_host_connect(host, &server, 2, frames::kConnectMagic);
    }
    ~SourcePeer()
    {
        if (host != nullptr)
            enet_host_destroy(host);
    }
    SourcePeer(const SourcePeer&) = delete;
    SourcePeer& operator=(const SourcePeer&) = delete;

    void Service()
    {
        ENetEvent event;
        while (host != nullptr && enet_host_service(host, &event, 0) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                connected = true;
            else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
            {
                disconnected = true;
                disconnectData = event.data;
            }
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                if (event.packet->dataLength == frames::kAcceptSize &&
                    event.packet->data[0] == static_cast<uint8_t>(frames::Kind::Accept))
                    accepted = true;
                enet_packet_destroy(event.packet);
            }
        }
    }
    void Send(const std::vector<uint8_t>& bytes)
    {
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    void SendHello(uint64_t steamId)
    {
        std::vector<uint8_t> hello(frames::kHelloSize);
        frames::WriteHello(hello.data(), steamId);
        Send(hello);
    }

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    bool connected = false;
    bool accepted = false;
    bool disconnected = false;
    enet_uint32 disconnectData = 0;
};

// Pumps the server (on this thread) and every peer until the predicate holds.
template <class Predicate>
bool PumpUntil(LoopbackServer& server, std::vector<std::unique_ptr<SourcePeer>>& peers, Predicate predicate,
               std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(timeout);
    while (std::chrono::steady_clock::now() < end)
    {
        server.Pump();
        for (auto& p : peers)
            p->Service();
        if (predicate())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

TEST(SteamPendingCap, IdlePeersFromManyAddressesLeaveRoomForAPlayerWhoJoins)
{
    // The default slots (512) and per-address cap (8); "join" from a peer is the owner's proof that
    // it joined.
    LoopbackServer server(kDefaultTimeoutConnectedMs, 8);
    server.onMessage = [&](const LoopbackServer::Received& r) {
        if (r.data == std::vector<uint8_t>{'j', 'o', 'i', 'n'})
            server.sockets.MarkConnectionJoined(r.connection);
    };
    // 65 addresses with eight idle peers each: more than every slot. Half of them announce
    // themselves with the layer's hello and then say nothing; half do not even do that.
    std::vector<std::unique_ptr<SourcePeer>> everyone;
    for (int a = 1; a <= 65; ++a)
        for (int i = 0; i < 8; ++i)
            everyone.push_back(std::make_unique<SourcePeer>("127.0.1." + std::to_string(a), server.Port()));
    const auto settled = [&] {
        size_t n = 0;
        for (auto& p : everyone)
            n += p->connected || p->disconnected ? 1 : 0;
        return n;
    };
    PumpUntil(server, everyone, [&] { return settled() >= 500; }, 30s);
    for (size_t i = 0; i < everyone.size(); i += 2)
        if (everyone[i]->connected && !everyone[i]->disconnected)
            everyone[i]->SendHello(1000 + i);
    PumpUntil(server, everyone, [] { return false; }, 500ms);

    // A newcomer from an address of its own connects, is accepted and joins.
    everyone.push_back(std::make_unique<SourcePeer>("127.0.2.1", server.Port()));
    SourcePeer& player = *everyone.back();
    ASSERT_TRUE(PumpUntil(server, everyone, [&] { return player.connected; }, 10s)) << "no slot for the newcomer";
    player.SendHello(4242);
    ASSERT_TRUE(PumpUntil(server, everyone, [&] { return player.accepted; }, 10s));
    player.Send({0, 'j', 'o', 'i', 'n'});
    ASSERT_TRUE(PumpUntil(server, everyone, [&] { return !server.TakeReceived().empty(); }, 10s));

    // Another wave of idle peers: the joined player keeps its connection.
    for (int i = 0; i < 8; ++i)
        everyone.push_back(std::make_unique<SourcePeer>("127.0.3.1", server.Port()));
    PumpUntil(server, everyone, [] { return false; }, 1500ms);
    EXPECT_TRUE(player.connected);
    EXPECT_FALSE(player.disconnected);

    // The connections made room for were reported closed with the reason, and their peers told.
    bool sawPendingLimit = false;
    for (const auto& status : server.Statuses())
    {
        if (status.info.state == ConnectionState::ProblemDetectedLocally)
        {
            EXPECT_EQ(status.info.endReason, kEndReasonPendingLimit);
            EXPECT_NE(status.info.identityRemote.GetSteamID64(), 4242u);
            sawPendingLimit = true;
        }
    }
    EXPECT_TRUE(sawPendingLimit);
    size_t told = 0;
    for (auto& p : everyone)
        if (p->disconnected && (p->disconnectData & 0x7FFFFFFFu) == static_cast<enet_uint32>(kEndReasonPendingLimit))
            ++told;
    EXPECT_GT(told, 0u);
}

} // namespace
} // namespace kelvo::steam
