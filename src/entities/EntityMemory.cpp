// The memory of entities. An entity is about a kilobyte, and scripts make and destroy them in
// bursts of thousands. From the general heap each one is a request of the large kind, for which
// the allocator first merges and sorts every small block freed since the last one; with tens of
// thousands alive that work dominated a spawn. Here the memory of a destroyed entity is kept for
// the next entity of the same size, and fresh memory comes in runs, so a burst of spawns lies in
// order in memory and a burst of destroys walks it in order. The memory is kept for the process's
// life: a world that once held N entities is ready to hold N again.
#include "entities/KelvoEntity.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false; // the address sanitiser must see each entity's own allocation
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kGranule = 64;        // sizes are pooled by whole cache lines
constexpr std::size_t kRunBytes = 64 * 1024; // fresh memory is taken this much at a time

struct FreeBlock
{
    FreeBlock* next;
};

struct SizePool
{
    std::size_t size = 0;
    FreeBlock* free = nullptr;
};

std::mutex g_PoolMutex;
std::vector<SizePool> g_Pools; // one per rounded size: the thirteen classes give a handful

SizePool& PoolFor(std::size_t size)
{
    for (SizePool& pool : g_Pools)
        if (pool.size == size)
            return pool;
    g_Pools.push_back(SizePool{size, nullptr});
    return g_Pools.back();
}

void Refill(SizePool& pool)
{
    const std::size_t count = pool.size >= kRunBytes ? 1 : kRunBytes / pool.size;
    auto* run = static_cast<unsigned char*>(std::malloc(count * pool.size));
    if (run == nullptr)
        throw std::bad_alloc();
    // Linked back to front, so the run is handed out from its start.
    for (std::size_t i = count; i-- > 0;)
    {
        auto* block = reinterpret_cast<FreeBlock*>(run + i * pool.size);
        block->next = pool.free;
        pool.free = block;
    }
}

std::size_t Rounded(std::size_t size)
{
    return (size + kGranule - 1) / kGranule * kGranule;
}
} // namespace

void* KelvoEntity::operator new(std::size_t size)
{
    if constexpr (!kPooled)
        return ::operator new(size);
    std::lock_guard guard(g_PoolMutex);
    SizePool& pool = PoolFor(Rounded(size));
    if (pool.free == nullptr)
        Refill(pool);
    FreeBlock* block = pool.free;
    pool.free = block->next;
    return block;
}

void KelvoEntity::operator delete(void* memory, std::size_t size) noexcept
{
    if (memory == nullptr)
        return;
    if constexpr (!kPooled)
    {
        ::operator delete(memory, size);
        return;
    }
    std::lock_guard guard(g_PoolMutex);
    // The pool of this size exists: the entity came from it.
    SizePool& pool = PoolFor(Rounded(size));
    auto* block = static_cast<FreeBlock*>(memory);
    block->next = pool.free;
    pool.free = block;
}
