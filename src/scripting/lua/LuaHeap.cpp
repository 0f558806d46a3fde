#include "scripting/lua/LuaHeap.h"

#include <cstdlib>
#include <cstring>

namespace kelvo::scripting::lua
{
namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false; // the address sanitiser must see every block of its own
#else
constexpr bool kPooled = true;
#endif
} // namespace

LuaHeap::~LuaHeap()
{
    Release();
}

void LuaHeap::Release() noexcept
{
    runs_.ReleaseAll();
    for (FreeBlock*& head : free_)
        head = nullptr;
}

void* LuaHeap::Take(std::size_t size) noexcept
{
    if (size > kLargestPooled)
        return std::malloc(size);
    const std::size_t cls = ClassOf(size);
    if (FreeBlock* block = free_[cls])
    {
        free_[cls] = block->next;
        return block;
    }
    // What is left of a run too small for this size goes to the free lists of the sizes it holds.
    return runs_.Cut((cls + 1) * kGranule, [this](void* rest, std::size_t bytes) -> std::size_t {
        const std::size_t piece = bytes >= kLargestPooled ? kLargestPooled : bytes / kGranule * kGranule;
        if (piece != 0)
            Give(rest, piece);
        return piece;
    });
}

void LuaHeap::Give(void* block, std::size_t size) noexcept
{
    if (size > kLargestPooled)
    {
        std::free(block);
        return;
    }
    auto* entry = static_cast<FreeBlock*>(block);
    const std::size_t cls = ClassOf(size);
    entry->next = free_[cls];
    free_[cls] = entry;
}

void* LuaHeap::Allocate(void* heapData, void* block, std::size_t oldSize, std::size_t newSize) noexcept
{
    if constexpr (!kPooled)
    {
        (void)heapData;
        (void)oldSize;
        if (newSize == 0)
        {
            std::free(block);
            return nullptr;
        }
        return std::realloc(block, newSize);
    }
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
