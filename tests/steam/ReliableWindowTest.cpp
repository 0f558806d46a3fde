// How much reliable data a server puts on the wire to a peer before the peer acknowledges any: a
// full server's relays to one player outrun ENet's agreed window (64 KB) at ordinary round trips,
// and what the window holds back piles up in a list ENet walks on every pump.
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

#include "tests/steam/LoopbackServer.h"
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
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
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
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (proxy.HeldReliableBytes() < kWanted && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(proxy.HeldReliableBytes(), kWanted);
    EXPECT_GT(proxy.HeldReliableBytes(), static_cast<size_t>(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE) * 4);
}

} // namespace
} // namespace kelvo::steam
