// Values pushed into a Lua state that is not running, and the ways scripts turn bytes into code:
// neither may take the process down, whatever the value or the bytes.
#include "LuaTestSupport.h"

#include "foundation/Log.h"
#include "foundation/StartServer.h"
#include "scripting/lua/LuaValues.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <unistd.h>

using namespace kelvo::scripting;
using kelvo::test::TestEngine;

namespace
{
constexpr std::uint64_t kValueThingId = 0x51ab0001ull;

// Collects Warning lines while a test runs.
struct WarningRecorder
{
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    WarningRecorder()
    {
        Lines().clear();
        SetLogConsolePrinter([](const std::string& line, int level) {
            if (level == KelvoLog::Warning)
                Lines().push_back(line);
        });
    }
    ~WarningRecorder() { SetLogConsolePrinter(nullptr); }
};

ScriptValue MapOf(std::vector<std::pair<ScriptValue, ScriptValue>> entries)
{
    ScriptValue map = ScriptValue::NewMap();
    for (auto& [k, v] : entries)
        MapInsert(*map.GetMap(), std::move(k), std::move(v));
    return map;
}

// Pushes the value as the global `v` and returns what the Lua expression says about it.
std::string Inspect(TestEngine& t, const ScriptValue& value, const std::string& expression)
{
    lua_State* L = t.engine->GetState();
    lua::PushScriptValue(L, value);
    lua_setglobal(L, "v");
    const ScriptValue r = t.Run("return " + expression);
    return r.Kind() == ScriptValueKind::String ? r.GetString() : "<" + t.LastError() + ">";
}

TEST(LuaPush, KeysThatCannotBeLuaKeysAreLeftOutWithOneWarning)
{
    WarningRecorder warnings;
    TestEngine t;
    t.AddClass("Thing", kValueThingId);
    t.engine->SetOwnerName("receiver");
    t.Start();
    const auto keys = "(function() local out = {} for k, x in pairs(v) do out[#out + 1] = tostring(k) .. '=' .. "
                      "tostring(x) end table.sort(out) return table.concat(out, ',') end)()";
    int notKnown = 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        ScriptValue value;
        std::string expected;
        std::size_t warnings;
    };
    const Case cases[] = {
        {MapOf({{ScriptValue::Nil(), ScriptValue::Integer(1)}, {ScriptValue::String("a"), ScriptValue::Integer(2)}}),
         "a=2", 1},
        {MapOf({{ScriptValue::Number(nan), ScriptValue::Integer(1)}, {ScriptValue::Number(1.5), ScriptValue::Integer(2)}}),
         "1.5=2", 1},
        {MapOf({{ScriptValue::Deferred(7), ScriptValue::Integer(1)}, {ScriptValue::Integer(3), ScriptValue::Integer(4)}}),
         "3=4", 1},
        // An object this state was never told about pushes as nil.
        {MapOf({{ScriptValue::Userdata(kValueThingId, &notKnown), ScriptValue::Integer(1)},
                {ScriptValue::Boolean(true), ScriptValue::Integer(5)}}),
         "true=5", 1},
        // Several bad keys at several depths: one warning for the whole value.
        {MapOf({{ScriptValue::Nil(), ScriptValue::Integer(1)},
                {ScriptValue::String("in"),
                 MapOf({{ScriptValue::Number(nan), ScriptValue::Integer(1)}, {ScriptValue::String("b"), ScriptValue::Integer(6)}})}}),
         "in=table", 1},
        {MapOf({{ScriptValue::String("fine"), ScriptValue::Nil()}}), "", 0},
    };
    for (const Case& c : cases)
    {
        warnings.Lines().clear();
        std::string got = Inspect(t, c.value, keys);
        if (got.rfind("in=table", 0) == 0)
            got = "in=table";
        EXPECT_EQ(got, c.expected);
        ASSERT_EQ(warnings.Lines().size(), c.warnings) << c.expected;
        if (c.warnings)
        {
            EXPECT_NE(warnings.Lines()[0].find("passed to Package 'receiver' could not be Lua keys"), std::string::npos)
                << warnings.Lines()[0];
        }
    }
    EXPECT_EQ(lua_gettop(t.engine->GetState()), 0);
}

