// Connection life, ordered delivery of large reliable streams, size limits and close codes of the
// steam layer's transport, server side and test-client side together over loopback.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/steam/NetSockets.h"
#include "platform/steam/NetUtils.h"
#include "tests/steam/LoopbackServer.h"
#include "tools/testclient/TestClient.h"

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;
using testing::HasStatus;
using testing::LoopbackServer;
using testclient::ClientEvent;
using testclient::TestClient;

// Connects the client while this thread plays the server's main loop; the server's handle, or 0.
ConnectionHandle ConnectPumpingHere(LoopbackServer& server, TestClient& client)
{
    std::thread connect([&] { client.Connect(server.Address()); });
    bool up = server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connected); }, 5s);
    connect.join();
    return up && client.IsConnected() ? server.Statuses().back().connection : kNoConnection;
}

TEST(SteamTransport, ConnectingThenConnectedAreDeliveredOnlyInsideRunCallbacks)
{
    LoopbackServer server;
    server.autoAccept = false;
    CallbackDispatcher clientCallbacks;
    NetSockets client(clientCallbacks);
    client.SetLocalSteamID(76561190000000077ull);
    NetAddress address;
    ASSERT_TRUE(address.ParseString(server.Address().c_str()));
    ConnectionHandle clientHandle = client.ConnectByIPAddress(address, 0, nullptr);
    ASSERT_NE(clientHandle, kNoConnection);

    // The hello arrives and is queued, but nothing runs until the server asks for its callbacks.
    auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(5s);
    while (server.dispatcher.Pending() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.dispatcher.Pending(), 1u);
    EXPECT_TRUE(server.Statuses().empty());

    server.dispatcher.RunCallbacks();
    auto statuses = server.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(server.callbackThread, std::this_thread::get_id());
    const ConnectionStatusChanged connecting = statuses[0];
    EXPECT_EQ(connecting.info.state, ConnectionState::Connecting);
    EXPECT_EQ(connecting.oldState, ConnectionState::None);
    EXPECT_NE(connecting.connection, kNoConnection);
    EXPECT_EQ(connecting.info.identityRemote.GetSteamID64(), 76561190000000077ull);
    EXPECT_EQ(connecting.info.addressRemote.ToString(false), "127.0.0.1");
    EXPECT_EQ(connecting.info.listenSocket, server.listen);

    // Not yet accepted: the client cannot count as connected.
    clientCallbacks.RunCallbacks();
    ConnectionInfo info;
    ASSERT_TRUE(client.GetConnectionInfo(clientHandle, &info));
    EXPECT_EQ(info.state, ConnectionState::Connecting);

    ASSERT_EQ(server.sockets.AcceptConnection(connecting.connection), Result::OK);
    EXPECT_EQ(server.sockets.AcceptConnection(connecting.connection), Result::InvalidState);
    EXPECT_EQ(server.sockets.AcceptConnection(connecting.connection + 1000), Result::NoConnection);
    EXPECT_EQ(server.Statuses().size(), 1u);
    server.dispatcher.RunCallbacks();
    statuses = server.Statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].info.state, ConnectionState::Connected);
    EXPECT_EQ(statuses[1].oldState, ConnectionState::Connecting);

    deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(5s);
    while (std::chrono::steady_clock::now() < deadline)
    {
        clientCallbacks.RunCallbacks();
        if (client.GetConnectionInfo(clientHandle, &info) && info.state == ConnectionState::Connected)
            break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(info.state, ConnectionState::Connected);

    QuickConnectionStatus quick;
    ASSERT_TRUE(server.sockets.GetQuickConnectionStatus(connecting.connection, &quick));
    EXPECT_EQ(quick.state, ConnectionState::Connected);
    EXPECT_GE(quick.ping, 0);
    EXPECT_FALSE(server.sockets.GetQuickConnectionStatus(kNoConnection, &quick));
}

TEST(SteamTransport, HandlesAreNonZeroAndUniqueWhileLive)
{
    LoopbackServer server;
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 6; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(1000 + i));
        ASSERT_TRUE(clients.back()->Connect(server.Address()));
    }
    clients[2]->Close();
    clients.push_back(std::make_unique<TestClient>(2000));
    ASSERT_TRUE(clients.back()->Connect(server.Address()));
    ASSERT_TRUE(server.WaitUntil([&] { return server.statuses.size() >= 7 * 2 + 1; }, 5s));
    server.Stop();

    std::set<ConnectionHandle> live;
    for (const auto& s : server.Statuses())
    {
        EXPECT_NE(s.connection, kNoConnection);
        if (s.info.state == ConnectionState::Connecting)
            EXPECT_TRUE(live.insert(s.connection).second) << "handle " << s.connection << " given twice";
        else if (s.info.state == ConnectionState::ClosedByPeer)
            live.erase(s.connection);
    }
    EXPECT_EQ(live.size(), 6u);
}

