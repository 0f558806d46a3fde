// The receive step's budget: messages held per connection and handed out in turns.
#include "network/ReceiveBudget.h"

#include <algorithm>

namespace kelvo::network
{

FairReceiveQueue::~FairReceiveQueue()
{
    Clear();
}

void FairReceiveQueue::BeginPass()
{
    m_PulledMessages = 0;
    m_PulledBytes = 0;
}

uint32_t FairReceiveQueue::PullCap() const
{
    const uint64_t factor = std::max<uint32_t>(1, m_Budget.PullFactor);
    uint64_t perPass = m_Budget.Messages;
    if (perPass == 0)
    {
        // What the time budget handles at the measured cost (the first passes: the floor).
        const double timeNs = static_cast<double>(m_Budget.Time.count()) * 1000.0;
        perPass = m_CostNs > 0 ? static_cast<uint64_t>(timeNs / m_CostNs) : 0;
        perPass = std::clamp<uint64_t>(perPass, m_Budget.MinPull, uint64_t{1} << 22);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(perPass * factor, UINT32_MAX));
}

bool FairReceiveQueue::MayPull() const
{
    const uint64_t factor = std::max<uint32_t>(1, m_Budget.PullFactor);
    return m_PulledMessages < PullCap() && m_PulledBytes < m_Budget.Bytes * factor;
}

uint32_t FairReceiveQueue::PullBatch(uint32_t most) const
{
    if (!MayPull())
        return 0;
    const uint64_t factor = std::max<uint32_t>(1, m_Budget.PullFactor);
    const uint64_t messages = PullCap() - m_PulledMessages;
    // Near the byte cap, one at a time: a batch of large messages could overrun it far.
    if (m_Budget.Bytes * factor - m_PulledBytes < 64 * 1024)
        return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(most, messages));
}

void FairReceiveQueue::FitToPass(std::chrono::nanoseconds period, std::chrono::nanoseconds restOfPass)
{
    const double rest = static_cast<double>(std::max<int64_t>(0, restOfPass.count()));
    // Rises at once (a heavy tick is taken into account in the next pass), falls slowly.
    m_RestNs = m_RestNs < 0 || rest > m_RestNs ? rest : m_RestNs * 0.9 + rest * 0.1;
    const double periodNs = static_cast<double>(period.count());
    const double most = periodNs * m_Budget.MaxShareOfPeriod;
    const double least = static_cast<double>(std::chrono::nanoseconds(m_Budget.MinTime).count());
    const double budget = std::clamp(periodNs - m_RestNs, std::min(least, most), std::max(least, most));
    m_Budget.Time = std::chrono::microseconds(static_cast<int64_t>(budget / 1000.0));
}

void FairReceiveQueue::Hold(Message* message)
{
    ++m_PulledMessages;
    m_PulledBytes += message->size;
    // A batch is mostly runs of one connection's messages: one lookup per run.
    if (m_LastHeld == nullptr || m_LastConnection != message->connection)
    {
        auto [it, added] = m_Held.try_emplace(message->connection);
        if (added)
            m_Order.push_back({message->connection, &it->second});
        m_LastHeld = &it->second;
        m_LastConnection = message->connection;
    }
    m_LastHeld->messages.push_back(message);
    m_LastHeld->bytes += message->size;
}

