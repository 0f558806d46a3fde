#include "foundation/MemoryRuns.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kelvo
{
namespace
{
constexpr std::size_t kSmallRun = 64 * 1024;
constexpr std::size_t kHugeRun = 2 * 1024 * 1024; // one huge page
// A pool below this takes small runs: most pools (a script state that loads and idles) stay small.
constexpr std::size_t kSmallRunsUpTo = 2 * 1024 * 1024;

// A mapping of one huge page, aligned to it, that the kernel may back with a huge page.
void* MapHugeRun()
{
    void* mapping = mmap(nullptr, 2 * kHugeRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugeRun - 1) & ~(kHugeRun - 1);
    if (aligned > start)
        munmap(mapping, aligned - start);
    const std::uintptr_t end = start + 2 * kHugeRun;
    if (end > aligned + kHugeRun)
        munmap(reinterpret_cast<void*>(aligned + kHugeRun), end - (aligned + kHugeRun));
    // Only advice: without huge pages the run is ordinary memory.
    madvise(reinterpret_cast<void*>(aligned), kHugeRun, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}
} // namespace

MemoryRuns::~MemoryRuns()
{
    ReleaseAll();
}

void* MemoryRuns::Take(std::size_t& bytes) noexcept
{
    const bool huge = total_ >= kSmallRunsUpTo;
    bytes = huge ? kHugeRun : kSmallRun;
    void* memory = huge ? MapHugeRun() : std::malloc(bytes);
    if (memory == nullptr)
        return nullptr;
    try
    {
        runs_.push_back(Run{memory, bytes, huge});
    }
    catch (...)
    {
        if (huge)
            munmap(memory, bytes);
        else
            std::free(memory);
        return nullptr;
    }
    total_ += bytes;
    return memory;
}

void MemoryRuns::ReleaseAll() noexcept
{
    for (const Run& run : runs_)
    {
        if (run.mapped)
            munmap(run.memory, run.bytes);
        else
            std::free(run.memory);
    }
    runs_.clear();
    total_ = 0;
    carve_ = nullptr;
    carveLeft_ = 0;
}
} // namespace kelvo
