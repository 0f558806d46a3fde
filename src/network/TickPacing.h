// Tick pacing of the main loop: from two time stamps, the delta handed to the next tick, the
// sleep before the next pass and the "tick too high" report. Computed in binary32 floats, which
// the documented pacing figures rely on.
#pragma once

#include <cstdint>

namespace kelvo::network
{

struct TickPace
{
    float Delta = 0.0f;       // seconds between the two stamps (whole microseconds)
    int32_t SleepMicros = 0;  // sleep before the next pass, at least 1000
    int StuckLevel = -1;      // -1: nothing to report; KelvoLog::Warning or KelvoLog::Error
    int32_t StuckMillis = 0;  // lateness less one tick period, in whole milliseconds
};

// The pure pacing step for a measured interval from lastNs to nowNs.
TickPace ComputeTickPace(int64_t lastNs, int64_t nowNs, int32_t tickPeriodMs);

// The pacing step of the loop: reads the clock into nowNs, computes the pace from lastNs, logs
// the report when the pass was too late, and moves lastNs to nowNs.
void PaceTick(float& delta, int32_t& sleepMicros, int64_t& lastNs, int64_t& nowNs, int32_t tickPeriodMs);

// Monotonic time in nanoseconds (the loop clock and the profiling timer).
int64_t NowNanoseconds();

} // namespace kelvo::network
