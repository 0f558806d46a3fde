// A lock-free mailbox between threads: any thread posts, one taker empties it at once, oldest first.
#pragma once

#include <atomic>
#include <utility>

namespace kelvo::steam
{

// What one thread hands another without a lock: any thread posts, a taker takes everything posted
// so far at once, oldest first. Neither side can make the other wait, even when the other is
// descheduled in mid-call, as a busy machine does to any thread. Values still posted when it goes
// are destroyed with it.
template <class T>
class Mailbox
{
public:
    Mailbox() = default;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox() { TakeAll([](T&) {}); }

    void Post(T value)
    {
        Node* node = new Node{std::move(value), m_Head.load(std::memory_order_relaxed)};
        while (!m_Head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed))
        {
        }
    }
    bool Empty() const { return m_Head.load(std::memory_order_acquire) == nullptr; }
    // Calls fn with each value posted so far, oldest first.
    template <class Fn>
    void TakeAll(Fn&& fn)
    {
        Node* newestFirst = m_Head.exchange(nullptr, std::memory_order_acquire);
        Node* oldestFirst = nullptr;
        while (newestFirst != nullptr)
        {
            Node* next = newestFirst->next;
            newestFirst->next = oldestFirst;
            oldestFirst = newestFirst;
            newestFirst = next;
        }
        while (oldestFirst != nullptr)
        {
            Node* next = oldestFirst->next;
            fn(oldestFirst->value);
            delete oldestFirst;
            oldestFirst = next;
        }
    }

private:
    struct Node
    {
        T value;
        Node* next;
    };
    std::atomic<Node*> m_Head{nullptr};
};

} // namespace kelvo::steam
