// The per-thread recycling of short lists (see ScriptArrayCache.h).
#include "scripting/ScriptArrayCache.h"

#include <new>

// Under AddressSanitizer every list is a fresh allocation, so a use after release is still found.
#if defined(__SANITIZE_ADDRESS__)
#define KELVO_RECYCLE_LISTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_RECYCLE_LISTS 0
#endif
#endif
#ifndef KELVO_RECYCLE_LISTS
#define KELVO_RECYCLE_LISTS 1
#endif

namespace kelvo::scripting
{
namespace
{
// A handful per thread, and only lists whose buffer stayed small: at most 8 x 32 items of 40
// bytes (~10 KB) stay allocated per thread that reads tables.
constexpr std::size_t kKeptLists = 8;
constexpr std::size_t kMaxKeptCapacity = 32;

// The shared-pointer blocks of recycled lists all have one size (one deleter, one allocator), so
// they are kept as raw memory of that size.
struct ListCache
{
    ScriptArray* lists[kKeptLists];
    std::size_t listCount = 0;
    void* blocks[kKeptLists];
    std::size_t blockCount = 0;
    std::size_t blockSize = 0;

    ~ListCache();
};

// Set when this thread's cache is gone (thread exit): a list released later is freed outright.
constinit thread_local bool t_cacheClosed = false;
thread_local ListCache t_cache;

ListCache::~ListCache()
{
    t_cacheClosed = true;
    for (std::size_t i = 0; i < listCount; ++i)
        delete lists[i];
    for (std::size_t i = 0; i < blockCount; ++i)
        ::operator delete(blocks[i]);
    listCount = blockCount = 0;
}

// Run when the last reference to a recycled list goes: the items are released now (they may hold
// script functions or other lists), the emptied list is kept when there is room.
struct RecycleList
{
    void operator()(ScriptArray* list) const noexcept
    {
        list->clear(); // may release nested recycled lists: the cache is read only after
        if (!t_cacheClosed && list->capacity() <= kMaxKeptCapacity)
        {
            ListCache& cache = t_cache;
            if (cache.listCount < kKeptLists)
            {
                cache.lists[cache.listCount++] = list;
                return;
            }
        }
        delete list;
    }
};

// Allocates the shared-pointer block of a recycled list (the only type it is rebound to).
template <class T>
struct BlockAllocator
{
    using value_type = T;
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n == 1 && !t_cacheClosed)
        {
            ListCache& cache = t_cache;
            if (cache.blockCount > 0 && cache.blockSize == sizeof(T))
                return static_cast<T*>(cache.blocks[--cache.blockCount]);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n == 1 && !t_cacheClosed)
        {
            ListCache& cache = t_cache;
            if (cache.blockCount == 0)
                cache.blockSize = sizeof(T);
            if (cache.blockSize == sizeof(T) && cache.blockCount < kKeptLists)
            {
                cache.blocks[cache.blockCount++] = p;
                return;
            }
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept
    {
        return true;
    }
};
} // namespace

ScriptArrayPtr NewRecycledArray(std::size_t capacity)
{
    if (!KELVO_RECYCLE_LISTS || capacity > kMaxKeptCapacity || t_cacheClosed)
    {
        auto list = std::make_shared<ScriptArray>();
        list->reserve(capacity);
        return list;
    }
    ListCache& cache = t_cache;
    ScriptArray* list = cache.listCount > 0 ? cache.lists[--cache.listCount] : new ScriptArray();
    try
    {
        list->reserve(capacity);
    }
    catch (...)
    {
        RecycleList{}(list);
        throw;
    }
    // Should the block fail to allocate, the shared pointer hands the list to its deleter itself.
    return ScriptArrayPtr(list, RecycleList{}, BlockAllocator<ScriptArray>{});
}
} // namespace kelvo::scripting
