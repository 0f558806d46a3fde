// How much reliable data a server puts on the wire to a peer before the peer acknowledges any: a
// full server's relays to one player outrun ENet's agreed window (64 KB) at ordinary round trips,
// and what the window holds back piles up in a list ENet walks on every pump. What goes beyond the
// window waits in the layer's own backlog instead; these tests hold a client's acknowledgements
// back to build one and check what leaves it: order, the close behind it, and what a peer that
// leaves takes with it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/steam/LoopbackServer.h"
#include "tests/steam/UdpSocket.h"
#include "tools/testclient/TestClient.h"

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;
using testing::HasStatus;
using testing::LoopbackServer;
using testclient::TestClient;

// A UDP relay between one client and the server on loopback. Once `hold` is set it stops passing
// the server's datagrams on (so the client acknowledges nothing more) and notes, per reliable
// sequence number of channel 0, the bytes of data each command carried: resends count once.
class HoldingProxy
{
public:
    explicit HoldingProxy(uint16_t serverPort)
    {
        fd = testing::BindUdp(port);
        // Room for a whole burst of the server's: a datagram the kernel drops here for want of
        // room would only come again as a resend, at ENet's pace, and the test would measure that.
        const int room = 4 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(serverPort);
        thread = std::thread([this] { Run(); });
    }
    ~HoldingProxy()
    {
        running = false;
        thread.join();
        ::close(fd);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    // Reliable data bytes of channel 0 the server sent while held, each sequence number once.
    size_t HeldReliableBytes()
    {
        std::lock_guard guard(lock);
        size_t total = 0;
        for (const auto& [sequence, bytes] : held)
            total += bytes;
        return total;
    }

    std::atomic<bool> hold{false};

private:
    void Run()
    {
        uint8_t buffer[ENET_PROTOCOL_MAXIMUM_MTU];
        while (running)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            const bool fromServer = from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
            if (!fromServer)
            {
                client = from;
                ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
            }
            else if (hold)
                Note(buffer, static_cast<size_t>(n));
            else if (client.sin_port != 0)
                ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        }
    }

    // Walks the datagram's commands (no checksum or compression: the layer uses neither).
    void Note(const uint8_t* data, size_t size)
    {
        if (size < sizeof(enet_uint16))
            return;
        enet_uint16 peerId;
        std::memcpy(&peerId, data, sizeof(peerId));
        size_t at = (ntohs(peerId) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader)
                                                                                : sizeof(enet_uint16);
        std::lock_guard guard(lock);
        while (at + sizeof(ENetProtocolCommandHeader) <= size)
        {
            ENetProtocol command;
            const size_t fixed = enet_protocol_command_size(data[at] & ENET_PROTOCOL_COMMAND_MASK);
            if (fixed == 0 || at + fixed > size)
                return;
            std::memcpy(&command, data + at, fixed);
            size_t carried = 0;
            switch (command.header.command & ENET_PROTOCOL_COMMAND_MASK)
            {
            case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: carried = ntohs(command.sendReliable.dataLength); break;
            case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT: carried = ntohs(command.sendFragment.dataLength); break;
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: carried = ntohs(command.sendUnreliable.dataLength); break;
            case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: carried = ntohs(command.sendUnsequenced.dataLength); break;
            case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: carried = ntohs(command.sendFragment.dataLength); break;
            default: break;
            }
            const uint8_t kind = command.header.command & ENET_PROTOCOL_COMMAND_MASK;
            if (command.header.channelID == 0 &&
                (kind == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || kind == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT))
                held[ntohs(command.header.reliableSequenceNumber)] = carried;
            at += fixed + carried;
        }
    }

    int fd = -1;
    uint16_t port = 0;
    sockaddr_in server{};
    sockaddr_in client{};   // the proxy thread's own
    std::atomic<bool> running{true};
    std::mutex lock;   // guards held
    std::map<enet_uint16, size_t> held;
    std::thread thread;
};

