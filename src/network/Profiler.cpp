// Profiling scope timer.
#include "network/Profiler.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/TickPacing.h"

namespace kelvo::network
{

// With profiling off, m_Start stays 0, which the destructor reads as "nothing to report". A null
// label becomes an empty string so the log format never gets a null pointer.
ScopedProfiler::ScopedProfiler(const char* label)
{
    if (!g_Profiling.load(std::memory_order_relaxed))
        return;
    m_Start = static_cast<uint64_t>(NowNanoseconds());
    m_Label = label ? label : "";
}

float ScopedProfiler::ElapsedMilliseconds(uint64_t startNs, uint64_t endNs)
{
    // The integer division truncates to whole microseconds before the float division: 1,234,567 ns
    // becomes 1234 µs, then 1.234 ms.
    return static_cast<float>((endNs - startNs) / 1000) / 1000.0f;
}

int ScopedProfiler::ReportLevel(float elapsedMs)
{
    // Exactly 0.2 ms logs nothing. For example, 0.5 ms logs at Debug and 1.0 ms or more logs at
    // Warning.
    if (!(elapsedMs > 0.2f))
        return -1;
    return elapsedMs >= 1.0f ? KelvoLog::Warning : KelvoLog::Debug;
}

ScopedProfiler::~ScopedProfiler()
{
    // A scope built while profiling was off logs nothing, even if profiling is switched on before
    // the scope ends.
    if (!g_Profiling.load(std::memory_order_relaxed) || m_Start == 0)
        return;
    const float elapsed = ElapsedMilliseconds(m_Start, static_cast<uint64_t>(NowNanoseconds()));
    const int level = ReportLevel(elapsed);
    if (level >= 0)
        Log(level, "Operation '%s' took %.3fms.", m_Label.c_str(), static_cast<double>(elapsed));
}

} // namespace kelvo::network