// A push that meets a Lua error in a state that is not running must surface as an exception:
// without a protected call Lua would abort the process.
TEST(LuaPush, LuaErrorsDuringAPushBecomeExceptions)
{
    TestEngine t;
    t.Start();
    // Value types look up their global; a failing __index on _G is a Lua error during the push.
    t.Run("Vector = nil Color = nil setmetatable(_G, { __index = function(_, k) error('no global ' .. k, 0) end })");
    lua_State* L = t.engine->GetState();
    const ScriptValue values[] = {
        ScriptValue::From(kelvo::structs::Vector{1, 2, 3}),
        ScriptValue::From(std::vector<ScriptValue>{ScriptValue::Integer(1), ScriptValue::From(kelvo::structs::Color{})}),
        MapOf({{ScriptValue::String("pos"), ScriptValue::From(kelvo::structs::Vector{})}}),
    };
    for (const ScriptValue& value : values)
    {
        try
        {
            lua::PushScriptValue(L, value);
            ADD_FAILURE() << "the push went through";
        }
        catch (const InvalidValue& e)
        {
            EXPECT_NE(std::string(e.what()).find("no global"), std::string::npos) << e.what();
        }
        EXPECT_EQ(lua_gettop(L), 0);
    }
    // The state stays usable.
    EXPECT_EQ(t.Run("return 'alive'").GetString(), "alive");
}

// ---- property test: random nested values of every kind ----

class ValueMaker
{
public:
    ValueMaker(std::uint32_t seed, void* known, ScriptValue foreignFunction, ScriptValue ownFunction)
        : rng_(seed), known_(known), foreign_(std::move(foreignFunction)), own_(std::move(ownFunction))
    {
    }

    ScriptValue Make(int depth)
    {
        const int kinds = depth > 0 ? 18 : 16;
        switch (Pick(kinds))
        {
        case 0: return ScriptValue::Nil();
        case 1: return ScriptValue::Boolean(Pick(2) == 1);
        case 2: return ScriptValue::Integer(static_cast<std::int64_t>(rng_()) << Pick(33));
        case 3: return ScriptValue::Number(SpecialDouble());
        case 4: return ScriptValue::String(RandomBytes());
        case 5: return ScriptValue::Userdata(kValueThingId, known_);
        case 6: return ScriptValue::Userdata(kValueThingId, &unknown_);
        case 7: return Pick(8) == 0 ? ScriptValue::Userdata(kValueThingId, nullptr) : ScriptValue::Integer(1);
        case 8: return ScriptValue::Opaque(&unknown_);
        case 9: return Pick(8) == 0 ? foreign_ : own_;
        case 10: return ScriptValue::From(kelvo::structs::Vector{Float(), Float(), Float()});
        case 11: return ScriptValue::From(kelvo::structs::Rotator{Float(), Float(), Float()});
        case 12: return ScriptValue::From(kelvo::structs::Color{Float(), Float(), Float(), Float()});
        case 13: return ScriptValue::From(kelvo::structs::Vector2D{Float(), Float()});
        case 14: return ScriptValue::Deferred(static_cast<std::int32_t>(Pick(100)));
        case 15: return ScriptValue::NewMap();
        case 16:
        {
            ScriptValue array = ScriptValue::NewArray();
            for (int i = Pick(5); i > 0; --i)
                array.GetArray()->push_back(Make(depth - 1));
            return array;
        }
        default:
        {
            ScriptValue map = ScriptValue::NewMap();
            for (int i = Pick(5); i > 0; --i)
                MapInsert(*map.GetMap(), Make(0), Make(depth - 1));
            return map;
        }
        }
    }
    // A chain deeper than any push allows.
    ScriptValue Deep(int depth)
    {
        ScriptValue v = ScriptValue::Integer(1);
        for (int i = 0; i < depth; ++i)
            v = Pick(2) ? ScriptValue::From(std::vector<ScriptValue>{v}) : MapOf({{Make(0), v}});
        return v;
    }
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

private:
    double SpecialDouble()
    {
        const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), -0.0, 5e-324, 1.5, 1e308};
        return Pick(3) == 0 ? specials[Pick(7)] : std::ldexp(static_cast<double>(rng_()), Pick(200) - 100);
    }
    float Float() { return static_cast<float>(SpecialDouble()); }
    std::string RandomBytes()
    {
        std::string s(static_cast<std::size_t>(Pick(12)), '\0');
        for (char& c : s)
            c = static_cast<char>(rng_());
        return s;
    }

    std::mt19937 rng_;
    void* known_;
    int unknown_ = 0;
    ScriptValue foreign_;
    ScriptValue own_;
};

