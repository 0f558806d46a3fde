// Script-to-native call cost (bound binding vs. a raw lua_CFunction), value marshalling of large
// tables, and loading small packages.
#include "../../tests/lua/LuaTestSupport.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "packages/PackageList.h"
#include "scripting/binding/Binding.h"
#include "scripting/lua/LuaValues.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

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

void RunLoop(benchmark::State& state, const std::string& call)
{
    CallBench b;
    const std::string code = "local f = " + call.substr(0, call.find('(')) + " for i = 1, " +
                             std::to_string(kCallsPerRun) + " do f" + call.substr(call.find('(')) + " end";
    b.t.Run(code);
    if (!b.t.errors.empty())
    {
        state.SkipWithError(b.t.errors.back().c_str());
        return;
    }
    for (auto _ : state)
        b.t.Run(code);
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

BENCHMARK_MAIN();