// The server's ENet host looks only at the peer slots up to the highest one in use. Peers above and
// below freed slots keep talking, and newcomers fill the freed slots and the ones above them.
TEST(SteamTransport, PeersKeepTalkingWhileSlotsBelowAndAboveThemAreFreedAndTakenAgain)
{
    LoopbackServer server(kDefaultTimeoutConnectedMs, 16);
    server.echo = true;
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;   // null: closed
    const auto join = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            clients.push_back(std::make_unique<TestClient>(76561190000000300ull + clients.size()));
            ASSERT_TRUE(clients.back()->Connect(server.Address())) << "client " << clients.size() - 1;
        }
    };
    const auto close = [&](std::initializer_list<size_t> which) {
        const size_t closedBefore = server.Statuses().size();
        for (size_t i : which)
        {
            clients[i]->Close();
            clients[i].reset();
        }
        // Each close is a status of its own once the server has let the peer go.
        ASSERT_TRUE(server.WaitUntil([&] { return server.statuses.size() >= closedBefore + which.size(); }, 5s));
    };
    const auto everyLiveClientIsEchoed = [&](uint8_t round) {
        for (size_t i = 0; i < clients.size(); ++i)
        {
            if (!clients[i])
                continue;
            const std::vector<uint8_t> message{round, static_cast<uint8_t>(i)};
            ASSERT_TRUE(clients[i]->Send(message));
            const auto echoed = clients[i]->WaitMessage(kelvo::e2e::Scaled(5s));
            ASSERT_TRUE(echoed.has_value()) << "client " << i << " in round " << int(round);
            EXPECT_EQ(*echoed, message);
        }
    };

    join(3);
    everyLiveClientIsEchoed(1);
    close({0, 1});   // the highest slot stays in use, the two below it are free
    everyLiveClientIsEchoed(2);
    join(3);         // two take the freed slots, one the slot above
    everyLiveClientIsEchoed(3);
    close({2, 5});   // the two highest go
    everyLiveClientIsEchoed(4);
    join(4);
    everyLiveClientIsEchoed(5);
}

// Message i carries its index and a pattern that depends on it, so loss, reordering and corruption
// all show.
std::vector<uint8_t> Pattern(uint32_t index, uint32_t size)
{
    std::vector<uint8_t> data(size);
    for (uint32_t j = 0; j < size; ++j)
        data[j] = static_cast<uint8_t>(index * 131u + j * 7u);
    for (uint32_t j = 0; j < 4 && j < size; ++j)
        data[j] = static_cast<uint8_t>(index >> (8 * j));
    return data;
}

// The reliable sequence number after `last` (-1: none yet) when every fifth one goes unreliable.
uint32_t NextReliable(int64_t last, uint32_t end)
{
    uint32_t next = static_cast<uint32_t>(last + 1);
    while (next < end && next % 5 == 0)
        ++next;
    return next;
}

uint32_t MixedSize(uint32_t i)
{
    if (i % 1000 == 999)
        return kMaxMessageSize;            // the largest message there is
    if (i % 97 == 0)
        return 60000 + i % 5000;           // tens of fragments
    if (i % 13 == 0)
        return 1500 + i % 3000;            // just over one datagram
    return 4 + (i * 37u) % 400;
}

TEST(SteamTransport, TenThousandReliableMixedSizesArriveCompleteAndInOrder)
{
    constexpr uint32_t kCount = 10000;
    LoopbackServer server;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> bad{0};
    server.onMessage = [&](const LoopbackServer::Received& r) {
        uint32_t i = next.fetch_add(1);
        if (!r.reliable || r.data != Pattern(i, MixedSize(i)))
            bad.fetch_add(1);
    };
    server.Start();

    TestClient client;
    ASSERT_TRUE(client.Connect(server.Address()));
    for (uint32_t i = 0; i < kCount; ++i)
    {
        std::vector<uint8_t> data = Pattern(i, MixedSize(i));
        ASSERT_TRUE(client.Send(data)) << "message " << i;
        if (i % 256 == 0)
            client.Pump(0ms);
    }
    ASSERT_TRUE(server.WaitUntil([&] { return next.load() >= kCount; }, 120s)) << next.load() << " arrived";
    EXPECT_EQ(next.load(), kCount);
    EXPECT_EQ(bad.load(), 0u);
}

