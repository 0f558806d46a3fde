// Counts events per key in one-second windows: the first few of a window pass, the rest are counted,
// so a peer that makes the server report something per message it sends cannot fill the log.
// Not thread-safe: the owner locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

template <class Key> class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int perWindow, Clock::duration window) : m_PerWindow(perWindow), m_Window(window) {}

    // True when this event may be reported. When the key's window ended with events held back,
    // `suppressed` gets their count (report it first); otherwise 0.
    bool Allow(const Key& key, Clock::time_point now, uint64_t& suppressed)
    {
        suppressed = 0;
        Window& w = m_Windows[key];
        if (w.count == 0 || now - w.start >= m_Window)
        {
            suppressed = w.suppressed;
            w = Window{now, 0, 0};
        }
        if (w.count < m_PerWindow)
        {
            ++w.count;
            return true;
        }
        ++w.suppressed;
        return false;
    }

    // Calls report(key, count) for every key whose window has ended with events held back, and
    // forgets keys that are quiet.
    template <class F> void Sweep(Clock::time_point now, F&& report)
    {
        for (auto it = m_Windows.begin(); it != m_Windows.end();)
        {
            if (now - it->second.start < m_Window)
            {
                ++it;
                continue;
            }
            const Key key = it->first;
            const uint64_t suppressed = it->second.suppressed;
            it = m_Windows.erase(it);
            if (suppressed > 0)
                report(key, suppressed);
        }
    }

    // Forgets a key; the count it still held back.
    uint64_t Forget(const Key& key)
    {
        auto it = m_Windows.find(key);
        if (it == m_Windows.end())
            return 0;
        const uint64_t suppressed = it->second.suppressed;
        m_Windows.erase(it);
        return suppressed;
    }

    size_t Size() const { return m_Windows.size(); }

private:
    struct Window
    {
        Clock::time_point start{};
        int count = 0;
        uint64_t suppressed = 0;
    };
    int m_PerWindow;
    Clock::duration m_Window;
    std::unordered_map<Key, Window> m_Windows;
};
