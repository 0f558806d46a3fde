// Spawning and destroying props from a script with five packages loaded: the CPU time per entity
// includes the announcement to every engine, the "Spawn" event in every package and the release
// from every engine, so a cost that grows with the number of live objects shows as a time per
// entity that grows with the batch size.
#include "../../tests/api/ApiWorld.h"

#include "../Figure.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sys/resource.h>
#include <time.h>
#include <vector>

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

double ThreadCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long ThreadFaults()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// One world with `packages` packages, each counting the "Spawn" events it hears.
struct SpawnWorld
{
    ApiWorld world;
    CountingSink sink;
    int packages;
    explicit SpawnWorld(int packageCount) : packages(packageCount)
    {
        world.Start();
        kelvo::network::SetMessageSink(&sink);
        // The log would dominate: keep only errors, and print nothing.
        g_LogVerbose = false;
        g_LogDebug = false;
        g_LogWarnings = false;
        SetLogConsolePrinter([](const std::string&, int) {});
        for (int i = 0; i < packages; ++i)
            world.LoadScript("api-bench-" + std::to_string(i),
                             "spawned = 0\nProp.Subscribe('Spawn', function() spawned = spawned + 1 end)\n");
    }
    ~SpawnWorld() { world.Stop(); }

    struct Cost
    {
        double ms = 0;     // CPU time of this thread (waits for a core on a shared machine left out)
        long faults = 0;   // page faults taken meanwhile (memory new to the process)
    };
    // Spawns then destroys `count` props from the first package; the deletion that follows and a
    // full collection in every package are left out of the cost.
    Cost Batch(int count)
    {
        const std::string code = "local list = {}\nfor i = 1, " + std::to_string(count) +
                                 " do list[i] = Prop(Vector(i, 0, 0), Rotator(), 'kelvo-world::SM_Cube') end\n"
                                 "for i = 1, #list do list[i]:Destroy() end\n";
        const double cpuStart = ThreadCpuMs();
        const long faultsStart = ThreadFaults();
        ApiWorld::Eval("api-bench-0", code);
        const Cost cost{ThreadCpuMs() - cpuStart, ThreadFaults() - faultsStart};
        kelvo::entities::ProcessPendingDestroys();
        for (int i = 0; i < packages; ++i)
            ApiWorld::Eval("api-bench-" + std::to_string(i), "collectgarbage()");
        return cost;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int runs = kelvo::bench::RunsOption(argc, argv, 5);
    constexpr int kSmall = 1000;
    constexpr int kLarge = 50000;
    // The baseline spawns as many entities as the large batch, in batches of 1k: the same work per
    // entity, only with fewer objects alive at once. Both sides are totals over the same 50k.
    constexpr int kSmallBatches = kLarge / kSmall;
    // The process's first 50k takes its memory from the system (a page fault per page touched the
    // first time, an exit to the hypervisor on a virtual machine): a cost of the first peak, not of
    // the number of objects alive. It is shown, and left out of the figure, which compares warm runs.
    {
        SpawnWorld w(5);
        w.Batch(kSmall);
        const auto small = w.Batch(kSmall);
        const auto first = w.Batch(kLarge);
        std::printf("first 50k batch of the process: %.2f us per entity, %ld page faults (a 1k batch just before: "
                    "%.2f us, %ld faults); left out of the figure\n",
                    first.ms * 1e3 / kLarge, first.faults, small.ms * 1e3 / kSmall, small.faults);
    }
    std::vector<double> ratios, smallUs, largeUs;
    for (int r = 0; r < runs; ++r)
    {
        SpawnWorld w(5);
        w.Batch(kSmall); // the first batch of a world grows its heaps: left out
        double smallMs = 0;
        long smallFaults = 0;
        for (int b = 0; b < kSmallBatches; ++b)
        {
            const auto cost = w.Batch(kSmall);
            smallMs += cost.ms;
            smallFaults += cost.faults;
        }
        const auto large = w.Batch(kLarge);
        const double baseline = smallMs * 1e3 / kLarge;
        const double perEntity = large.ms * 1e3 / kLarge;
        std::printf("run %d: %.2f us per entity in %d batches of 1k (%ld page faults), %.2f us in one batch of 50k "
                    "(%ld page faults), ratio %.2f\n",
                    r + 1, baseline, kSmallBatches, smallFaults, perEntity, large.faults,
                    baseline > 0 ? perEntity / baseline : 0.0);
        smallUs.push_back(baseline);
        largeUs.push_back(perEntity);
        ratios.push_back(baseline > 0 ? perEntity / baseline : 0.0);
    }
    const kelvo::bench::Stats l = kelvo::bench::Summarise(largeUs), b = kelvo::bench::Summarise(smallUs), q = kelvo::bench::Summarise(ratios);
    kelvo::bench::PrintFigure(
        "spawn then destroy props in 5 packages, CPU time per entity, one batch of 50k against 50 batches of 1k",
        kelvo::bench::Format("%.2f / %.2f / %.2f us per entity (50k batch, min/median/max of %d runs)", l.min,
                             l.median, l.max, runs),
        kelvo::bench::Format("%.2f / %.2f / %.2f us per entity (50 batches of 1k)", b.min, b.median, b.max),
        kelvo::bench::Format("%.2f / %.2f / %.2f", q.min, q.median, q.max), "<= 1.5 in every run", q.max <= 1.5);
    return 0;
}