// Connects `count` test clients (SteamIDs from firstId on) and waits until the server has accepted
// them all; their server-side handles in `handles`.
bool ConnectClients(LoopbackServer& server, int count, uint64_t firstId, std::vector<std::unique_ptr<TestClient>>& clients,
                    std::vector<ConnectionHandle>& handles,
                    const std::shared_ptr<testclient::ClientTransport>& transport = nullptr)
{
    for (int i = 0; i < count; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(firstId + static_cast<uint64_t>(i), transport));
        if (!clients.back()->Connect(server.Address()))
            return false;
    }
    return server.WaitUntil(
        [&] {
            handles.clear();
            for (const ConnectionStatusChanged& status : server.statuses)
                if (status.info.state == ConnectionState::Connected)
                    handles.push_back(status.connection);
            return handles.size() == static_cast<size_t>(count);
        },
        5s);
}

// Clients sharing one transport (a load tool's bots) each introduce themselves with their own id
// and each get only what was sent to their own connection.
TEST(SteamTransport, ClientsSharingATransportKeepTheirOwnIdsAndMessages)
{
    constexpr int kClients = 3;
    constexpr uint64_t kFirstId = 76561190000000300ull;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients);
    server.Start();
    const auto transport = std::make_shared<testclient::ClientTransport>();
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(ConnectClients(server, kClients, kFirstId, clients, handles, transport));
    for (ConnectionHandle handle : handles)
    {
        uint64_t id = 0;
        for (const ConnectionStatusChanged& status : server.statuses)
            if (status.connection == handle)
                id = status.info.identityRemote.GetSteamID64();
        ASSERT_GE(id, kFirstId);
        ASSERT_LT(id, kFirstId + kClients);
        const uint8_t tag = static_cast<uint8_t>(id - kFirstId);
        ASSERT_EQ(server.sockets.SendMessageToConnection(handle, &tag, 1, kSendReliable | kSendNoNagle, nullptr),
                  Result::OK);
    }
    for (int i = 0; i < kClients; ++i)
    {
        const auto message = clients[i]->WaitMessage(kelvo::e2e::Scaled(5s));
        ASSERT_TRUE(message.has_value()) << "client " << i;
        EXPECT_EQ(*message, std::vector<uint8_t>{static_cast<uint8_t>(i)}) << "client " << i;
    }
}

// A connection introduces itself with the id set when it was opened, even if the id changes before
// its handshake completes.
TEST(SteamTransport, AConnectionIntroducesItselfWithTheIdItWasOpenedUnder)
{
    LoopbackServer server(kDefaultTimeoutConnectedMs, 2);
    server.Start();
    CallbackDispatcher clientCallbacks;
    NetSockets client(clientCallbacks);
    NetAddress address;
    ASSERT_TRUE(address.ParseString(server.Address().c_str()));
    client.SetLocalSteamID(76561190000000401ull);
    ASSERT_NE(client.ConnectByIPAddress(address, 0, nullptr), kNoConnection);
    client.SetLocalSteamID(76561190000000402ull);
    ASSERT_NE(client.ConnectByIPAddress(address, 0, nullptr), kNoConnection);
    std::set<uint64_t> ids;
    ASSERT_TRUE(server.WaitUntil(
        [&] {
            ids.clear();
            for (const ConnectionStatusChanged& status : server.statuses)
                if (status.info.state == ConnectionState::Connected)
                    ids.insert(status.info.identityRemote.GetSteamID64());
            return ids.size() == 2;
        },
        5s));
    EXPECT_EQ(ids, (std::set<uint64_t>{76561190000000401ull, 76561190000000402ull}));
}

