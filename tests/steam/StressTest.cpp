// Sends from two threads while the main thread receives and runs callbacks; meant to be run under
// ThreadSanitizer as well as normally.
#include <gtest/gtest.h>

#include <atomic>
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
    std::string address = server.Address();
    std::thread clientThread([&] {
        testclient::TestClient client;
        if (!client.Connect(address))
            return;
        clientReady = true;
        for (uint32_t i = 0; i < kFromClient; ++i)
        {
            uint8_t data[64] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            client.Send(data, sizeof(data), i % 4 != 0);
        }
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end && (nextOf[0] < kPerThread || nextOf[1] < kPerThread))
        {
            client.Pump(1ms);
            for (const auto& event : client.TakeEvents())
            {
                if (event.kind != testclient::ClientEvent::Kind::Message || event.data.size() < 5)
                    continue;
                uint32_t seq = event.data[1] | event.data[2] << 8 | event.data[3] << 16 | uint32_t(event.data[4]) << 24;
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
    auto end = std::chrono::steady_clock::now() + 60s;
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

} // namespace
} // namespace kelvo::steam