TEST(LuaPush, RandomNestedValuesNeverTakeTheProcessDown)
{
    WarningRecorder warnings;
    TestEngine other;
    other.Start();
    TestEngine t;
    t.AddClass("Thing", kValueThingId);
    t.Start();
    int known = 0;
    t.engine->OnEntityCreated(UserdataPair{kValueThingId, &known});
    // A script function of the receiving state that walks whatever it is given.
    const ScriptValue walk = t.Run(R"(
        local function walk(x, seen)
            if type(x) ~= 'table' or seen[x] then return 1 end
            seen[x] = true
            local n = 1
            for k, v in pairs(x) do n = n + walk(k, seen) + walk(v, seen) end
            return n
        end
        return function(x) return walk(x, {}) end)");
    ASSERT_EQ(walk.Kind(), ScriptValueKind::Function) << t.LastError();
    ValueMaker maker(20261213u, &known, other.Run("return function() end"), walk);
    lua_State* L = t.engine->GetState();

    int pushed = 0, refused = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const ScriptValue value = i % 100 == 99 ? maker.Deep(60 + maker.Pick(20)) : maker.Make(1 + maker.Pick(6));
        // Straight onto the stack of the idle state ...
        bool ok = true;
        try
        {
            lua::PushScriptValue(L, value);
        }
        catch (const std::exception&)
        {
            ok = false;
        }
        // A refused push leaves the stack as it was; a push adds exactly one value.
        ASSERT_EQ(lua_gettop(L), ok ? 1 : 0) << "iteration " << i;
        if (ok)
        {
            ++pushed;
            try
            {
                ScriptValue back;
                lua::ReadLuaValue(L, -1, back);
            }
            catch (const std::exception&)
            {
                // Some kinds have no way back (opaque pointers); reading them is a plain error.
            }
            lua_settop(L, 0);
        }
        else
            ++refused;
        // ... and as the argument of a call into it.
        try
        {
            ScriptValue result;
            walk.GetFunction()->Call(result, {value});
        }
        catch (const std::exception&)
        {
        }
        ASSERT_EQ(lua_gettop(L), 0) << "iteration " << i;
    }
    EXPECT_GT(pushed, 1000);
    EXPECT_GT(refused, 10);
    EXPECT_EQ(t.Run("return 'alive'").GetString(), "alive");
}

// ---- text-only loading ----

std::string Precompiled(lua_State* L, const char* code)
{
    luaL_loadstring(L, code);
    std::string bytes;
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &bytes, 0);
    lua_pop(L, 1);
    return bytes;
}

