// A server side spread over several service threads: connections land on different threads and
// each keeps its order, relays built once reach every connection exactly once, a time-out on one
// thread leaves the others alone, and the caps of a listen socket count every thread's peers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "platform/steam/NetSockets.h"
#include "tests/content/OwnNamespaces.h"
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

constexpr int kThreads = 4;

// The server's handles of its connected connections, in the order they were accepted.
std::vector<ConnectionHandle> Connected(LoopbackServer& server)
{
    std::vector<ConnectionHandle> handles;
    for (const ConnectionStatusChanged& status : server.statuses)
        if (status.info.state == ConnectionState::Connected)
            handles.push_back(status.connection);
    return handles;
}

std::vector<std::unique_ptr<TestClient>> ConnectClients(LoopbackServer& server, int count, uint64_t firstId)
{
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < count; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(firstId + static_cast<uint64_t>(i)));
        EXPECT_TRUE(clients.back()->Connect(server.Address())) << "client " << i;
    }
    return clients;
}

TEST(SteamShards, ConnectionsSpreadOverThreadsJoinAndKeepTheirOrderBothWays)
{
    constexpr int kClients = 16;
    constexpr int kMessages = 300;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients, {}, kThreads);
    ASSERT_EQ(server.sockets.ServiceThreads(), kThreads);
    server.Start();
    auto clients = ConnectClients(server, kClients, 5000);
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
    // The kernel spreads the peers (each from a port of its own) over the threads' sockets.
    std::set<int> threads;
    for (ConnectionHandle handle : handles)
        threads.insert(server.sockets.ServiceThreadOf(handle));
    EXPECT_GE(threads.size(), 2u);
    EXPECT_EQ(threads.count(-1), 0u);

    // Every client sends numbered messages, interleaved with the others; each connection's arrive
    // complete and in order.
    for (int m = 0; m < kMessages; ++m)
        for (auto& client : clients)
            client->Send({static_cast<uint8_t>(m & 0xFF), static_cast<uint8_t>(m >> 8)});
    std::map<ConnectionHandle, std::vector<int>> got;
    size_t total = 0;
    ASSERT_TRUE(server.WaitUntil(
        [&] {
            for (auto& r : server.received)
            {
                got[r.connection].push_back(r.data[0] | (r.data[1] << 8));
                ++total;
            }
            server.received.clear();
            return total == static_cast<size_t>(kClients * kMessages);
        },
        20s));
    ASSERT_EQ(got.size(), static_cast<size_t>(kClients));
    for (auto& [handle, numbers] : got)
        for (int m = 0; m < kMessages; ++m)
            ASSERT_EQ(numbers[static_cast<size_t>(m)], m) << "connection " << handle;

    // And the server's messages to each arrive in order too.
    for (int m = 0; m < kMessages; ++m)
        for (ConnectionHandle handle : handles)
        {
            const uint8_t bytes[2] = {static_cast<uint8_t>(m & 0xFF), static_cast<uint8_t>(m >> 8)};
            ASSERT_EQ(server.sockets.SendMessageToConnection(handle, bytes, 2, kSendReliable, nullptr), Result::OK);
        }
    server.sockets.HandOffPendingMessages();
    for (auto& client : clients)
        for (int m = 0; m < kMessages; ++m)
        {
            auto message = client->WaitMessage(kelvo::e2e::Scaled(10s));
            ASSERT_TRUE(message.has_value()) << "message " << m;
            ASSERT_EQ((*message)[0] | ((*message)[1] << 8), m);
        }
    server.Stop();
}

