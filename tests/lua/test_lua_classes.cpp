// Class tables: the object metatable, script-defined methods, the live-object list and the
// destroyed-object behaviour.
#include "LuaTestSupport.h"

#include "scripting/lua/LuaValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <lua.hpp>

using namespace kelvo::scripting;
using kelvo::test::FakeClass;
using kelvo::test::TestEngine;

namespace
{
constexpr std::uint64_t kCharacterId = 0x0102030405060708ull;

struct ClassFixture : ::testing::Test
{
    TestEngine t;
    FakeClass* character = nullptr;
    kelvo::test::LambdaProperty* health = nullptr;
    int objects[3] = {};
    std::vector<std::string> calls;

    void SetUp() override
    {
        character = &t.AddClass("Character", kCharacterId);
        character->AddMethod("Create", [this](const std::vector<ScriptValue>& args) {
            calls.push_back("Create/" + std::to_string(args.size()));
            return ScriptValue::Userdata(kCharacterId, &objects[2]);
        });
        character->AddMethod("Jump", [this](const std::vector<ScriptValue>& args) {
            calls.push_back("Jump/" + std::to_string(args.size()));
            return ScriptValue::Integer(static_cast<std::int64_t>(args.size()));
        });
        character->AddStatic("Count", [](const std::vector<ScriptValue>&) { return ScriptValue::Integer(99); });
        health = character->AddProperty("health", true);
        character->AddProperty("armor", false);
        t.AddClass("Server", 77, false).AddMethod("Ping", [](const std::vector<ScriptValue>&) {
            return ScriptValue::String("pong");
        });
        t.Start();
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[0]});
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[1]});
    }
    ScriptValue Eval(const std::string& expr) { return t.Run("return " + expr); }
    // The text an expression gives, or a description of what went wrong.
    std::string Str(const std::string& expr)
    {
        ScriptValue v = Eval(expr);
        return v.Kind() == ScriptValueKind::String ? v.GetString() : std::string("<") + v.KindName() + "> " + t.LastError();
    }
    std::int64_t Int(const std::string& expr)
    {
        ScriptValue v = Eval(expr);
        EXPECT_EQ(v.Kind(), ScriptValueKind::Integer) << expr << " " << t.LastError();
        return v.Kind() == ScriptValueKind::Integer ? v.GetInteger() : -1;
    }
    bool Bool(const std::string& expr)
    {
        ScriptValue v = Eval(expr);
        EXPECT_EQ(v.Kind(), ScriptValueKind::Boolean) << expr << " " << t.LastError();
        return v.Kind() == ScriptValueKind::Boolean && v.GetBoolean();
    }
    std::string Error(const std::string& code)
    {
        ScriptValue v = t.Run("local ok, err = pcall(function() " + code + " end) return err");
        return v.Kind() == ScriptValueKind::String ? v.GetString() : "<no error>";
    }
    void PushObject(int i)
    {
        lua::PushScriptValue(t.engine->GetState(), ScriptValue::Userdata(kCharacterId, &objects[i]));
        lua_setglobal(t.engine->GetState(), ("c" + std::to_string(i)).c_str());
    }
};

TEST_F(ClassFixture, ReadOnlyAndMethodsAddedByScripts)
{
    const std::pair<const char*, const char*> refused[] = {
        {"Character.Speed = 5", "This table is read-only."},
        {"Character.__entities[99] = 1", "This table is read-only."},
        {"Character.GetAll()", "This method is empty. Was it supposed to happen?"},
        {"Server()", "attempt to call a table value (global 'Server')"},
    };
    for (const auto& [code, text] : refused)
        EXPECT_NE(Error(code).find(text), std::string::npos) << code << " -> " << Error(code);

    PushObject(0);
    t.Run("function Character:Greet() return 'hi ' .. tostring(self:IsValid()) end");
    EXPECT_EQ(Str("c0:Greet()"), "hi true");
    EXPECT_EQ(Int("Character.Count()"), 99);
    // A custom index answers keys nobody else holds, before property getters.
    t.Run("function Character.index(obj, key) return 'custom:' .. key end");
    EXPECT_EQ(Str("c0.whatever"), "custom:whatever");
    EXPECT_EQ(Str("c0.health"), "custom:health");
}

