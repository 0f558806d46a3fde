// Script-to-native calls through the generic binding beside hand-written calls of the same native
// functions, and event fan-out with 0, 1 and 10 handlers over 1, 5 and 20 engines.
#include "scripting/Events.h"
#include "scripting/binding/Binding.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "../CountingNew.h"

using namespace kelvo::scripting;
using kelvo::structs::Vector;

// The native target of both call paths: each method folds its arguments into sum, so every call
// has an effect, and noinline keeps a real call inside each wrapper.
struct SCharacter
{
    float sum = 0;
    [[gnu::noinline]] int Zero() { return 1; }
    [[gnu::noinline]] void One(float a) { sum += a; }
    [[gnu::noinline]] void Three(float a, const std::string& b, const Vector& c) { sum += a + b.size() + c.X; }
    [[gnu::noinline]] void Eight(float a, const std::string& b, const Vector& c, float d, const std::string& e,
                                 const Vector& f, float g, const std::string& h)
    {
        // With Args(8) the three strings are each "text" and add 4 apiece to the sum, and the
        // three floats add 1.5 apiece.
        sum += a + b.size() + c.X + d + e.size() + f.Y + g + h.size();
    }
};

namespace
{
// The same calls written by hand: count check, conversions in order, call, result, rewrap.
template <class Body>
class HandWritten final : public IFunction
{
public:
    HandWritten(std::string name, std::size_t n, Body body) : name_(std::move(name)), n_(n), body_(body) {}
    const std::string& GetName() const override { return name_; }
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return static_cast<int>(n_); }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return false; }
    ScriptValue Call(const std::vector<ScriptValue>& args) override
    {
        // args[0] carries the object, so a method of n parameters needs n + 1 values; "Three"
        // takes 4.
        if (args.size() != n_ + 1)
            throw std::invalid_argument("Incorrect number of arguments. Method '" + name_ + "'.");
        // Any std::exception thrown by a conversion or by the method is rethrown as a
        // runtime_error that names the method and keeps the first message.
        try
        {
            return body_(args);
        }
        catch (const std::exception& e)
        {
            throw std::runtime_error("Error on calling method '" + name_ + "': " + e.what());
        }
    }

private:
    std::string name_;
    std::size_t n_;
    Body body_;
};

// Body is deduced from each lambda, so every case in Written builds its own HandWritten type.
template <class Body>
std::unique_ptr<IFunction> Hand(std::string name, std::size_t n, Body body)
{
    return std::make_unique<HandWritten<Body>>(std::move(name), n, body);
}

// Every argument list points at this one object, so its sum keeps growing across all runs of both
// call benchmarks.
SCharacter g_Character;

// Element 0 is the object pointer, then n values cycling number, string, vector. Args(8) gives
// types at 1..8 of float, string, Vector, float, string, Vector, float, string, which is Eight's
// signature.
std::vector<ScriptValue> Args(int n)
{
    std::vector<ScriptValue> a{ScriptValue::From(&g_Character)};
    const ScriptValue pattern[] = {ScriptValue::Number(1.5), ScriptValue::String("text"),
                                   ScriptValue::From(Vector{1, 2, 3})};
    for (int i = 0; i < n; ++i)
        a.push_back(pattern[i % 3]);
    return a;
}

std::unique_ptr<IFunction> Bound(int n)
{
    // Only 0, 1, 3 and 8 have matching argument lists; any other n also falls to Eight.
    switch (n)
    {
    case 0:
        return MakeMemberFunction("Zero", &SCharacter::Zero);
    case 1:
        return MakeMemberFunction("One", &SCharacter::One);
    case 3:
        return MakeMemberFunction("Three", &SCharacter::Three);
    default:
        return MakeMemberFunction("Eight", &SCharacter::Eight);
    }
}

std::unique_ptr<IFunction> Written(int n)
{
    // Converts args[0] to the object pointer; each As call is given the argument's position.
    auto self = [](const std::vector<ScriptValue>& a) { return a[0].As<SCharacter*>(0); };
    switch (n)
    {
    case 0:
        return Hand("Zero", 0, [self](const std::vector<ScriptValue>& a) {
            return ScriptValue::From(self(a)->Zero());
        });
    case 1:
        return Hand("One", 1, [self](const std::vector<ScriptValue>& a) {
            SCharacter* s = self(a);
            s->One(a[1].As<float>(1));
            // The methods called here return nothing, so the result is an empty ScriptValue.
            return ScriptValue();
        });
    case 3:
        return Hand("Three", 3, [self](const std::vector<ScriptValue>& a) {
            SCharacter* s = self(a);
            const float x = a[1].As<float>(1);
            // Strings are taken as a const reference through ScriptConverter's Ref, not through
            // As.
            const std::string& t = ScriptConverter<std::string>::Ref(a[2], 2);
            const Vector v = a[3].As<Vector>(3);
            s->Three(x, t, v);
            return ScriptValue();
        });
    default:
        return Hand("Eight", 8, [self](const std::vector<ScriptValue>& a) {
            SCharacter* s = self(a);
            const float x = a[1].As<float>(1);
            const std::string& t = ScriptConverter<std::string>::Ref(a[2], 2);
            const Vector v = a[3].As<Vector>(3);
            const float x2 = a[4].As<float>(4);
            const std::string& t2 = ScriptConverter<std::string>::Ref(a[5], 5);
            const Vector v2 = a[6].As<Vector>(6);
            const float x3 = a[7].As<float>(7);
            const std::string& t3 = ScriptConverter<std::string>::Ref(a[8], 8);
            s->Eight(x, t, v, x2, t2, v2, x3, t3);
            return ScriptValue();
        });
    }
}

