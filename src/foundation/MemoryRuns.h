// Pools of small blocks by size class, cut in order from runs of memory: small runs while a pool is
// small, then runs of 2 MB on huge pages, so a pool that grows to hold a world of objects costs a
// few page faults, not one per 4 KB (on a virtual machine each fault is an exit to the hypervisor).
// A block given back is the next one of its class handed out. Runs whose every block is free again
// go back to the system: after a burst of thousands of objects a pool shrinks instead of keeping
// its peak for the process's life. Finding them walks the free lists, so it runs only after a
// quarter of the pool (at least 1 MB) has been given back since the last walk: amortised, a give
// stays a pointer swap. A pool that finds every block of its newest run free too gives that one back
// as well, so an emptied pool holds nothing.
// The general heap keeps what is freed for its next requests; after a burst it holds the burst's
// peak. RequestHeapTrim asks for its free memory to go back to the system: the pools ask when they
// give runs back, the owners of larger structures when they shrink.
// Under AddressSanitizer the pools stay (the code that runs in production is the code checked) and
// free blocks and unused run space are poisoned, so a use after free inside a pool is reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/os/HeapTrim.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELVO_POOL_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_POOL_POISONING 1
#endif
#endif
#if defined(KELVO_POOL_POISONING)
#include <sanitizer/asan_interface.h>
#endif

namespace kelvo
{
// Marks memory that a pool holds but nobody may touch (free blocks, unused run space), and back.
inline void PoisonPoolMemory([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes)
{
#if defined(KELVO_POOL_POISONING)
    ASAN_POISON_MEMORY_REGION(start, bytes);
#endif
}
inline void UnpoisonPoolMemory([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes)
{
#if defined(KELVO_POOL_POISONING)
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
}

class MemoryRuns
{
public:
    MemoryRuns() = default;
    ~MemoryRuns();
    MemoryRuns(const MemoryRuns&) = delete;
    MemoryRuns& operator=(const MemoryRuns&) = delete;

    // Adds a class of blocks of size bytes (a multiple of 16) and returns its number. Classes are
    // few: a lookup by size walks them.
    std::size_t AddClass(std::size_t size);
    std::size_t ClassSize(std::size_t cls) const { return lists_[cls].size; }

    // A block of the class: the one given back last, else the next one cut from the newest run.
    // Null when the system has no memory to give.
    void* Take(std::size_t cls) noexcept
    {
        FreeList& list = lists_[cls];
        if (FreeBlock* block = list.head)
        {
            UnpoisonPoolMemory(block, list.size);
            list.head = block->next;
            free_ -= list.size;
            return block;
        }
        return Cut(cls);
    }
    // Gives back a block that Take handed out for the class.
    void Give(std::size_t cls, void* block) noexcept
    {
        Push(cls, block);
        given_ += lists_[cls].size;
        if (given_ >= releaseAfter_ || trimsSeen_ != g_HeapTrimEpoch.load(std::memory_order_relaxed)) [[unlikely]]
            ReleaseEmptyRuns();
    }
    // Gives every run back; the classes stay.
    void ReleaseAll() noexcept;
    // Gives the runs whose blocks are all free back now, without waiting for the amortised walk:
    // for an owner that knows its pool just emptied. The bytes given back.
    std::size_t ReleaseEmpty() noexcept { return ReleaseEmptyRuns(); }

    // The bytes of the runs held now, and how many of them are in free lists.
    std::size_t BytesHeld() const { return total_; }
    std::size_t BytesFree() const { return free_; }

private:
    struct FreeBlock
    {
        FreeBlock* next;
    };
    struct FreeList
    {
        FreeBlock* head;
        std::size_t size;
    };
    struct Run
    {
        unsigned char* memory;
        std::size_t bytes;
        std::size_t carved; // bytes cut from the start of it (the newest run: see carve_)
        bool mapped;
    };

    void Push(std::size_t cls, void* block) noexcept
    {
        FreeList& list = lists_[cls];
        auto* entry = static_cast<FreeBlock*>(block);
        entry->next = list.head;
        list.head = entry;
        PoisonPoolMemory(block, list.size);
        free_ += list.size;
    }
    void* Cut(std::size_t cls) noexcept;
    bool NewRun() noexcept;
    void FreeRun(const Run& run) noexcept;
    // Gives the runs whose carved blocks are all in free lists back to the system; the bytes.
    std::size_t ReleaseEmptyRuns() noexcept;

    std::vector<FreeList> lists_;
    std::vector<Run> runs_;
    std::size_t total_ = 0;
    std::size_t free_ = 0;
    std::size_t given_ = 0;                   // bytes given back since the last walk
    std::size_t releaseAfter_ = 1024 * 1024; // ... that start the next one
    unsigned char* carve_ = nullptr;          // the unused end of the newest run
    std::size_t carveLeft_ = 0;
    std::size_t trimsSeen_ = g_HeapTrimEpoch.load(std::memory_order_relaxed); // at the last walk
};

} // namespace kelvo