// A broadcast hands one message to every listed connection: each gets it once, in order with that
// connection's other messages; an unknown handle gets its own result and harms nobody else. Sends
// nobody flushes still leave (the Nagle backstop); a flush sends at once, here or on the
// transport's thread.
TEST(SteamTransport, OneMessageToManyConnectionsWithPerConnectionResults)
{
    constexpr int kClients = 4;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients);
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(ConnectClients(server, kClients, 76561190000000100ull, clients, handles));
    handles.push_back(0xFFFFFF00u);   // never handed out
    const std::vector<uint8_t> first{1, 2, 3};
    const std::vector<uint8_t> second{4, 5};
    for (const auto& message : {first, second})
    {
        std::vector<Result> results(handles.size(), Result::Fail);
        server.sockets.SendMessageToConnections(handles.data(), static_cast<int>(handles.size()), message.data(),
                                                static_cast<uint32_t>(message.size()), kSendReliable, results.data());
        for (int i = 0; i < kClients; ++i)
            EXPECT_EQ(results[i], Result::OK) << "connection " << i;
        EXPECT_EQ(results.back(), Result::NoConnection);
    }
    // The first two went unflushed; this unreliable one goes out with the flush.
    const std::vector<uint8_t> third{6};
    std::vector<Result> results(handles.size());
    server.sockets.SendMessageToConnections(handles.data(), kClients, third.data(), 1, kSendUnreliable, results.data());
    server.sockets.FlushPendingMessages();
    // A flush handed to the transport's thread (the main loop's end of pass) keeps the order too.
    const std::vector<uint8_t> fourth{7, 8};
    server.sockets.SendMessageToConnections(handles.data(), kClients, fourth.data(), 2, kSendReliable, results.data());
    server.sockets.HandOffPendingMessages();
    for (auto& client : clients)
    {
        std::vector<std::vector<uint8_t>> got;
        for (int i = 0; i < 4; ++i)
            if (auto m = client->WaitMessage(kelvo::e2e::Scaled(5s)))
                got.push_back(*m);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_EQ(got[2], third);
        EXPECT_EQ(got[3], fourth);
    }
    // Too large for anyone: refused for every connection, nothing sent.
    std::vector<uint8_t> huge(kMaxMessageSize + 1);
    server.sockets.SendMessageToConnections(handles.data(), kClients, huge.data(), static_cast<uint32_t>(huge.size()),
                                            kSendReliable, results.data());
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(results[i], Result::LimitExceeded);
}

// Relays as a main loop sends them: many small messages to several connections at once, bundled per
// connection (bundles fill up and are sealed in mid-pass), messages at and just past the bundling
// limit, and passes that end in a flush here, a hand-off to the transport's thread, or nothing (the
// Nagle backstop). Every connection gets every reliable message once, in order and byte for byte;
// unreliable ones that arrive are whole, never repeated and never out of order.
TEST(SteamTransport, RelaysToManyConnectionsArriveWholeOnceAndInOrder)
{
    constexpr int kClients = 3;
    constexpr uint32_t kPasses = 30;
    constexpr uint32_t kPerPass = 80;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients);
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<ConnectionHandle> handles;
    ASSERT_TRUE(ConnectClients(server, kClients, 76561190000000200ull, clients, handles));
    // Sizes from 4 bytes (the sequence number) to the largest bundled one (512) and past it.
    auto sizeOf = [](uint32_t seq) -> uint32_t {
        if (seq % 41 == 0)
            return 512;
        if (seq % 43 == 0)
            return 513;
        if (seq % 97 == 0)
            return 1500 + seq % 700;
        return 4 + (seq * 53u) % 300;
    };
    std::vector<Result> results(handles.size());
    uint32_t reliableSent = 0;
    uint32_t failures = 0;
    uint32_t seq = 0;
    for (uint32_t pass = 0; pass < kPasses; ++pass)
    {
        for (uint32_t i = 0; i < kPerPass; ++i, ++seq)
        {
            const bool reliable = seq % 5 != 0;
            const std::vector<uint8_t> data = Pattern(seq, sizeOf(seq));
            server.sockets.SendMessageToConnections(handles.data(), kClients, data.data(),
                                                    static_cast<uint32_t>(data.size()),
                                                    reliable ? kSendReliable : kSendUnreliable, results.data());
            for (Result result : results)
                failures += result == Result::OK ? 0 : 1;
            reliableSent += reliable ? 1 : 0;
        }
        if (pass % 3 == 0)
            server.sockets.FlushPendingMessages();
        else if (pass % 3 == 1)
            server.sockets.HandOffPendingMessages();
        server.Pump();
    }
    server.sockets.HandOffPendingMessages();
    EXPECT_EQ(failures, 0u);
    for (int i = 0; i < kClients; ++i)
    {
        uint32_t reliableSeen = 0, unreliableSeen = 0, bad = 0;
        int64_t lastReliable = -1, lastUnreliable = -1;
        const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(30s);
        while (reliableSeen < reliableSent && std::chrono::steady_clock::now() < end)
        {
            clients[i]->Pump(1ms);
            for (const ClientEvent& event : clients[i]->TakeEvents())
            {
                if (event.kind != ClientEvent::Kind::Message)
                    continue;
                if (event.data.size() < 4)
                {
                    ++bad;
                    continue;
                }
                const uint32_t got = event.data[0] | event.data[1] << 8 | event.data[2] << 16 |
                                     static_cast<uint32_t>(event.data[3]) << 24;
                int64_t& last = event.reliable ? lastReliable : lastUnreliable;
                // Reliable: exactly the next one; unreliable: later than the last one, and unreliable.
                const bool inOrder = event.reliable ? got == NextReliable(last, seq) : static_cast<int64_t>(got) > last;
                if (!inOrder || event.reliable != (got % 5 != 0) || event.data != Pattern(got, sizeOf(got)))
                    ++bad;
                last = got;
                ++(event.reliable ? reliableSeen : unreliableSeen);
            }
        }
        EXPECT_EQ(reliableSeen, reliableSent) << "client " << i;
        EXPECT_EQ(bad, 0u) << "client " << i;
        EXPECT_LE(unreliableSeen, seq - reliableSent) << "client " << i;
    }
}

