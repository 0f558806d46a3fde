// The main thread's share of idle packages in every tick: the "Tick" event of the class "Server"
// and the package work of the tick (timers, then finished HTTP requests), with 200 packages that
// do nothing beside the same tick with no package loaded. Prints one "figure:" line per case.
#include "../../tests/api/ApiWorld.h"
#include "network/Seams.h"
#include "scripting/ScriptingHooks.h"

#include "../BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace
{
using kelvo::test::ApiWorld;

constexpr int kIdlePackages = 200;
// Nanoseconds per tick of each (packages, subscribed) case; the last run of a case stands.
std::map<std::pair<int, bool>, double> g_TickNs;

void TickOnce()
{
    auto& hooks = kelvo::network::Hooks();
    hooks.FireServerEvent("Tick", {kelvo::scripting::ScriptValue::Number(0.033)});
    hooks.TickPackages(0.033f);
}

void IdlePackagesTick(benchmark::State& state)
{
    const int packages = static_cast<int>(state.range(0));
    const bool subscribed = state.range(1) != 0;
    ApiWorld world;
    world.Start();
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    SetLogConsolePrinter([](const std::string&, int) {});
    kelvo::scripting::InstallScriptingHooks();
    InstallPackageHooks();
    const std::string script = subscribed ? "Server.Subscribe('Tick', function(delta) end)\n" : "local idle = true\n";
    for (int i = 0; i < packages; ++i)
        world.LoadScript("idle-" + std::to_string(i), script);
    for (int i = 0; i < 100; ++i)
        TickOnce();

    std::int64_t ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        TickOnce();
        ++ticks;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (ticks > 0)
        g_TickNs[{packages, subscribed}] =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
            static_cast<double>(ticks);
    world.Stop();
}
BENCHMARK(IdlePackagesTick)
    ->ArgNames({"packages", "subscribed"})
    ->Args({0, 0})
    ->Args({kIdlePackages, 0})
    ->Args({kIdlePackages, 1})
    ->Unit(benchmark::kMicrosecond);

// measured: the tick with 200 packages; baseline: the tick with none; the goal bounds the extra,
// and the ratio is the extra over the goal (below 1 meets it).
void PrintFigure(const char* what, bool subscribed, double goalExtraMs, double beforeExtraMs)
{
    const auto base = g_TickNs.find({0, false});
    const auto measured = g_TickNs.find({kIdlePackages, subscribed});
    if (base == g_TickNs.end() || measured == g_TickNs.end())
        return;
    const double baseUs = base->second / 1e3;
    const double measuredUs = measured->second / 1e3;
    const double extraMs = (measuredUs - baseUs) / 1e3;
    std::printf("figure: %s | measured %.3f us/tick | baseline %.3f us/tick (no package) | ratio %.3f (extra "
                "%.4f ms over the goal) | goal extra < %.1f ms (%s; before the idle work: extra %.2f ms as "
                "filed)\n",
                what, measuredUs, baseUs, extraMs / goalExtraMs, extraMs, goalExtraMs,
                extraMs < goalExtraMs ? "met" : "NOT met", beforeExtraMs);
}
} // namespace

int main(int argc, char** argv)
{
    if (!kelvo::bench::RunBenchmarks(argc, argv))
        return 1;
    PrintFigure("200 idle packages, extra main-thread time per tick, no subscription", false, 0.1, 0.23);
    PrintFigure("200 idle packages, extra main-thread time per tick, each subscribes an empty \"Tick\"", true, 0.3,
                0.81);
    return 0;
}
