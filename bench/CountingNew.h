// Counts every C++ allocation of a benchmark program, so a figure can show that a path allocates
// nothing. Include from exactly one file per program: it replaces the global operator new and
// delete (paired with malloc and free).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::uint64_t> g_Allocations{0};
void* operator new(std::size_t n)
{
    g_Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
