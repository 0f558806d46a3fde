// The memory of entities. An entity is about a kilobyte, and scripts make and destroy them in
// bursts of thousands. From the general heap each one is a request of the large kind, for which
// the allocator first merges and sorts every small block freed since the last one; with tens of
// thousands alive that work dominated a spawn. Here the memory of a destroyed entity is kept for
// the next entity of the same size, and fresh memory is cut from runs in order, so a burst of
// spawns lies in order in memory and a burst of destroys walks it in order. Runs whose entities
// are all gone go back to the system (kelvo::MemoryRuns), so a world that shrinks gives its
// memory back.
#include "entities/KelvoEntity.h"

#include "foundation/MemoryRuns.h"

#include <mutex>
#include <new>
#include <vector>

namespace
{
constexpr std::size_t kGranule = 64; // sizes are pooled by whole cache lines

struct EntityMemory
{
    std::mutex mutex;
    kelvo::MemoryRuns runs; // one class per rounded size: the thirteen classes give a handful
    std::size_t classes = 0;

    std::size_t ClassFor(std::size_t size)
    {
        for (std::size_t cls = 0; cls < classes; ++cls)
            if (runs.ClassSize(cls) == size)
                return cls;
        ++classes;
        return runs.AddClass(size);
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
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    void* block = memory.runs.Take(memory.ClassFor(Rounded(size)));
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void KelvoEntity::operator delete(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
        return;
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    // The class of this size exists: the entity came from it.
    memory.runs.Give(memory.ClassFor(Rounded(size)), block);
}
