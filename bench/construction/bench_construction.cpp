// Spawn messages: writing one class's message into the outgoing buffer (messages per second),
// and sending a world of 10 000 mixed entities to one player who joins later (time and bytes).
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/PacketBuffer.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace
{
using namespace kelvo::entities;

// Counts what leaves, like a connection that accepts everything.
class CountingSink : public kelvo::network::MessageSink
{
  public:
    // Broadcasts add only to Bytes, while each send to one client also counts one message in
    // Messages.
    void Broadcast(const uint8_t*, uint32_t size, int32_t) override { Bytes += size; }
    int32_t SendToClient(uint32_t, const uint8_t*, uint32_t size, int32_t) override
    {
        Bytes += size;
        ++Messages;
        return 1;
    }
    std::size_t Bytes = 0;
    std::size_t Messages = 0;
};

// No scripting here: the entities are made without script objects, as the spawn messages do not
// carry them.
void WithoutScripts()
{
    // Log output is turned down to errors, so logging does not weigh on the timed loops.
    g_LogVerbose = false;
    g_LogDebug = false;
    g_LogWarnings = false;
    // The hook hands back an empty UserdataPair for every entity, so spawning below creates no
    // script object at all.
    GetEntityHooks().CreateScriptObject = [](KelvoEntity&) { return kelvo::scripting::UserdataPair{}; };
}

WeaponSpawn Weapon()
{
    WeaponSpawn w;
    w.Mesh = "kelvo-world::SK_AK47";
    w.AmmoClip = 30;
    w.AmmoBag = 300;
    w.ClipCapacity = 30;
    w.SoundFire = "kelvo-world::A_AK47_Shot";
    w.AnimationReload = "kelvo-world::AM_Mannequin_Reload_Rifle";
    return w;
}

// One entity of each of the twelve actor classes, as scripts typically make them.
const std::vector<std::function<KelvoEntity*()>>& Makers()
{
    // The makers are built once, on the first call. Each call of a maker spawns a new entity into
    // the entity world, and the order of the makers matches kClassNames index by index.
    static const std::vector<std::function<KelvoEntity*()>> makers = {
        [] {
            return SpawnWithDefaults<KelvoProp>(
                PropSpawn{{}, {}, "kelvo-world::SM_Cube", 0, true, true, false});
        },
        []
        {
            return SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{
                {}, {}, "kelvo-world::SK_Male", 0, true, 100, "kelvo-world::A_Male_01_Death", "kelvo-world::A_Male_01_Pain"});
        },
        [] {
            return SpawnWithDefaults<KelvoStaticMesh>(StaticMeshSpawn{{}, {}, "kelvo-world::SM_Wall", 0});
        },
        [] { return SpawnWithDefaults<KelvoWeapon>(Weapon()); },
        []
        {
            return SpawnWithDefaults<KelvoVehicle>(VehicleSpawn{
                {}, {}, "kelvo-world::SK_SUV", 0, true, true, true, "e", "h", "b", "s", "d", true});
        },
        [] {
            return SpawnWithDefaults<KelvoTrigger>(TriggerSpawn{{}, {}, {100, 100, 100}, 0, false, {}});
        },
        [] { return SpawnWithDefaults<KelvoLight>(LightSpawn{}); },
        []
        {
            return SpawnWithDefaults<KelvoGrenade>(
                GrenadeSpawn{{}, {}, "kelvo-world::SM_Grenade_G67", "p", "s", 0, true});
        },
        [] {
            return SpawnWithDefaults<KelvoMelee>(MeleeSpawn{{}, {}, "kelvo-world::SM_Knife", 0, true, 2, ""});
        },
        [] {
            return SpawnWithDefaults<KelvoParticle>(
                ParticleSpawn{{}, {}, "kelvo-world::P_Fire", true, false});
        },
        [] { return SpawnWithDefaults<KelvoCable>(CableSpawn{}); },
        []
        {
            return SpawnWithDefaults<KelvoTextRender>(
                TextRenderSpawn{{}, {}, "Hello", {1, 1, 1}, {1, 1, 1, 1}, 0, 0});
        },
    };
    return makers;
}
// Entry i names the class that Makers()[i] spawns. The twelve entries match DenseRange(0, 11), so
// state.range(0) indexes both arrays.
const char* const kClassNames[] = {"Prop",  "Character", "StaticMesh", "Weapon",   "Vehicle", "Trigger",
                                   "Light", "Grenade",   "Melee",      "Particle", "Cable",   "TextRender"};

void BM_WriteSpawnMessage(benchmark::State& state)
{
    WithoutScripts();
    CountingSink sink;
    kelvo::network::SetMessageSink(&sink);
    // The world is emptied before spawning, so it holds only the one entity under test.
    ResetEntityWorld();
    KelvoEntity* entity = Makers()[static_cast<std::size_t>(state.range(0))]();
    state.SetLabel(kClassNames[state.range(0)]);
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        // A fresh message each iteration means every write starts from an empty buffer. After the
        // loop, bytes holds the size of one spawn message.
        kelvo::network::OutgoingMessage message;
        benchmark::DoNotOptimize(entity->WriteSpawnMessage(message.Writer()));
        bytes = message.Size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // One message is written per iteration, so items per second reads as messages per second.
    state.SetItemsProcessed(state.iterations());
    // The sink is a local, so the world is cleared and the global sink pointer is unset before it
    // goes out of scope.
    ResetEntityWorld();
    kelvo::network::SetMessageSink(nullptr);
}
BENCHMARK(BM_WriteSpawnMessage)->DenseRange(0, 11);

void BM_SendWorldToJoiner(benchmark::State& state)
{
    WithoutScripts();
    CountingSink sink;
    kelvo::network::SetMessageSink(&sink);
    ResetEntityWorld();
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    // The index cycles through the twelve makers. For 10000 entities, 10000 = 12 × 833 + 4, so the
    // first four classes get 834 entities each and the rest get 833.
    for (std::size_t i = 0; i < count; ++i)
        Makers()[i % Makers().size()]();
    sink.Bytes = 0;
    WorldSnapshot last;
    // Every iteration sends the whole world to player 1 again. Only the last snapshot is kept, and
    // it feeds the counters.
    for (auto _ : state)
        last = SendWorldToPlayer(1);
    // The counters come from the WorldSnapshot rather than from the sink.
    state.counters["entities"] = static_cast<double>(last.Entities);
    state.counters["bytes"] = static_cast<double>(last.Bytes);
    state.counters["refused"] = static_cast<double>(last.Refused);
    ResetEntityWorld();
    kelvo::network::SetMessageSink(nullptr);
}
// A single world of 10000 mixed entities is used, with times reported in milliseconds.
BENCHMARK(BM_SendWorldToJoiner)->Arg(10000)->Unit(benchmark::kMillisecond);
} // namespace
// Google Benchmark's macro supplies main, which parses the flags and runs both benchmarks.
BENCHMARK_MAIN();
