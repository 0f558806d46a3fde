// Spawning and destroying props from a script with one and with five packages loaded: the time
// per entity includes the announcement to every engine, the "Spawn" event in every package and
// the release from every engine, so a cost that grows with the number of live objects shows as
// a time per entity that grows with the batch size.
#include "../../tests/api/ApiWorld.h"

#include "../BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace
{
using kelvo::test::ApiWorld;

// Counts what the server would send instead of keeping it: kept messages would make the batch
// of 50k a measure of the recorder's memory rather than of the server.
class CountingSink final : public kelvo::network::MessageSink
{
public:
    void Broadcast(const uint8_t*, uint32_t size, int32_t) override { bytes += size; }
    int32_t SendToClient(uint32_t, const uint8_t*, uint32_t size, int32_t) override
    {
        bytes += size;
        return 3;
    }
    std::uint64_t bytes = 0;
};

// Milliseconds of one spawn-and-destroy batch of each (packages, count); the last run stands.
std::map<std::pair<int, int>, double> g_BatchMs;

void SpawnAndDestroyProps(benchmark::State& state)
{
    const int packages = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    ApiWorld world;
    world.Start();
    CountingSink sink;
    kelvo::network::SetMessageSink(&sink);
    // The log would dominate: keep only errors, and print nothing.
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    SetLogConsolePrinter([](const std::string&, int) {});
    for (int i = 0; i < packages; ++i)
        world.LoadScript("api-bench-" + std::to_string(i),
                         "spawned = 0\nProp.Subscribe('Spawn', function() spawned = spawned + 1 end)\n");
    const std::string code = "local list = {}\nfor i = 1, " + std::to_string(count) +
                             " do list[i] = Prop(Vector(i, 0, 0), Rotator(), 'kelvo-world::SM_Cube') end\n"
                             "for i = 1, #list do list[i]:Destroy() end\n";
    double timedMs = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        ApiWorld::Eval("api-bench-0", code);
        timedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        kelvo::entities::ProcessPendingDestroys();
        for (int i = 0; i < packages; ++i)
            ApiWorld::Eval("api-bench-" + std::to_string(i), "collectgarbage()");
        state.ResumeTiming();
    }
    g_BatchMs[{packages, count}] = timedMs / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_entity_us"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    world.Stop();
}
BENCHMARK(SpawnAndDestroyProps)
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({5, 1000})
    ->Args({5, 10000})
    ->Args({5, 50000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
} // namespace

int main(int argc, char** argv)
{
    if (!kelvo::bench::RunBenchmarks(argc, argv))
        return 1;
    // Linear destroy: the batch of 50k costs at most 60 times the batch of 1k.
    const auto small = g_BatchMs.find({5, 1000});
    const auto large = g_BatchMs.find({5, 50000});
    const auto middle = g_BatchMs.find({5, 10000});
    if (small != g_BatchMs.end() && large != g_BatchMs.end() && small->second > 0)
    {
        const double ratio = large->second / small->second;
        std::printf("figure: spawn then destroy N props in 5 packages, 50k against 1k | measured %.1f ms (50k; 10k "
                    "%.1f ms) | baseline %.1f ms (1k) | ratio %.1f | goal ratio <= 60 (%s; before 6.6/102/672 ms, "
                    "ratio 102)\n",
                    large->second, middle != g_BatchMs.end() ? middle->second : 0.0, small->second, ratio,
                    ratio <= 60 ? "met" : "NOT met");
    }
    return 0;
}