TEST(SteamShards, RelaysBuiltOnceReachEveryConnectionOnEveryThreadExactlyOnceAfterEarlierSends)
{
    constexpr int kClients = 12;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients, {}, kThreads);
    server.Start();
    auto clients = ConnectClients(server, kClients, 6000);
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
    handles.push_back(0xFFFFFF00u);   // never handed out
    // Something of each connection's own first, then a pass's relays: many small ones (more than one
    // datagram's worth), one too large to bundle, an unreliable one.
    for (size_t i = 0; i < kClients; ++i)
    {
        const uint8_t own[3] = {'o', static_cast<uint8_t>(i), 0};
        ASSERT_EQ(server.sockets.SendMessageToConnection(handles[i], own, 3, kSendReliable, nullptr), Result::OK);
    }
    std::vector<std::vector<uint8_t>> relays;
    for (int r = 0; r < 200; ++r)
        relays.push_back(std::vector<uint8_t>(20, static_cast<uint8_t>(r)));
    relays.push_back(std::vector<uint8_t>(3000, 0xEE));
    relays.push_back({'u'});
    std::vector<NetSockets::Outgoing> outgoing;
    for (size_t r = 0; r < relays.size(); ++r)
        outgoing.push_back({relays[r].data(), static_cast<uint32_t>(relays[r].size()),
                            r + 1 == relays.size() ? kSendUnreliable : kSendReliable});
    std::vector<Result> results(handles.size(), Result::Fail);
    server.sockets.SendMessagesToConnections(handles.data(), static_cast<int>(handles.size()), outgoing.data(),
                                             static_cast<int>(outgoing.size()), results.data());
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_EQ(results[i], Result::OK) << "connection " << i;
    EXPECT_EQ(results.back(), Result::NoConnection);
    server.sockets.HandOffPendingMessages();

    for (size_t i = 0; i < kClients; ++i)
    {
        std::vector<std::vector<uint8_t>> got;
        while (auto message = clients[i]->WaitMessage(got.size() < relays.size() + 1 ? kelvo::e2e::Scaled(10s) : 300ms))
            got.push_back(*message);
        ASSERT_EQ(got.size(), relays.size() + 1) << "client " << i;
        EXPECT_EQ(got[0], (std::vector<uint8_t>{'o', static_cast<uint8_t>(i), 0}));
        // Reliable ones in order; the unreliable one may come anywhere on its own channel.
        std::vector<std::vector<uint8_t>> reliable;
        for (size_t k = 1; k < got.size(); ++k)
            if (got[k] != relays.back())
                reliable.push_back(got[k]);
        ASSERT_EQ(reliable.size(), relays.size() - 1);
        for (size_t r = 0; r + 1 < relays.size(); ++r)
            EXPECT_EQ(reliable[r], relays[r]) << "client " << i << " relay " << r;
    }
    server.Stop();
}

