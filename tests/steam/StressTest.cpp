// Sends from two threads while the main thread receives and runs callbacks; meant to be run under
// ThreadSanitizer as well as normally.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// A test client on a thread of its own: it connects, says so, then runs the body.
std::thread ClientThread(std::string address, std::atomic<bool>& ready,
                         std::function<void(testclient::TestClient&)> body)
{
    return std::thread([address = std::move(address), &ready, body = std::move(body)] {
        testclient::TestClient client;
        if (!client.Connect(address))
            return;
        ready = true;
        body(client);
    });
}

uint32_t ReadU32(const std::vector<uint8_t>& data, size_t at)
{
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24;
}

TEST(SteamStress, TwoSenderThreadsWhileTheMainThreadReceives)
{
    constexpr uint32_t kPerThread = 2000;
    constexpr uint32_t kFromClient = 1000;
    LoopbackServer server;

    // The client lives on its own thread: it sends, and checks what the two server threads sent.
    std::atomic<bool> clientReady{false};
    std::atomic<bool> clientDone{false};
    uint32_t nextOf[2] = {0, 0};
    uint32_t outOfOrder = 0;
    uint32_t unreliableSeen = 0;
    std::thread clientThread = ClientThread(server.Address(), clientReady, [&](testclient::TestClient& client) {
        for (uint32_t i = 0; i < kFromClient; ++i)
        {
            uint8_t data[64] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            client.Send(data, sizeof(data), i % 4 != 0);
        }
        auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(60s);
        while (std::chrono::steady_clock::now() < end && (nextOf[0] < kPerThread || nextOf[1] < kPerThread))
        {
            client.Pump(1ms);
            for (const auto& event : client.TakeEvents())
            {
                if (event.kind != testclient::ClientEvent::Kind::Message || event.data.size() < 5)
                    continue;
                uint32_t seq = ReadU32(event.data, 1);
                if (!event.reliable)
                {
                    ++unreliableSeen;
                    continue;
                }
                uint8_t sender = event.data[0] & 1;
                if (seq != nextOf[sender])
                    ++outOfOrder;
                nextOf[sender] = seq + 1;
            }
        }
        clientDone = true;
    });

    ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connected); }, 10s));
    ConnectionHandle handle = server.Statuses().back().connection;

    std::atomic<uint32_t> failures{0};
    auto sender = [&](uint8_t id) {
        std::vector<uint8_t> data(200);
        for (uint32_t seq = 0; seq < kPerThread; ++seq)
        {
            data[0] = id;
            for (int b = 0; b < 4; ++b)
                data[1 + b] = static_cast<uint8_t>(seq >> (8 * b));
            if (server.sockets.SendMessageToConnection(handle, data.data(), static_cast<uint32_t>(data.size()),
                                                       kSendReliable, nullptr) != Result::OK)
                failures.fetch_add(1);
            if (seq % 8 == 0)
                server.sockets.SendMessageToConnection(handle, data.data(), 32, kSendUnreliable, nullptr);
            if (seq % 64 == 0)
            {
                QuickConnectionStatus status;
                server.sockets.GetQuickConnectionStatus(handle, &status);
            }
        }
    };
    std::thread a(sender, 0);
    std::thread b(sender, 1);

    // The main thread: receives and runs callbacks like the server's main loop.
    size_t fromClient = 0;
    auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(60s);
    while (std::chrono::steady_clock::now() < end && !clientDone)
    {
        server.Pump();
        fromClient += server.TakeReceived().size();
        std::this_thread::sleep_for(100us);
    }
    a.join();
    b.join();
    clientThread.join();
    server.Pump();
    fromClient += server.TakeReceived().size();

    ASSERT_TRUE(clientReady.load());
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(nextOf[0], kPerThread);
    EXPECT_EQ(nextOf[1], kPerThread);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_GE(fromClient, kFromClient * 3 / 4);   // every reliable one; unreliable ones may drop
}