TEST(LuaLoading, EveryLoaderTakesTextOnly)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kelvo-lua-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Modules");
    TestEngine t;
    t.engine->SetModuleFolder((dir / "Modules").string());
    t.Start();
    lua_State* L = t.engine->GetState();
    const std::string binary = Precompiled(L, "return 'ran binary'");
    {
        std::ofstream(dir / "binary.luac", std::ios::binary) << binary;
        std::ofstream(dir / "text.lua", std::ios::binary) << "return 'ran text', ...";
        std::ofstream(dir / "Modules" / "binmod.lua", std::ios::binary) << binary;
    }
    lua_pushlstring(L, binary.data(), binary.size());
    lua_setglobal(L, "BINARY");
    lua_pushstring(L, dir.string().c_str());
    lua_setglobal(L, "DIR");

    struct Case
    {
        const char* code; // returns a text
        const char* expected;
    };
    const Case cases[] = {
        // Precompiled chunks are refused whatever mode is asked for.
        {"return select(2, load(BINARY))", "attempt to load a binary chunk"},
        {"return select(2, load(BINARY, 'b', 'b'))", "attempt to load a binary chunk"},
        {"return select(2, load(BINARY, 'bt', 'bt', {}))", "attempt to load a binary chunk"},
        {"local done = false return select(2, load(function() if done then return nil end done = true "
         "return BINARY end))",
         "attempt to load a binary chunk"},
        {"return select(2, loadfile(DIR .. '/binary.luac'))", "attempt to load a binary chunk"},
        {"return select(2, loadfile(DIR .. '/binary.luac', 'b'))", "attempt to load a binary chunk"},
        {"return select(2, pcall(dofile, DIR .. '/binary.luac'))", "attempt to load a binary chunk"},
        {"package.path = DIR .. '/Modules/?.lua' return select(2, pcall(require, 'binmod'))",
         "attempt to load a binary chunk"},
        // Text keeps working, with chunk names, environments, readers and errors as before.
        {"return load('return 1 + 1')() .. ''", "2"},
        {"return load('return x', 'chunk', 't', { x = 'from env' })()", "from env"},
        {"local parts = { 'return ', '\"pie', 'ces\"' } local i = 0 "
         "return load(function() i = i + 1 return parts[i] end)()",
         "pieces"},
        {"return select(2, load('this is not lua', '=named'))", "named:1:"},
        {"return select(2, load(function() return {} end))", "reader function must return a string"},
        {"return loadfile(DIR .. '/text.lua')('arg') .. ''", "ran text"},
        {"return select(2, loadfile(DIR .. '/text.lua', 't', {})) == nil and 'env ok' or 'bad'", "env ok"},
        {"return dofile(DIR .. '/text.lua')", "ran text"},
        {"return select(2, loadfile(DIR .. '/missing.lua'))", "cannot open"},
    };
    for (const Case& c : cases)
    {
        const ScriptValue r = t.Run(c.code);
        ASSERT_EQ(r.Kind(), ScriptValueKind::String) << c.code << " " << t.LastError();
        EXPECT_NE(r.GetString().find(c.expected), std::string::npos) << c.code << " -> " << r.GetString();
    }
    // The engine's own runner, used for package files, refuses them too.
    EXPECT_TRUE(t.Run(binary, "binary").IsNil());
    EXPECT_NE(t.LastError().find("attempt to load a binary chunk"), std::string::npos) << t.LastError();
    std::filesystem::remove_all(dir);
}

TEST(LuaLoading, ClientStatesAlsoLoadTextOnly)
{
    TestEngine t;
    t.engine->Initialize(false);
    lua_State* L = t.engine->GetState();
    const std::string binary = Precompiled(L, "return 1");
    lua_pushlstring(L, binary.data(), binary.size());
    lua_setglobal(L, "BINARY");
    const ScriptValue r = t.Run("return select(2, load(BINARY))");
    ASSERT_EQ(r.Kind(), ScriptValueKind::String) << t.LastError();
    EXPECT_NE(r.GetString().find("attempt to load a binary chunk"), std::string::npos) << r.GetString();
    // The file loaders stay switched off there.
    EXPECT_TRUE(t.Run("return dofile('x')").IsNil());
    EXPECT_NE(t.LastError().find("Disabled function was called."), std::string::npos) << t.LastError();
}

// os.exit in a server state never ends the process: it asks the host for the stop Server.Stop()
// asks for, and keeps the first status for the end of the process; without a server it is a script
// error. A client state keeps it switched off.
int g_ScriptStops = 0;

