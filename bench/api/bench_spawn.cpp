// Spawning and destroying props from a script with one and with five packages loaded: the time
// per entity includes the announcement to every engine, the "Spawn" event in every package and
// the release from every engine, so a cost that grows with the number of live objects shows as
// a time per entity that grows with the batch size.
#include "../../tests/api/ApiWorld.h"

#include <benchmark/benchmark.h>

namespace
{
using kelvo::test::ApiWorld;

void SpawnAndDestroyProps(benchmark::State& state)
{
    const int packages = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    ApiWorld world;
    world.Start();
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
    for (auto _ : state)
    {
        ApiWorld::Eval("api-bench-0", code);
        state.PauseTiming();
        kelvo::entities::ProcessPendingDestroys();
        for (int i = 0; i < packages; ++i)
            ApiWorld::Eval("api-bench-" + std::to_string(i), "collectgarbage()");
        state.ResumeTiming();
    }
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
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
} // namespace

BENCHMARK_MAIN();
