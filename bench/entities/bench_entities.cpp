// Entity hot paths: a received method call from its bytes to the bound member (1, 3 and 8
// arguments), and creating then destroying 10 000 entities with their method tables (time and
// heap bytes per entity).
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <vector>

namespace
{
using namespace kelvo::entities;

void Quiet()
{
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
}

std::vector<uint8_t> Message(uint32_t entity, uint8_t method, const std::vector<uint8_t>& args)
{
    std::vector<uint8_t> m(12 + args.size(), 0);
    m[0] = 2;
    std::memcpy(m.data() + 4, &entity, 4);
    m[8] = method;
    if (!args.empty()) std::memcpy(m.data() + 12, args.data(), args.size());
    return m;
}

template <class... T> std::vector<uint8_t> Args(const T&... values)
{
    std::vector<uint8_t> out;
    auto put = [&out](const auto& v)
    {
        const std::size_t at = out.size();
        out.resize(at + sizeof(v));
        std::memcpy(out.data() + at, &v, sizeof(v));
    };
    (put(values), ...);
    return out;
}

void InvokeDecoded(benchmark::State& state, uint32_t classHash, uint8_t method, std::vector<uint8_t> args)
{
    Quiet();
    ResetEntityWorld();
    KelvoEntity* entity = SpawnNetworkEntity<KelvoCable>({}, [](KelvoCable&) {});
    if (classHash == KelvoCharacter::kClassHash)
        entity = SpawnNetworkEntity<KelvoCharacter>({}, [](KelvoCharacter&) {});
    const std::vector<uint8_t> message = Message(entity->GetId(), method, args);
    for (auto _ : state)
    {
        kelvo::network::NetReader r(message.data(), message.size(), 12);
        benchmark::DoNotOptimize(HandleMethodCall(0, entity->GetId(), method, r));
    }
    state.SetItemsProcessed(state.iterations());
    ResetEntityWorld();
}

// Character SetCanAim(bool).
void BM_Invoke1Arg(benchmark::State& state)
{
    InvokeDecoded(state, KelvoCharacter::kClassHash, 74, Args(uint8_t{1}));
}
// Cable SetRenderingSettings(float, u32, float).
void BM_Invoke3Args(benchmark::State& state)
{
    InvokeDecoded(state, KelvoCable::kClassHash, 30, Args(1.0f, uint32_t{8}, 2.0f));
}
// Cable SetLinearLimits(motion x3, float, float, bool, float, float).
void BM_Invoke8Args(benchmark::State& state)
{
    InvokeDecoded(state, KelvoCable::kClassHash, 33,
                  Args(int32_t{0}, int32_t{1}, int32_t{2}, 1.0f, 2.0f, uint8_t{1}, 3.0f, 4.0f));
}
// A string and a map: the allocating forms.
void BM_InvokeStringArgs(benchmark::State& state)
{
    const char anim[10] = {'A', 'n', 'i', 'm', ':', ':', 'W', 'a', 'v', 'e'};
    const std::vector<uint8_t> args =
        Args(int32_t{10}, anim, int32_t{1}, uint8_t{1}, 1.0f, 1.0f, 1.0f, uint8_t{0});
    InvokeDecoded(state, KelvoCharacter::kClassHash, 91, args);
}

template <class T> void CreateDestroy(benchmark::State& state)
{
    Quiet();
    constexpr int kCount = 10000;
    std::vector<KelvoEntity*> entities;
    entities.reserve(kCount);
    double bytes = 0;
    for (auto _ : state)
    {
        ResetEntityWorld();
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kCount; ++i)
            entities.push_back(SpawnNetworkEntity<T>({}, [](T&) {}));
        bytes = static_cast<double>(mallinfo2().uordblks - before) / kCount;
        for (KelvoEntity* e : entities)
            e->Destroy();
        EntityTick(0.033f);
        entities.clear();
    }
    state.counters["bytes_per_entity"] = bytes;
    state.counters["ns_per_entity"] =
        benchmark::Counter(static_cast<double>(kCount),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    ResetEntityWorld();
}
void BM_CreateDestroy10000Props(benchmark::State& state)
{
    CreateDestroy<KelvoProp>(state);
}
void BM_CreateDestroy10000Characters(benchmark::State& state)
{
    CreateDestroy<KelvoCharacter>(state);
}
} // namespace

BENCHMARK(BM_Invoke1Arg);
BENCHMARK(BM_Invoke3Args);
BENCHMARK(BM_Invoke8Args);
BENCHMARK(BM_InvokeStringArgs);
BENCHMARK(BM_CreateDestroy10000Props)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateDestroy10000Characters)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