size_t FairReceiveQueue::Drain(const std::function<void(Message&)>& handle, const std::function<bool()>& keepGoing)
{
    const auto start = Clock::now();
    size_t handled = 0;
    uint64_t bytes = 0;
    // The clock is read only as often as the time left could run out: a clock read cost about as
    // much as a cheap message. At the measured cost per message, the next read comes after half of
    // what the time left holds, at most kMessagesPerClockRead messages on (so a run of costly ones
    // overshoots by little), and after every message while the cost is not known.
    constexpr size_t kMessagesPerClockRead = 4;
    size_t nextClockRead = 1;
    const auto timeUp = [&] {
        if (handled < nextClockRead)
            return false;
        const auto elapsed = Clock::now() - start;
        if (elapsed >= m_Budget.Time)
            return true;
        const double leftNs =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(m_Budget.Time - elapsed).count());
        const size_t ahead = m_CostNs > 0 ? static_cast<size_t>(std::min(leftNs / (2 * m_CostNs), 1e6)) : 0;
        nextClockRead = handled + std::clamp<size_t>(ahead, 1, kMessagesPerClockRead);
        return false;
    };
    bool progress = true;
    // One message per connection per turn; a turn that finds nothing held anywhere ends the pass.
    while (progress)
    {
        progress = false;
        const size_t count = m_Order.size();
        for (size_t i = 0; i < count; ++i)
        {
            if (handled > 0 && ((m_Budget.Messages != 0 && handled >= m_Budget.Messages) ||
                                bytes >= m_Budget.Bytes || timeUp() || !keepGoing()))
            {
                m_Next = count == 0 ? 0 : (m_Next + i) % count;
                Measure(handled, Clock::now() - start);
                return handled;
            }
            Held& held = *m_Order[(m_Next + i) % count].second;
            if (held.messages.empty())
                continue;
            Message* message = held.messages.front();
            held.messages.pop_front();
            held.bytes -= message->size;
            ++handled;
            bytes += message->size;
            progress = true;
            struct Releaser
            {
                Message* m;
                ~Releaser() { m->Release(); }
            } release{message};
            handle(*message);
        }
    }
    m_Next = m_Order.empty() ? 0 : (m_Next + 1) % m_Order.size();
    Measure(handled, Clock::now() - start);
    return handled;
}

void FairReceiveQueue::Measure(size_t handled, Clock::duration took)
{
    // Small passes say more about the clock than about the handlers.
    if (handled < 32)
        return;
    const double cost = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                        static_cast<double>(handled);
    m_CostNs = m_CostNs <= 0 ? cost : m_CostNs * 0.8 + cost * 0.2;
}

std::vector<FairReceiveQueue::Offender> FairReceiveQueue::EndPass(const std::function<bool(uint32_t)>& alive)
{
    std::vector<Offender> offenders;
    for (auto it = m_Held.begin(); it != m_Held.end();)
    {
        Held& held = it->second;
        const uint32_t connection = it->first;
        bool forget = held.messages.empty() || !alive(connection);
        if (!forget)
        {
            ++held.overrunPasses;
            if (held.bytes > m_Budget.HeldBytesCap || held.messages.size() > m_Budget.HeldMessagesCap ||
                held.overrunPasses >= m_Budget.OverrunPasses)
            {
                offenders.push_back({connection, held.bytes, held.messages.size()});
                forget = true;
            }
        }
        if (forget)
        {
            Release(held);
            m_Order.erase(std::remove_if(m_Order.begin(), m_Order.end(),
                                         [&](const auto& entry) { return entry.first == connection; }),
                          m_Order.end());
            if (m_LastHeld == &held)
                m_LastHeld = nullptr;
            it = m_Held.erase(it);
        }
        else
            ++it;
    }
    if (m_Next >= m_Order.size())
        m_Next = 0;
    return offenders;
}

void FairReceiveQueue::Release(Held& held)
{
    for (Message* message : held.messages)
        message->Release();
    held.messages.clear();
    held.bytes = 0;
}

void FairReceiveQueue::Clear()
{
    for (auto& [connection, held] : m_Held)
        Release(held);
    m_Held.clear();
    m_Order.clear();
    m_LastHeld = nullptr;
    m_Next = 0;
}

size_t FairReceiveQueue::HeldMessages(uint32_t connection) const
{
    auto it = m_Held.find(connection);
    return it == m_Held.end() ? 0 : it->second.messages.size();
}

uint64_t FairReceiveQueue::HeldBytes(uint32_t connection) const
{
    auto it = m_Held.find(connection);
    return it == m_Held.end() ? 0 : it->second.bytes;
}

} // namespace kelvo::network