// Relays sent one call per message to the same list of connections are framed once for the list,
// not once per connection. Whatever else comes between (a message to one of them alone, another
// list, a message too large to bundle, a close), every connection still gets its messages in the
// order they were sent, and a closed one everything sent before its close.
TEST(SteamTransport, RelaysToAListAreFramedOnceAndKeepEachConnectionsOrder)
{
    constexpr int kClients = 4;
    LoopbackServer server(kDefaultTimeoutConnectedMs, kClients);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<ConnectionHandle> handles;
    server.Start();
    ASSERT_TRUE(ConnectClients(server, kClients, 76561190000000300ull, clients, handles));
    // From here this thread is the main loop, and its flush comes at the end.
    server.Stop();
    struct Step
    {
        std::vector<int> to;   // the list, by client
        int messages;
        uint32_t size;
        bool alone;            // one call per recipient instead of one call for the list
        bool closeLast;        // then the last client of the list is closed
    };
    const Step steps[] = {
        {{0, 1, 2, 3}, 40, 20, false, false},
        {{1}, 1, 20, true, false},              // one recipient alone, amid the list's relays
        {{0, 1, 2, 3}, 40, 20, false, false},
        {{2, 0}, 20, 20, false, false},         // another list
        {{0, 1, 2, 3}, 1, 700, false, false},   // too large to bundle
        {{0, 1, 2, 3}, 40, 20, false, false},
        {{0, 1, 2, 3}, 10, 20, false, true},    // the last one is closed after these
        {{0, 1, 2, 3}, 10, 20, false, false},   // the closed one is told apart
    };
    std::vector<std::vector<uint32_t>> expected(kClients);
    std::vector<bool> closed(kClients, false);
    const uint64_t framesBefore = server.sockets.BundleFramesBuilt();
    uint32_t seq = 0;
    for (const Step& step : steps)
    {
        std::vector<ConnectionHandle> list;
        for (int client : step.to)
            list.push_back(handles[static_cast<size_t>(client)]);
        for (int m = 0; m < step.messages; ++m, ++seq)
        {
            const std::vector<uint8_t> data = Pattern(seq, step.size);
            std::vector<Result> results(list.size(), Result::Fail);
            if (step.alone)
                for (size_t i = 0; i < list.size(); ++i)
                    results[i] = server.sockets.SendMessageToConnection(list[i], data.data(), step.size,
                                                                         kSendReliable, nullptr);
            else
                server.sockets.SendMessageToConnections(list.data(), static_cast<int>(list.size()), data.data(),
                                                        step.size, kSendReliable, results.data());
            for (size_t i = 0; i < list.size(); ++i)
            {
                const int client = step.to[i];
                EXPECT_EQ(results[i], closed[client] ? Result::NoConnection : Result::OK) << "message " << seq;
                if (!closed[client])
                    expected[client].push_back(seq);
            }
        }
        if (step.closeLast)
        {
            const int client = step.to.back();
            EXPECT_TRUE(server.sockets.CloseConnection(handles[static_cast<size_t>(client)], 1234, "bye", false));
            closed[client] = true;
        }
    }
    server.sockets.HandOffPendingMessages();
    // Framed for each connection, these relays take 15 bundles; framed for the list, 7 (a few more
    // should a slow machine let the transport's backstop flush in mid-list).
    EXPECT_LE(server.sockets.BundleFramesBuilt() - framesBefore, 10u);
    for (int client = 0; client < kClients; ++client)
    {
        std::vector<uint32_t> got;
        while (got.size() < expected[client].size())
        {
            const auto message = clients[client]->WaitMessage(kelvo::e2e::Scaled(10s));
            if (!message)
                break;
            got.push_back(message->size() >= 4 ? ((*message)[0] | (*message)[1] << 8 | (*message)[2] << 16 |
                                                  static_cast<uint32_t>((*message)[3]) << 24)
                                               : UINT32_MAX);
        }
        EXPECT_EQ(got, expected[client]) << "client " << client;
        if (closed[client])
        {
            const auto close = clients[client]->WaitClosed(kelvo::e2e::Scaled(10s));
            ASSERT_TRUE(close.has_value()) << "client " << client;
            EXPECT_EQ(close->code, 1234);
            EXPECT_EQ(close->text, "bye");
        }
    }
}