TEST_F(ClassFixture, PropertiesAndSilentWrites)
{
    PushObject(0);
    EXPECT_EQ(Int("c0.health"), 7);
    t.Run("c0.health = 12");
    EXPECT_EQ(health->value.GetInteger(), 12);
    EXPECT_EQ(Error("c0.armor = 1"), "This property cannot be written to");
    EXPECT_EQ(Error("c0.nothing = 1"), "<no error>");
}

TEST_F(ClassFixture, CountPairsAndConstructor)
{
    EXPECT_EQ(Int("#Character"), 2);
    EXPECT_EQ(Int("(function() local n = 0 for _ in pairs(Character) do n = n + 1 end return n end)()"), 2);
    ScriptValue made = Eval("Character(1, 2, 3)");
    ASSERT_EQ(made.Kind(), ScriptValueKind::Nil) << "the object is not known to this state yet";
    EXPECT_EQ(calls.back(), "Create/3");
    t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[0]}); // a second time is a no-op
    EXPECT_EQ(Int("#Character"), 2);
    EXPECT_EQ(Str("tostring(Character.__entities[1]):sub(1, 9)"), "Character");
}

TEST_F(ClassFixture, SuperReachesTheNativeMethod)
{
    PushObject(0);
    t.Run("function Character:Jump(a, b) return 'script ' .. tostring(self:Super(a, b)) end");
    EXPECT_EQ(Str("(c0:Jump(1, 2))") /* not a tail call: Super needs the caller's name */, "script 3");
    EXPECT_EQ(calls.back(), "Jump/3");
}


// The native methods are held once, in the method table: what a script method replaced stays
// reachable for Super and the constructor, and "__function" is made only when a script reads it.
TEST_F(ClassFixture, NativeMethodsKeptOnceAnswerSuperTheConstructorAndTheNativeTable)
{
    PushObject(0);
    EXPECT_TRUE(Bool("rawget(Character, '__function') == nil"));
    t.Run("function Character:Jump(a) return 'first ' .. tostring(self:Super(a)) end");
    t.Run("function Character:Jump(a) return 'second ' .. tostring(self:Super(a, a)) end");
    t.Run("function Character:Dance() return self:Super() end"); // no native method of that name
    t.Run("function Character.Create() return 'script create' end");
    EXPECT_EQ(Str("(c0:Jump(1))"), "second 3");
    EXPECT_EQ(calls.back(), "Jump/3");
    EXPECT_TRUE(Bool("(c0:Dance()) == nil"));
    calls.clear();
    Eval("Character(1)");
    ASSERT_EQ(calls.size(), 1u) << "the native Create, not the script's";
    EXPECT_EQ(calls.back(), "Create/1");

    // The table of the native methods alone, as scripts read it: made once, then kept.
    const std::pair<const char*, bool> reads[] = {
        {"type(Character.__function.Jump) == 'function'", true},
        {"Character.__function.Jump ~= Character.__methods.Jump", true},
        {"Character.__function.Create ~= Character.__methods.Create", true},
        {"Character.__function.Dance == nil", true},
        {"Character.__function.IsValid == __IsValidTrue", true},
        {"rawequal(Character.__function, rawget(Character, '__function'))", true},
        {"Character.__function.Jump == Character.__function.Jump", true},
    };
    for (const auto& [expr, expected] : reads)
        EXPECT_EQ(Bool(expr), expected) << expr;
    EXPECT_EQ(Str("(c0:Jump(1))"), "second 3") << "Super after the table was made";
    EXPECT_EQ(Int("Character.__function.Jump(c0, 1, 2)"), 3);
}
// The closures of a class's native methods are made on the first look-up that misses, through
// the plain method table (a class without properties) or the index function (with properties).
TEST_F(ClassFixture, NativeMethodClosuresAreMadeOnTheFirstLookUp)
{
    PushObject(0);
    int serverObject = 0;
    t.engine->OnEntityCreated(UserdataPair{77, &serverObject});
    lua::PushScriptValue(t.engine->GetState(), ScriptValue::Userdata(77, &serverObject));
    lua_setglobal(t.engine->GetState(), "s");
    EXPECT_TRUE(Bool("rawget(Character.__methods, 'Jump') == nil and rawget(Server.__methods, 'Ping') == nil"));
    EXPECT_TRUE(Bool("s:IsValid() and rawget(Server.__methods, 'Ping') == nil")) << "a hit makes nothing";
    EXPECT_EQ(Str("s:Ping()"), "pong");
    EXPECT_TRUE(Bool("type(rawget(Server.__methods, 'Ping')) == 'function' and s.Ping == s.Ping"));
    EXPECT_TRUE(Bool("s.Nope == nil"));
    EXPECT_NE(Error("s:Nope()").find("attempt to call a nil value (method 'Nope')"), std::string::npos)
        << Error("s:Nope()");
    EXPECT_EQ(Int("c0:Jump(1)"), 2);
    EXPECT_TRUE(Bool("type(rawget(Character.__methods, 'Jump')) == 'function' and c0.Jump == c0.Jump"));
    EXPECT_EQ(Int("c0.health"), 7);
    EXPECT_TRUE(Bool("c0.nothing == nil"));
}