TEST(SteamReliableWindow, AServerKeepsSendingReliableDataWellPastENetsAgreedWindowBeforeAnyAck)
{
    LoopbackServer server;
    server.Start();
    HoldingProxy proxy(server.Port());
    TestClient client;
    ASSERT_TRUE(client.Connect(proxy.Address()));
    ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connected); }, 10s));
    const ConnectionHandle connection = server.Statuses().back().connection;

    // A pass's worth of relays to one player of a full server: 400 KB in small reliable messages.
    proxy.hold = true;
    constexpr size_t kMessages = 1000;
    constexpr size_t kBytes = 400;
    std::vector<uint8_t> message(kBytes, 0x5A);
    for (size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(server.sockets.SendMessageToConnection(connection, message.data(), kBytes, kSendReliable, nullptr),
                  Result::OK);
    server.sockets.FlushMessagesOnConnection(connection);

    // ENet's own window lets about 64 KB out until acks come back; everything sent should be.
    constexpr size_t kWanted = kMessages * kBytes * 9 / 10;
    const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(10s);
    while (proxy.HeldReliableBytes() < kWanted && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(proxy.HeldReliableBytes(), kWanted);
    EXPECT_GT(proxy.HeldReliableBytes(), static_cast<size_t>(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE) * 4);
}

// A reliable message to one client carries its place in everything reliable sent to that client.
std::vector<uint8_t> Numbered(char kind, uint32_t number, size_t size)
{
    std::vector<uint8_t> message(size, static_cast<uint8_t>(number * 7));
    message[0] = static_cast<uint8_t>(kind);
    std::memcpy(message.data() + 1, &number, sizeof(number));
    return message;
}

uint32_t NumberOf(const std::vector<uint8_t>& message)
{
    uint32_t number = 0;
    std::memcpy(&number, message.data() + 1, sizeof(number));
    return number;
}

// The held client's own messages (small ones bundled, every fifth one too large for a bundle), an
// unreliable one now and then, and relays shared with a second client that acknowledges as usual:
// about 2.9 MB of reliable data, nearly three times the window. Returns how many reliable messages
// the held client was sent, numbered 0..n-1 in the order sent.
uint32_t SendBacklog(NetSockets& sockets, ConnectionHandle held, ConnectionHandle other)
{
    uint32_t reliable = 0;
    uint32_t unreliable = 0;
    for (uint32_t i = 0; i < 3000; ++i)
    {
        const auto own = Numbered('o', reliable++, i % 5 == 0 ? 4000 : 100);
        EXPECT_EQ(sockets.SendMessageToConnection(held, own.data(), static_cast<uint32_t>(own.size()), kSendReliable,
                                                  nullptr),
                  Result::OK);
        if (i % 7 == 0)
        {
            const auto loose = Numbered('u', unreliable++, 50);
            sockets.SendMessageToConnection(held, loose.data(), static_cast<uint32_t>(loose.size()), kSendUnreliable,
                                            nullptr);
        }
        if (i % 20 == 0)
        {
            std::vector<std::vector<uint8_t>> relays;
            for (int r = 0; r < 30; ++r)
                relays.push_back(Numbered('r', reliable++, 60));
            std::vector<NetSockets::Outgoing> outgoing;
            for (const auto& relay : relays)
                outgoing.push_back({relay.data(), static_cast<uint32_t>(relay.size()), kSendReliable});
            const ConnectionHandle both[2] = {held, other};
            Result results[2] = {Result::Fail, Result::Fail};
            sockets.SendMessagesToConnections(both, 2, outgoing.data(), static_cast<int>(outgoing.size()), results);
            EXPECT_EQ(results[0], Result::OK);
            EXPECT_EQ(results[1], Result::OK);
            sockets.HandOffPendingMessages();
        }
    }
    sockets.FlushPendingMessages();
    return reliable;
}

// Connects a client through the proxy and one directly; the server's handles in that order.
struct HeldAndOther
{
    std::unique_ptr<HoldingProxy> proxy;
    std::unique_ptr<TestClient> held;
    std::unique_ptr<TestClient> other;
    ConnectionHandle heldHandle = kNoConnection;
    ConnectionHandle otherHandle = kNoConnection;
};

HeldAndOther ConnectHeldAndOther(LoopbackServer& server)
{
    HeldAndOther out;
    out.proxy = std::make_unique<HoldingProxy>(server.Port());
    out.held = std::make_unique<TestClient>(76561190000000001ull);
    out.other = std::make_unique<TestClient>(76561190000000002ull);
    auto connected = [&] {
        std::vector<ConnectionHandle> handles;
        for (const auto& status : server.statuses)
            if (status.info.state == ConnectionState::Connected)
                handles.push_back(status.connection);
        return handles;
    };
    // The server's own thread accepts them; afterwards the test pumps it when it means to.
    server.Start();
    EXPECT_TRUE(out.held->Connect(out.proxy->Address()));
    EXPECT_TRUE(server.WaitUntil([&] { return connected().size() == 1; }, 10s));
    EXPECT_TRUE(out.other->Connect(server.Address()));
    EXPECT_TRUE(server.WaitUntil([&] { return connected().size() == 2; }, 10s));
    server.Stop();
    std::lock_guard guard(server.lock);
    const auto handles = connected();
    if (handles.size() == 2)
    {
        out.heldHandle = handles[0];
        out.otherHandle = handles[1];
    }
    return out;
}

// The connection's figures once more than `bytes` wait for its window (or after a generous while:
// a figure is read fresh only when the transport's lock is free).
QuickConnectionStatus WaitForBacklog(NetSockets& sockets, ConnectionHandle connection, int32_t bytes)
{
    QuickConnectionStatus status;
    const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(10s);
    while (std::chrono::steady_clock::now() < end)
    {
        EXPECT_TRUE(sockets.GetQuickConnectionStatus(connection, &status));
        if (status.pendingReliable > bytes)
            break;
        std::this_thread::sleep_for(1ms);
    }
    return status;
}

// The relays the other client got: every one once, in the order sent.
void ExpectRelaysInOrder(TestClient& client)
{
    uint32_t last = 0;
    size_t count = 0;
    while (auto message = client.WaitMessage(count < 150 * 30 ? kelvo::e2e::Scaled(10s) : 200ms))
    {
        ASSERT_EQ((*message)[0], 'r');
        if (count > 0)
        {
            EXPECT_GT(NumberOf(*message), last);
        }
        last = NumberOf(*message);
        ++count;
    }
    EXPECT_EQ(count, 150u * 30u);
}

TEST(SteamReliableWindow, ABacklogBeyondTheWindowWaitsOutsideENetThenLeavesInOrderWithTheCloseBehindIt)
{
    // The server's owner does not pump: once the acknowledgements come back, only the service
    // thread can feed the backlog to ENet.
    LoopbackServer server;
    auto clients = ConnectHeldAndOther(server);
    ASSERT_NE(clients.heldHandle, kNoConnection);

    clients.proxy->hold = true;
    const uint32_t sent = SendBacklog(server.sockets, clients.heldHandle, clients.otherHandle);
    // ENet has a window's worth on the wire and no more; the rest waits in the layer.
    const QuickConnectionStatus status = WaitForBacklog(server.sockets, clients.heldHandle, 1024 * 1024);
    EXPECT_GT(status.pendingReliable, 1024 * 1024);
    EXPECT_LE(status.sentUnackedReliable, 1024 * 1024 + 8000);
    // A close asked for now must leave after all of it.
    ASSERT_TRUE(server.sockets.CloseConnection(clients.heldHandle, 4242, "after the data", false));

    ExpectRelaysInOrder(*clients.other);
    clients.proxy->hold = false;

    // Every reliable message once and in order, then the close; unreliable ones that got through
    // (the proxy dropped those of the hold) in their own order.
    uint32_t nextReliable = 0;
    int64_t lastUnreliable = -1;
    std::optional<ClientEvent> closed;
    const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(60s);
    while (!closed && std::chrono::steady_clock::now() < end)
    {
        clients.held->Pump(20ms);
        for (ClientEvent& event : clients.held->TakeEvents())
        {
            if (event.kind == ClientEvent::Kind::Closed)
            {
                closed = event;
                break;
            }
            if (event.kind != ClientEvent::Kind::Message)
                continue;
            if (event.data[0] == 'u')
            {
                EXPECT_GT(static_cast<int64_t>(NumberOf(event.data)), lastUnreliable);
                lastUnreliable = NumberOf(event.data);
                continue;
            }
            ASSERT_EQ(NumberOf(event.data), nextReliable) << "kind " << event.data[0];
            ++nextReliable;
        }
    }
    EXPECT_EQ(nextReliable, sent);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 4242);
    EXPECT_EQ(closed->text, "after the data");
}