// The frames of a pass are written once into one block that every thread's packets borrow: messages
// of every bundled size at and across frame edges arrive byte for byte, and passes sent back to back
// (the first one's block perhaps still held by ENet) keep apart.
TEST(SteamShards, RelayFramesKeepEveryMessageWholeAcrossFrameEdgesAndPasses)
{
    constexpr int kClients = 6;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients, {}, kThreads);
    server.Start();
    auto clients = ConnectClients(server, kClients, 8000);
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
    // Sizes: the smallest, the largest bundled, one over (sent on its own, closing the frames so
    // far), and runs that end a frame exactly at and just past its size.
    const std::vector<size_t> sizes = {1, 512, 513, 2, 512, 512, 170, 1, 397, 511, 512, 3, 1195, 4, 512, 1};
    std::vector<std::vector<uint8_t>> sent;
    for (int pass = 0; pass < 2; ++pass)
    {
        std::vector<std::vector<uint8_t>> relays;
        for (size_t k = 0; k < sizes.size(); ++k)
        {
            std::vector<uint8_t> bytes(sizes[k]);
            for (size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = static_cast<uint8_t>(pass * 101 + k * 7 + b);
            relays.push_back(std::move(bytes));
        }
        std::vector<NetSockets::Outgoing> outgoing;
        for (const auto& relay : relays)
            outgoing.push_back({relay.data(), static_cast<uint32_t>(relay.size()), kSendReliable});
        std::vector<Result> results(handles.size(), Result::Fail);
        server.sockets.SendMessagesToConnections(handles.data(), static_cast<int>(handles.size()), outgoing.data(),
                                                 static_cast<int>(outgoing.size()), results.data());
        for (size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(results[i], Result::OK) << "pass " << pass << " connection " << i;
        server.sockets.HandOffPendingMessages();
        sent.insert(sent.end(), relays.begin(), relays.end());
    }
    for (size_t i = 0; i < kClients; ++i)
        for (size_t k = 0; k < sent.size(); ++k)
        {
            auto message = clients[i]->WaitMessage(kelvo::e2e::Scaled(10s));
            ASSERT_TRUE(message.has_value()) << "client " << i << " message " << k;
            EXPECT_EQ(*message, sent[k]) << "client " << i << " message " << k;
        }
    server.Stop();
}

TEST(SteamShards, ATimeOutOnOneThreadLeavesTheOthersTalking)
{
    constexpr int kClients = 8;
    LoopbackServer server(/*connectedTimeoutMs=*/800, kClients, {}, kThreads);
    server.Start();
    auto clients = ConnectClients(server, kClients, 7000);
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
    clients[0]->DropSilently();
    ASSERT_TRUE(
        server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::ProblemDetectedLocally); }, 10s));
    const ConnectionStatusChanged last = server.Statuses().back();
    EXPECT_EQ(last.info.endReason, kEndReasonLocalTimeout);
    EXPECT_EQ(last.connection, handles[0]);
    // Everyone else still hears the server and is heard (the clients kept their links alive).
    for (int i = 1; i < kClients; ++i)
    {
        const uint8_t byte = static_cast<uint8_t>(i);
        EXPECT_EQ(server.sockets.SendMessageToConnection(handles[static_cast<size_t>(i)], &byte, 1, kSendReliable,
                                                         nullptr),
                  Result::OK);
        clients[static_cast<size_t>(i)]->Send({byte});
    }
    server.sockets.HandOffPendingMessages();
    for (int i = 1; i < kClients; ++i)
    {
        auto message = clients[static_cast<size_t>(i)]->WaitMessage(kelvo::e2e::Scaled(5s));
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ((*message)[0], i);
    }
    std::set<ConnectionHandle> heard;
    ASSERT_TRUE(server.WaitUntil(
        [&] {
            for (auto& r : server.received)
                heard.insert(r.connection);
            return heard.size() == kClients - 1;
        },
        5s));
    server.Stop();
}

TEST(SteamShards, TheAddressCapCountsThePeersOfEveryThread)
{
    constexpr int kCap = 3;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kCap, {}, kThreads);
    server.Start();
    // More than the cap from one address: whichever thread each lands on, exactly the cap gets in.
    std::vector<std::unique_ptr<TestClient>> clients;
    int in = 0;
    int refused = 0;
    for (int i = 0; i < 3 * kCap; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(8000 + static_cast<uint64_t>(i)));
        if (clients.back()->Connect(server.Address(), kelvo::e2e::Scaled(3000ms)))
            ++in;
        else if (auto closed = clients.back()->WaitClosed(kelvo::e2e::Scaled(3s)))
        {
            EXPECT_EQ(closed->code, kEndReasonAddressLimit);
            ++refused;
        }
    }
    EXPECT_EQ(in, kCap);
    EXPECT_EQ(refused, 2 * kCap);
    server.Stop();
}

