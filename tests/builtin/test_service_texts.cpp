// The entity class texts, the legacy names, and the Package, Timer, HTTP, Server and require texts
// over stand-ins of their native objects.
#include "LuaHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelvo::test::LuaHarness;

namespace
{
class ServiceTexts : public ::testing::Test
{
  protected:
    // The message after `<<` is only evaluated when the assertion fails, so `front()` is read only
    // when the error list has at least one entry. Every test therefore starts from a harness whose
    // built-in texts all loaded.
    void SetUp() override { ASSERT_TRUE(lua.LoadErrors().empty()) << lua.LoadErrors().front(); }

    // gtest builds a new fixture for each test, so each test gets its own harness and Lua state.
    // Globals set by one test never leak into the next.
    LuaHarness lua;
};

TEST_F(ServiceTexts, EntityClassListsAndValues)
{
    // `Run` returns an empty string when the script finishes without error, so each `assert`
    // inside is part of the expectation. Writing into the table from `GetAll` must leave
    // `__entities` at two. `GetPairs` must return the class table itself, and pairs over it must
    // walk exactly its two entities.
    EXPECT_EQ(lua.Run(R"LUA(
        local a, b = Prop("a"), Prop("b")
        local all = Prop.GetAll()
        assert(#all == 2 and all[1] == a and all[2] == b)
        all[3] = "x"
        assert(#Prop.__entities == 2, "GetAll gives a copy")
        assert(Prop.GetCount() == 2 and Prop.GetByIndex(2) == b and Prop.GetPairs() == Prop)
        local walked = 0
        for _ in pairs(Prop.GetPairs()) do walked = walked + 1 end
        assert(walked == 2)
        -- Value changes are kept per entity, for both events.
        Prop.__fire("ValueChange", a, "hp", 10)
        Prop.__fire("ValueChange_I", a, "name", "x")
        assert(__EntityValues[a].hp == 10 and __EntityValues[a].name == "x")
        assert(#Weapon.__handlers.ValueChange == 1 and #Cable.__handlers.ValueChange_I == 1)
    )LUA"),
              "");
}

TEST_F(ServiceTexts, TranslateToOldSignatureWarns)
{
    // With two arguments the call is recorded as ("loc", 2, 0). With a third, boolean argument the
    // speed of 5 is dropped and ("loc", 1, 1) is recorded. Both calls reach the native, so
    // `__calls` holds exactly two entries.
    EXPECT_EQ(lua.Run(R"LUA(
        local c = Character()
        assert(c:TranslateTo("loc", 2) == "native")
        local call = Character.__calls[1]
        assert(call[1] == "loc" and call[2] == 2 and call[3] == 0, "a missing exp becomes 0")
        c:TranslateTo("loc", 5, true)
        call = Character.__calls[2]
        assert(call[1] == "loc" and call[2] == 1 and call[3] == 1, "the old signature becomes (location, 1, 1)")
        assert(#Character.__calls == 2)
    )LUA"),
              "");
    // The deprecation text is checked in full after the run. Any change to its wording must be
    // made here as well.
    EXPECT_EQ(lua.Eval("__log_text()"),
              "Warning: Using deprecated function Character:TranslateTo(location, speed, sweep)! It has been "
              "replaced "
              "by Character:TranslateTo(location, time, exp)! Please fix it otherwise it will stop working.");
}

TEST_F(ServiceTexts, LegacyKelvoWorldAndItem)
{
    // Each getter is paired with the class named in its warning text. For `GetItems` that is
    // "Item", even though the entities it counts are Melee.
    const struct
    {
        const char* getter;
        const char* cls;
    } getters[] = {
        {"GetCables", "Cable"},     {"GetCharacters", "Character"}, {"GetGrenades", "Grenade"},
        {"GetItems", "Item"},       {"GetLights", "Light"},         {"GetParticles", "Particle"},
        {"GetPlayers", "Player"},   {"GetProps", "Prop"},           {"GetStaticMeshes", "StaticMesh"},
        {"GetTriggers", "Trigger"}, {"GetVehicles", "Vehicle"},     {"GetWeapons", "Weapon"},
    };
    // One Melee and two Lights make the counts nonzero for `GetItems` and `GetLights`. The
    // comparison then shows that the getters really forward, rather than both sides being zero.
    ASSERT_EQ(lua.Run("Melee() Light() Light()"), "");
    for (const auto& g : getters)
    {
        // Counting goes through Melee when the getter is `GetItems`, while the expected warning
        // still names `g.cls`.
        const std::string cls = std::string(g.cls) == "Item" ? "Melee" : g.cls;
        // Each legacy getter must return as many entities as the current class's `GetAll`. Reading
        // the log right after each call ties each warning to its own getter.
        EXPECT_EQ(lua.Eval("#KelvoWorld." + std::string(g.getter) + "()"), lua.Eval("#" + cls + ".GetAll()"));
        EXPECT_EQ(lua.Eval("__log_text()"), std::string("Warning: Using deprecated function KelvoWorld:") +
                                                g.getter + "()! It has been replaced by " + g.cls +
                                                ".GetAll()");
    }
    // This pins an actual value, 2, so a getter that returned an empty table on both sides would
    // still be caught.
    EXPECT_EQ(lua.Eval("#KelvoWorld.GetLights()"), "2");
    EXPECT_EQ(lua.Eval("KelvoWorld.IsA(Vector(), Vector)"), "true");
    EXPECT_EQ(
        lua.Eval("__log_text()"),
        "Warning: Using deprecated function KelvoWorld:IsA()! It has been replaced by KelvoUtils.IsA()");
    EXPECT_EQ(lua.Eval("KelvoWorld.Dump(1)"), "1");
    EXPECT_EQ(
        lua.Eval("__log_text()"),
        "Warning: Using deprecated function KelvoWorld:Dump()! It has been replaced by KelvoUtils.Dump()");

    // Constructing an `Item` yields an object whose metatable is `Melee` and logs the class
    // warning.
    EXPECT_EQ(lua.Eval("getmetatable(Item('m', 2)) == Melee"), "true");
    EXPECT_EQ(lua.Eval("__log_text()"),
              "Warning: Using deprecated Class 'Item'! It has been replaced by 'Melee'!");
    EXPECT_EQ(lua.Eval("Melee.__entities[2].__args[2]"), "2");
    // `Item` shares Melee's `GetAll` function, and its count covers both Melees.
    EXPECT_EQ(lua.Eval("Item.GetAll == Melee.GetAll and Item.GetCount() == 2"), "true");
}

TEST_F(ServiceTexts, PackageForwards)
{
    // The script runs under the chunk name "=my-package/Index.lua". `Package.Require` is expected
    // to report that name as its caller, which holds only if Require keeps its frame.
    EXPECT_EQ(lua.Run(R"LUA(
        assert(Package_I == __package_object)
        assert(Package.GetPersistentData().kept == "yes", "filled from the native at Init")
        assert(Package.GetFiles("Server", ".lua") == "GetFiles")
        local call = __package_object.calls[#__package_object.calls]
        assert(call[1] == "GetFiles" and call[2] == "Server" and call[3] == ".lua")
        assert(Package.GetName() == "GetName" and Package.GetPath() == "GetPath")
        assert(select("#", Package.RequirePackage("other")) == 0)
        assert(select("#", Package.Subscribe("Load", print)) == 0)
        -- Require keeps its frame, so the native sees this script two levels above itself.
        local first, second = Package.Require("helpers.lua")
        assert(first == "required helpers.lua" and second == "second")
        assert(__package_object.require_caller == "=my-package/Index.lua", __package_object.require_caller)
        Package.SetPersistentData("score", 5)
        assert(Package.GetPersistentData().score == 5 and __package_object.persistent.score == 5)
        assert(rawequal(Package.GetPersistentData(), Package.__PersistentData))
    )LUA",
                      "=my-package/Index.lua"),
              "");
    // Each call is run and its logged line compared. The prefix ("Scripting", "ScriptWarning",
    // "ScriptError") depends on whether Log, Warn or Error was called. A non-string such as 12 is
    // logged as its text.
    const struct
    {
        const char* call;
        const char* logged;
    } logs[] = {
        // The text is a format, given alone too; one that asks for arguments it was not given
        // is logged as it is.
        {"Package.Log('50%% done')", "Scripting: 50% done"},
        {"Package.Warn('100%%')", "ScriptWarning: 100%"},
        {"Package.Log('50% done')", "Scripting: 50% done"},
        {"Package.Log('%s and %d')", "Scripting: %s and %d"},
        {"Package.Log('5%z')", "Scripting: 5%z"},
        {"Package.Log('50%% of %s', 'it')", "Scripting: 50% of it"},
        {"Package.Log('%s=%d', 'x', 3)", "Scripting: x=3"},
        {"Package.Warn(12)", "ScriptWarning: 12"},
        {"Package.Error('bad %s', 'thing')", "ScriptError: bad thing"},
    };
    for (const auto& l : logs)
    {
        // `ASSERT_EQ` stops the test at the first call that raises, because the log check after it
        // would then read a stale line.
        ASSERT_EQ(lua.Run(l.call), "") << l.call;
        EXPECT_EQ(lua.Eval("__log_text()"), l.logged) << l.call;
    }
    // A format that does not fit its arguments is the caller's error, raised at the caller's line.
    EXPECT_EQ(lua.Eval("select(2, pcall(function() Package.Log('%d done', 'x') end))"),
              "[string \"eval\"]:1: bad argument #2 to 'string.format' (number expected, got string)");
    // Unlike the lone '5%z' above, which is logged as written, '5%z' given an argument goes to
    // `string.format`. It raises that function's conversion error at the eval line.
    EXPECT_EQ(lua.Eval("select(2, pcall(function() Package.Log('5%z', 1) end))"),
              "[string \"eval\"]:1: invalid conversion '%z' to 'format'");
}

// This subclass only groups the timer tests under their own name. Setup and the harness come from
// `ServiceTexts`.
class Timers : public ServiceTexts
{
};

TEST_F(Timers, ArgumentChecks)
{
    // `Failure` returns the message of a raised error without a location. The location is checked
    // separately below.
    EXPECT_EQ(lua.Failure("Timer.SetTimeout('f', 10)"),
              "Expected 'function', got 'string' in the 1st parameter.");
    EXPECT_EQ(lua.Failure("Timer.SetInterval(print, 'soon')"),
              "Expected 'number', got 'string' in the 2nd parameter.");
    EXPECT_EQ(lua.Failure("Timer.ClearTimeout('1')"),
              "Expected 'number', got 'string' in the 1st parameter.");
    EXPECT_EQ(lua.Failure("Timer.IsValid()"), "Expected 'number', got 'nil' in the 1st parameter.");
    // Nothing was scheduled by the failing calls.
    EXPECT_EQ(lua.Eval("__timer_object.last_id"), "0");
    // The errors point at the line of the script that called, never into the built-in text.
    const struct
    {
        const char* call;
        const char* message;
    } placed[] = {
        {"Timer.SetTimeout('f', 10)", "my-package/Index.lua:2: Expected 'function', got 'string' in the 1st parameter."},
        {"Timer.SetInterval(print, 'soon')", "my-package/Index.lua:2: Expected 'number', got 'string' in the 2nd parameter."},
        {"Timer.ClearInterval('1')", "my-package/Index.lua:2: Expected 'number', got 'string' in the 1st parameter."},
        {"local ok, e = pcall(function() Timer.IsValid() end) error(e, 0)",
         "my-package/Index.lua:2: Expected 'number', got 'nil' in the 1st parameter."},
    };
    for (const auto& p : placed)
        EXPECT_EQ(lua.Run(std::string("\n") + p.call, "=my-package/Index.lua"), p.message) << p.call;
}

TEST_F(Timers, TimeoutFiresOnceWithItsArguments)
{
    // A nil delay is stored as interval 0 with `run_once` set. `table.pack` records n = 3, which
    // shows that the nil between "a" and 3 did not cut the argument list short.
    EXPECT_EQ(lua.Run(R"LUA(
        got = nil
        id = Timer.SetTimeout(function(...) got = table.pack(...) end, nil, "a", nil, 3)
        assert(id == 1 and Timer.IsValid(id))
        assert(__timer_object.timers[id].interval == 0 and __timer_object.timers[id].run_once == true)
        __timer_tick(33)
        assert(got.n == 3 and got[1] == "a" and got[2] == nil and got[3] == 3, "arguments after a nil are kept")
        assert(not Timer.IsValid(id), "a fired timeout is gone")
        assert(Timer.SetTimeout(print) == 2, "ids keep rising")
    )LUA"),
              "");
}

TEST_F(Timers, IntervalEveryFourthTickUntilFalse)
{
    // With an interval of 100 and ticks of 33, the elapsed total is 99 after three ticks and 132
    // after the fourth, so the first call comes on tick 4. The next calls come on ticks 8 and 12,
    // not tick 7. This shows the 32 ms surplus is not carried over into the next period. The third
    // call returns false, which removes the timer.
    EXPECT_EQ(lua.Run(R"LUA(
        fired = {}
        local count = 0
        local id = Timer.SetInterval(function(tag)
            count = count + 1
            fired[#fired + 1] = tick
            if count == 3 then return false end
        end, 100, "x")
        for t = 1, 20 do
            tick = t
            __timer_tick(33)
        end
        assert(#fired == 3 and fired[1] == 4 and fired[2] == 8 and fired[3] == 12, table.concat(fired, ","))
        assert(not Timer.IsValid(id) and __timer_object.timers[id] == nil)
    )LUA"),
              "");
}

TEST_F(Timers, NilOrNothingKeepsAnIntervalRunning)
{
    // With interval 0 the callback runs on every tick. Its nil return does not end the interval;
    // only `ClearInterval` does, after which a further tick leaves n at 3.
    EXPECT_EQ(lua.Run(R"LUA(
        local n = 0
        local id = Timer.SetInterval(function() n = n + 1 return nil end, 0)
        for _ = 1, 3 do __timer_tick(10) end
        assert(n == 3 and Timer.IsValid(id))
        Timer.ClearInterval(id)
        assert(not Timer.IsValid(id))
        __timer_tick(10)
        assert(n == 3 and __timer_object.timers[id] == nil)
    )LUA"),
              "");
}

TEST_F(Timers, ClearedInTheTickItIsDueGivesVerboseNote)
{
    // Both timeouts are due in the same tick of 10. The first clears the second before it runs, so
    // the second never fires and a Verbose note is logged instead of an error.
    EXPECT_EQ(lua.Run(R"LUA(
        called = false
        local first = Timer.SetTimeout(function() Timer.ClearTimeout(2) end, 10)
        local second = Timer.SetTimeout(function() called = true end, 10)
        __timer_tick(10)
        assert(not called)
    )LUA"),
              "");
    EXPECT_EQ(lua.Eval("__log_text()"),
              "Verbose: Failed to find Timeout id #2! Perhaps you Cleared it at the same "
              "tick this was supposed to trigger?");
}

TEST_F(Timers, BoundTimerEndsWithItsActor)
{
    // After one tick n is 1. `Timer.Bind` ties the interval to the actor, so releasing the actor
    // invalidates the timer and the second tick does not run the callback.
    EXPECT_EQ(lua.Run(R"LUA(
        local actor = Character()
        local n = 0
        local id = Timer.SetInterval(function() n = n + 1 end, 0)
        Timer.Bind(id, actor)
        __timer_tick(1)
        __release_actor(actor)
        assert(not Timer.IsValid(id))
        __timer_tick(1)
        assert(n == 1, n)
    )LUA"),
              "");
}

TEST_F(Timers, CallbacksThatSetAndClearTimersAreSafe)
{
    // Trace of the three ticks. In tick 1, "a" runs and spawns the child, "victim" runs, and then
    // the clearing timeout removes victim; the child added during the tick does not run yet. In
    // tick 2, "a" runs, then "child". In tick 3 only "a" runs, which gives "a,victim,a,child,a".
    EXPECT_EQ(lua.Run(R"LUA(
        local log = {}
        local spawned
        Timer.SetInterval(function()
            log[#log + 1] = "a"
            if not spawned then
                spawned = Timer.SetTimeout(function() log[#log + 1] = "child" end, 0)
            end
        end, 0)
        local victim = Timer.SetInterval(function() log[#log + 1] = "victim" end, 0)
        Timer.SetTimeout(function() Timer.ClearInterval(victim) end, 0)
        for _ = 1, 3 do __timer_tick(1) end
        local text = table.concat(log, ",")
        assert(text == "a,victim,a,child,a", text)
    )LUA"),
              "");
}

TEST_F(Timers, HotReloadKeepsPendingTimeouts)
{
    ASSERT_EQ(
        lua.Run("pending = Timer.SetTimeout(function() reloaded_fired = true end, 50) table_before = Timer"),
        "");
    // `Reload` reruns the built-in texts and returns its steps, which must number two and raise no
    // load errors.
    const std::vector<std::string> steps = lua.Reload();
    EXPECT_TRUE(lua.LoadErrors().empty());
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(lua.Eval("timer_inst_before_init"), "nil");
    EXPECT_EQ(lua.Eval("Timer_Inst == __timer_object"), "true");
    // The three handler counts are concatenated, so "111" means Init, Trigger_I and Clear_I are
    // each registered exactly once after the reload, not doubled.
    EXPECT_EQ(
        lua.Eval("#Timer_I.__handlers.Init .. #Timer_I.__handlers.Trigger_I .. #Timer_I.__handlers.Clear_I"),
        "111");
    // The `Timer` table is the same object as before the reload, and the timeout created before it
    // is still valid. The tick of 50 then fires it.
    EXPECT_EQ(lua.Eval("rawequal(Timer, table_before) and Timer.IsValid(pending)"), "true");
    ASSERT_EQ(lua.Run("__timer_tick(50)"), "");
    EXPECT_EQ(lua.Eval("reloaded_fired"), "true");
}

TEST_F(Timers, CallbackErrorsReachTheNativeSide)
{
    // An error raised in the callback does not make `Run` fail. It is caught and logged instead,
    // which is checked by searching the log for "boom".
    ASSERT_EQ(lua.Run("Timer.SetInterval(function() error('boom') end, 0)"), "");
    ASSERT_EQ(lua.Run("__timer_tick(1)"), "");
    EXPECT_NE(lua.Eval("__log_text()").find("boom"), std::string::npos);
    // The traceback names the callback field.
    EXPECT_EQ(lua.Run(R"LUA(
        local trace
        Timer.SetTimeout(function() trace = debug.traceback() end, 0)
        __timer_tick(1)
        assert(trace:find("field '__callback'", 1, true), trace)
    )LUA"),
              "");
}

TEST_F(ServiceTexts, HttpForwards)
{
    // `call[1]` holds the method name, so the eight Request arguments sit at indices 2 to 9, with
    // the callback at 9. `RequestSync` returns a table with Status and Data and records its
    // arguments in `HTTP_S.__sync_args`.
    EXPECT_EQ(lua.Run(R"LUA(
        assert(HTTP_I == __http_object)
        HTTP.Request("http://127.0.0.1:1", "/x", "GET", "", "application/json", false, {}, print)
        local call = __http_object.calls[1]
        assert(call[1] == "Request" and call[2] == "http://127.0.0.1:1" and call[9] == print)
        local result = HTTP.RequestSync("http://h", "/y")
        assert(result.Status == 200 and result.Data == "sync body")
        assert(HTTP_S.__sync_args[1] == "http://h" and HTTP_S.__sync_args[2] == "/y")
    )LUA"),
              "");
}

TEST_F(ServiceTexts, ServerMapConfigOfOtherMaps)
{
    // Both `GetMapConfig` and `GetMapSpawnPoints` return copies, so changing them leaves
    // `Server__MapConfig` unchanged. A `ValueChange_I` fired on Server is stored in
    // `__GlobalValues`.
    EXPECT_EQ(lua.Run(R"LUA(
        local config = Server.GetMapConfig()
        assert(config.speed == 3)
        config.speed = 4
        assert(Server__MapConfig.custom_data.speed == 3, "a copy")
        local points = Server.GetMapSpawnPoints()
        assert(#points == 2 and points[1] == "first")
        points[1] = nil
        assert(Server__MapConfig.map.spawn_points[1] == "first")
        Server.__fire("ValueChange_I", "round", 7)
        assert(__GlobalValues.round == 7)
        assert(rawget(Server, "GetMapConfig") ~= nil)
    )LUA"),
              "");
}

TEST(ServerMapConfig, BuiltInMaps)
{
    {
        LuaHarness lua(true, true, "kelvo-world::TestingMap");
        ASSERT_TRUE(lua.LoadErrors().empty());
        // Made on the first read, not at load.
        EXPECT_EQ(lua.Eval("rawget(Server__MapConfig.map, 'spawn_points') == nil"), "true");
        // The testing map is expected to give 21 spawn points. The checks pin the first and last
        // locations and the last rotation, so the order of the list matters.
        EXPECT_EQ(lua.Eval("#Server.GetMapSpawnPoints()"), "21");
        EXPECT_EQ(lua.Eval("Server.GetMapSpawnPoints()[1].location"), "Vector(X = -2006, Y = 8287, Z = 200)");
        EXPECT_EQ(lua.Eval("Server.GetMapSpawnPoints()[21].location"),
                  "Vector(X = -4014, Y = -4765, Z = 714)");
        EXPECT_EQ(lua.Eval("Server.GetMapSpawnPoints()[21].rotation"),
                  "Rotator(Pitch = 0, Yaw = 0, Roll = 0)");
        // `next` returning nil means this map's custom config is an empty table.
        EXPECT_EQ(lua.Eval("next(Server.GetMapConfig())"), "nil");
    }
    {
        // A configuration without custom data or spawn points reads as empty ones.
        LuaHarness lua(true, true, "no-config");
        ASSERT_TRUE(lua.LoadErrors().empty());
        EXPECT_EQ(lua.Eval("#Server.GetMapSpawnPoints() .. ' ' .. tostring(next(Server.GetMapConfig()))"),
                  "0 nil");
    }
    {
        LuaHarness lua(true, true, "kelvo-world::BlankMap");
        ASSERT_TRUE(lua.LoadErrors().empty());
        EXPECT_EQ(lua.Eval("#Server.GetMapSpawnPoints()"), "2");
        EXPECT_EQ(lua.Eval("Server.GetMapSpawnPoints()[2].location"), "Vector(X = 100, Y = 100, Z = 100)");
    }
    {
        // A walk over the map's table sees the spawn points too.
        LuaHarness lua(true, true, "kelvo-world::BlankMap");
        // No earlier read of the spawn points happens in this harness, yet the `pairs` walk still
        // finds `spawn_points` with its 2 entries.
        EXPECT_EQ(lua.Eval("(function() for k, v in pairs(Server__MapConfig.map) do return k .. ' ' .. #v end end)()"),
                  "spawn_points 2");
    }
}

TEST_F(ServiceTexts, RequireOnTheServerAsksThePackageLast)
{
    // Each step is an assert inside one script. Clearing `package.loaded["helpers.lua"]` stops the
    // earlier successful load from answering the later requires.
    EXPECT_EQ(lua.Run(R"LUA(
        -- The standard searchers come first: a preloaded module wins.
        package.preload["native_mod"] = function() return "native" end
        assert(require("native_mod") == "native")
        assert(require("helpers.lua") == "required helpers.lua")
        package.loaded["helpers.lua"] = nil
        -- A failing Package.Require leaves require's own not-found error.
        __package_object.Require = function() error("not a .lua file") end
        local ok, message = pcall(require, "bare")
        assert(not ok and message:find("module 'bare' not found", 1, true), message)
        -- A file that is there but cannot be read is named with its reason instead.
        __package_object.Require = function()
            error("Failed to open file 'Packages/p/x.lua' for reading: it is not a regular file")
        end
        ok, message = pcall(require, "x.lua")
        assert(not ok and message:find("x.lua' for reading: it is not a regular file", 1, true), message)
        assert(not message:find("not found", 1, true), message)
    )LUA"),
              "");
}

TEST(RequireAwayFromServer, IsAnAliasOfPackageRequire)
{
    // This harness is built with `false`. `require` then returns Package.Require's own result for
    // "a.lua", rather than going through the standard searchers.
    LuaHarness lua(false);
    ASSERT_TRUE(lua.LoadErrors().empty());
    EXPECT_EQ(lua.Eval("require('a.lua')"), "required a.lua");
}
} // namespace