// A class without properties answers from its plain method table until a custom index handler
// arrives; objects that exist already then ask the handler for keys the methods do not hold.
TEST_F(ClassFixture, MethodLookupWithoutPropertiesFollowsLaterHandlers)
{
    lua_State* L = t.engine->GetState();
    auto& server = *t.engine->GetRootNamespace().classes.back();
    ASSERT_EQ(server.GetName(), "Server");
    int serverObject = 0;
    t.engine->OnEntityCreated(UserdataPair{77, &serverObject});
    lua::PushScriptValue(L, ScriptValue::Userdata(77, &serverObject));
    lua_setglobal(L, "s");
    EXPECT_TRUE(Bool("s.missing == nil"));
    EXPECT_TRUE(Bool("s:IsValid()"));
    t.Run("function Server:Hello() return 'hello' end");
    EXPECT_EQ(Str("s:Hello()"), "hello");
    t.Run("function Server.index(obj, key) return 'custom:' .. key end");
    EXPECT_EQ(Str("s.missing"), "custom:missing");
    EXPECT_EQ(Str("s:Hello()"), "hello");
    EXPECT_TRUE(Bool("s:IsValid()"));
}

TEST_F(ClassFixture, DestroyedObjectsAnswerOnlyIsValidAndGetType)
{
    PushObject(0);
    PushObject(1);
    t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[0]});
    EXPECT_EQ(Int("#Character"), 1);
    // What scripts walk holds only the live object (the list itself may keep a mark until read).
    EXPECT_TRUE(Bool("(function() local all = {} for _, c in pairs(Character) do all[#all + 1] = c end "
                     "return #all == 1 and all[1] == c1 end)()"));
    EXPECT_FALSE(Bool("c0:IsValid()"));
    EXPECT_EQ(Str("c0:GetType()"), "Invalid");
    EXPECT_EQ(Str("tostring(c0):sub(1, 14)"), "Deleted Entity");
    EXPECT_EQ(Error("c0:Jump()"), "This entity has been destroyed and cannot be used.");
    EXPECT_EQ(Error("c0.health = 1"), "This entity has been destroyed and cannot be used.");
    // A destroyed object read back by native code keeps its class's type id, so a native function
    // it is passed to can say what is wrong with it.
    ScriptValue v = Eval("c0");
    ASSERT_EQ(v.Kind(), ScriptValueKind::Userdata);
    EXPECT_EQ(v.GetUserdata().typeId, kCharacterId);
    EXPECT_EQ(v.GetUserdata().pointer, &objects[0]);
    EXPECT_THROW(t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[2]}), std::runtime_error);
    EXPECT_EQ(lua_gettop(t.engine->GetState()), 0);
}

