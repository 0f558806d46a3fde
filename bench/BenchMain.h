// The common start of the benchmark programs that print "figure:" lines after their table: runs
// the selected benchmarks and reports whether the command line was understood.
#pragma once

#include <benchmark/benchmark.h>

namespace kelvo::bench
{
// Runs the benchmarks the command line selects; false when it held an unknown argument.
inline bool RunBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}
} // namespace kelvo::bench
