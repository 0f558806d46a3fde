// Hot paths of the network layer: decode and dispatch of method calls, encoding of a
// spawn-sized message, and the main loop's own cost per pass on an idle server.
#include "foundation/Log.h"
#include "network/KelvoNetworkBase.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"
#include "network/Senders.h"
#include "network/TickPacing.h"

#include <benchmark/benchmark.h>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

namespace
{
struct ServerSide : KelvoNetworkBase
{
    bool IsServer() const override { return true; }
};

struct NullSink : MessageSink
{
    uint64_t bytes = 0;
    void Broadcast(const uint8_t*, uint32_t n, int32_t) override { bytes += n; }
    int32_t SendToClient(uint32_t, const uint8_t*, uint32_t n, int32_t) override
    {
        bytes += n;
        return 1;
    }
};

// A bound call with the argument shape of a movement method: (Vector, Rotator, float).
struct Bound
{
    Vector location;
    Rotator rotation;
    float speed = 0;
    uint64_t calls = 0;
} g_Bound;

std::vector<uint8_t> MethodCallMessage()
{
    std::vector<uint8_t> buf(64);
    NetWriter w(buf.data(), buf.size());
    WriteMethodCallHeader(w, 42, 7);
    w.WriteVector(Vector{1234.5f, -880.1f, 95.0f});
    w.WriteCompressedRotator(Rotator{0, 90, 0});
    w.WriteFloat(600.0f);
    buf.resize(w.Size());
    return buf;
}
} // namespace

// Messages per second on one core, from the received bytes to the bound call.
static void BM_DecodeAndDispatchMethodCall(benchmark::State& state)
{
    Hooks().InvokeEntityMethod = [](uint32_t, uint32_t entity, uint8_t, NetReader& args) {
        if (entity != 42)
            return false;
        const Vector v = args.ReadVector();
        const Rotator r = args.ReadCompressedRotator();
        const float s = args.ReadFloat();
        if (args.Failed())
            return true;
        g_Bound.location = v;
        g_Bound.rotation = r;
        g_Bound.speed = s;
        ++g_Bound.calls;
        return true;
    };
    ServerSide network;
    const auto message = MethodCallMessage();
    for (auto _ : state)
    {
        network.HandlePacket(1, message.data(), static_cast<uint32_t>(message.size()));
        benchmark::DoNotOptimize(g_Bound);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes/msg"] = static_cast<double>(message.size());
    ResetHooks();
}
BENCHMARK(BM_DecodeAndDispatchMethodCall);

// A spawn-sized message: header, a construction record image, a map of synced values and a
// map of attached meshes' names, written under the send lock and handed to the transport.
static void BM_EncodeSpawnSizedMessage(benchmark::State& state)
{
    NullSink sink;
    SetMessageSink(&sink);
    struct Record
    {
        float transform[9];
        char asset[128];
        uint32_t flags[8];
    } record{};
    std::unordered_map<std::string, ScriptValue> synced;
    synced.emplace("health", ScriptValue::Integer(100));
    synced.emplace("team", ScriptValue::String("blue"));
    synced.emplace("spawn", ScriptValue::From(Vector{10, 20, 30}));
    std::unordered_map<std::string, std::string> meshes{{"hat", "kelvo-world::SM_Hat"}, {"bag", "kelvo-world::SM_Bag"}};
    uint64_t size = 0;
    for (auto _ : state)
    {
        OutgoingMessage msg;
        NetWriter& w = msg.Writer();
        w.WriteU8(static_cast<uint8_t>(KelvoPacketType::NewEntity));
        w.WriteZeros(3);
        w.WriteU32(42);
        w.WriteU32(0x1234567);
        w.Write(record);
        w.WriteVector(Vector{1234.5f, -880.1f, 95.0f});
        w.WriteCompressedRotator(Rotator{0, 90, 0});
        w.WriteValue(meshes);
        w.WriteValue(synced);
        msg.Broadcast(kSendReliable);
        size = msg.Size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes/msg"] = static_cast<double>(size);
    SetMessageSink(nullptr);
}
BENCHMARK(BM_EncodeSpawnSizedMessage);

// One idle pass of the main loop without its sleep: receive, callbacks, console, statuses, the
// tick with empty subsystems, and the pacing step. "core_share_at_33ms" is the pass's time over
// one 33 ms period.
static void BM_IdleMainLoopPass(benchmark::State& state)
{
    g_LogSynchronous = true;
    g_LogVerbose = false;
    // A server with no entities and no packages: those steps of the tick have nothing to do.
    Hooks().EntityTick = [](float) {};
    Hooks().TickPackages = [](float) {};
    Hooks().FireServerEvent = [](const std::string&, const std::vector<ScriptValue>&) { return true; };
    KelvoServer server;
    SetMessageSink(nullptr);
    float delta = 0.033f;
    int32_t sleep = 0;
    int64_t last = NowNanoseconds(), now = last;
    const int64_t begin = NowNanoseconds();
    for (auto _ : state)
    {
        server.RunPassPrologue();
        server.Tick(delta);
        const TickPace pace = ComputeTickPace(last, now = NowNanoseconds(), 33);
        last = now;
        benchmark::DoNotOptimize(pace);
        benchmark::DoNotOptimize(sleep);
    }
    const double perPassNs = static_cast<double>(NowNanoseconds() - begin) / static_cast<double>(state.iterations());
    state.counters["core_pct_at_33ms"] = perPassNs / 33e6 * 100.0;
    ResetHooks();
}
BENCHMARK(BM_IdleMainLoopPass);

BENCHMARK_MAIN();