// A main loop hands each pass's flush to the service thread and goes straight on sending the next
// pass (bundled, large and no-Nagle sends, which take different ways into ENet) while that flush is
// written: every reliable message still arrives once and in order, unreliable ones never out of order.
TEST(SteamStress, SendsDuringAHandedOffFlushKeepEachChannelsOrder)
{
    constexpr uint32_t kPasses = 400;
    constexpr uint32_t kSmallPerPass = 40;
    constexpr uint32_t kUnreliablePerPass = 8;
    LoopbackServer server;

    std::atomic<bool> clientReady{false};
    std::atomic<uint32_t> expectedReliable{0};   // set once the server has sent them all
    std::atomic<bool> giveUp{false};
    uint32_t nextReliable = 0;
    uint32_t reliableOutOfOrder = 0;
    uint32_t lastUnreliable = 0;
    uint32_t unreliableSeen = 0;
    uint32_t unreliableBackwards = 0;
    std::thread clientThread = ClientThread(server.Address(), clientReady, [&](testclient::TestClient& client) {
        auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(60s);
        while (std::chrono::steady_clock::now() < end && !giveUp &&
               (expectedReliable.load() == 0 || nextReliable < expectedReliable.load()))
        {
            client.Pump(1ms);
            for (const auto& event : client.TakeEvents())
            {
                if (event.kind != testclient::ClientEvent::Kind::Message || event.data.size() < 4)
                    continue;
                const uint32_t seq = ReadU32(event.data, 0);
                if (!event.reliable)
                {
                    if (unreliableSeen > 0 && seq <= lastUnreliable)
                        ++unreliableBackwards;
                    lastUnreliable = seq;
                    ++unreliableSeen;
                    continue;
                }
                if (seq != nextReliable)
                    ++reliableOutOfOrder;
                nextReliable = seq + 1;
            }
        }
    });

    if (!server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::Connected); }, 10s))
    {
        giveUp = true;
        clientThread.join();
        FAIL() << "the client never connected";
    }
    const ConnectionHandle handle = server.Statuses().back().connection;
    auto put = [](std::vector<uint8_t>& data, uint32_t seq) {
        for (int b = 0; b < 4; ++b)
            data[b] = static_cast<uint8_t>(seq >> (8 * b));
    };
    std::vector<uint8_t> small(24);
    std::vector<uint8_t> large(3000);   // above the bundling limit: a packet of its own
    uint32_t reliableSeq = 0;
    uint32_t unreliableSeq = 0;
    uint32_t failures = 0;
    auto send = [&](std::vector<uint8_t>& data, int flags) {
        put(data, (flags & kSendReliable) != 0 ? reliableSeq++ : unreliableSeq++);
        if (server.sockets.SendMessageToConnection(handle, data.data(), static_cast<uint32_t>(data.size()), flags,
                                                   nullptr) != Result::OK)
            ++failures;
    };
    for (uint32_t pass = 0; pass < kPasses; ++pass)
    {
        server.Pump();
        for (uint32_t i = 0; i < kSmallPerPass; ++i)
        {
            send(small, kSendReliable);
            if (i % (kSmallPerPass / kUnreliablePerPass) == 0)
                send(small, kSendUnreliable);
            if (i == kSmallPerPass / 2 && pass % 3 == 0)
                send(large, kSendReliable);
            if (i == kSmallPerPass / 4 && pass % 5 == 0)
                send(small, kSendReliable | kSendNoNagle);
        }
        server.sockets.HandOffPendingMessages();
        // Now and then no pause at all, so the next pass's sends meet the flush being written.
        if (pass % 4 != 0)
            std::this_thread::sleep_for(200us);
    }
    expectedReliable = reliableSeq;
    clientThread.join();

    ASSERT_TRUE(clientReady.load());
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(nextReliable, reliableSeq);
    EXPECT_EQ(reliableOutOfOrder, 0u);
    EXPECT_GT(unreliableSeen, 0u);
    EXPECT_EQ(unreliableBackwards, 0u);
}

} // namespace
} // namespace kelvo::steam
