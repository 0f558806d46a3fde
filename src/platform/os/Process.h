// Process and thread services: priority, thread ids, the exit pause.
#pragma once

#include <cstdint>

namespace kelvo::platform::os
{
// Raises the process priority a little (nice -5); best effort, failures are ignored.
void RaiseProcessPriority();
// Numeric id of the calling thread (gettid), as shown in "[thread #N] ".
uint64_t CurrentThreadId();
// A write to a closed pipe or socket reports EPIPE instead of ending the process.
void IgnoreBrokenPipe();
// Sleeps the calling thread on a monotonic clock.
void SleepMilliseconds(uint32_t milliseconds);
} // namespace kelvo::platform::os