void BM_TemplateCall(benchmark::State& state)
{
    // The binding and the argument list are built before the loop, so only Call is timed.
    const int n = static_cast<int>(state.range(0));
    auto fn = Bound(n);
    const auto args = Args(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn->Call(args));
}

void BM_HandWrittenCall(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto fn = Written(n);
    const auto args = Args(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn->Call(args));
}

// Both calls interleaved in one run, so machine noise hits them alike; reports template/hand.
void BM_TemplateOverHandWritten(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto bound = Bound(n);
    auto written = Written(n);
    const auto args = Args(n);
    // Each side makes 256 calls between clock readings, so one reading covers many calls.
    constexpr int kBatch = 256;
    double templateNs = 0;
    double handNs = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(bound->Call(args));
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(written->Call(args));
        const auto t2 = Clock::now();
        templateNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        handNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    // The ratio is above 1 when the template path is slower. For example, 3000 ns against 2000 ns
    // gives 1.5, and it is 0 if no hand time was recorded.
    state.counters["ratio"] = benchmark::Counter(handNs > 0 ? templateNs / handNs : 0.0);
}

// Engines stand-in: the event path needs only the subscriber maps.
class BenchEngine final : public Engine
{
public:
    // Every engine hook is a no-op that returns an empty or true value.
    void OnEntityDestroyed(const UserdataPair&) override {}
    void OnEntityCreated(const UserdataPair&) override {}
    void Shutdown() override {}
    void Initialize(bool) override {}
    void SetModuleFolder(const std::string&) override {}
    std::string GetCurrentScriptSource() override { return {}; }
    ScriptValue RunChunk(const std::string&, const std::string&, const ErrorHandler&) override { return {}; }
    ScriptValue RunString(const std::string&, const ErrorHandler&) override { return {}; }
    bool CallGlobalFunction(const std::string&, const std::vector<ScriptValue>&) override { return true; }
};

class NativeHandler final : public IScriptFunctionRef
{
public:
    void Call(ScriptValue& result, ScriptArguments args) override
    {
        // The handler touches its arguments so they are kept, and it reports true.
        benchmark::DoNotOptimize(args.data());
        result = ScriptValue::Boolean(true);
    }
    // The identity is the handler's own address, so each handler added is a distinct subscriber.
    const void* GetIdentity() const override { return this; }
};

void BM_Event(benchmark::State& state)
{
    // range(0) is handlers per engine and range(1) is the number of engines. The pair (10, 20)
    // puts 200 handlers on "Tick".
    const int handlers = static_cast<int>(state.range(0));
    const int engines = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<BenchEngine>> owned;
    for (int e = 0; e < engines; ++e)
    {
        owned.push_back(std::make_unique<BenchEngine>());
        Namespace& root = owned.back()->GetRootNamespace();
        RegisterScriptClasses(root);
        // Registering the root as a package is what lets CallEventInPackages reach this engine's
        // SServer.
        ClassesByPackage::AddPackage(owned.back().get(), "bench", root);
        auto* server = FindClass<SServer>(root);
        for (int h = 0; h < handlers; ++h)
            server->GetEventSubscribers().Add("Tick", std::make_shared<NativeHandler>());
    }
    const ScriptValue args[] = {ScriptValue::Number(0.016)};
    const std::string name = "Tick";
    // Read after setup, so only allocations made inside the timed loop count toward
    // allocs_per_event.
    const std::uint64_t before = g_Allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(CallEventInPackages<SServer>(name, args));
    state.counters["allocs_per_event"] =
        benchmark::Counter(static_cast<double>(g_Allocations.load() - before) / static_cast<double>(state.iterations()));
    // The packages are removed while the engines in owned are still alive; owned is destroyed only
    // when the function returns.
    for (auto& e : owned)
        ClassesByPackage::RemovePackage(e.get());
}
} // namespace

// The arguments are the parameter counts handled by Bound and Written.
BENCHMARK(BM_TemplateCall)->Arg(0)->Arg(1)->Arg(3)->Arg(8);
BENCHMARK(BM_HandWrittenCall)->Arg(0)->Arg(1)->Arg(3)->Arg(8);
BENCHMARK(BM_TemplateOverHandWritten)->Arg(0)->Arg(1)->Arg(3)->Arg(8);
// Every combination of handlers and engines, 9 runs in all.
BENCHMARK(BM_Event)->ArgsProduct({{0, 1, 10}, {1, 5, 20}});

BENCHMARK_MAIN();
