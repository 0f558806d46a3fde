// The Lua engine: running texts, error reports, value marshalling, function references and the
// native-call trampoline.
#include "LuaTestSupport.h"

#include "scripting/ScriptClass.h"
#include "scripting/lua/LuaValues.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace kelvo::scripting;
using kelvo::test::TestEngine;

namespace
{
constexpr std::uint64_t kThingId = 0x1234567890ull;

// Run returns only the chunk's first result, so "return 4, 5" gives 4 and "return" gives nil; a
// chunk that fails returns nil and leaves its message in LastError.
TEST(LuaEngineRun, ChunkGivesItsFirstResultAndErrorsReachTheHandler)
{
    TestEngine t;
    t.Start();
    EXPECT_TRUE(t.Run("return").IsNil());
    ScriptValue v = t.Run("return 4, 5");
    ASSERT_EQ(v.Kind(), ScriptValueKind::Integer);
    EXPECT_EQ(v.GetInteger(), 4);

    // A load error keeps Lua's own form and has no traceback.
    EXPECT_TRUE(t.Run("this is not lua", "bad.lua").IsNil());
    // A load failure is reported under Lua's own chunk name form with the line, and without the "-
    // [0]" frame numbering that runtime errors get.
    EXPECT_NE(t.LastError().find("[string \"bad.lua\"]:1:"), std::string::npos) << t.LastError();
    EXPECT_EQ(t.LastError().find("- [0]"), std::string::npos);
}

TEST(LuaEngineRun, ErrorReportNamesEveryVisibleFrame)
{
    TestEngine t;
    t.Start();
    t.Run("\nfunction foo()\n  error('boom')\nend\n\nfoo()\n", "a.lua");
    EXPECT_EQ(t.LastError(), "- [0] [a.lua]:3: boom\n\t- [1] [a.lua]:3: in global 'foo'\n\t- [2] [a.lua]:6: in main chunk");
}

TEST(LuaEngineRun, BuiltInChunksNeverShowInReports)
{
    TestEngine t;
    t.Start();
    // A chunk named with the "INTERNAL - " prefix is dropped from the report, and so is the
    // location in the message it raised: frame 0 reads just "deep".
    t.Run("function internal_fail() error('deep') end", "INTERNAL - Helper");
    t.Run("internal_fail()", "user.lua");
    EXPECT_EQ(t.LastError(), "- [0] deep\n\t- [1] [user.lua]:1: in main chunk");
}

TEST(LuaEngineRun, CallGlobalFunctionCountsOnlyFalseAsFalse)
{
    TestEngine t;
    t.Start();
    t.Run("function no() return false end function none() end function num() return 0 end "
          "function fail(x) error('bad ' .. x, 0) end");
    // Only a returned false counts as false: the function with no result (nil) and the one
    // returning 0 both give true.
    EXPECT_FALSE(t.engine->CallGlobalFunction("no", {}));
    EXPECT_TRUE(t.engine->CallGlobalFunction("none", {}));
    EXPECT_TRUE(t.engine->CallGlobalFunction("num", {}));
    try
    {
        // Level 0 in error() leaves out the location, so the C++ exception carries exactly "bad
        // arg".
        t.engine->CallGlobalFunction("fail", {ScriptValue::String("arg")});
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "bad arg");
    }
    // An unknown global function is also an exception, and every failure path pops what it pushed,
    // which leaves the stack empty.
    EXPECT_THROW(t.engine->CallGlobalFunction("missing", {}), std::runtime_error);
    EXPECT_EQ(lua_gettop(t.engine->GetState()), 0);
    // A globals table whose lookup raises gives a script error, not an end of the process.
    t.Run("setmetatable(_G, {__index = function(_, k) error('no global ' .. k, 0) end})");
    try
    {
        t.engine->CallGlobalFunction("absent", {});
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "no global absent");
    }
    EXPECT_EQ(lua_gettop(t.engine->GetState()), 0);
}

