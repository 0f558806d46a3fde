// The process's resident memory and a bounded wait for the heap's give-back, for the tests that
// check that memory freed after a burst goes back to the system.
#pragma once

#include "foundation/MemoryRuns.h"

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace kelvo::test
{
// Under a sanitizer the allocator is the sanitizer's, which keeps freed memory in quarantine:
// figures of the C library's heap say nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHeapFiguresMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kHeapFiguresMeaningful = false;
#else
inline constexpr bool kHeapFiguresMeaningful = true;
#endif
#else
inline constexpr bool kHeapFiguresMeaningful = true;
#endif

// VmRSS of this process in bytes (0 when unreadable).
inline std::size_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:")
        {
            std::size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    return 0;
}

// Waits until a give-back that started after `since` was counted; false after a minute (a
// give-back waits half a second for requests to pause, and at most five seconds after the last).
inline bool WaitForHeapTrimAfter(std::size_t since)
{
    for (int i = 0; i < 600; ++i)
    {
        if (kelvo::HeapTrimsDone() > since)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
} // namespace kelvo::test
