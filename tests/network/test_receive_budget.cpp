// The receive step's budget: turns between connections, the three limits, and which connections
// are closed for a backlog that keeps growing.
#include "network/ReceiveBudget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using kelvo::network::FairReceiveQueue;
using kelvo::steam::NetMessage;

namespace
{
NetMessage* Make(uint32_t connection, uint32_t size)
{
    auto* message = new NetMessage(nullptr);
    message->connection = connection;
    message->size = size;
    return message;
}

// Handles what the queue hands out and records the connection of each message, in order.
std::vector<uint32_t> DrainOnce(FairReceiveQueue& queue)
{
    std::vector<uint32_t> order;
    queue.Drain([&](NetMessage& m) { order.push_back(m.connection); }, [] { return true; });
    return order;
}

void Hold(FairReceiveQueue& queue, uint32_t connection, int count, uint32_t size = 10)
{
    for (int i = 0; i < count; ++i)
        queue.Hold(Make(connection, size));
}
} // namespace

TEST(ReceiveBudget, ConnectionsTakeTurnsAndTheRestWaitsForTheNextPass)
{
    struct Case
    {
        const char* what;
        uint32_t messages;
        uint64_t bytes;
        int heldA, heldB;
        uint32_t size;
        std::vector<uint32_t> order;
    } cases[] = {
        {"message budget: one each in turn, the rest to the busy one", 6, 1u << 20, 10, 2, 10, {1, 2, 1, 2, 1, 1}},
        {"everything fits", 100, 1u << 20, 2, 1, 10, {1, 2, 1}},
        {"byte budget: stops once it is reached", 100, 1000, 5, 5, 400, {1, 2, 1}},
        {"one message always goes, even above the byte budget", 100, 100, 3, 0, 5000, {1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FairReceiveQueue queue;
        queue.Budget().Messages = c.messages;
        queue.Budget().Bytes = c.bytes;
        queue.BeginPass();
        Hold(queue, 1, c.heldA, c.size);
        Hold(queue, 2, c.heldB, c.size);
        EXPECT_EQ(DrainOnce(queue), c.order);
        const size_t left = static_cast<size_t>(c.heldA + c.heldB) - c.order.size();
        EXPECT_EQ(queue.HeldMessages(1) + queue.HeldMessages(2), left);
    }
}

TEST(ReceiveBudget, TurnsContinueAcrossPassesAndEachConnectionKeepsItsOrder)
{
    FairReceiveQueue queue;
    queue.Budget().Messages = 2;
    queue.BeginPass();
    for (uint32_t i = 0; i < 4; ++i)
        queue.Hold(Make(1, 100 + i));
    Hold(queue, 2, 2);
    Hold(queue, 3, 2);
    std::vector<std::vector<uint32_t>> passes;
    std::vector<uint32_t> sizes;
    for (int pass = 0; pass < 4; ++pass)
    {
        std::vector<uint32_t> order;
        queue.Drain(
            [&](NetMessage& m) {
                order.push_back(m.connection);
                if (m.connection == 1)
                    sizes.push_back(m.size);
            },
            [] { return true; });
        passes.push_back(order);
    }
    // A pass starts where the last one stopped, so no connection is always served first.
    EXPECT_EQ(passes, (std::vector<std::vector<uint32_t>>{{1, 2}, {3, 1}, {2, 3}, {1, 1}}));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 101, 102, 103}));
}

TEST(ReceiveBudget, TimeBudgetAndStopEndThePassEarly)
{
    FairReceiveQueue queue;
    queue.Budget().Time = std::chrono::microseconds(0);
    queue.BeginPass();
    Hold(queue, 1, 5);
    EXPECT_EQ(DrainOnce(queue).size(), 1u) << "one message, then the time is up";
    queue.Budget().Time = std::chrono::seconds(10);
    int handled = 0;
    queue.Drain([&](NetMessage&) { ++handled; }, [&] { return handled < 2; });
    EXPECT_EQ(handled, 2);
}

TEST(ReceiveBudget, PullingStopsAtAMultipleOfTheBudget)
{
    FairReceiveQueue queue;
    queue.Budget().Messages = 4;
    queue.Budget().PullFactor = 2;
    queue.BeginPass();
    int pulled = 0;
    while (queue.MayPull() && pulled < 100)
    {
        queue.Hold(Make(1, 1));
        ++pulled;
    }
    EXPECT_EQ(pulled, 8);
    queue.BeginPass();
    EXPECT_TRUE(queue.MayPull());
}