TEST(SteamTransport, SendsAboveOneMebibyteAreRefusedOnBothSides)
{
    LoopbackServer server;
    TestClient client;
    ConnectionHandle onServer = ConnectPumpingHere(server, client);
    ASSERT_NE(onServer, kNoConnection);

    std::vector<uint8_t> big(kMaxMessageSize + 1, 0x5A);
    struct Case
    {
        NetSockets* sockets;
        ConnectionHandle connection;
        int flags;
    };
    for (Case c : {Case{&server.sockets, onServer, kSendReliable}, Case{&server.sockets, onServer, kSendUnreliable},
                   Case{&client.Sockets(), client.Handle(), kSendReliable}})
    {
        EXPECT_EQ(c.sockets->SendMessageToConnection(c.connection, big.data(), kMaxMessageSize + 1, c.flags, nullptr),
                  Result::LimitExceeded);
        EXPECT_EQ(c.sockets->SendMessageToConnection(c.connection, big.data(), kMaxMessageSize, c.flags, nullptr),
                  Result::OK);
    }
    EXPECT_EQ(server.sockets.SendMessageToConnection(onServer + 77, big.data(), 4, kSendReliable, nullptr),
              Result::NoConnection);
    EXPECT_EQ(server.sockets.SendMessageToConnection(onServer, nullptr, 4, kSendReliable, nullptr),
              Result::InvalidParam);

    // Nothing but the accepted sizes arrived.
    auto first = client.WaitMessage(kelvo::e2e::Scaled(20s));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), kMaxMessageSize);
    ASSERT_TRUE(server.WaitUntil([&] { return !server.received.empty(); }, 20s));
    EXPECT_EQ(server.TakeReceived()[0].data.size(), kMaxMessageSize);
}

TEST(SteamTransport, ServerCloseCodeAndTextReachTheClientAfterEarlierData)
{
    LoopbackServer server;
    TestClient client;
    ConnectionHandle onServer = ConnectPumpingHere(server, client);
    ASSERT_NE(onServer, kNoConnection);

    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(server.sockets.SendMessageToConnection(onServer, &i, 1, kSendReliable, nullptr), Result::OK);
    ASSERT_TRUE(server.sockets.CloseConnection(onServer, 1002, "Kicked: x", false));
    EXPECT_EQ(server.sockets.SendMessageToConnection(onServer, "z", 1, kSendReliable, nullptr), Result::NoConnection);
    EXPECT_FALSE(server.sockets.CloseConnection(onServer, 0, nullptr, false));

    auto closed = client.WaitClosed(kelvo::e2e::Scaled(5s));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1002);
    EXPECT_EQ(closed->text, "Kicked: x");
    EXPECT_EQ(closed->state, ConnectionState::ClosedByPeer);
    std::vector<uint8_t> got;
    for (const ClientEvent& e : client.Events())
        if (e.kind == ClientEvent::Kind::Message)
            got.push_back(e.data.at(0));
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_FALSE(client.IsConnected());
}

