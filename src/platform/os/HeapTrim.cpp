#include "platform/os/HeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo
{
// ---- giving the general heap's free memory back ----------------------------------------------

namespace
{
using Clock = std::chrono::steady_clock;
// Requests that come in a burst (a destroy spread over ticks, the collections after it) make one
// trim: it waits until none came for this long ...
constexpr auto kTrimSettle = std::chrono::milliseconds(500);
// ... and trims follow each other at most this often. A trim hands the free pages back, and
// memory used again afterwards costs a page fault per page: never a habit of the tick.
constexpr auto kTrimSpacing = std::chrono::seconds(5);

struct HeapTrimmer
{
    std::mutex lock;
    // Added, never removed; read without the lock (a step may take a lock that a requester holds).
    std::array<std::atomic<void (*)() noexcept>, 8> steps{};
    std::atomic<std::size_t> stepCount{0};
    std::condition_variable wake;
    bool requested = false;
    bool started = false;
    Clock::time_point lastRequest{};
    Clock::time_point lastTrim{};
    std::atomic<std::size_t> done{0};
    // Threads that hand their block cache back before a give-back (HeapTrimServer): how many there
    // are, the request they answer and how many answered it (both under lock).
    std::vector<const HeapTrimServer*> cacheServers;
    std::atomic<std::size_t> cacheRequest{0};
    std::size_t cacheAnswers = 0;
    std::condition_variable answered;
};

// Never destroyed: the thread may still wait on it while the process exits.
HeapTrimmer& Trimmer()
{
    static auto* trimmer = new HeapTrimmer();
    return *trimmer;
}

void TrimHeap() noexcept
{
#if defined(__GLIBC__)
    // Every arena's free runs and the top of the heap go back; the blocks in use stay where they are.
    malloc_trim(0);
#endif
}

// How long a give-back waits for the threads that hand their cache back: a loop answers at its next
// pass; one that is stuck does not hold the give-back.
constexpr auto kCacheWait = std::chrono::milliseconds(250);

// Asks every HeapTrimServer thread to hand its cache back and waits (bounded) for their answers.
void GatherThreadCaches(HeapTrimmer& trimmer, std::unique_lock<std::mutex>& guard)
{
    if (trimmer.cacheServers.empty())
        return;
    trimmer.cacheAnswers = 0;
    trimmer.cacheRequest.fetch_add(1, std::memory_order_release);
    for (const HeapTrimServer* server : trimmer.cacheServers)
        server->WakeForTrim();
    trimmer.answered.wait_for(guard, kCacheWait, [&] { return trimmer.cacheAnswers >= trimmer.cacheServers.size(); });
}

[[noreturn]] void TrimLoop(HeapTrimmer& trimmer)
{
    std::unique_lock guard(trimmer.lock);
    for (;;)
    {
        trimmer.wake.wait(guard, [&] { return trimmer.requested; });
        for (;;)
        {
            const Clock::time_point due = std::max(trimmer.lastRequest + kTrimSettle, trimmer.lastTrim + kTrimSpacing);
            if (Clock::now() >= due)
                break;
            trimmer.wake.wait_until(guard, due);
        }
        trimmer.requested = false;
        GatherThreadCaches(trimmer, guard);
        guard.unlock();
        const std::size_t count = trimmer.stepCount.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < count; ++i)
            trimmer.steps[i].load(std::memory_order_relaxed)();
        TrimHeap();
        g_HeapTrimEpoch.fetch_add(1, std::memory_order_relaxed);
        guard.lock();
        trimmer.lastTrim = Clock::now();
        trimmer.done.fetch_add(1, std::memory_order_release);
    }
}
} // namespace

void RequestHeapTrim() noexcept
{
#if defined(__GLIBC__)
    HeapTrimmer& trimmer = Trimmer();
    std::lock_guard guard(trimmer.lock);
    if (!trimmer.started)
    {
        try
        {
            std::thread(TrimLoop, std::ref(trimmer)).detach();
            trimmer.started = true;
        }
        catch (...)
        {
            // Without a thread the free memory stays with the heap, as it would without a request;
            // the next request tries again.
            return;
        }
    }
    trimmer.requested = true;
    trimmer.lastRequest = Clock::now();
    trimmer.wake.notify_one();
#endif
}

void AddHeapTrimStep(void (*step)() noexcept)
{
    HeapTrimmer& trimmer = Trimmer();
    std::lock_guard guard(trimmer.lock);
    const std::size_t at = trimmer.stepCount.load(std::memory_order_relaxed);
    if (at == trimmer.steps.size())
        throw std::length_error("AddHeapTrimStep: no room for another step");
    trimmer.steps[at].store(step, std::memory_order_relaxed);
    trimmer.stepCount.store(at + 1, std::memory_order_release);
}

void HandBackThreadCache() noexcept
{
#if defined(__GLIBC__)
    // The cache holds at most 7 blocks (unless tuned otherwise) of each of its 64 sizes, 24 to 1,032
    // bytes asked in steps of 16. Asking for 8 of each empties it; the 8th comes from the heap.
    constexpr std::size_t kSizes = 64;
    constexpr std::size_t kEach = 8;
    std::array<void*, kSizes * kEach> blocks{};
    std::size_t taken = 0;
    for (std::size_t size = 0; size < kSizes; ++size)
        for (std::size_t i = 0; i < kEach; ++i)
            if (void* block = std::malloc(24 + 16 * size))
                blocks[taken++] = block;
    // Freed here they would fill this thread's cache again. A thread that ends at once frees them:
    // what its own cache took goes to the heap's free lists as it ends.
    const auto freeAll = [&blocks, taken]() noexcept {
        for (std::size_t i = 0; i < taken; ++i)
            std::free(blocks[i]);
    };
    try
    {
        std::thread(freeAll).join();
    }
    catch (...)
    {
        // No thread to be had: the blocks go back into this thread's cache, as before the call.
        freeAll();
    }
#endif
}

HeapTrimServer::HeapTrimServer(Wake wake, void* context) : wake_(wake), context_(context)
{
    HeapTrimmer& trimmer = Trimmer();
    std::lock_guard guard(trimmer.lock);
    trimmer.cacheServers.push_back(this);
    served_ = trimmer.cacheRequest.load(std::memory_order_relaxed);
}

HeapTrimServer::~HeapTrimServer()
{
    HeapTrimmer& trimmer = Trimmer();
    std::lock_guard guard(trimmer.lock);
    std::erase(trimmer.cacheServers, this);
    trimmer.answered.notify_all();
}

void HeapTrimServer::ServeHeapTrim() noexcept
{
    HeapTrimmer& trimmer = Trimmer();
    const std::size_t request = trimmer.cacheRequest.load(std::memory_order_acquire);
    if (request == served_)
        return;
    served_ = request;
    HandBackThreadCache();
    std::lock_guard guard(trimmer.lock);
    // A late answer to a request that timed out does not count for the one after it.
    if (trimmer.cacheRequest.load(std::memory_order_relaxed) != request)
        return;
    ++trimmer.cacheAnswers;
    trimmer.answered.notify_all();
}

std::size_t HeapTrimsDone() noexcept
{
    return Trimmer().done.load(std::memory_order_acquire);
}
} // namespace kelvo
