#include "foundation/MemoryRuns.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kelvo
{
namespace
{
constexpr std::size_t kSmallRun = 64 * 1024;
constexpr std::size_t kHugeRun = 2 * 1024 * 1024; // one huge page
// A pool below this takes small runs: most pools (a script state that loads and idles) stay small.
constexpr std::size_t kSmallRunsUpTo = 2 * 1024 * 1024;
// The walk for empty runs comes after this many bytes given back, or a quarter of the pool.
constexpr std::size_t kReleaseAfterAtLeast = 1024 * 1024;
// A walk that gives back this much asks for the general heap to be trimmed too.
constexpr std::size_t kTrimAfterRelease = 4 * 1024 * 1024;

#if defined(KELVO_POOL_POISONING)
// The leak checker reads pointers only in memory of the general heap: there, what a pooled object
// holds is not reported as leaked.
constexpr bool kMapHugeRuns = false;
#else
constexpr bool kMapHugeRuns = true;
#endif

// A mapping of one huge page, aligned to it, that the kernel may back with a huge page.
void* MapHugeRun()
{
    void* mapping = mmap(nullptr, 2 * kHugeRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugeRun - 1) & ~(kHugeRun - 1);
    if (aligned > start)
        munmap(mapping, aligned - start);
    const std::uintptr_t end = start + 2 * kHugeRun;
    if (end > aligned + kHugeRun)
        munmap(reinterpret_cast<void*>(aligned + kHugeRun), end - (aligned + kHugeRun));
    // Only advice: without huge pages the run is ordinary memory.
    madvise(reinterpret_cast<void*>(aligned), kHugeRun, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}
} // namespace

MemoryRuns::~MemoryRuns()
{
    ReleaseAll();
}

std::size_t MemoryRuns::AddClass(std::size_t size)
{
    lists_.push_back(FreeList{nullptr, size});
    return lists_.size() - 1;
}

bool MemoryRuns::NewRun() noexcept
{
    const bool huge = total_ >= kSmallRunsUpTo;
    const std::size_t bytes = huge ? kHugeRun : kSmallRun;
    const bool mapped = huge && kMapHugeRuns;
    void* memory = mapped ? MapHugeRun() : std::malloc(bytes);
    if (memory == nullptr)
        return false;
    try
    {
        runs_.push_back(Run{static_cast<unsigned char*>(memory), bytes, 0, mapped});
    }
    catch (...)
    {
        if (mapped)
            munmap(memory, bytes);
        else
            std::free(memory);
        return false;
    }
    PoisonPoolMemory(memory, bytes);
    total_ += bytes;
    carve_ = static_cast<unsigned char*>(memory);
    carveLeft_ = bytes;
    return true;
}

void MemoryRuns::FreeRun(const Run& run) noexcept
{
    UnpoisonPoolMemory(run.memory, run.bytes);
    if (run.mapped)
        munmap(run.memory, run.bytes);
    else
        std::free(run.memory);
}

void* MemoryRuns::Cut(std::size_t cls) noexcept
{
    const std::size_t size = lists_[cls].size;
    if (carveLeft_ < size)
    {
        // What is left of the newest run serves the largest classes it still holds.
        for (;;)
        {
            std::size_t fit = lists_.size();
            for (std::size_t i = 0; i < lists_.size(); ++i)
                if (lists_[i].size <= carveLeft_ && (fit == lists_.size() || lists_[i].size > lists_[fit].size))
                    fit = i;
            if (fit == lists_.size())
                break;
            UnpoisonPoolMemory(carve_, lists_[fit].size);
            Push(fit, carve_);
            carve_ += lists_[fit].size;
            carveLeft_ -= lists_[fit].size;
        }
        // (Without a run being cut, the newest was given back and every run left is cut to its end.)
        if (!runs_.empty() && carve_ != nullptr)
            runs_.back().carved = static_cast<std::size_t>(carve_ - runs_.back().memory);
        if (!NewRun() || carveLeft_ < size)
            return nullptr;
    }
    void* block = carve_;
    carve_ += size;
    carveLeft_ -= size;
    UnpoisonPoolMemory(block, size);
    return block;
}

std::size_t MemoryRuns::ReleaseEmptyRuns() noexcept
{
    given_ = 0;
    releaseAfter_ = std::max(kReleaseAfterAtLeast, total_ / 4);
    trimsSeen_ = g_HeapTrimEpoch.load(std::memory_order_relaxed);
    if (runs_.empty() || free_ + carveLeft_ < kSmallRun)
        return 0;
    // The newest run counts what has been cut from it so far; its uncut end is free by definition.
    const bool cutting = carve_ != nullptr;
    if (cutting)
        runs_.back().carved = static_cast<std::size_t>(carve_ - runs_.back().memory);
    try
    {
        // The runs by address, with the free bytes found in each.
        struct Span
        {
            unsigned char* start;
            std::size_t run;
            std::size_t free;
        };
        std::vector<Span> spans;
        spans.reserve(runs_.size());
        for (std::size_t i = 0; i < runs_.size(); ++i)
            spans.push_back(Span{runs_[i].memory, i, 0});
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        const auto spanOf = [&](const void* block) -> Span* {
            const auto* at = static_cast<const unsigned char*>(block);
            auto it = std::upper_bound(spans.begin(), spans.end(), at,
                                       [](const unsigned char* p, const Span& s) { return p < s.start; });
            if (it == spans.begin())
                return nullptr;
            --it;
            return at < it->start + runs_[it->run].bytes ? &*it : nullptr;
        };
        // A free block's link is poisoned like the rest of it: read it through these.
        const auto nextOf = [](FreeBlock* block) {
            UnpoisonPoolMemory(block, sizeof(FreeBlock));
            FreeBlock* next = block->next;
            PoisonPoolMemory(block, sizeof(FreeBlock));
            return next;
        };
        for (const FreeList& list : lists_)
            for (FreeBlock* block = list.head; block != nullptr; block = nextOf(block))
                if (Span* span = spanOf(block))
                    span->free += list.size;
        std::vector<bool> empty(runs_.size(), false);
        bool any = false;
        for (const Span& span : spans)
            if (span.free == runs_[span.run].carved)
                any = empty[span.run] = true;
        if (!any)
            return 0;
        // Unlink the blocks of the empty runs, keeping the order of the others.
        for (FreeList& list : lists_)
        {
            FreeBlock* kept = nullptr; // the last block kept, whose link is set as the walk goes
            FreeBlock* block = list.head;
            list.head = nullptr;
            while (block != nullptr)
            {
                FreeBlock* next = nextOf(block);
                const Span* span = spanOf(block);
                if (span != nullptr && empty[span->run])
                {
                    free_ -= list.size;
                }
                else
                {
                    if (kept == nullptr)
                        list.head = block;
                    else
                    {
                        UnpoisonPoolMemory(kept, sizeof(FreeBlock));
                        kept->next = block;
                        PoisonPoolMemory(kept, sizeof(FreeBlock));
                    }
                    kept = block;
                }
                block = next;
            }
            if (kept != nullptr)
            {
                UnpoisonPoolMemory(kept, sizeof(FreeBlock));
                kept->next = nullptr;
                PoisonPoolMemory(kept, sizeof(FreeBlock));
            }
        }
        if (cutting && empty.back())
        {
            // Nothing is cut from a run that goes: the next block starts a new one.
            carve_ = nullptr;
            carveLeft_ = 0;
        }
        std::size_t to = 0;
        std::size_t released = 0;
        for (std::size_t i = 0; i < runs_.size(); ++i)
        {
            if (empty[i])
            {
                released += runs_[i].bytes;
                FreeRun(runs_[i]);
                continue;
            }
            runs_[to++] = runs_[i];
        }
        runs_.resize(to);
        total_ -= released;
        releaseAfter_ = std::max(kReleaseAfterAtLeast, total_ / 4);
        // What the objects of those runs held in the general heap was freed with them: a walk that
        // gives back this much follows the end of a burst, and the heap's part goes back too.
        if (released >= kTrimAfterRelease)
            RequestHeapTrim();
        return released;
    }
    catch (...)
    {
        // Without memory for the walk the runs are kept; the pool works as before.
        return 0;
    }
}

void MemoryRuns::ReleaseAll() noexcept
{
    for (const Run& run : runs_)
        FreeRun(run);
    runs_.clear();
    for (FreeList& list : lists_)
        list.head = nullptr;
    total_ = 0;
    free_ = 0;
    given_ = 0;
    carve_ = nullptr;
    carveLeft_ = 0;
}

} // namespace kelvo
