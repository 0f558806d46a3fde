// Callback queue and registration: the layer posts payloads from any thread; they are delivered only
// inside RunCallbacks, on the thread that calls it, to every registered receiver of that id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo::steam
{

class CallbackBase
{
public:
    explicit CallbackBase(int id) : m_Id(id) {}
    virtual ~CallbackBase() = default;
    CallbackBase(const CallbackBase&) = delete;
    CallbackBase& operator=(const CallbackBase&) = delete;

    int Id() const { return m_Id; }
    virtual void Deliver(void* payload) = 0;

private:
    int m_Id;
};

class CallbackDispatcher
{
public:
    // Receivers are registered once and unregistered before they are destroyed; a receiver that
    // unregisters while RunCallbacks runs gets nothing more.
    void Register(CallbackBase* callback);
    void Unregister(CallbackBase* callback);

    template <class Payload>
    void Post(const Payload& payload)
    {
        PostRaw(Payload::kCallbackId, std::make_shared<Payload>(payload));
    }
    void PostRaw(int id, std::shared_ptr<void> payload);

    // Delivers what was queued before the call (callbacks posted meanwhile wait for the next call).
    void RunCallbacks();
    size_t Pending() const;
    void Clear();   // drops every queued payload (shutdown)

private:
    struct Queued
    {
        int id;
        std::shared_ptr<void> payload;
    };
    mutable std::mutex m_Lock;
    std::deque<Queued> m_Queue;
    std::vector<CallbackBase*> m_Receivers;
};

// The game server's dispatcher (what GameServerRunCallbacks runs).
CallbackDispatcher& GameServerCallbacks();

// A member function bound as a receiver: registered on construction, unregistered on destruction.
//   CallbackMember<Server, ConnectionStatusChanged> m_OnStatus{this, &Server::OnStatusChanged};
template <class Owner, class Payload>
class CallbackMember final : public CallbackBase
{
public:
    using Method = void (Owner::*)(Payload*);
    CallbackMember(Owner* owner, Method method, CallbackDispatcher& dispatcher = GameServerCallbacks())
        : CallbackBase(Payload::kCallbackId), m_Owner(owner), m_Method(method), m_Dispatcher(dispatcher)
    {
        m_Dispatcher.Register(this);
    }
    ~CallbackMember() override { m_Dispatcher.Unregister(this); }

    void Deliver(void* payload) override { (m_Owner->*m_Method)(static_cast<Payload*>(payload)); }

private:
    Owner* m_Owner;
    Method m_Method;
    CallbackDispatcher& m_Dispatcher;
};

} // namespace kelvo::steam
