// Script-to-native call cost (bound binding vs. a raw lua_CFunction), value marshalling of large
// tables, and loading small packages.
#include "../../tests/lua/LuaTestSupport.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "packages/PackageList.h"
#include "scripting/binding/Binding.h"
#include "scripting/Events.h"
#include "scripting/lua/LuaInternal.h"
#include "scripting/lua/LuaValues.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <unistd.h>
#include <vector>

#include "../CountingNew.h"
#include "../Figure.h"

using namespace kelvo::scripting;
using kelvo::test::FakeClass;
using kelvo::test::TestEngine;

namespace
{
constexpr int kCallsPerRun = 1000;

double Zero() { return 0; }
double One(double a) { return a; }
double Three(double a, double b, double c) { return a + b + c; }
double Length(kelvo::structs::Vector v) { return v.X + v.Y + v.Z; }

int RawZero(lua_State* L)
{
    lua_pushnumber(L, 0);
    return 1;
}
int RawOne(lua_State* L)
{
    lua_pushnumber(L, luaL_checknumber(L, 1));
    return 1;
}
int RawThree(lua_State* L)
{
    lua_pushnumber(L, luaL_checknumber(L, 1) + luaL_checknumber(L, 2) + luaL_checknumber(L, 3));
    return 1;
}
int RawVector(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "X");
    lua_getfield(L, 1, "Y");
    lua_getfield(L, 1, "Z");
    lua_pushnumber(L, lua_tonumber(L, -3) + lua_tonumber(L, -2) + lua_tonumber(L, -1));
    return 1;
}

// One engine with a class "Bench" holding the bound functions, and the raw functions as globals.
struct CallBench
{
    TestEngine t;
    CallBench()
    {
        auto& cls = t.AddClass("Bench", 0xbe4c, false);
        cls.GetStaticFunctions().push_back(MakeMemberStaticFunction("Zero", &Zero));
        cls.GetStaticFunctions().push_back(MakeMemberStaticFunction("One", &One));
        cls.GetStaticFunctions().push_back(MakeMemberStaticFunction("Three", &Three));
        cls.GetStaticFunctions().push_back(MakeMemberStaticFunction("Vec", &Length));
        t.Start();
        lua_State* L = t.engine->GetState();
        lua_register(L, "RawZero", RawZero);
        lua_register(L, "RawOne", RawOne);
        lua_register(L, "RawThree", RawThree);
        lua_register(L, "RawVec", RawVector);
        t.Run("V = setmetatable({X = 1, Y = 2, Z = 3}, Vector)");
    }
};

