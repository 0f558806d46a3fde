// The load tool's bots against the built server: they join side by side, say why a join failed,
// and count what they sent and received; and the verdict that refuses a window that fell short.
#include "ServerAssertions.h"
#include "ServerProcess.h"
#include "WaitScale.h"
#include "tools/testclient/BotSwarm.h"

#include "entities/KelvoClasses.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kelvo::e2e;
using namespace kelvo::testclient;
using namespace std::chrono_literals;

namespace
{
SwarmOptions Options(const ServerProcess& server, int count, uint64_t firstId)
{
    const KelvoPlayerController probe(0xFFFFFF01u);
    SwarmOptions o;
    o.address = server.Address();
    o.firstSteamId = firstId;
    o.count = count;
    o.joinsAtOnce = 4;
    o.joinSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Scaled(30s)).count());
    o.playerClassHash = Hash31(std::string("Player"));
    o.cameraMethod = probe.IdOf(KelvoPlayerController::Method::SetCameraRotation);
    return o;
}

ServerOptions Config(int maxPlayers)
{
    ServerOptions o;
    o.ConfigToml = "[server]\n    log_level = 3\n    max_connections_per_address = 32\n    max_players = " + std::to_string(maxPlayers) + "\n[world]\n";
    return o;
}

// Plays until `counting` windows of the given length have been counted.
PlayCounts PlayWindow(BotSwarm& swarm, std::chrono::milliseconds settle, std::chrono::milliseconds length)
{
    std::atomic<bool> stop{false}, window{false};
    std::thread timer([&] {
        std::this_thread::sleep_for(settle);
        window = true;
        std::this_thread::sleep_for(length);
        window = false;
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    const PlayCounts counts = swarm.Play(stop, window);
    timer.join();
    return counts;
}
} // namespace

TEST(BotSwarmE2E, BotsJoinSideBySideSendAtTheirRateAndReceiveTheOthersRelays)
{
    ServerProcess server(Config(64));
    ASSERT_TRUE(Started(server));
    constexpr int kBots = 10;
    BotSwarm swarm(Options(server, kBots, 76561190000700000ull));
    std::atomic<bool> stop{false};
    swarm.JoinAll(stop);
    for (const JoinResult& r : swarm.Joins())
    {
        EXPECT_TRUE(r.joined) << r.failure;
        EXPECT_EQ(r.attempts, 1);
    }
    const PlayCounts counts = PlayWindow(swarm, 500ms, 2000ms);
    EXPECT_EQ(counts.joined, kBots);
    EXPECT_EQ(counts.lostWhilePlaying, 0);
    EXPECT_GT(counts.callsSent, 0u);
    EXPECT_GE(counts.callsSent + kBots * 2, counts.callsAsked);
    // Every call is relayed to the nine others: about 9 × 30 messages a second per player arrive.
    const double perPlayer = static_cast<double>(counts.messagesReceived) / kBots / counts.seconds;
    EXPECT_GT(perPlayer, 0.5 * 9 * 30) << FormatCounts(counts);
    EXPECT_GT(counts.bytesReceived, counts.messagesReceived * 8);
    const RateVerdict verdict = JudgeRate(counts, kBots, counts.callsSent);
    EXPECT_TRUE(verdict.held) << verdict.why << "; " << FormatCounts(counts);
    swarm.LeaveAll();
    EXPECT_TRUE(server.WaitForLog("bot9", Scaled(10s)));
}

// A server that is full turns the last ones away: each failed join says at which step and why.
TEST(BotSwarmE2E, AJoinTurnedAwaySaysWhereAndWhy)
{
    ServerProcess server(Config(2));
    ASSERT_TRUE(Started(server));
    SwarmOptions o = Options(server, 3, 76561190000710000ull);
    o.joinsAtOnce = 1;   // in order: the third finds the server full
    o.joinAttempts = 2;
    BotSwarm swarm(o);
    std::atomic<bool> stop{false};
    swarm.JoinAll(stop);
    ASSERT_EQ(swarm.Joins().size(), 3u);
    EXPECT_TRUE(swarm.Joins()[0].joined);
    EXPECT_TRUE(swarm.Joins()[1].joined);
    const JoinResult& third = swarm.Joins()[2];
    EXPECT_FALSE(third.joined);
    EXPECT_EQ(third.attempts, 2);
    EXPECT_NE(third.failure.find("attempt 2"), std::string::npos) << third.failure;
    EXPECT_NE(third.failure.find("Server is Full"), std::string::npos) << third.failure;
    swarm.LeaveAll();
}

TEST(BotSwarm, JudgeRateRefusesAWindowThatFellShort)
{
    // 10 players for 2 s at 30 calls/s: 600 calls asked, each player should receive ~9 × 30 × 2.
    const auto counts = [](uint64_t sent, uint64_t messages, int lost) {
        PlayCounts c;
        c.seconds = 2;
        c.joined = 10;
        c.callsAsked = 600;
        c.callsSent = sent;
        c.messagesReceived = messages;
        c.lostWhilePlaying = lost;
        return c;
    };
    struct Case
    {
        const char* name;
        PlayCounts counts;
        bool held;
        const char* says;
    };
    const Case cases[] = {
        {"all sent, all relayed", counts(600, 10 * 540, 0), true, ""},
        {"a few relays replaced by later ones", counts(600, 10 * 450, 0), true, ""},
        {"calls fell behind", counts(400, 10 * 360, 0), false, "sent 400 of the 600 calls asked"},
        {"relays did not arrive", counts(600, 10 * 50, 0), false, "received 25 messages/s"},
        {"a player was lost", counts(600, 10 * 540, 1), false, "lost their connection"},
        {"nobody played", PlayCounts{}, false, "no bot played"},
    };
    for (const Case& c : cases)
    {
        const RateVerdict v = JudgeRate(c.counts, 10, c.counts.callsSent);
        EXPECT_EQ(v.held, c.held) << c.name << ": " << v.why;
        EXPECT_NE(v.why.find(c.says), std::string::npos) << c.name << ": " << v.why;
    }
    // Fewer passes a second than calls: a player is due one relay per other player per pass, and
    // no more (10 passes/s × 9 others = 90 messages/s, against 270 by the calls).
    const struct
    {
        const char* name;
        uint64_t messages;
        bool held;
        const char* says;
    } bounded[] = {
        {"what the passes allow arrived", 10 * 2 * 80, true, ""},
        {"short even of the passes", 10 * 2 * 60, false, "of the 90 relays/s due at one per other player per pass"},
    };
    for (const auto& c : bounded)
    {
        const RateVerdict v = JudgeRate(counts(600, c.messages, 0), 10, 600, 10.0);
        EXPECT_EQ(v.held, c.held) << c.name << ": " << v.why;
        EXPECT_NE(v.why.find(c.says), std::string::npos) << c.name << ": " << v.why;
    }
    // More passes than calls: the calls are the bound, as without a pass rate.
    EXPECT_FALSE(JudgeRate(counts(600, 10 * 200, 0), 10, 600, 1000.0).held);

    // The counts travel between processes as one line each and add up.
    PlayCounts parsed;
    ASSERT_TRUE(ParseCounts(FormatCounts(counts(600, 5400, 0)), parsed));
    const PlayCounts sum = AddCounts(parsed, parsed);
    EXPECT_EQ(sum.joined, 20);
    EXPECT_EQ(sum.callsSent, 1200u);
    EXPECT_EQ(sum.messagesReceived, 10800u);
    EXPECT_DOUBLE_EQ(sum.seconds, 2.0);
    EXPECT_FALSE(ParseCounts("joins 1.0 2.0", parsed));
}