// The fan-out's first walk over the packages reads each one's handlers and state before any is
// called: it must run no handler and leave the state's stack as it was, whatever the event.
TEST(LuaEngineEvents, WarmingAnEventRunsNothingAndLeavesTheStack)
{
    TestEngine t;
    RegisterScriptClasses(t.engine->GetRootNamespace());
    t.Start();
    IClass& server = *FindClass<SServer>(t.engine->GetRootNamespace());
    // A native function as a handler has no prototype for the read-ahead to follow.
    t.Run("RUNS = 0 Server.Subscribe('Tick', function() RUNS = RUNS + 1 end) Server.Subscribe('Native', error)");
    ASSERT_TRUE(t.errors.empty()) << t.LastError();
    lua_State* L = t.engine->GetState();
    // The read-ahead goes through a call of its own to bring in the state's call machinery: a
    // script's call hook must not see it.
    t.Run("HOOKED = 0 debug.sethook(function() HOOKED = HOOKED + 1 end, 'c')");
    const auto hooked = [L] {
        lua_getglobal(L, "HOOKED");
        const lua_Integer n = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return n;
    };
    const lua_Integer hookedBefore = hooked();
    // A caller's value sits on the stack as a sentinel; it must still be at the same index after
    // each warm-up.
    lua_pushinteger(L, 7); // a caller's value below the top stays where it is
    const int top = lua_gettop(L);
    // Events with no handlers and the empty name are warmed as well and must also leave the stack
    // alone.
    for (const char* event : {"Tick", "Native", "NoHandlers", ""})
    {
        server.WarmEvent(event);
        EXPECT_EQ(lua_gettop(L), top) << event;
        EXPECT_EQ(lua_tointeger(L, top), 7) << event;
    }
    EXPECT_EQ(hooked(), hookedBefore);
    lua_settop(L, 0);
    // The hook is removed before the dispatch so that later Runs do not change HOOKED.
    t.Run("debug.sethook()");
    // RUNS still being 0 shows that warming never called the Tick handler; the real dispatch after
    // it runs it once.
    EXPECT_EQ(t.Run("return RUNS").GetInteger(), 0);
    EXPECT_TRUE(server.CallEvent("Tick", {}));
    EXPECT_EQ(t.Run("return RUNS").GetInteger(), 1);
}