// A chunk compiled once and kept in the registry; each run is one protected call of it, so the
// figures hold the calls and not the compiler.
class CompiledLoop
{
public:
    CompiledLoop(lua_State* L, const std::string& code) : L_(L)
    {
        if (luaL_loadstring(L, code.c_str()) != LUA_OK)
            throw std::runtime_error(lua_tostring(L, -1));
        ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~CompiledLoop() { luaL_unref(L_, LUA_REGISTRYINDEX, ref_); }
    CompiledLoop(const CompiledLoop&) = delete;
    CompiledLoop& operator=(const CompiledLoop&) = delete;
    // Empty when the run succeeded, else the error text.
    std::string Run() const
    {
        lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
        if (lua_pcall(L_, 0, 0, 0) == LUA_OK)
            return {};
        std::string error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "error";
        lua_pop(L_, 1);
        return error;
    }

private:
    lua_State* L_;
    int ref_ = LUA_NOREF;
};

// `local f = <callee> for i = 1, N do f<args> end`, or with a method call `o:M(...)` as given.
std::string LoopCode(const std::string& call)
{
    if (call.find(':') != std::string::npos)
        return "local o = " + call.substr(0, call.find(':')) + " for i = 1, " + std::to_string(kCallsPerRun) +
               " do o" + call.substr(call.find(':')) + " end";
    return "local f = " + call.substr(0, call.find('(')) + " for i = 1, " + std::to_string(kCallsPerRun) +
           " do f" + call.substr(call.find('(')) + " end";
}

void RunLoop(benchmark::State& state, const std::string& call)
{
    CallBench b;
    CompiledLoop loop(b.t.engine->GetState(), LoopCode(call));
    if (const std::string error = loop.Run(); !error.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        loop.Run();
    state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void BM_Raw0(benchmark::State& s) { RunLoop(s, "RawZero()"); }
void BM_Bound0(benchmark::State& s) { RunLoop(s, "Bench.Zero()"); }
void BM_Raw1(benchmark::State& s) { RunLoop(s, "RawOne(1.5)"); }
void BM_Bound1(benchmark::State& s) { RunLoop(s, "Bench.One(1.5)"); }
void BM_Raw3(benchmark::State& s) { RunLoop(s, "RawThree(1, 2, 3)"); }
void BM_Bound3(benchmark::State& s) { RunLoop(s, "Bench.Three(1, 2, 3)"); }
void BM_RawVector(benchmark::State& s) { RunLoop(s, "RawVec(V)"); }
void BM_BoundVector(benchmark::State& s) { RunLoop(s, "Bench.Vec(V)"); }
BENCHMARK(BM_Raw0);
BENCHMARK(BM_Bound0);
BENCHMARK(BM_Raw1);
BENCHMARK(BM_Bound1);
BENCHMARK(BM_Raw3);
BENCHMARK(BM_Bound3);
BENCHMARK(BM_RawVector);
BENCHMARK(BM_BoundVector);

// ---- figures: bound / raw of the same work, measured side by side in one run ----

// One figure: each run (a repetition of its benchmark) adds its measured value, baseline and ratio.
struct Figure
{
    std::string what;
    std::vector<double> values;
    std::vector<double> baselines;
    std::vector<double> ratios;
    std::string unit;
    double goal = 0; // the ratio every run must stay at or under
    std::string extra;
};
std::map<std::string, Figure>& Figures()
{
    static std::map<std::string, Figure> figures;
    return figures;
}
// keepEarlierRuns: false where the runner sizes the benchmark by running it shorter first (only
// the last, full run counts then).
void AddRun(const std::string& what, double value, double baseline, const std::string& unit, double goal,
            const std::string& extra, bool keepEarlierRuns)
{
    Figure& f = Figures()[what];
    if (!keepEarlierRuns)
    {
        f.values.clear();
        f.baselines.clear();
        f.ratios.clear();
    }
    f.what = what;
    f.values.push_back(value);
    f.baselines.push_back(baseline);
    f.ratios.push_back(baseline > 0 ? value / baseline : 0.0);
    f.unit = unit;
    f.goal = goal;
    f.extra = extra;
}

// Runs two compiled loops in alternating batches (machine noise hits both alike) and records the
// per-call times and their ratio.
void CompareLoops(benchmark::State& state, lua_State* L, const std::string& bound, const std::string& raw,
                  const std::string& what)
{
    CompiledLoop b(L, LoopCode(bound));
    CompiledLoop r(L, LoopCode(raw));
    for (const CompiledLoop* loop : {&b, &r})
        if (const std::string error = loop->Run(); !error.empty())
        {
            state.SkipWithError(error.c_str());
            return;
        }
    using Clock = std::chrono::steady_clock;
    double boundNs = 0;
    double rawNs = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        b.Run();
        const auto t1 = Clock::now();
        r.Run();
        const auto t2 = Clock::now();
        boundNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerRun;
    state.counters["bound_ns"] = boundNs / calls;
    state.counters["raw_ns"] = rawNs / calls;
    state.counters["ratio"] = rawNs > 0 ? boundNs / rawNs : 0.0;
    AddRun(what, boundNs / calls, rawNs / calls, "ns/call", 1.5, "", true);
}

// ---- every argument kind the API uses, bound beside a hand-written lua_CFunction ----

// The object of the method figures and of the entity argument: a native class registered through
// the binding layer.
struct BenchObject
{
    double sum = 0;
    [[gnu::noinline]] double Add(double a)
    {
        sum += a;
        return sum;
    }
    double Number(double a) { return Add(a); }
    double Bool(bool a) { return Add(a ? 1 : 0); }
    double Text(const std::string& a) { return Add(static_cast<double>(a.size())); }
    double Vec(kelvo::structs::Vector a) { return Add(a.X + a.Y + a.Z); }
    double Rot(kelvo::structs::Rotator a) { return Add(a.Pitch + a.Yaw + a.Roll); }
    double Col(kelvo::structs::Color a) { return Add(a.R + a.G + a.B + a.A); }
    double Entity(BenchObject* a) { return Add(a->sum); }
    double Table(ScriptValue a) { return Add(static_cast<double>(a.GetArray()->size())); }
};
double SNumber(double a) { return a; }
double SBool(bool a) { return a ? 1 : 0; }
double SText(const std::string& a) { return static_cast<double>(a.size()); }
double SVec(kelvo::structs::Vector a) { return a.X + a.Y + a.Z; }
double SRot(kelvo::structs::Rotator a) { return a.Pitch + a.Yaw + a.Roll; }
double SCol(kelvo::structs::Color a) { return a.R + a.G + a.B + a.A; }
double SEntity(BenchObject* a) { return a->sum; }
double STable(ScriptValue a) { return static_cast<double>(a.GetArray()->size()); }

constexpr const char* kRawObjectMeta = "RawBenchObject";

// What a hand-written binding does to read each kind at index i, with the same type checks (a
// value type's metatable against its global, an object's metatable) and the same copies (text
// into a std::string, a table's items into a native list).
double RawNumber(lua_State* L, int i) { return luaL_checknumber(L, i); }
double RawBool(lua_State* L, int i)
{
    luaL_checktype(L, i, LUA_TBOOLEAN);
    return lua_toboolean(L, i) ? 1 : 0;
}
double RawText(lua_State* L, int i)
{
    std::size_t n = 0;
    const char* s = luaL_checklstring(L, i, &n);
    const std::string text(s, n);
    return static_cast<double>(text.size());
}
template <int N>
double RawValueType(lua_State* L, int i, const char* global, const char* const (&fields)[N])
{
    luaL_checktype(L, i, LUA_TTABLE);
    if (!lua_getmetatable(L, i))
        luaL_typeerror(L, i, global);
    lua_getglobal(L, global);
    if (!lua_rawequal(L, -1, -2))
        luaL_typeerror(L, i, global);
    lua_pop(L, 2);
    double sum = 0;
    for (const char* field : fields)
    {
        lua_getfield(L, i, field);
        sum += static_cast<float>(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    return sum;
}
double RawVec(lua_State* L, int i)
{
    static const char* const fields[] = {"X", "Y", "Z"};
    return RawValueType(L, i, "Vector", fields);
}
double RawRot(lua_State* L, int i)
{
    static const char* const fields[] = {"Pitch", "Yaw", "Roll"};
    return RawValueType(L, i, "Rotator", fields);
}
double RawCol(lua_State* L, int i)
{
    static const char* const fields[] = {"R", "G", "B", "A"};
    return RawValueType(L, i, "Color", fields);
}
double RawEntity(lua_State* L, int i)
{
    return (*static_cast<BenchObject**>(luaL_checkudata(L, i, kRawObjectMeta)))->sum;
}
// The bound reader takes the whole table (every key, so that a table with other keys than 1..n
// arrives as a map): the hand-written one walks every key too, and refuses what is not a list,
// instead of reading 1..#t and silently dropping the rest.
double RawTable(lua_State* L, int i)
{
    luaL_checktype(L, i, LUA_TTABLE);
    std::vector<double> items;
    items.reserve(static_cast<std::size_t>(lua_rawlen(L, i)));
    lua_pushnil(L);
    while (lua_next(L, i) != 0)
    {
        if (!lua_isinteger(L, -2) || lua_tointeger(L, -2) != static_cast<lua_Integer>(items.size()) + 1)
            luaL_argerror(L, i, "a list expected");
        items.push_back(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    return static_cast<double>(items.size());
}

template <double (*Read)(lua_State*, int)>
int RawStatic(lua_State* L)
{
    lua_pushnumber(L, Read(L, 1));
    return 1;
}
template <double (*Read)(lua_State*, int)>
int RawMethod(lua_State* L)
{
    auto* object = *static_cast<BenchObject**>(luaL_checkudata(L, 1, kRawObjectMeta));
    lua_pushnumber(L, object->Add(Read(L, 2)));
    return 1;
}

struct ArgumentKind
{
    const char* name;
    const char* argument; // the Lua expression passed (globals made in KindBench)
    const char* method;   // the bound name, the same for the raw one
    lua_CFunction rawStatic;
    lua_CFunction rawMethod;
    // Loop runs (of 1,000 calls each side) per measured run: about 0.3-0.8 s of calls, more for
    // the cheap kinds, so that no run is short enough for one interruption to decide its ratio.
    int iterations;
};
const ArgumentKind kKinds[] = {
    {"number", "N", "Number", RawStatic<RawNumber>, RawMethod<RawNumber>, 8000},
    {"bool", "B", "Bool", RawStatic<RawBool>, RawMethod<RawBool>, 8000},
    {"text", "T", "Text", RawStatic<RawText>, RawMethod<RawText>, 6000},
    {"Vector", "V", "Vec", RawStatic<RawVec>, RawMethod<RawVec>, 3000},
    {"Rotator", "RT", "Rot", RawStatic<RawRot>, RawMethod<RawRot>, 3000},
    {"Color", "C", "Col", RawStatic<RawCol>, RawMethod<RawCol>, 3000},
    {"entity", "ENTITY", "Entity", RawStatic<RawEntity>, RawMethod<RawEntity>, 6000},
    {"table", "TB", "Table", RawStatic<RawTable>, RawMethod<RawTable>, 3000},
};

// One engine: the class "BenchObject" with a static function and a method per kind, one live
// object O; the raw functions as the table RAW and the raw object R, whose metatable's __index is
// a plain table of C functions.
struct KindBench
{
    TestEngine t;
    BenchObject object;
    BenchObject rawObject;
    KindBench()
    {
        auto* cls = t.engine->GetRootNamespace().RegisterClass<BenchObject>("BenchObject");
        cls->AddFunction("Number", &BenchObject::Number);
        cls->AddFunction("Bool", &BenchObject::Bool);
        cls->AddFunction("Text", &BenchObject::Text);
        cls->AddFunction("Vec", &BenchObject::Vec);
        cls->AddFunction("Rot", &BenchObject::Rot);
        cls->AddFunction("Col", &BenchObject::Col);
        cls->AddFunction("Entity", &BenchObject::Entity);
        cls->AddFunction("Table", &BenchObject::Table);
        cls->AddStaticFunction("SNumber", &SNumber);
        cls->AddStaticFunction("SBool", &SBool);
        cls->AddStaticFunction("SText", &SText);
        cls->AddStaticFunction("SVec", &SVec);
        cls->AddStaticFunction("SRot", &SRot);
        cls->AddStaticFunction("SCol", &SCol);
        cls->AddStaticFunction("SEntity", &SEntity);
        cls->AddStaticFunction("STable", &STable);
        ScriptInstanceHooks<BenchObject>::release = [](BenchObject*) {};
        t.Start();
        lua_State* L = t.engine->GetState();
        t.engine->OnEntityCreated(UserdataPair{type_hash<BenchObject>(), &object});
        lua::PushScriptValue(L, ScriptValue::Userdata(type_hash<BenchObject>(), &object));
        lua_setglobal(L, "O");
        *static_cast<BenchObject**>(lua_newuserdatauv(L, sizeof(BenchObject*), 0)) = &rawObject;
        luaL_newmetatable(L, kRawObjectMeta);
        lua_newtable(L);
        lua_newtable(L); // RAW: the raw static functions
        for (const ArgumentKind& k : kKinds)
        {
            lua_pushcfunction(L, k.rawMethod);
            lua_setfield(L, -3, k.method);
            lua_pushcfunction(L, k.rawStatic);
            lua_setfield(L, -2, (std::string("S") + k.method).c_str());
        }
        lua_setglobal(L, "RAW");
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, -2);
        lua_setglobal(L, "R");
        t.Run("N = 1.5 B = true T = 'a text of some length' V = setmetatable({X = 1, Y = 2, Z = 3}, Vector) "
              "RT = setmetatable({Pitch = 1, Yaw = 2, Roll = 3}, Rotator) "
              "C = setmetatable({R = 1, G = 0.5, B = 0.25, A = 1}, Color) TB = {1, 2, 3}");
    }
};

// The entity argument is the bound object for bound calls and the raw object for raw ones.
std::string KindArgument(const ArgumentKind& k, bool raw)
{
    return std::string(k.argument) == "ENTITY" ? (raw ? "R" : "O") : k.argument;
}

void BM_KindStaticOverRaw(benchmark::State& state)
{
    const ArgumentKind& k = kKinds[state.range(0)];
    KindBench b;
    CompareLoops(state, b.t.engine->GetState(),
                 std::string("BenchObject.S") + k.method + "(" + KindArgument(k, false) + ")",
                 std::string("RAW.S") + k.method + "(" + KindArgument(k, true) + ")",
                 std::string("static call with one ") + k.name + " argument, bound / raw lua_CFunction");
}
void BM_KindMethodOverRaw(benchmark::State& state)
{
    const ArgumentKind& k = kKinds[state.range(0)];
    KindBench b;
    CompareLoops(state, b.t.engine->GetState(), std::string("O:") + k.method + "(" + KindArgument(k, false) + ")",
                 std::string("R:") + k.method + "(" + KindArgument(k, true) + ")",
                 std::string("object method with one ") + k.name + " argument, bound / raw lua_CFunction");
}
// Each kind's ratio is taken in several runs (repetitions), and its goal holds for every run. A
// fixed number of iterations per kind keeps the runner's short sizing runs out of the figures.
constexpr int kKindRuns = 5;
[[maybe_unused]] const bool kKindsRegistered = [] {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        for (auto* body : {&BM_KindStaticOverRaw, &BM_KindMethodOverRaw})
            benchmark::RegisterBenchmark(body == &BM_KindStaticOverRaw ? "BM_KindStaticOverRaw" : "BM_KindMethodOverRaw",
                                         body)
                ->Arg(static_cast<std::int64_t>(i))
                ->Iterations(kKinds[i].iterations)
                ->Repetitions(kKindRuns)
                ->ReportAggregatesOnly(true);
    return true;
}();

// ---- events: Lua handlers through the event path beside raw lua_pcall of the same functions ----

struct CountingAllocator
{
    lua_Alloc inner = nullptr;
    void* innerData = nullptr;
    static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize)
    {
        auto* self = static_cast<CountingAllocator*>(ud);
        if (nsize > 0 && (ptr == nullptr || nsize > osize))
            g_Allocations.fetch_add(1, std::memory_order_relaxed);
        return self->inner(self->innerData, ptr, osize, nsize);
    }
};

struct EventBench
{
    // The allocators outlive the states that use them.
    std::vector<std::unique_ptr<CountingAllocator>> allocators;
    std::vector<std::unique_ptr<TestEngine>> engines;
    std::vector<lua_State*> states; // asked for once, like a hand-written dispatcher would hold them
    int handlers;
    EventBench(int engineCount, int handlerCount) : handlers(handlerCount)
    {
        for (int e = 0; e < engineCount; ++e)
        {
            auto t = std::make_unique<TestEngine>();
            RegisterScriptClasses(t->engine->GetRootNamespace());
            t->Start();
            lua_State* L = t->engine->GetState();
            auto alloc = std::make_unique<CountingAllocator>();
            alloc->inner = lua_getallocf(L, &alloc->innerData);
            lua_setallocf(L, &CountingAllocator::Alloc, alloc.get());
            // The same functions, subscribed and kept in HANDLERS for the raw calls.
            t->Run("HANDLERS = {} for i = 1, " + std::to_string(handlerCount) +
                   " do local f = function(dt) local x = dt end HANDLERS[i] = f Server.Subscribe('Tick', f) end");
            ClassesByPackage::AddPackage(t->engine.get(), "bench", t->engine->GetRootNamespace());
            states.push_back(L);
            engines.push_back(std::move(t));
            allocators.push_back(std::move(alloc));
        }
    }
    ~EventBench()
    {
        for (auto& t : engines)
            ClassesByPackage::RemovePackage(t->engine.get());
    }
    // What the event does by hand: per engine the message handler once and the lookup of the
    // event's handlers by name (here a global table, where the event path looks the name up in the
    // engine's subscriber map), then per handler the function, the argument and a protected call
    // whose result is tested for false.
    bool RawFire(double dt)
    {
        bool result = true;
        for (lua_State* L : states)
        {
            lua_pushcfunction(L, lua::CleanLuaErrorMessage);
            const int msgh = lua_gettop(L);
            lua_getglobal(L, "HANDLERS");
            for (int i = 1; i <= handlers; ++i)
            {
                lua_rawgeti(L, msgh + 1, i);
                lua_pushnumber(L, dt);
                if (lua_pcall(L, 1, 1, msgh) != LUA_OK || (lua_isboolean(L, -1) && !lua_toboolean(L, -1)))
                    result = false;
                lua_pop(L, 1);
            }
            lua_settop(L, msgh - 1);
        }
        return result;
    }
};

// The server's fire path for "Tick".
bool FireTick(const std::string& name, const ScriptValue (&args)[1])
{
    return CallEventInPackages<SServer>(name, args);
}

void BM_EventOverRawPcall(benchmark::State& state)
{
    const int engineCount = static_cast<int>(state.range(0));
    const int handlerCount = static_cast<int>(state.range(1));
    EventBench b(engineCount, handlerCount);
    const std::string name = "Tick";
    using Clock = std::chrono::steady_clock;
    double eventNs = 0;
    double rawNs = 0;
    std::uint64_t allocations = 0;
    constexpr int kBatch = 64;
    const ScriptValue args[] = {ScriptValue::Number(0.016)};
    for (auto _ : state)
    {
        const std::uint64_t before = g_Allocations.load();
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(FireTick(name, args));
        const auto t1 = Clock::now();
        allocations += g_Allocations.load() - before;
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(b.RawFire(0.016));
        const auto t2 = Clock::now();
        eventNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double events = static_cast<double>(state.iterations()) * kBatch;
    const double calls = events * engineCount * handlerCount;
    state.counters["event_ns_per_handler"] = eventNs / calls;
    state.counters["raw_ns_per_handler"] = rawNs / calls;
    state.counters["ratio"] = rawNs > 0 ? eventNs / rawNs : 0.0;
    state.counters["allocs_per_event"] = static_cast<double>(allocations) / events;
    const std::string what = "event handler call (" + std::to_string(engineCount) + " engines x " +
                             std::to_string(handlerCount) + " Lua handlers) / raw lua_pcall";
    AddRun(what, eventNs / calls, rawNs / calls, "ns/handler", 1.5,
           "allocs/event=" + std::to_string(static_cast<double>(allocations) / events), false);
}
BENCHMARK(BM_EventOverRawPcall)->ArgsProduct({{1, 5}, {1, 10}});

constexpr int kElements = 10000;

ScriptValue MakeArray()
{
    auto list = std::make_shared<ScriptArray>();
    for (int i = 0; i < kElements; ++i)
        list->push_back(ScriptValue::Integer(i));
    return ScriptValue::Array(list);
}
ScriptValue MakeMap()
{
    auto map = std::make_shared<ScriptMap>();
    for (int i = 0; i < kElements; ++i)
        MapInsert(*map, "key" + std::to_string(i), ScriptValue::Number(i * 0.5));
    return ScriptValue::Map(map);
}

void PushBench(benchmark::State& state, const ScriptValue& value)
{
    TestEngine t;
    t.Start();
    lua_State* L = t.engine->GetState();
    for (auto _ : state)
    {
        lua::PushScriptValue(L, value);
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
void ReadBench(benchmark::State& state, const char* build)
{
    TestEngine t;
    t.Start();
    lua_State* L = t.engine->GetState();
    t.Run(std::string("T = {} for i = 1, ") + std::to_string(kElements) + " do " + build + " end");
    for (auto _ : state)
    {
        lua_getglobal(L, "T");
        ScriptValue v;
        lua::ReadLuaValue(L, -1, v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
void BM_PushArray(benchmark::State& s) { PushBench(s, MakeArray()); }
void BM_PushMap(benchmark::State& s) { PushBench(s, MakeMap()); }
void BM_ReadArray(benchmark::State& s) { ReadBench(s, "T[i] = i"); }
void BM_ReadMap(benchmark::State& s) { ReadBench(s, "T['key' .. i] = i * 0.5"); }
BENCHMARK(BM_PushArray);
BENCHMARK(BM_PushMap);
BENCHMARK(BM_ReadArray);
BENCHMARK(BM_ReadMap);

// Loading 20 small packages (manifest, one shared and one server script) and unloading them.
void BM_Load20Packages(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path previous = fs::current_path();
    const fs::path root = fs::temp_directory_path() / ("kelvo-bench-packages-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (int i = 0; i < 20; ++i)
    {
        const fs::path dir = root / "Packages" / ("pkg-" + std::to_string(i));
        fs::create_directories(dir / "Shared");
        fs::create_directories(dir / "Server");
        std::ofstream(dir / "Package.toml") << "[package]\nname = \"pkg\"\ntype = \"script\"\n";
        std::ofstream(dir / "Shared/Index.lua") << "SHARED = { value = " << i << " }\n";
        std::ofstream(dir / "Server/Index.lua") << "Package.Subscribe('Load', function() end)\n";
    }
    fs::current_path(root);
    g_IsServerSide = true;
    g_LogWarnings = false;
    g_LogVerbose = false;
    g_LogDebug = false;
    SetLogConsolePrinter([](const std::string&, int) {});
    double kilobytes = 0;
    for (auto _ : state)
    {
        SetBatchLoading(true);
        for (int i = 0; i < 20; ++i)
            LoadPackage("pkg-" + std::to_string(i), false, false, "");
        SetBatchLoading(false);
        state.PauseTiming();
        kilobytes = 0;
        for (KelvoPackage* p : GetLoadedPackages())
            if (auto* e = dynamic_cast<lua::LuaEngine*>(p->GetEngine()))
                kilobytes += lua_gc(e->GetState(), LUA_GCCOUNT);
        state.ResumeTiming();
        UnloadAllPackages();
    }
    state.counters["lua_kb_per_package"] = kilobytes / 20;
    SetLogConsolePrinter(nullptr);
    fs::current_path(previous);
    fs::remove_all(root);
}
BENCHMARK(BM_Load20Packages)->Unit(benchmark::kMillisecond);
} // namespace


int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // One line per figure for the bench summary, each with its verdict: the median run's times, the
    // ratio's min / median / max over the runs, met only when every run meets the goal.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (const auto& [key, f] : Figures())
    {
        if (f.ratios.empty())
            continue;
        const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
        const bool measured = *std::min_element(f.baselines.begin(), f.baselines.end()) > 0;
        const std::string runs = f.ratios.size() == 1 ? "1 run" : std::to_string(f.ratios.size()) + " runs";
        kelvo::bench::PrintFigure(f.what,
                                  kelvo::bench::Format("%.1f %s", median(f.values), f.unit.c_str()) +
                                      (f.extra.empty() ? "" : " (" + f.extra + ")"),
                                  kelvo::bench::Format("%.1f %s", median(f.baselines), f.unit.c_str()),
                                  kelvo::bench::Format("%.2f / %.2f / %.2f (min / median / max of %s)", *lo,
                                                       median(f.ratios), *hi, runs.c_str()),
                                  kelvo::bench::Format("<= %.2f in every run", f.goal), measured && *hi <= f.goal);
    }
    return 0;
}