TEST(SteamShards, ThePendingCapMakesRoomFromTheOldestPeerOfAnyThread)
{
    // Nobody joins; with 4 waiting at most, each newcomer from the same address pushes out the
    // oldest, whichever thread carries it.
    constexpr int kPending = 4;
    constexpr int kClients = 12;
    LoopbackServer server(kDefaultTimeoutConnectedMs, 100, {{ConfigKey::MaxPendingConnections, kPending}}, kThreads);
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(9000 + static_cast<uint64_t>(i)));
        ASSERT_TRUE(clients.back()->Connect(server.Address())) << "client " << i;
    }
    // The newest stay; every older one was closed with the reason.
    for (int i = 0; i < kClients - kPending; ++i)
    {
        auto closed = clients[static_cast<size_t>(i)]->WaitClosed(kelvo::e2e::Scaled(10s));
        ASSERT_TRUE(closed.has_value()) << "client " << i;
        EXPECT_EQ(closed->code, kEndReasonPendingLimit) << "client " << i;
    }
    for (int i = kClients - kPending; i < kClients; ++i)
    {
        clients[static_cast<size_t>(i)]->Pump(300ms);
        EXPECT_TRUE(clients[static_cast<size_t>(i)]->IsConnected()) << "client " << i;
    }
    for (const ConnectionStatusChanged& status : server.Statuses())
    {
        if (status.info.state == ConnectionState::ProblemDetectedLocally)
        {
            EXPECT_EQ(status.info.endReason, kEndReasonPendingLimit);
        }
    }
    server.Stop();
}

// A stop as the server makes it: every connection closed with a reason, then the listen socket. The
// threads' sockets share one port, and the kernel picks a peer's socket by a hash over the sockets
// still open: had a thread with no peer left closed its socket while others still said goodbye, their
// peers' acknowledgements would land on a socket that does not know them. Each peer gets what was
// queued for it (a large message, many datagrams), then its close, and its link ends at once rather
// than by its own time-out. Fewer peers than threads, so some thread has none.
TEST(SteamShards, AStopDeliversEveryCloseWhileTheSocketsSharingThePortWindDown)
{
    constexpr int kThreadsHere = 8;
    constexpr int kClients = 6;
    const std::vector<uint8_t> large(256 * 1024, 0x5A);
    // Which peers the kernel would send astray depends on the port and the peers' ports: a few
    // servers, each stopped once.
    for (int round = 0; round < 3; ++round)
    {
        LoopbackServer server(kDefaultTimeoutConnectedMs, kClients, {}, kThreadsHere);
        server.Start();
        auto clients = ConnectClients(server, kClients, 9500 + static_cast<uint64_t>(round * kClients));
        std::vector<ConnectionHandle> handles;
        ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
        server.Stop();   // the test's thread is the main loop now, stopping the server
        for (ConnectionHandle handle : handles)
        {
            ASSERT_EQ(server.sockets.SendMessageToConnection(handle, large.data(),
                                                             static_cast<uint32_t>(large.size()), kSendReliable,
                                                             nullptr),
                      Result::OK);
            ASSERT_TRUE(server.sockets.CloseConnection(handle, 1002, "Server Shutdown", false));
        }
        ASSERT_TRUE(server.sockets.CloseListenSocket(server.listen));
        // The server's grace for a closing socket is 1.5 s, and a client's own time-out 10 s: a
        // close that took the road ends well before the second.
        for (size_t i = 0; i < clients.size(); ++i)
        {
            auto message = clients[i]->WaitMessage(kelvo::e2e::Scaled(5s));
            ASSERT_TRUE(message.has_value()) << "round " << round << " client " << i;
            EXPECT_EQ(*message, large) << "round " << round << " client " << i;
            auto closed = clients[i]->WaitClosed(kelvo::e2e::Scaled(5s));
            ASSERT_TRUE(closed.has_value()) << "round " << round << " client " << i;
            EXPECT_EQ(closed->state, ConnectionState::ClosedByPeer) << "round " << round << " client " << i;
            EXPECT_EQ(closed->code, 1002) << "round " << round << " client " << i;
            EXPECT_EQ(closed->text, "Server Shutdown") << "round " << round << " client " << i;
        }
    }
}