// What a backlog holds (packets of the connection's own and frames shared with another client) is
// freed when its peer leaves and when the server stops with one: the sanitizer build finds a leak
// or a second free; the client that stays gets every relay.
TEST(SteamReliableWindow, ABacklogGoesWithAPeerThatLeavesAndWithAStoppingServer)
{
    for (const bool peerLeaves : {true, false})
    {
        SCOPED_TRACE(peerLeaves ? "the peer leaves" : "the server stops");
        // A peer that acknowledges nothing is gone after the connected time-out.
        auto server = std::make_unique<LoopbackServer>(peerLeaves ? 2000 : kDefaultTimeoutConnectedMs);
        auto clients = ConnectHeldAndOther(*server);
        ASSERT_NE(clients.heldHandle, kNoConnection);
        clients.proxy->hold = true;
        SendBacklog(server->sockets, clients.heldHandle, clients.otherHandle);
        EXPECT_GT(WaitForBacklog(server->sockets, clients.heldHandle, 0).pendingReliable, 0);
        ExpectRelaysInOrder(*clients.other);
        if (peerLeaves)
        {
            EXPECT_TRUE(server->WaitUntil(
                [&] {
                    for (const auto& change : server->statuses)
                        if (change.connection == clients.heldHandle &&
                            change.info.state == ConnectionState::ProblemDetectedLocally)
                            return true;
                    return false;
                },
                20s));
            // The other connection goes on as before.
            const uint8_t after[] = {'a'};
            ASSERT_EQ(server->sockets.SendMessageToConnection(clients.otherHandle, after, 1, kSendReliable, nullptr),
                      Result::OK);
            server->sockets.FlushPendingMessages();
            EXPECT_EQ(clients.other->WaitMessage(kelvo::e2e::Scaled(10s)), std::vector<uint8_t>(after, after + 1));
        }
        server.reset();
    }
}

} // namespace
} // namespace kelvo::steam