TEST(ReceiveBudget, BacklogsThatKeepGrowingAreNamedAndReleased)
{
    struct Case
    {
        const char* what;
        uint64_t heldBytesCap;
        uint32_t heldMessagesCap;
        int overrunPasses;
        int passes;        // passes that each add 10 messages of 100 bytes and handle 2
        bool closed;
        int closedAfter;   // the pass (1-based) that names it
    } cases[] = {
        {"byte cap", 1500, 1000, 1000, 5, true, 2},
        {"message cap", 1u << 20, 20, 1000, 5, true, 3},
        {"backlog pass after pass", 1u << 20, 1000, 4, 6, true, 4},
        {"within every limit", 1u << 20, 1000, 1000, 5, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FairReceiveQueue queue;
        queue.Budget().Messages = 2;
        queue.Budget().HeldBytesCap = c.heldBytesCap;
        queue.Budget().HeldMessagesCap = c.heldMessagesCap;
        queue.Budget().OverrunPasses = c.overrunPasses;
        int closedAt = 0;
        for (int pass = 1; pass <= c.passes && closedAt == 0; ++pass)
        {
            queue.BeginPass();
            Hold(queue, 7, 10, 100);
            // A quiet neighbour is never named.
            Hold(queue, 8, 1, 100);
            DrainOnce(queue);
            const auto offenders = queue.EndPass([](uint32_t) { return true; });
            for (const auto& o : offenders)
            {
                EXPECT_EQ(o.Connection, 7u);
                EXPECT_GT(o.HeldMessages, 0u);
                closedAt = pass;
            }
        }
        EXPECT_EQ(closedAt != 0, c.closed);
        if (c.closed)
        {
            EXPECT_EQ(closedAt, c.closedAfter);
            EXPECT_EQ(queue.HeldMessages(7), 0u) << "its messages are released";
        }
    }
}

TEST(ReceiveBudget, AConnectionThatCatchesUpOrLeavesIsForgotten)
{
    FairReceiveQueue queue;
    queue.Budget().Messages = 1;
    queue.Budget().OverrunPasses = 2;
    queue.BeginPass();
    Hold(queue, 1, 2);
    DrainOnce(queue);
    EXPECT_TRUE(queue.EndPass([](uint32_t) { return true; }).empty()); // one pass behind
    queue.BeginPass();
    DrainOnce(queue);
    EXPECT_TRUE(queue.EndPass([](uint32_t) { return true; }).empty()); // caught up: the count restarts
    queue.BeginPass();
    Hold(queue, 1, 2);
    DrainOnce(queue);
    EXPECT_TRUE(queue.EndPass([](uint32_t) { return true; }).empty());
    // The connection closed: its messages go, and it is not named.
    Hold(queue, 1, 3);
    EXPECT_TRUE(queue.EndPass([](uint32_t) { return false; }).empty());
    EXPECT_EQ(queue.HeldMessages(1), 0u);
    EXPECT_EQ(queue.HeldBytes(1), 0u);
}

// With no fixed cap, a pass takes in what its time budget allows: far more than a fixed count when
// messages are cheap, and still in turns between connections when they are not.
TEST(ReceiveBudget, TheTimeBudgetNotACountEndsAPass)
{
    FairReceiveQueue queue;
    queue.Budget().Time = std::chrono::seconds(10);
    queue.BeginPass();
    for (uint32_t c = 1; c <= 4; ++c)
        Hold(queue, c, 2000);
    EXPECT_EQ(DrainOnce(queue).size(), 8000u) << "cheap messages: everything within the time";

    // 800 messages of 0.5 ms each against a budget of 200 ms (wide: a loaded machine deschedules).
    queue.Budget().Time = std::chrono::milliseconds(200);
    queue.BeginPass();
    for (uint32_t c = 1; c <= 4; ++c)
        Hold(queue, c, 200);
    std::vector<uint32_t> order;
    queue.Drain(
        [&](NetMessage& m) {
            order.push_back(m.connection);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
            while (std::chrono::steady_clock::now() < until)
            {
            }
        },
        [] { return true; });
    EXPECT_GE(order.size(), 8u);
    EXPECT_LT(order.size(), 800u) << "the time budget ended the pass";
    int per[5] = {};
    for (uint32_t c : order)
        ++per[c];
    for (uint32_t c = 1; c <= 4; ++c)
        EXPECT_LE(std::abs(per[c] - per[1]), 1) << "turns between connections";
}

TEST(ReceiveBudget, TheTimeBudgetFollowsTheRestOfThePass)
{
    using namespace std::chrono;
    struct Case
    {
        const char* what;
        milliseconds rest;
        microseconds expected;
    } cases[] = {
        {"a light tick leaves most of the period", 3ms, 26400us},   // capped at 80 % of 33 ms
        {"a middling tick leaves the rest", 20ms, 13000us},
        {"a tick longer than the period still leaves the floor", 40ms, 3000us},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        FairReceiveQueue queue;
        queue.FitToPass(33ms, c.rest);
        EXPECT_EQ(queue.Budget().Time, c.expected);
    }
    // A heavy pass counts at once; a light one after it only lifts the budget slowly.
    FairReceiveQueue queue;
    queue.FitToPass(33ms, 3ms);
    queue.FitToPass(33ms, 30ms);
    EXPECT_EQ(queue.Budget().Time, 3000us);
    queue.FitToPass(33ms, 3ms);
    EXPECT_LT(queue.Budget().Time, 10000us);
    // The pull cap follows the measured cost: with cheap messages it passes the old fixed count. The
    // budget is far above what these messages cost, so a sanitized build on a busy machine (where a
    // pass of them can take tens of milliseconds) still measures them as cheap for it.
    queue.Budget().Time = 2000ms;
    queue.BeginPass();
    Hold(queue, 1, 4000);
    DrainOnce(queue);
    queue.BeginPass();
    int pulled = 0;
    while (queue.MayPull() && pulled < 100000)
    {
        queue.Hold(Make(1, 1));
        ++pulled;
    }
    EXPECT_GT(pulled, 4 * 2048);
}
