// The receive step's budget: each pass of the main loop handles received messages for as long as the
// tick period leaves room (and at most so many bytes), taken in turn from every connection that has
// some, so one client sending without pause can neither freeze the tick nor keep the others waiting. What is
// left waits for the next pass; a connection whose backlog keeps growing is named for closing.
#pragma once

#include "platform/steam/SteamTypes.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

namespace kelvo::network
{

struct ReceiveBudget
{
    // Handled per pass, over every connection. At least one message is always handled. Messages is a
    // fixed cap (0: none); the time budget is what normally ends a pass.
    uint32_t Messages = 0;
    uint64_t Bytes = 1024 * 1024;
    std::chrono::microseconds Time{15000};
    // The time budget follows the pass (FitToPass): the tick period less what the rest of the pass
    // took lately, between these bounds. So a pass with a light tick takes in as much as the period
    // leaves, and a heavy tick still leaves the clients a share.
    std::chrono::microseconds MinTime{3000};
    double MaxShareOfPeriod = 0.8;
    // Taken off the transport per pass, at most this many times what the time budget handles at the
    // measured cost per message (never fewer than MinPull): the rest stays queued below.
    uint32_t PullFactor = 4;
    uint32_t MinPull = 2048;
    // A connection is closed when its backlog passes either cap, or when it has had a backlog at the
    // end of this many passes in a row.
    uint64_t HeldBytesCap = 8 * 1024 * 1024;
    uint32_t HeldMessagesCap = 16384;
    int OverrunPasses = 150;
};

class FairReceiveQueue
{
public:
    using Clock = std::chrono::steady_clock;
    using Message = kelvo::steam::NetMessage;

    FairReceiveQueue() = default;
    ~FairReceiveQueue();
    FairReceiveQueue(const FairReceiveQueue&) = delete;
    FairReceiveQueue& operator=(const FairReceiveQueue&) = delete;

    ReceiveBudget& Budget() { return m_Budget; }

    // Starts a pass: resets what this pass has pulled.
    void BeginPass();
    // Whether this pass may take another message off the transport.
    bool MayPull() const;
    // How many messages this pass may take off the transport in one batch (0 when none): whole
    // batches cost the transport's lock once, and never overrun the pull caps by more than one
    // message's bytes.
    uint32_t PullBatch(uint32_t most) const;
    // Takes ownership of a message received from the transport.
    void Hold(Message* message);
    // Sets the next passes' time budget from the tick period and how long the rest of the last pass
    // (everything but the receive step) took; the rest is smoothed so one slow tick does not starve
    // the clients, and a run of them does not let the receive step push the pass past its period.
    void FitToPass(std::chrono::nanoseconds period, std::chrono::nanoseconds restOfPass);
    // The measured handling cost per message, in nanoseconds (0 until measured).
    double CostPerMessageNs() const { return m_CostNs; }
    // Hands held messages to `handle` one connection after another, in each connection's order,
    // until the budget is spent or nothing is held. Each message is released after its handler.
    // Stops early when `keepGoing` says so. Returns the number handled.
    size_t Drain(const std::function<void(Message&)>& handle, const std::function<bool()>& keepGoing);
    // Ends the pass: forgets connections that `alive` no longer knows (their messages released),
    // counts backlogs, and returns the connections that keep exceeding the budget (their messages
    // released and forgotten) with the backlog they had.
    struct Offender
    {
        uint32_t Connection;
        uint64_t HeldBytes;
        size_t HeldMessages;
    };
    std::vector<Offender> EndPass(const std::function<bool(uint32_t)>& alive);
    // Releases everything held (stop).
    void Clear();

    // Messages and bytes held for one connection (tests).
    size_t HeldMessages(uint32_t connection) const;
    uint64_t HeldBytes(uint32_t connection) const;

private:
    struct Held
    {
        std::deque<Message*> messages;
        uint64_t bytes = 0;
        int overrunPasses = 0;
    };
    void Release(Held& held);

    ReceiveBudget m_Budget;
    std::unordered_map<uint32_t, Held> m_Held;
    // Connections in the order they first had something held: the turn order of Drain. (Entries of
    // the map keep their address until erased.)
    std::vector<std::pair<uint32_t, Held*>> m_Order;
    Held* m_LastHeld = nullptr;   // where the last message held went
    uint32_t m_LastConnection = 0;
    size_t m_Next = 0; // where the next pass starts its turns, so no connection is always first
    uint32_t PullCap() const;
    void Measure(size_t handled, Clock::duration took);

    uint32_t m_PulledMessages = 0;
    uint64_t m_PulledBytes = 0;
    double m_CostNs = 0;    // smoothed handling time per message
    double m_RestNs = -1;   // smoothed time of the rest of the pass (< 0: none seen yet)
};

} // namespace kelvo::network
