// Spawning and destroying props from a script with five packages loaded: the time per entity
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

    // Milliseconds to spawn then destroy `count` props from the first package; the deletion that
    // follows and a full collection in every package are left out of the time.
    double Batch(int count)
    {
        const std::string code = "local list = {}\nfor i = 1, " + std::to_string(count) +
                                 " do list[i] = Prop(Vector(i, 0, 0), Rotator(), 'kelvo-world::SM_Cube') end\n"
                                 "for i = 1, #list do list[i]:Destroy() end\n";
        const auto start = std::chrono::steady_clock::now();
        ApiWorld::Eval("api-bench-0", code);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        kelvo::entities::ProcessPendingDestroys();
        for (int i = 0; i < packages; ++i)
            ApiWorld::Eval("api-bench-" + std::to_string(i), "collectgarbage()");
        return ms;
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    constexpr int kSmall = 1000;
    constexpr int kLarge = 50000;
    // The baseline spawns as many entities as the large batch, in batches of 1k: long enough to
    // be steady, and the same work per entity, only with fewer objects alive at once.
    constexpr int kSmallBatches = kLarge / kSmall;
    std::vector<double> ratios, smallUs, largeUs;
    for (int r = 0; r < runs; ++r)
    {
        SpawnWorld w(5);
        w.Batch(kSmall); // the first batch grows the heaps: left out
        std::vector<double> small;
        for (int b = 0; b < kSmallBatches; ++b)
            small.push_back(w.Batch(kSmall) * 1e3 / kSmall);
        const double large = w.Batch(kLarge) * 1e3 / kLarge;
        const double baseline = Median(small);
        std::printf("run %d: %.2f us per entity in batches of 1k (median of %d), %.2f us in one batch of 50k, "
                    "ratio %.2f\n",
                    r + 1, baseline, kSmallBatches, large, baseline > 0 ? large / baseline : 0.0);
        smallUs.push_back(baseline);
        largeUs.push_back(large);
        ratios.push_back(baseline > 0 ? large / baseline : 0.0);
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    kelvo::bench::PrintFigure(
        "spawn then destroy props in 5 packages, time per entity, one batch of 50k against batches of 1k",
        kelvo::bench::Format("%.2f us per entity (50k batch, median of %d runs)", Median(largeUs), runs),
        kelvo::bench::Format("%.2f us per entity (%d batches of 1k, median)", Median(smallUs), kSmallBatches),
        kelvo::bench::Format("%.2f (min %.2f, max %.2f)", Median(ratios), sorted.front(), sorted.back()),
        "<= 1.5 in every run", sorted.back() <= 1.5);
    return 0;
}