// Lua handlers of one event: the arguments pushed once (tables afresh for each handler, as each
// may change its own), only a false result vetoes, an error ends the dispatch with its report,
// and handlers that subscribe or unsubscribe during a dispatch take effect from the next one.
TEST(LuaEngineEvents, HandlersShareOnePushOfTheArguments)
{
    TestEngine t;
    RegisterScriptClasses(t.engine->GetRootNamespace());
    t.Start();
    IClass& server = *FindClass<SServer>(t.engine->GetRootNamespace());
    t.Run(R"(
        LOG = {}
        local function late(n) LOG[#LOG + 1] = 'late' end
        local function second(n, list) LOG[#LOG + 1] = 'second ' .. n .. ' ' .. tostring(list.x) return {} end
        Server.Subscribe('Tick', function(n, list)
            LOG[#LOG + 1] = 'first ' .. n
            list.x = 'changed'
            Server.Unsubscribe('Tick', second)  -- still runs this time
            Server.Subscribe('Tick', late)      -- runs from the next time
            return false
        end)
        Server.Subscribe('Tick', second)
        Server.Subscribe('Fail', function() error('broken', 0) end)
        Server.Subscribe('Fail', function() LOG[#LOG + 1] = 'after the error' end)
    )");
    ASSERT_TRUE(t.errors.empty()) << t.LastError();
    lua_State* L = t.engine->GetState();
    const int top = lua_gettop(L);
    const ScriptValue list = ScriptValue::NewArray();
    // The first handler returns false, which vetoes, yet the second still runs; its {} result is
    // not false. It sees list.x as nil because each handler gets a fresh copy of the table.
    EXPECT_FALSE(server.CallEvent("Tick", {ScriptValue::Integer(5), list}));
    EXPECT_EQ(lua_gettop(L), top);
    // Unsubscribing second during the dispatch did not stop it this time, and late, subscribed
    // during the same dispatch, did not run yet.
    EXPECT_EQ(t.Run("return table.concat(LOG, ',')").GetString(), "first 5,second 5 nil");
    t.Run("LOG = {}");
    EXPECT_FALSE(server.CallEvent("Tick", {ScriptValue::Integer(6), list}));
    // On the second dispatch second is gone and late runs after first.
    EXPECT_EQ(t.Run("return table.concat(LOG, ',')").GetString(), "first 6,late");

    t.Run("LOG = {}");
    try
    {
        // The first Fail handler raises, so the dispatch throws with a report starting "- [0]
        // broken" and the second handler never writes to LOG.
        server.CallEvent("Fail", {});
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("- [0] broken", 0), 0u) << e.what();
    }
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(t.Run("return #LOG").GetInteger(), 0);
}

TEST(LuaEngineSetup, ModuleFolderSetsThePackageSearchPaths)
{
    auto dir = std::filesystem::temp_directory_path() / ("kelvo-lua-mod-" + std::to_string(::getpid()));
    TestEngine t;
    // The folder is set before Start, while the state is being built.
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    ScriptValue path = t.Run("return package.path");
    ScriptValue cpath = t.Run("return package.cpath");
    // An empty package.path means no Lua-source modules are searched; only native libraries ending
    // in .so under the folder are found through cpath.
    EXPECT_EQ(path.GetString(), "");
    // std::filesystem::canonical throws on a missing path, so the folder exists at this point even
    // though the test never creates it.
    EXPECT_EQ(cpath.GetString(), std::filesystem::canonical(dir / "Modules").string() + "/?.so");
    EXPECT_TRUE(t.Run("return io ~= nil").GetBoolean());
    std::filesystem::remove_all(dir);

    TestEngine bare;
    bare.Start();
    // Without a module folder the state gets neither the package library nor require.
    EXPECT_TRUE(bare.Run("return package == nil and require == nil").GetBoolean());
}

// ---- marshalling ----

struct ReadCase
{
    const char* lua;
    // The expected text uses Describe's notation: i for integers, d for floats, quoted strings, []
    // for arrays and {} for maps.
    std::string expect; // a description rendered by Describe()
};

std::string Describe(const ScriptValue& v)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Nil: return "nil";
    case ScriptValueKind::Boolean: return v.GetBoolean() ? "true" : "false";
    case ScriptValueKind::Integer: return "i" + std::to_string(v.GetInteger());
    case ScriptValueKind::Number:
    {
        char buf[64];
        // %.17g prints enough digits to show the exact double, so 0.1 renders as
        // d0.10000000000000001 and float round-off is visible in the cases.
        std::snprintf(buf, sizeof(buf), "d%.17g", v.GetNumber());
        return buf;
    }
    case ScriptValueKind::String: return "'" + v.GetString() + "'";
    case ScriptValueKind::Array:
    {
        std::string s = "[";
        for (const auto& e : *v.GetArray())
            s += Describe(e) + ",";
        return s + "]";
    }
    case ScriptValueKind::Map:
    {
        // sorted rendering so the case table is stable
        std::vector<std::string> parts;
        for (const auto& [k, e] : *v.GetMap())
            parts.push_back(Describe(k) + "=" + Describe(e));
        std::sort(parts.begin(), parts.end());
        std::string s = "{";
        for (const auto& p : parts)
            s += p + ",";
        return s + "}";
    }
    case ScriptValueKind::Vector:
    {
        auto x = v.GetVector();
        return "V(" + std::to_string(x.X) + "," + std::to_string(x.Y) + "," + std::to_string(x.Z) + ")";
    }
    case ScriptValueKind::Rotator:
    {
        auto x = v.GetRotator();
        return "R(" + std::to_string(x.Pitch) + "," + std::to_string(x.Yaw) + "," + std::to_string(x.Roll) + ")";
    }
    // Only A of a Color and Y of a Vector2D are printed; the cases check just those fields.
    case ScriptValueKind::Color: return "C(" + std::to_string(v.GetColor().A) + ")";
    case ScriptValueKind::Vector2D: return "V2(" + std::to_string(v.GetVector2D().Y) + ")";
    default: return std::string("kind") + v.KindName();
    }
}

TEST(LuaMarshalling, LuaValuesBecomeScriptValues)
{
    // Integer keys starting at 1 make an array, with nil filling the gaps ({1, 2, [5] = 3} gives
    // five elements). Any string key, or a far integer key, makes a map. A table with a known
    // struct metatable becomes that struct, with non-numbers read as 0 and numeric strings
    // converted, and any other metatable is ignored.
    const ReadCase cases[] = {
        {"return {10, 20, 30}", "[i10,i20,i30,]"},
        {"return {[2] = 'a'}", "[nil,'a',]"},
        {"return {1, nil, 3}", "[i1,nil,i3,]"},
        {"return {1.5, true, 'x', {2}}", "[d1.5,true,'x',[i2,],]"},
        {"return {1, 2, [5] = 3}", "[i1,i2,nil,nil,i3,]"},
        {"local t = {} for i = 1, 40 do t[i] = i end t[41] = nil t.k = 1 return #t", "i40"},
        {"return {x = 1}", "{'x'=i1,}"},
        {"return {1, 2, x = 3}", "{'x'=i3,i1=i1,i2=i2,}"},
        {"return {}", "[]"},
        {"return 3", "i3"},
        {"return 0.1", "d0.10000000000000001"},
        {"return 0.00005", "d5.0000000000000002e-05"},
        {"return 2^53 + 0.0", "d9007199254740992"},
        {"return 'a\\0b'", std::string("'a\0b'", 5)},
        {"return setmetatable({X = 1, Y = 2}, Vector)", "V(1.000000,2.000000,0.000000)"},
        {"return setmetatable({Pitch = 1, Yaw = '2', Roll = {}}, Rotator)", "R(1.000000,2.000000,0.000000)"},
        {"return setmetatable({R = 1, G = 0, B = 0, A = 0.5}, Color)", "C(0.500000)"},
        {"return setmetatable({X = 1, Y = 3}, Vector2D)", "V2(3.000000)"},
        {"return setmetatable({1, 2}, {})", "[i1,i2,]"},
        // a far integer key makes a map instead of a million nils
        {"return {[1000000] = true}", "{i1000000=true,}"},
        // integer keys keep their full value
        {"return {a = 1, [4294967301] = 2}", "{'a'=i1,i4294967301=i2,}"},
    };
    TestEngine t;
    t.Start();
    for (const auto& c : cases)
    {
        ScriptValue v = t.Run(c.lua);
        // LastError is added to the message so a failed case shows why it became nil.
        EXPECT_EQ(Describe(v), c.expect) << c.lua << " / " << t.LastError();
    }
}

TEST(LuaMarshalling, ScriptValuesBecomeLuaValues)
{
    TestEngine t;
    t.Start();
    lua_State* L = t.engine->GetState();
    // Each value is pushed, stored as the global v, and checked by a Lua expression that must come
    // back true.
    auto push = [&](const ScriptValue& v, const char* check) {
        lua::PushScriptValue(L, v);
        lua_setglobal(L, "v");
        ScriptValue ok = t.Run(std::string("return ") + check);
        EXPECT_TRUE(ok.Kind() == ScriptValueKind::Boolean && ok.GetBoolean()) << check << " " << t.LastError();
    };
    push(ScriptValue::Number(0.00005), "v == 0.00005");
    push(ScriptValue::Number(0.1), "v == 0.1 and math.type(v) == 'float'");
    // 1 << 40 stays an integer on the Lua side and does not become a float.
    push(ScriptValue::Integer(1ll << 40), "v == 2^40 and math.type(v) == 'integer'");
    push(ScriptValue::String(std::string("x\0y", 3)), "#v == 3 and v:byte(2) == 0");
    push(ScriptValue::From(kelvo::structs::Vector{0.00001f, 1, 2}),
         "getmetatable(v) == Vector and v.X > 0 and v.Y == 1 and v.Z == 2");
    push(ScriptValue::From(kelvo::structs::Color{1, 0, 0, 1}), "getmetatable(v) == Color and v.A == 1");
    push(ScriptValue::From(std::vector<ScriptValue>{ScriptValue::Integer(5), ScriptValue::Boolean(true)}),
         "#v == 2 and v[1] == 5 and v[2] == true");
    // A deferred value arrives in Lua as nil.
    push(ScriptValue::Deferred(3), "v == nil");
    EXPECT_EQ(lua_gettop(L), 0);

    // Values that cannot cross are refused, leaving the stack as it was.
    EXPECT_THROW(lua::PushScriptValue(L, ScriptValue::Userdata(kThingId, nullptr)), InvalidValue);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaMarshalling, TableThatContainsItselfIsAScriptError)
{
    TestEngine t;
    auto& cls = t.AddClass("Thing", kThingId);
    cls.AddStatic("Take", [](const std::vector<ScriptValue>&) { return ScriptValue(); });
    t.Start();
    ScriptValue r = t.Run("local a = {} a.self = a local ok, err = pcall(Thing.Take, a) return err");
    ASSERT_EQ(r.Kind(), ScriptValueKind::String) << t.LastError();
    // pcall catches the conversion failure, so the error is raised inside the script instead of
    // ending the call from native code.
    EXPECT_EQ(r.GetString(), "Cannot pass a table that contains itself.");
    // A table met twice without a cycle is fine.
    r = t.Run("local s = {1} local ok = pcall(Thing.Take, {s, s}) return ok");
    EXPECT_TRUE(r.GetBoolean());
    // Returning a cyclic table from a chunk is reported, not a crash.
    EXPECT_TRUE(t.Run("local a = {} a[1] = a return a").IsNil());
    EXPECT_EQ(t.LastError(), "Cannot pass a table that contains itself.");
}

TEST(LuaMarshalling, FunctionsOfAnotherStateAreRefused)
{
    TestEngine a, b;
    a.Start();
    b.Start();
    ScriptValue f = a.Run("return function() return 1 end");
    ASSERT_EQ(f.Kind(), ScriptValueKind::Function);
    lua_State* L = b.engine->GetState();
    try
    {
        // A function reference belongs to the state that made it; pushing it into another state
        // throws before anything is pushed.
        lua::PushScriptValue(L, f);
        FAIL();
    }
    catch (const InvalidValue& e)
    {
        EXPECT_STREQ(e.what(), "You cannot access other Packages functions directly!");
    }
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaFunctionRefs, SameFunctionSameIdentityAndCallsWork)
{
    TestEngine t;
    t.Start();
    ScriptValue pair = t.Run("local f = function(x) return x * 2, 'ignored' end return {f, {f}}");
    ASSERT_EQ(pair.Kind(), ScriptValueKind::Array);
    const auto& list = *pair.GetArray();
    auto first = list[0].GetFunction();
    auto nested = (*list[1].GetArray())[0].GetFunction();
    // The same Lua function gives the same identity whether it is reached directly or through a
    // nested table.
    EXPECT_EQ(first->GetIdentity(), nested->GetIdentity());
    ScriptValue out;
    // Call puts only the first result into out: 21 * 2 = 42, and 'ignored' is dropped.
    first->Call(out, {ScriptValue::Integer(21)});
    EXPECT_EQ(out.GetInteger(), 42);

    ScriptValue failing = t.Run("return function() error('inside') end", "f.lua");
    try
    {
        failing.GetFunction()->Call(out, {});
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        // An error inside a called reference comes back as an exception whose text begins with the
        // full frame report.
        EXPECT_EQ(std::string(e.what()).rfind("- [0] [f.lua]:1: inside", 0), 0u) << e.what();
    }
    EXPECT_EQ(lua_gettop(t.engine->GetState()), 0);
}

TEST(LuaFunctionRefs, AReferenceOutlivingItsStateIsHarmless)
{
    ScriptValue kept;
    {
        TestEngine t;
        t.Start();
        kept = t.Run("return function() return 1 end");
        t.engine->Shutdown();
        ScriptValue out;
        // Once the state is shut down, calling a reference that outlived it throws rather than
        // touching the closed state.
        EXPECT_THROW(kept.GetFunction()->Call(out, {}), std::runtime_error);
    }
    // The reference is released after TestEngine is destroyed.
    kept = ScriptValue(); // releasing after the state is gone does nothing
    SUCCEED();
}

TEST(LuaFunctionRefs, ReleaseFromAnotherThreadWaitsForTheMainThread)
{
    TestEngine t;
    t.Start();
    ScriptValue f = t.Run("return function() end");
    lua_State* L = t.engine->GetState();
    lua_gc(L, LUA_GCCOLLECT);
    // The baseline is taken while f still holds its registry slot, so a count after the release
    // that is not higher shows the slot was freed.
    const int before = lua_gc(L, LUA_GCCOUNT);
    // The last copy is released on another thread, so the slot is only queued; the registry is
    // changed only by the drain on the main thread.
    std::thread([v = std::move(f)]() mutable { v = ScriptValue(); }).join();
    // The registry slot is still taken until the main thread drains the queue.
    lua::DrainDeferredReleases();
    lua_gc(L, LUA_GCCOLLECT);
    EXPECT_LE(lua_gc(L, LUA_GCCOUNT), before);
}

// ---- the trampoline ----

struct Tracker
{
    // alive counts the Tracker objects that exist, which lets the test see whether a native
    // frame's destructors ran.
    static inline int alive = 0;
    Tracker() { ++alive; }
    ~Tracker() { --alive; }
};

TEST(LuaTrampoline, NativeExceptionsBecomeScriptErrorsAfterLocalsAreGone)
{
    TestEngine t;
    auto& cls = t.AddClass("Thing", kThingId);
    cls.AddStatic("Throw", [](const std::vector<ScriptValue>&) -> ScriptValue {
        Tracker keep;
        // The text contains % signs so the test can show it is passed through as it is, not used
        // as a format.
        throw std::runtime_error("native %s 100% text");
    });
    cls.AddStatic("Echo", [](const std::vector<ScriptValue>& args) { return args.empty() ? ScriptValue() : args[0]; });
    t.Start();
    ScriptValue r = t.Run("local ok, err = pcall(Thing.Throw) return err");
    EXPECT_EQ(r.GetString(), "native %s 100% text");
    // If the Lua error were raised while Throw's frame was still alive, its destructor would be
    // skipped and alive would stay at 1.
    EXPECT_EQ(Tracker::alive, 0);
    EXPECT_EQ(t.Run("return Thing.Echo(1.5)").GetNumber(), 1.5);
    // A Lua error raised inside a callback run from native code passes through untouched.
    t.Run("Thing.Echo(nil) error('plain', 0)", "x.lua");
    EXPECT_EQ(t.LastError(), "- [0] plain\n\t- [1] [x.lua]:1: in main chunk");
}

} // namespace