TEST(LuaOs, ExitAsksTheServerToStopInsteadOfEndingTheProcess)
{
    TestEngine t;
    t.Start();
    SetScriptStopFunction([] { ++g_ScriptStops; });
    const ScriptValue r = t.Run("os.exit(false) os.exit(9) return 'returned'");
    SetScriptStopFunction(nullptr);
    ASSERT_EQ(r.Kind(), ScriptValueKind::String) << t.LastError();
    EXPECT_EQ(r.GetString(), "returned");
    EXPECT_EQ(g_ScriptStops, 2);
    EXPECT_EQ(ExitStatusAfterStop(), 1) << "the first status is kept";

    EXPECT_TRUE(t.Run("os.exit(2)").IsNil());
    EXPECT_NE(t.LastError().find("There is no server running."), std::string::npos) << t.LastError();

    TestEngine client;
    client.Start(false);
    EXPECT_TRUE(client.Run("os.exit(0)").IsNil());
    EXPECT_NE(client.LastError().find("Disabled function was called."), std::string::npos) << client.LastError();
}
} // namespace

namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListsRecycled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kListsRecycled = false;
#else
constexpr bool kListsRecycled = true;
#endif
#else
constexpr bool kListsRecycled = true;
#endif
} // namespace

// A table read from a script (an argument, mostly) lives for one call: its list comes back emptied
// to the thread that drops it and is handed out again with its buffer, instead of two allocations
// per read. Its items are released when it is dropped, not when it is next used: a script function
// in it must not stay referenced.
TEST(LuaRead, ShortListsAreReusedWithTheirBufferAndReleaseTheirItemsAtOnce)
{
    if (!kListsRecycled)
        GTEST_SKIP() << "lists are not recycled under AddressSanitizer";
    TestEngine t;
    t.Start();
    ScriptValue first = t.Run("local t = {} for i = 1, 20 do t[i] = i end return t");
    ASSERT_EQ(first.Kind(), ScriptValueKind::Array) << t.LastError();
    const ScriptArray* list = first.GetArray().get();
    first = ScriptValue();
    const ScriptValue second = t.Run("return {1, 2}");
    ASSERT_EQ(second.Kind(), ScriptValueKind::Array) << t.LastError();
    EXPECT_EQ(second.GetArray().get(), list);
    EXPECT_GE(second.GetArray()->capacity(), 20u);
    ASSERT_EQ(second.GetArray()->size(), 2u);
    EXPECT_EQ((*second.GetArray())[1].GetInteger(), 2);

    // A list that grew past what is kept is freed, not handed out again.
    ScriptValue grown = t.Run("return {1}");
    ASSERT_EQ(grown.Kind(), ScriptValueKind::Array);
    for (int i = 0; i < 200; ++i)
        grown.GetArray()->push_back(ScriptValue::Integer(i));
    grown = ScriptValue();
    for (int i = 0; i < 10; ++i)
        EXPECT_LT(t.Run("return {1}").GetArray()->capacity(), 200u);

    ScriptValue holder = t.Run("W = setmetatable({}, {__mode = 'v'}) local f = function() end W[1] = f "
                               "return {f, {f}}");
    ASSERT_EQ(holder.Kind(), ScriptValueKind::Array) << t.LastError();
    holder = ScriptValue();
    const ScriptValue gone = t.Run("collectgarbage() collectgarbage() return W[1] == nil");
    EXPECT_TRUE(gone.Kind() == ScriptValueKind::Boolean && gone.GetBoolean()) << t.LastError();
}

// A list dropped on another thread goes to that thread's lists, which are freed when it ends; the
// reading thread goes on with its own.
TEST(LuaRead, ListsDroppedOnAnotherThreadStayThere)
{
    TestEngine t;
    t.Start();
    std::vector<ScriptValue> values;
    for (int i = 0; i < 12; ++i)
        values.push_back(t.Run("return {1, {2, 3}, 'x'}"));
    std::thread([moved = std::move(values)]() mutable {
        moved.clear();
        moved.push_back(ScriptValue::NewArray());
    }).join();
    const ScriptValue again = t.Run("return {4, 5}");
    ASSERT_EQ(again.Kind(), ScriptValueKind::Array) << t.LastError();
    EXPECT_EQ((*again.GetArray())[1].GetInteger(), 5);
}
