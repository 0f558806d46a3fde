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

bool FairReceiveQueue::MayPull() const
{
    const uint64_t factor = std::max<uint32_t>(1, m_Budget.PullFactor);
    return m_PulledMessages < m_Budget.Messages * factor && m_PulledBytes < m_Budget.Bytes * factor;
}

uint32_t FairReceiveQueue::PullBatch(uint32_t most) const
{
    if (!MayPull())
        return 0;
    const uint64_t factor = std::max<uint32_t>(1, m_Budget.PullFactor);
    const uint64_t messages = m_Budget.Messages * factor - m_PulledMessages;
    // Near the byte cap, one at a time: a batch of large messages could overrun it far.
    if (m_Budget.Bytes * factor - m_PulledBytes < 64 * 1024)
        return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(most, messages));
}

void FairReceiveQueue::Hold(Message* message)
{
    ++m_PulledMessages;
    m_PulledBytes += message->size;
    auto [it, added] = m_Held.try_emplace(message->connection);
    if (added)
        m_Order.push_back(message->connection);
    it->second.messages.push_back(message);
    it->second.bytes += message->size;
}

size_t FairReceiveQueue::Drain(const std::function<void(Message&)>& handle, const std::function<bool()>& keepGoing)
{
    const auto start = Clock::now();
    size_t handled = 0;
    uint64_t bytes = 0;
    bool progress = true;
    // One message per connection per turn; a turn that finds nothing held anywhere ends the pass.
    while (progress)
    {
        progress = false;
        const size_t count = m_Order.size();
        for (size_t i = 0; i < count; ++i)
        {
            if (handled > 0 && (handled >= m_Budget.Messages || bytes >= m_Budget.Bytes ||
                                Clock::now() - start >= m_Budget.Time || !keepGoing()))
            {
                m_Next = count == 0 ? 0 : (m_Next + i) % count;
                return handled;
            }
            const uint32_t connection = m_Order[(m_Next + i) % count];
            auto it = m_Held.find(connection);
            if (it == m_Held.end() || it->second.messages.empty())
                continue;
            Message* message = it->second.messages.front();
            it->second.messages.pop_front();
            it->second.bytes -= message->size;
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
    return handled;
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
            it = m_Held.erase(it);
            m_Order.erase(std::remove(m_Order.begin(), m_Order.end(), connection), m_Order.end());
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
