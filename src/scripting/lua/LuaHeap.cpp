#include "scripting/lua/LuaHeap.h"

#include <cstdlib>
#include <cstring>

namespace kelvo::scripting::lua
{
LuaHeap::LuaHeap()
{
    for (std::size_t cls = 0; cls < kClasses; ++cls)
        runs_.AddClass((cls + 1) * kGranule);
}

LuaHeap::~LuaHeap()
{
    Release();
}

void LuaHeap::Release() noexcept
{
    const bool held = runs_.BytesHeld() > 0;
    runs_.ReleaseAll();
    // A state is closed (a package unloaded): its large blocks went back to the general heap,
    // which is asked to give them back to the system.
    if (held)
        kelvo::RequestHeapTrim();
}

void* LuaHeap::Take(std::size_t size) noexcept
{
    if (size > kLargestPooled)
        return std::malloc(size);
    return runs_.Take(ClassOf(size));
}

void LuaHeap::Give(void* block, std::size_t size) noexcept
{
    if (size > kLargestPooled)
    {
        std::free(block);
        return;
    }
    runs_.Give(ClassOf(size), block);
}

void* LuaHeap::Allocate(void* heapData, void* block, std::size_t oldSize, std::size_t newSize) noexcept
{
    auto& heap = *static_cast<LuaHeap*>(heapData);
    // Without a block, Lua passes a type tag as the old size, not a size.
    if (block == nullptr)
        return newSize == 0 ? nullptr : heap.Take(newSize);
    if (newSize == 0)
    {
        heap.Give(block, oldSize);
        return nullptr;
    }
    if (oldSize > kLargestPooled && newSize > kLargestPooled)
        return std::realloc(block, newSize);
    if (oldSize <= kLargestPooled && newSize <= kLargestPooled && ClassOf(oldSize) == ClassOf(newSize))
        return block;
    void* moved = heap.Take(newSize);
    if (moved == nullptr)
    {
        // Lua counts on a shrink never failing: the block is kept. It is at least as large as the
        // class of its new size, which is where it goes back when it is freed (a block from the
        // general heap then stays in the pool).
        return newSize <= oldSize ? block : nullptr;
    }
    std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
    heap.Give(block, oldSize);
    return moved;
}
} // namespace kelvo::scripting::lua
