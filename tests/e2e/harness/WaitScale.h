// How long a test waits for another process: a fixed time chosen on an idle developer machine is too
// short under a sanitizer (several times slower) or on a machine whose cores are all busy, and a
// process test that gives up early fails without a fault. Every wait of the harness goes through
// Scaled, so a test names the time an idle release build needs and the harness stretches it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelvo::e2e
{
// How many times slower this build runs than a release build.
constexpr int BuildSlowdown()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
#else
    constexpr bool sanitized = false;
#endif
    return sanitized ? 4 : 1;
}

// How many times more work than cores the machine has queued right now (1 on an idle machine,
// at most 4): the share of a core a test's processes can expect.
inline double LoadSlowdown()
{
    double load[1] = {0};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (getloadavg(load, 1) != 1)
        return 1;
    return std::clamp(load[0] / cores, 1.0, 4.0);
}

// The wait a test names for an idle release build, stretched for this build and this machine.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> wait)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * BuildSlowdown() *
                                                            LoadSlowdown()));
}

// An upper bound stretched like Scaled, but kept to three quarters of `fault`, the time the fault
// under test would take (a silence bound, a slow answer): a slow build still catches the fault.
template <class Rep, class Period, class FaultRep, class FaultPeriod>
std::chrono::milliseconds ScaledBelow(std::chrono::duration<Rep, Period> wait,
                                      std::chrono::duration<FaultRep, FaultPeriod> fault)
{
    return std::min(Scaled(wait), std::chrono::duration_cast<std::chrono::milliseconds>(fault) * 3 / 4);
}
} // namespace kelvo::e2e
