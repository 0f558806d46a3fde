// The memory of entities. An entity is about a kilobyte, and scripts make and destroy them in
// bursts of thousands. From the general heap each one is a request of the large kind, for which
// the allocator first merges and sorts every small block freed since the last one; with tens of
// thousands alive that work dominated a spawn. Here the memory of a destroyed entity is kept for
// the next entity of the same size, and fresh memory is cut from runs in order, so a burst of
// spawns lies in order in memory and a burst of destroys walks it in order. Runs whose entities
// are all gone go back to the system (kelvo::MemoryRuns), so a world that shrinks gives its
// memory back. When the live entities fall to a quarter of a peak of some thousands (a burst ended),
// every empty run goes back at once and the general heap is asked to give back what the entities
// held there (their components, texts, the registries' nodes).
#include "entities/EntityMemory.h"
#include "entities/KelvoEntity.h"

#include "foundation/MemoryRuns.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace
{
constexpr std::size_t kGranule = 64; // sizes are pooled by whole cache lines
// A peak below this is an ordinary world, whose ups and downs the pool absorbs as they come.
constexpr std::size_t kBurstPeak = 1024;
// Free memory a pool may keep after a burst without waiting for more of its runs to empty.
constexpr std::size_t kDenseFree = 64 * 1024;

struct EntityMemory
{
    std::mutex mutex;
    kelvo::MemoryRuns runs; // one class per rounded size: the thirteen classes give a handful
    std::size_t classes = 0;
    std::size_t live = 0;    // entities alive now
    std::size_t peak = 0;    // the most alive since the last give-back
    bool shrinking = false;  // a burst is being destroyed: give back at each quarter until none is left
    bool walkAsked = false;  // shrinking: a walk before the heap's next give-back is asked for

    std::size_t ClassFor(std::size_t size)
    {
        for (std::size_t cls = 0; cls < classes; ++cls)
            if (runs.ClassSize(cls) == size)
                return cls;
        ++classes;
        return runs.AddClass(size);
    }
};

EntityMemory& Memory();

// Before the heap's give-back: the entities destroyed since the last walk (the tail of a burst, after
// its last quarter) leave runs that are all free; off the main thread, under the pool's lock.
// A pool that still holds much free memory after it waits for the few entities that keep those runs
// (players who leave after the burst, the last props of a script): each later destroy asks for
// another walk, until the pool holds little that is free.
void WalkBeforeTrim() noexcept
{
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    memory.runs.ReleaseEmpty();
    memory.walkAsked = false;
    if (memory.shrinking && memory.runs.BytesFree() <= std::max(kDenseFree, memory.runs.BytesHeld() / 8))
        memory.shrinking = false;
}

// Never destroyed: entities may be deleted by other objects' destructors at exit.
EntityMemory& Memory()
{
    static auto* memory = [] {
        auto* made = new EntityMemory();
        kelvo::AddHeapTrimStep(&WalkBeforeTrim);
        return made;
    }();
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
    if (++memory.live > memory.peak)
    {
        memory.peak = memory.live;
        memory.shrinking = false;
    }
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
    --memory.live;
    if (memory.live <= memory.peak / 4 && (memory.peak >= kBurstPeak || memory.shrinking)) [[unlikely]]
    {
        memory.shrinking = memory.live > 0;
        memory.peak = memory.live;
        memory.runs.ReleaseEmpty();
        kelvo::RequestHeapTrim();
    }
    else if (memory.shrinking && !memory.walkAsked) [[unlikely]]
    {
        memory.walkAsked = true;
        kelvo::RequestHeapTrim();
    }
}

std::size_t kelvo::entities::EntityPoolBytes()
{
    EntityMemory& memory = Memory();
    std::lock_guard guard(memory.mutex);
    return memory.runs.BytesHeld();
}
