// The memory of one Lua state. Scripts allocate small blocks by the million (every table, closure,
// userdata and string), and with tens of thousands of objects alive the general heap's bins turn
// each of them into a walk over cold memory. Here small blocks come from per-size free lists carved
// out of larger runs (kelvo::MemoryRuns): taking and giving back a block is a pointer swap, and a
// block given back is the next one of its size handed out, so a burst of allocations lies in memory
// that was just in use. Blocks above the largest class go to the general heap. Runs whose blocks
// are all free again go back to the system, so a state that once held N small objects shrinks
// when they are gone; every run is given back when the state is closed, and the general heap is
// asked to give back the state's larger blocks too.
#pragma once

#include "foundation/MemoryRuns.h"

#include <cstddef>

namespace kelvo::scripting::lua
{
class LuaHeap
{
public:
    LuaHeap();
    ~LuaHeap();
    LuaHeap(const LuaHeap&) = delete;
    LuaHeap& operator=(const LuaHeap&) = delete;

    // The allocation function of the state (lua_Alloc), with the heap as its user data.
    static void* Allocate(void* heap, void* block, std::size_t oldSize, std::size_t newSize) noexcept;
    // Gives every run back; only once the state that used the heap is closed.
    void Release() noexcept;
    // Gives back the runs whose blocks are all free now, without waiting for the pool's amortised
    // walk: after a full collection, which frees at once what the walk would find over minutes.
    // The bytes given back.
    std::size_t ReleaseEmpty() noexcept { return runs_.ReleaseEmpty(); }
    // The bytes of the runs held for small blocks now (the general heap's blocks not counted).
    std::size_t PooledBytes() const { return runs_.BytesHeld(); }

private:
    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kLargestPooled = 256;
    static constexpr std::size_t kClasses = kLargestPooled / kGranule;

    // Class i holds blocks of (i + 1) * kGranule bytes; it is also the class's number in runs_.
    static std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }
    void* Take(std::size_t size) noexcept;
    void Give(void* block, std::size_t size) noexcept;

    kelvo::MemoryRuns runs_;
};
} // namespace kelvo::scripting::lua