TEST(SteamTransport, ClientCloseCodeAndTextReachTheServer)
{
    struct Case
    {
        int32_t code;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {1003, "bye now", "bye now"},
        {0, "", ""},
        {2001, std::string(300, 'L'), std::string(kMaxCloseTextLength, 'L')},   // long texts are cut
    };
    for (const Case& c : cases)
    {
        LoopbackServer server;
        server.Start();
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Address()));
        client.Close(c.code, c.text);
        ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::ClosedByPeer); }, 5s));
        server.Stop();
        const ConnectionStatusChanged last = server.Statuses().back();
        EXPECT_EQ(last.info.state, ConnectionState::ClosedByPeer);
        EXPECT_EQ(last.oldState, ConnectionState::Connected);
        EXPECT_EQ(last.info.endReason, c.code);
        EXPECT_EQ(last.info.endDebug, c.expected);
    }
}

TEST(SteamTransport, SilenceIsReportedAsProblemDetectedLocally)
{
    // A client that vanishes without a word: the server notices after its connected time-out.
    {
        LoopbackServer server(/*connectedTimeoutMs=*/800);
        server.Start();
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Address()));
        ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connected); }, 5s));
        client.DropSilently();
        ASSERT_TRUE(
            server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::ProblemDetectedLocally); }, 10s));
        server.Stop();
        const ConnectionStatusChanged last = server.Statuses().back();
        EXPECT_EQ(last.oldState, ConnectionState::Connected);
        EXPECT_EQ(last.info.endReason, kEndReasonLocalTimeout);
    }
    // Nobody answers at all: the client gives up after its initial time-out.
    {
        LoopbackServer nobody;
        std::string address = nobody.Address();
        nobody.sockets.DropAllSilently();
        TestClient client;
        auto started = std::chrono::steady_clock::now();
        const auto initial = 600ms;
        EXPECT_FALSE(client.Connect(address, initial));
        auto closed = client.WaitClosed(kelvo::e2e::Scaled(5s));
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->state, ConnectionState::ProblemDetectedLocally);
        EXPECT_EQ(closed->code, kEndReasonLocalTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, initial + kelvo::e2e::Scaled(5s - initial));
    }
}

TEST(SteamTransport, ServerSideClientCanCloseBeforeAcceptingWithCode2001)
{
    LoopbackServer server;
    server.autoAccept = false;
    TestClient client;
    std::thread connect([&] { EXPECT_FALSE(client.Connect(server.Address(), kelvo::e2e::Scaled(3000ms))); });
    ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connecting); }, 5s));
    server.sockets.CloseConnection(server.Statuses().back().connection, 2001, nullptr, false);
    connect.join();
    auto closed = client.WaitClosed(kelvo::e2e::Scaled(1s));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 2001);
    EXPECT_EQ(closed->state, ConnectionState::ClosedByPeer);
}

TEST(SteamTransport, MessagesOfOneConnectionStayOutOfThePollGroupUntilItJoins)
{
    LoopbackServer server;
    server.autoAccept = false;
    TestClient client;
    std::thread connect([&] { EXPECT_TRUE(client.Connect(server.Address())); });
    ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connecting); }, 5s));
    ConnectionHandle handle = server.Statuses().back().connection;
    EXPECT_EQ(server.sockets.SendMessageToConnection(handle, "x", 1, kSendReliable, nullptr), Result::InvalidState);
    ASSERT_EQ(server.sockets.AcceptConnection(handle), Result::OK);
    connect.join();
    for (uint8_t i = 0; i < 5; ++i)
        ASSERT_TRUE(client.Send(&i, 1));
    ASSERT_TRUE(server.sockets.SetConnectionUserData(handle, 42));
    std::this_thread::sleep_for(kelvo::e2e::Scaled(200ms));
    NetMessage* message = nullptr;
    EXPECT_EQ(server.sockets.ReceiveMessagesOnPollGroup(server.group, &message, 1), 0);
    EXPECT_EQ(server.sockets.ReceiveMessagesOnPollGroup(server.group + 99, &message, 1), -1);

    ASSERT_TRUE(server.sockets.SetConnectionPollGroup(handle, server.group));
    EXPECT_FALSE(server.sockets.SetConnectionPollGroup(handle, server.group + 99));
    for (uint8_t i = 0; i < 5; ++i)
    {
        ASSERT_EQ(server.sockets.ReceiveMessagesOnPollGroup(server.group, &message, 1), 1);
        EXPECT_EQ(message->connection, handle);
        EXPECT_EQ(message->connectionUserData, 42);
        EXPECT_EQ(message->size, 1u);
        EXPECT_EQ(message->Bytes()[0], i);
        message->Release();
    }
    EXPECT_EQ(server.sockets.ReceiveMessagesOnPollGroup(server.group, &message, 1), 0);

    // Destroying the group hands its waiting messages back to their connection.
    for (uint8_t i = 5; i < 7; ++i)
        ASSERT_TRUE(client.Send(&i, 1));
    std::this_thread::sleep_for(kelvo::e2e::Scaled(200ms));
    ASSERT_TRUE(server.sockets.DestroyPollGroup(server.group));
    EXPECT_FALSE(server.sockets.DestroyPollGroup(server.group));
    NetMessage* back[4] = {};
    ASSERT_EQ(server.sockets.ReceiveMessagesOnConnection(handle, back, 4), 2);
    EXPECT_EQ(back[0]->Bytes()[0], 5);
    EXPECT_EQ(back[1]->Bytes()[0], 6);
    back[0]->Release();
    back[1]->Release();
}