// How often this process's transport threads have gone to sleep and woken so far.
uint64_t ServiceThreadWakeUps()
{
    uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("kelvo-net-", 0) != 0)
            continue;
        std::ifstream status(task.path() / "status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(key, 0) == 0)
                total += std::stoull(line.substr(key.size()));
    }
    return total;
}

// Connected peers that say nothing cost the service threads a wake-up for ENet's pings now and then,
// not one every few milliseconds, and threads with no peer at all sleep through the owner's pumps;
// what is sent still leaves at once, either way. More threads than peers, so some have none.
TEST(SteamShards, IdleConnectionsLetTheServiceThreadsSleep)
{
    constexpr int kClients = 4;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients, {}, 8);
    server.Start();   // an owner that keeps pumping, as a main loop does
    auto clients = ConnectClients(server, kClients, 9700);
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(server.WaitUntil([&] { return (handles = Connected(server)).size() == kClients; }, 10s));
    std::this_thread::sleep_for(kelvo::e2e::Scaled(200ms));   // the joins' last acknowledgements
    const uint64_t before = ServiceThreadWakeUps();
    std::this_thread::sleep_for(1s);
    // Twelve threads (eight of the server, one per client) at a pass every 5 ms would wake over two
    // thousand times; pings of four idle links and a look round by each thread take a few dozen.
    EXPECT_LT(ServiceThreadWakeUps() - before, 150u);
    for (size_t i = 0; i < handles.size(); ++i)
    {
        const uint8_t byte = static_cast<uint8_t>(i);
        ASSERT_EQ(server.sockets.SendMessageToConnection(handles[i], &byte, 1, kSendReliable, nullptr), Result::OK);
    }
    server.sockets.HandOffPendingMessages();
    std::set<std::vector<uint8_t>> got;
    for (auto& client : clients)
    {
        auto message = client->WaitMessage(kelvo::e2e::Scaled(5s));
        ASSERT_TRUE(message.has_value());
        got.insert(*message);
        client->Send({0x7E});
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kClients));
    ASSERT_TRUE(server.WaitUntil([&] { return server.received.size() == kClients; }, 5s));
    server.Stop();
}

TEST(SteamShards, TheDefaultThreadCountFollowsTheCores)
{
    const int threads = NetSockets::DefaultServiceThreads();
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 4);
    // Asked for more than the layer has room for in a handle: the most it has.
    CallbackDispatcher dispatcher;
    NetSockets sockets(dispatcher, 64);
    EXPECT_EQ(sockets.ServiceThreads(), 8);
}

// The shards share their port through SO_REUSEPORT, and with that option set the system's choice
// of a port may fall on one another server of the same user shares the same way: that server would
// then receive part of this one's datagrams. In a network namespace whose ephemeral range is ten
// ports, nine of them held that way, every listen socket on a port left to the system gets the
// tenth.
TEST(SteamShards, APortLeftToTheSystemIsNeverOneAnotherServerShares)
{
    const content_test::NamespaceRun run = content_test::RunInOwnNamespaces({}, []() -> std::string {
        constexpr uint16_t kFirst = 40000;
        constexpr uint16_t kFree = kFirst + 9;
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << kFirst << " " << kFree << "\n";
        std::vector<int> held;
        for (uint16_t port = kFirst; port < kFree; ++port)
        {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                return "could not hold port " + std::to_string(port);
            held.push_back(fd);
        }
        std::string failures;
        for (int round = 0; round < 20; ++round)
        {
            LoopbackServer server(kDefaultTimeoutConnectedMs, kDefaultMaxConnectionsPerAddress, {}, kThreads);
            if (server.Port() != kFree)
                failures += "round " + std::to_string(round) + ": port " + std::to_string(server.Port()) + ". ";
        }
        for (const int fd : held)
            ::close(fd);
        return failures;
    });
    if (run.skipped)
        GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}

} // namespace
} // namespace kelvo::steam