// A burst of objects grows the list; once it is over the list gives that memory back, whatever the
// order the burst was destroyed in, and still reads the survivors in order.
TEST_F(ClassFixture, TheListGivesBackWhatABurstTookOnceItEnds)
{
    constexpr int kBurst = 8192;
    constexpr int kKept = 8;
    // Each round its own objects: a pointer of the last round's burst would still be known.
    std::vector<int> bursts[2] = {std::vector<int>(kBurst), std::vector<int>(kBurst)};
    for (const bool reverse : {false, true})
    {
        SCOPED_TRACE(reverse ? "destroyed last first" : "destroyed first first");
        std::vector<int>& burst = bursts[reverse ? 1 : 0];
        lua_State* L = t.engine->GetState();
        t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[0]});
        t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[1]});
        lua_gc(L, LUA_GCCOLLECT);
        const int before = lua_gc(L, LUA_GCCOUNT);
        for (int& object : burst)
            t.engine->OnEntityCreated(UserdataPair{kCharacterId, &object});
        EXPECT_EQ(Int("#Character"), kBurst);
        // The kept ones are the burst's middle: neither end of the list survives.
        const int first_kept = kBurst / 2;
        for (int i = 0; i < kBurst; ++i)
        {
            const int at = reverse ? kBurst - 1 - i : i;
            if (at < first_kept || at >= first_kept + kKept)
                t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &burst[static_cast<size_t>(at)]});
        }
        EXPECT_EQ(Int("#Character"), kKept);
        // The collection the engine runs once a burst is over (the heap's give-back asks for it).
        t.engine->CollectAfterBurst();
        // The list's 8192 places and the object table's 8192 entries were over 300 KB; what
        // stays is a few objects' worth.
        EXPECT_LT(lua_gc(L, LUA_GCCOUNT) - before, 16) << "KB kept";
        for (int i = 0; i < kKept; ++i)
        {
            ScriptValue v = Eval("Character.__entities[" + std::to_string(i + 1) + "]");
            ASSERT_EQ(v.Kind(), ScriptValueKind::Userdata) << i;
            EXPECT_EQ(v.GetUserdata().pointer, &burst[static_cast<size_t>(first_kept + i)]) << i;
        }
        // A survivor is still the one script object the engine knows for its entity.
        lua::PushScriptValue(L, ScriptValue::Userdata(kCharacterId, &burst[static_cast<size_t>(first_kept)]));
        lua_setglobal(L, "survivor");
        EXPECT_TRUE(Bool("survivor == Character.__entities[1]"));
        // The list goes on taking objects after it was given back.
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[0]});
        EXPECT_EQ(Int("#Character"), kKept + 1);
        ScriptValue last = Eval("Character.__entities[" + std::to_string(kKept + 1) + "]");
        ASSERT_EQ(last.Kind(), ScriptValueKind::Userdata);
        EXPECT_EQ(last.GetUserdata().pointer, &objects[0]);
        for (int i = first_kept; i < first_kept + kKept; ++i)
            t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &burst[static_cast<size_t>(i)]});
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[1]});
        EXPECT_EQ(Int("#Character"), 2);
    }
}

TEST_F(ClassFixture, ClosingTheStateReleasesEveryObjectOnce)
{
    PushObject(0);
    t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[0]});
    t.engine->Shutdown();
    ASSERT_EQ(character->released.size(), 2u);
    std::sort(character->released.begin(), character->released.end());
    EXPECT_EQ(character->released[0], &objects[0]);
    EXPECT_EQ(character->released[1], &objects[1]);
}

} // namespace

