// Callback queue: payloads posted from any thread wait here until RunCallbacks delivers them.
#include "platform/steam/Callbacks.h"

#include <algorithm>

namespace kelvo::steam
{

void CallbackDispatcher::Register(CallbackBase* callback)
{
    std::lock_guard lock(m_Lock);
    if (std::find(m_Receivers.begin(), m_Receivers.end(), callback) == m_Receivers.end())
        m_Receivers.push_back(callback);
}

void CallbackDispatcher::Unregister(CallbackBase* callback)
{
    std::lock_guard lock(m_Lock);
    m_Receivers.erase(std::remove(m_Receivers.begin(), m_Receivers.end(), callback), m_Receivers.end());
}

void CallbackDispatcher::PostRaw(int id, std::shared_ptr<void> payload)
{
    std::lock_guard lock(m_Lock);
    m_Queue.push_back({id, std::move(payload)});
}

void CallbackDispatcher::RunCallbacks()
{
    // Only what is queued now: a receiver that makes calls which post again does not loop forever.
    std::deque<Queued> batch;
    {
        std::lock_guard lock(m_Lock);
        batch.swap(m_Queue);
    }
    std::vector<CallbackBase*> receivers;
    for (Queued& item : batch)
    {
        {
            std::lock_guard lock(m_Lock);
            receivers.clear();
            for (CallbackBase* receiver : m_Receivers)
                if (receiver->Id() == item.id)
                    receivers.push_back(receiver);
        }
        // No lock is held during delivery: receivers call back into the layer.
        for (CallbackBase* receiver : receivers)
        {
            {
                // A receiver unregistered by an earlier receiver of this batch is gone.
                std::lock_guard lock(m_Lock);
                if (std::find(m_Receivers.begin(), m_Receivers.end(), receiver) == m_Receivers.end())
                    continue;
            }
            receiver->Deliver(item.payload.get());
        }
    }
}

size_t CallbackDispatcher::Pending() const
{
    std::lock_guard lock(m_Lock);
    return m_Queue.size();
}

void CallbackDispatcher::Clear()
{
    std::lock_guard lock(m_Lock);
    m_Queue.clear();
}

CallbackDispatcher& GameServerCallbacks()
{
    static CallbackDispatcher dispatcher;
    return dispatcher;
}

} // namespace kelvo::steam