TEST(SteamTransport, OneAddressHoldsAtMostItsCapAndTheRestAreTurnedAwayWithALine)
{
    static std::vector<std::pair<DebugLevel, std::string>> lines;
    static std::mutex linesLock;
    lines.clear();
    NetworkingUtils().SetDebugOutputFunction(DebugLevel::Msg, [](DebugLevel level, const char* text) {
        std::lock_guard guard(linesLock);
        lines.emplace_back(level, text);
    });
    LoopbackServer server(kDefaultTimeoutConnectedMs, 3);
    server.Start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(3000 + i));
        ASSERT_TRUE(clients.back()->Connect(server.Address()));
    }
    // The fourth from the same address is closed with the reason, and never reaches the server.
    TestClient extra(3100);
    EXPECT_FALSE(extra.Connect(server.Address(), kelvo::e2e::Scaled(3000ms)));
    auto closed = extra.WaitClosed(kelvo::e2e::Scaled(3s));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, kEndReasonAddressLimit);
    EXPECT_EQ(closed->text, "Too many connections from your address");
    // A place that frees up can be taken again.
    clients[0]->Close();
    clients.erase(clients.begin());
    // (The server hears of the close a moment later: until then the newcomer is turned away too.)
    std::unique_ptr<TestClient> again;
    for (int attempt = 0; attempt < 20 && !again; ++attempt)
    {
        again = std::make_unique<TestClient>(3200 + attempt);
        if (!again->Connect(server.Address(), kelvo::e2e::Scaled(2000ms)))
            again.reset();
    }
    EXPECT_TRUE(again);
    server.Stop();
    NetworkingUtils().SetDebugOutputFunction(DebugLevel::None, nullptr);
    std::lock_guard guard(linesLock);
    int refusals = 0;
    for (const auto& [level, text] : lines)
        if (text.find("refused a connection from 127.0.0.1") != std::string::npos &&
            text.find("already holds 3 connections (at most 3)") != std::string::npos)
        {
            EXPECT_EQ(level, DebugLevel::Warning);
            ++refusals;
        }
    EXPECT_GE(refusals, 1);
    size_t connecting = 0;
    for (const auto& s : server.Statuses())
        connecting += s.info.state == ConnectionState::Connecting ? 1 : 0;
    EXPECT_EQ(connecting, 4u);
}

TEST(SteamTransport, DebugOutputReceivesTheLayersDiagnostics)
{
    static std::vector<std::pair<DebugLevel, std::string>> lines;
    static std::mutex linesLock;
    NetworkingUtils().SetDebugOutputFunction(DebugLevel::Msg, [](DebugLevel level, const char* text) {
        std::lock_guard guard(linesLock);
        lines.emplace_back(level, text);
    });
    CallbackDispatcher callbacks;
    NetSockets sockets(callbacks);
    NetAddress v6;
    ASSERT_TRUE(v6.ParseString("[::1]:5000"));
    EXPECT_EQ(sockets.CreateListenSocketIP(v6, 0, nullptr), kNoListenSocket);
    NetDebug(DebugLevel::Verbose, "too detailed to pass");
    NetworkingUtils().SetDebugOutputFunction(DebugLevel::None, nullptr);
    std::lock_guard guard(linesLock);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, DebugLevel::Error);
    EXPECT_NE(lines[0].second.find("::1"), std::string::npos);
}

} // namespace
} // namespace kelvo::steam
