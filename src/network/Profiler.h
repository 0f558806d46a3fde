// Profiling scope timer: with --profiling on, logs scopes that took longer than 0.2 ms.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::network
{

class ScopedProfiler
{
public:
    // Reads the clock and keeps the label only when profiling is on, so an unprofiled scope
    // builds nothing.
    explicit ScopedProfiler(const char* label);
    explicit ScopedProfiler(const std::string& label) : ScopedProfiler(label.c_str()) {}
    ~ScopedProfiler();
    ScopedProfiler(const ScopedProfiler&) = delete;
    ScopedProfiler& operator=(const ScopedProfiler&) = delete;

    // The report of a finished scope: -1 when it logs nothing, else the level it logs at.
    static int ReportLevel(float elapsedMs);
    // Milliseconds from two nanosecond stamps: whole microseconds, then a float division.
    static float ElapsedMilliseconds(uint64_t startNs, uint64_t endNs);

private:
    uint64_t m_Start = 0;
    std::string m_Label;
};

} // namespace kelvo::network

// The global name other subsystems use.
using kelvo::network::ScopedProfiler;
