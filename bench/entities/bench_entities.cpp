// Entity hot paths: a received method call from its bytes to the bound member (1, 3 and 8
// arguments), and creating then destroying 10 000 entities with their method tables (time and
// heap bytes per entity).
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <malloc.h>
#include <vector>

namespace
{
using namespace kelvo::entities;

// A world without scripts, as the entity tests have it: events have no listener and entities no
// script objects. Without these providers every spawn and event logs a missing hook.
void Quiet()
{
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    g_LogSynchronous = true;
    GetEntityHooks().FireEntityEvent = [](const char*, const kelvo::scripting::UserdataPair&, const std::string&,
                                          kelvo::scripting::ScriptArguments) { return true; };
    GetEntityHooks().CreateScriptObject = [](KelvoEntity&) { return kelvo::scripting::UserdataPair{}; };
    GetEntityHooks().ReleaseScriptObject = [](KelvoEntity&) {};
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

// The log lines printed while a benchmark ran: a call that fails logs, and a benchmark of the
// failure path would measure the log instead of the call.
std::vector<std::string> g_Printed;

void InvokeDecoded(benchmark::State& state, uint32_t classHash, uint8_t method, std::vector<uint8_t> args)
{
    Quiet();
    g_Printed.clear();
    SetLogConsolePrinter([](const std::string& line, int) {
        if (g_Printed.size() < 4)
            g_Printed.push_back(line);
    });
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
    SetLogConsolePrinter(nullptr);
    if (!g_Printed.empty())
        state.SkipWithError(("the call logged: " + g_Printed.front()).c_str());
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
// Character PlayAnimation(text, ...): the allocating form, with an animation of the built-in pack
// (a name no loaded pack knows would measure the error line it logs on every call instead).
void BM_InvokeStringArgs(benchmark::State& state)
{
    constexpr std::string_view kAnimation = "kelvo-world::A_AK47_Fire";
    char anim[kAnimation.size()];
    std::memcpy(anim, kAnimation.data(), kAnimation.size());
    const std::vector<uint8_t> args =
        Args(static_cast<int32_t>(kAnimation.size()), anim, int32_t{1}, uint8_t{1}, 1.0f, 1.0f, 1.0f, uint8_t{0});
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
