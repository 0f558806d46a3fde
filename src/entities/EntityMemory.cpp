// The memory of entities. An entity is about a kilobyte, and scripts make and destroy them in
// bursts of thousands. From the general heap each one is a request of the large kind, for which
// the allocator first merges and sorts every small block freed since the last one; with tens of
// thousands alive that work dominated a spawn. Here the memory of a destroyed entity is kept for
// the next entity of the same size, and fresh memory is cut from runs in order, so a burst of
// spawns lies in order in memory and a burst of destroys walks it in order. The memory is kept for
// the process's life: a world that once held N entities is ready to hold N again.
#include "entities/KelvoEntity.h"

#include "foundation/MemoryRuns.h"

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

constexpr std::size_t kGranule = 64; // sizes are pooled by whole cache lines

struct FreeBlock
{
    FreeBlock* next;
};

struct SizePool
{
    std::size_t size = 0;
    FreeBlock* free = nullptr;
};

struct EntityMemory
{
    std::mutex mutex;
    std::vector<SizePool> pools; // one per rounded size: the thirteen classes give a handful
    kelvo::MemoryRuns runs;

    SizePool& PoolFor(std::size_t size)
    {
        for (SizePool& pool : pools)
            if (pool.size == size)
                return pool;
        pools.push_back(SizePool{size, nullptr});
        return pools.back();
    }

    void* Take(std::size_t size)
    {
        SizePool& pool = PoolFor(size);
        if (FreeBlock* block = pool.free)
        {
            pool.free = block->next;
            return block;
        }
        // What is left of a run too small for this size serves the largest size it still holds.
        void* block = runs.Cut(size, [this](void* rest, std::size_t bytes) -> std::size_t {
            SizePool* fit = nullptr;
            for (SizePool& other : pools)
                if (other.size <= bytes && (fit == nullptr || other.size > fit->size))
                    fit = &other;
            if (fit == nullptr)
                return 0;
            Give(*fit, rest);
            return fit->size;
        });
        if (block == nullptr)
            throw std::bad_alloc();
        return block;
    }

    static void Give(SizePool& pool, void* memory)
    {
        auto* block = static_cast<FreeBlock*>(memory);
        block->next = pool.free;
        pool.free = block;
    }
};

// Never destroyed: entities may be deleted by other objects' destructors at exit.
EntityMemory& Memory()
{
    static auto* memory = new EntityMemory();
    return *memory;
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
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    return memory.Take(Rounded(size));
}

void KelvoEntity::operator delete(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
        return;
    if constexpr (!kPooled)
    {
        ::operator delete(block); // the unsized form: not every compiler declares the sized one by default
        return;
    }
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    // The pool of this size exists: the entity came from it.
    EntityMemory::Give(memory.PoolFor(Rounded(size)), block);
}
