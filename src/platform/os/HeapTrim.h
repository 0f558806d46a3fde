// Giving the general heap's free memory back to the system: after a burst the C library's heap keeps
// its peak for its next requests. RequestHeapTrim asks for a give-back, which a thread of its own
// runs once requests pause; the pools that keep their own runs walk them just before it.
#pragma once

#include <atomic>
#include <cstddef>

namespace kelvo
{
// Counts the heap's give-backs: after one, every pool walks at its next give, so the runs that
// emptied since its last walk go back too (each walk runs on its pool's own thread).
inline std::atomic<std::size_t> g_HeapTrimEpoch{0};

// Asks for the general heap's free memory (the free runs inside it, the free space of every arena)
// to go back to the system soon. Cheap and safe from any thread, and never does the work on the
// caller's: a thread of its own does it once requests have paused for a moment, at most once every
// few seconds, so a destroy of thousands of objects spread over ticks costs one give-back, and the
// tick never waits for it. Without a C library that can trim, it does nothing.
void RequestHeapTrim() noexcept;
// How many give-backs have run since the start (tests and benchmarks watch it).
std::size_t HeapTrimsDone() noexcept;
// Adds a step that runs on the give-back's thread just before each give-back (at most a few): an
// owner of a pool that a lock guards walks it there for the runs that emptied since its last walk.
void AddHeapTrimStep(void (*step)() noexcept);

// A thread that allocates much (the server's main loop) keeps the last few blocks of every small
// size it freed in a cache of its own, which the heap counts as in use: after a burst those few
// hundred blocks lie scattered over the burst's pages, and each keeps a whole page resident through
// every give-back. A thread that holds a HeapTrimServer and calls ServeHeapTrim regularly (each
// pass of its loop) hands its cache back to the heap when a give-back is about to run; the give-back
// waits a moment for it. Costs an atomic load a call while nothing is asked. A thread that sleeps
// until something wakes it (a socket's service thread) gives a wake that is safe from any thread.
class HeapTrimServer
{
public:
    using Wake = void (*)(void* context) noexcept;
    explicit HeapTrimServer(Wake wake = nullptr, void* context = nullptr);
    ~HeapTrimServer();
    HeapTrimServer(const HeapTrimServer&) = delete;
    HeapTrimServer& operator=(const HeapTrimServer&) = delete;

    void ServeHeapTrim() noexcept;
    void WakeForTrim() const noexcept
    {
        if (wake_ != nullptr)
            wake_(context_);
    }

private:
    Wake wake_;
    void* context_;
    std::size_t served_ = 0; // the last request this thread answered
};

// Hands the calling thread's cache of small freed blocks back to the heap's free lists, where they
// can merge with their neighbours and whole pages of them can go back to the system.
void HandBackThreadCache() noexcept;
} // namespace kelvo
