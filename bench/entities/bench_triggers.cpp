// The trigger overlap pass (run every 100 ms on the trigger thread, budget well under 1 ms on one
// core) with 100 and 1 000 triggers against 2 000 actors, half spheres and half turned boxes, with
// every actor moving between passes; and the main thread's per-tick copy of the world it tests.
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/TriggerOverlaps.h"
#include "foundation/Log.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
using namespace kelvo::entities;

constexpr float kWorldSize = 20000.0f;

std::vector<TriggerVolume> Triggers(int count, std::mt19937& rng)
{
    std::uniform_real_distribution<float> where(0.0f, kWorldSize), size(200.0f, 1500.0f), angle(-180.0f, 180.0f);
    std::vector<TriggerVolume> out;
    for (int i = 0; i < count; ++i)
    {
        TriggerVolume v;
        v.Id = 100000 + static_cast<uint32_t>(i);
        v.Type = i % 2 == 0 ? kTriggerSphere : kTriggerBox;
        v.Extent = {size(rng), size(rng), size(rng)};
        v.Location = {where(rng), where(rng), where(rng) * 0.05f};
        v.Rotation = {angle(rng), angle(rng), angle(rng)};
        out.push_back(v);
    }
    return out;
}

ActorPoints Actors(int count, std::mt19937& rng, float shift)
{
    std::uniform_real_distribution<float> where(0.0f, kWorldSize);
    ActorPoints points;
    for (int i = 0; i < count; ++i)
        points.Add(static_cast<uint32_t>(i + 1), {where(rng) + shift, where(rng), where(rng) * 0.05f + shift}, true);
    return points;
}

// With moving = 1 the actors alternate between two worlds, so every pass finds actors entering and
// leaving; with 0 they stand still (the test alone, no set changes).
void BM_OverlapPass(benchmark::State& state)
{
    const int triggerCount = static_cast<int>(state.range(0));
    const int actorCount = static_cast<int>(state.range(1));
    const bool moving = state.range(2) != 0;
    std::mt19937 rng(7);
    const std::vector<TriggerVolume> triggers = Triggers(triggerCount, rng);
    std::mt19937 worldA(11), worldB(11);
    const ActorPoints a = Actors(actorCount, worldA, 0.0f);
    const ActorPoints b = Actors(actorCount, worldB, 300.0f);
    TriggerOverlaps overlaps;
    std::size_t events = 0;
    bool flip = false;
    for (auto _ : state)
    {
        state.PauseTiming();
        overlaps.Publish(triggers, flip ? b : a);
        flip = moving && !flip;
        // What the triggers' ticks would have taken off meanwhile.
        for (const TriggerVolume& t : triggers)
            while (overlaps.PopEvent(t.Id)) ++events;
        state.ResumeTiming();
        overlaps.RunPass();
    }
    state.counters["tests/pass"] = static_cast<double>(triggerCount) * actorCount;
    state.counters["events/pass"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OverlapPass)
    ->ArgNames({"triggers", "actors", "moving"})
    ->Args({100, 2000, 1})
    ->Args({100, 2000, 0})
    ->Args({1000, 2000, 1})
    ->Args({1000, 2000, 0})
    ->Unit(benchmark::kMicrosecond);

// The main thread's copy of 2 000 actors and 100 triggers, once per tick.
void BM_PublishWorld(benchmark::State& state)
{
    g_LogVerbose = false;
    g_LogDebug = false;
    ResetEntityWorld();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> where(0.0f, kWorldSize);
    for (int i = 0; i < 2000; ++i)
    {
        auto* prop = dynamic_cast<KelvoProp*>(SpawnEntity(KelvoProp::kClassHash, 0));
        ConstructionDataActor block;
        block.Location = {where(rng), where(rng), 0.0f};
        prop->KelvoActor::OnConstruction(block);
        prop->SetInitialised(true);
        g_Actors[prop->GetId()] = prop;
    }
    for (int i = 0; i < 100; ++i)
    {
        auto* trigger = dynamic_cast<KelvoTrigger*>(SpawnEntity(KelvoTrigger::kClassHash, 0));
        ConstructionDataTrigger record;
        record.Actor.Location = {where(rng), where(rng), 0.0f};
        record.Extent = {500.0f, 500.0f, 500.0f};
        trigger->OnConstruction(record, {});
        trigger->SetInitialised(true);
    }
    for (auto _ : state)
        PublishOverlapWorld();
    ResetEntityWorld();
}
BENCHMARK(BM_PublishWorld)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
