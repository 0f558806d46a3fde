// Hot paths of the foundation: Hash31, HashFile, and the cost of a Log call that the level filter drops
// and of one that queued mode appends to its queues.
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
void BM_Hash31(benchmark::State& state)
{
    // The input is range(0) bytes of 'x'; 16, 256 and 4096 are timed.
    const std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash31(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash31)->Arg(16)->Arg(256)->Arg(4096);

void BM_HashFile(benchmark::State& state)
{
    // The process id in the name keeps parallel runs from writing the same file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kelvo-bench-" + std::to_string(getpid()))).string();
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        const std::string block(1 << 16, 'y');
        // Writes whole 64 KiB blocks until at least range(0) bytes: 1 MiB takes 16 blocks, 16 MiB
        // takes 256.
        for (int64_t written = 0; written < state.range(0); written += static_cast<int64_t>(block.size()))
            std::fwrite(block.data(), 1, block.size(), file);
        std::fclose(file);
    }
    uint64_t size = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(HashFile(path, size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    // The file is removed once timing ends.
    std::filesystem::remove(path);
}
BENCHMARK(BM_HashFile)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_LogFilteredOut(benchmark::State& state)
{
    // Debug lines are filtered out here, so only the level check is timed; the flag is set back to
    // true afterwards.
    g_LogDebug = false;
    for (auto _ : state)
        Log(KelvoLog::Debug, "entity %u moved to %f %f %f", 42u, 1.0, 2.0, 3.0);
    g_LogDebug = true;
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogQueued(benchmark::State& state)
{
    g_LogSynchronous = false;
    // The argument switches g_LogVerbose, timing the appended line without and with the thread
    // prefix.
    g_LogVerbose = state.range(0) != 0;
    int64_t sinceClear = 0;
    for (auto _ : state)
    {
        Log(KelvoLog::Display, "entity %u moved to %f %f %f", 42u, 1.0, 2.0, 3.0);
        // Keep the queues small, as the log thread and the tick would.
        if (++sinceClear == 4096)
        {
            // The clearing every 4096 calls is paused out of the timing.
            state.PauseTiming();
            g_LogQueue.clear();
            g_LogEntryQueue.clear();
            sinceClear = 0;
            state.ResumeTiming();
        }
    }
    g_LogQueue.clear();
    g_LogEntryQueue.clear();
    // Restores synchronous logging and verbose mode for the benchmarks that follow.
    g_LogSynchronous = true;
    g_LogVerbose = true;
}
BENCHMARK(BM_LogQueued)->ArgName("thread_prefix")->Arg(0)->Arg(1);
} // namespace

BENCHMARK_MAIN();
