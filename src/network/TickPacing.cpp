// Tick pacing of the main loop.
#include "network/TickPacing.h"

#include "foundation/Log.h"

#include <algorithm>
#include <chrono>

namespace kelvo::network
{

int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TickPace ComputeTickPace(int64_t lastNs, int64_t nowNs, int32_t tickPeriodMs)
{
    TickPace pace;
    // Whole microseconds first, then seconds as a float: the same rounding as the figures of
    // the pacing rule (66 ms late by exactly one period reports 0 ms).
    const float elapsed = static_cast<float>((nowNs - lastNs) / 1000) / 1000000.0f;
    pace.Delta = elapsed;
    const float period = static_cast<float>(tickPeriodMs) / 1000.0f;
    const float lateness = std::max(0.0f, elapsed - period);
    if (lateness >= period)
    {
        pace.StuckMillis = static_cast<int32_t>((lateness - period) * 1000.0f);
        pace.StuckLevel = lateness >= 2.0f * period ? KelvoLog::Error : KelvoLog::Warning;
    }
    // The float may exceed the i32 range only for absurd periods; clamp before converting.
    const float sleep = std::clamp((period - lateness) * 1000000.0f, 0.0f, 2147483520.0f);
    pace.SleepMicros = std::max<int32_t>(1000, static_cast<int32_t>(sleep));
    return pace;
}

void PaceTick(float& delta, int32_t& sleepMicros, int64_t& lastNs, int64_t& nowNs, int32_t tickPeriodMs)
{
    nowNs = NowNanoseconds();
    const TickPace pace = ComputeTickPace(lastNs, nowNs, tickPeriodMs);
    lastNs = nowNs;
    delta = pace.Delta;
    sleepMicros = pace.SleepMicros;
    if (pace.StuckLevel == KelvoLog::Error)
        Log(KelvoLog::Error, "Server Tick extremely high! Verify the server performance! Server got stuck for %dms.",
            pace.StuckMillis);
    else if (pace.StuckLevel == KelvoLog::Warning)
        Log(KelvoLog::Warning, "Server Tick too high! Verify the server performance! Server got stuck for %dms.",
            pace.StuckMillis);
}

} // namespace kelvo::network