namespace
{
// A script can reach and overwrite the tables the engine keeps (the registry through the debug
// library of a server state, fields of class tables through rawset, upvalues through
// debug.setupvalue, metatables through debug.setmetatable). Whatever it breaks, the next object
// announced, read back, destroyed or finalised leaves the process up and the stack balanced.
TEST(HostileScripts, BreakingTheEngineTablesBreaksOnlyTheOwnState)
{
    const struct
    {
        const char* name;
        const char* script;
    } cases[] = {
        {"integer registry entries", "local r = debug.getregistry() for k in pairs(r) do "
                                     "if math.type(k) == 'integer' and k > 2 then r[k] = 5 end end"},
        {"named registry entries", "local r = debug.getregistry() r.classes = 5 r.userdata = 5"},
        {"freelist of references", "local r = debug.getregistry() r[3] = 4"},
        {"class table fields", "for _, k in ipairs({'__get', '__set', '__methods', '__custom_function', "
                               "'__destroyedMT', '__live', '__count'}) do rawset(Character, k, 5) end"},
        {"live list state", "rawset(Character.__live, 'list', 5) rawset(Character.__live, 'size', 'x')"},
        {"metatable of the class table", "setmetatable(Character, {__index = function() error('boom') end, "
                                         "__newindex = function() error('boom') end})"},
        {"upvalues of the object index", "local i = getmetatable(c0).__index "
                                         "if type(i) == 'function' then debug.setupvalue(i, 2, 5) end"},
        {"a foreign userdata given a class metatable", "debug.setmetatable(io.stdout, Character) "
                                                       "pcall(Character.__gc, io.stdout) pcall(io.stdout.Jump, io.stdout)"},
        {"the finaliser called by the script", "Character.__gc(c0) Character.__gc(c0) pcall(c0.Jump, c0)"},
        {"the live list's step function", "local f, s = pairs(Character.__entities) pcall(f, 5, 0)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestEngine t;
        int objects[3] = {};
        std::vector<std::string> jumps;
        FakeClass& character = t.AddClass("Character", kCharacterId);
        character.AddMethod("Jump", [&](const std::vector<ScriptValue>& args) {
            jumps.push_back(args.empty() ? "none" : args[0].KindName());
            return ScriptValue();
        });
        character.AddProperty("health", true);
        t.Start();
        lua_State* L = t.engine->GetState();
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[0]});
        lua::PushScriptValue(L, ScriptValue::Userdata(kCharacterId, &objects[0]));
        lua_setglobal(L, "c0");
        t.Run(c.script);
        t.engine->OnEntityCreated(UserdataPair{kCharacterId, &objects[1]});
        t.Run("for _, c in pairs(Character) do local _ = c.health end pcall(function() Character.Foo = print end)");
        try
        {
            t.engine->OnEntityDestroyed(UserdataPair{kCharacterId, &objects[0]});
        }
        catch (const std::runtime_error&)
        {
            // "Failed to find entity": the state's tables no longer know it.
        }
        t.Run("collectgarbage()");
        EXPECT_EQ(lua_gettop(L), 0);
        // Native code was never handed a pointer of another type.
        for (const std::string& kind : jumps)
            EXPECT_EQ(kind, "userdata");
        t.engine->Shutdown();
        // Each object is given back at most once.
        std::sort(character.released.begin(), character.released.end());
        EXPECT_EQ(std::adjacent_find(character.released.begin(), character.released.end()), character.released.end());
        for (void* released : character.released)
            EXPECT_TRUE(released == &objects[0] || released == &objects[1]);
    }
}

// A client state (whose scripts come from the server it joined) has no way to the registry, to
// other types' metatables or to upvalues; tracebacks and call information still work.
TEST(HostileScripts, ClientStatesGetOnlyTheReadingPartOfTheDebugLibrary)
{
    TestEngine t;
    t.Start(false);
    EXPECT_EQ(t.Run("return type(debug)").GetString(), "table");
    for (const char* name : {"getregistry", "setmetatable", "getmetatable", "setupvalue", "getupvalue", "setlocal",
                             "getlocal", "upvaluejoin", "setuservalue", "getuservalue", "sethook"})
        EXPECT_EQ(t.Run(std::string("return type(debug.") + name + ")").GetString(), "nil") << name;
    EXPECT_EQ(t.Run("return type(debug.traceback())").GetString(), "string");
    EXPECT_EQ(t.Run("return debug.getinfo(1, 'S').source", "probe.lua").GetString(), "probe.lua");
    EXPECT_EQ(t.Run("return type(package and package.loaded and package.loaded.debug and "
                    "package.loaded.debug.getregistry)")
                  .GetString(),
              "nil");
}
} // namespace
