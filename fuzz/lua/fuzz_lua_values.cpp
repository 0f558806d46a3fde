// Fuzzes what enters a Lua state from outside: nested values of every kind (keys that cannot be
// Lua keys, objects of other states, deep nesting) pushed into an idle state and read back, and
// arbitrary bytes handed to the script loaders, which must take text only.
#include "common/FuzzSupport.h"
#include "scripting/lua/LuaEngine.h"
#include "scripting/lua/LuaValues.h"

#include <lua.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace
{
using namespace kelvo::scripting;

// Reads the input front to back; past the end every read gives zeros.
struct Bytes
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint64_t Word()
    {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w = (w << 8) | Byte();
        return w;
    }
    bool Done() const { return at >= size; }
};

struct World
{
    std::unique_ptr<lua::LuaEngine> engine = std::make_unique<lua::LuaEngine>();
    std::unique_ptr<lua::LuaEngine> other = std::make_unique<lua::LuaEngine>();
    ScriptValue ownFunction;
    ScriptValue foreignFunction;
    int object = 0;

    World()
    {
        engine->SetOwnerName("fuzz");
        engine->Initialize(true);
        other->Initialize(true);
        const auto ignore = [](const ScriptLoadError&) {};
        engine->RunChunk("Vector = {} Rotator = {} Color = {} Vector2D = {}", "INTERNAL", ignore);
        ownFunction = engine->RunChunk("return function(x) return x end", "own", ignore);
        foreignFunction = other->RunChunk("return function() end", "other", ignore);
    }
};

ScriptValue MakeValue(Bytes& in, World& world, int depth)
{
    const uint8_t kind = in.Byte();
    switch (kind % 18)
    {
    case 0: return ScriptValue::Nil();
    case 1: return ScriptValue::Boolean(kind & 0x80);
    case 2: return ScriptValue::Integer(static_cast<int64_t>(in.Word()));
    case 3:
    {
        double d;
        const uint64_t w = in.Word();
        std::memcpy(&d, &w, sizeof(d));
        return ScriptValue::Number(d); // any bit pattern: NaN, infinities, denormals
    }
    case 4:
    {
        std::string s(in.Byte() % 16, '\0');
        for (char& c : s)
            c = static_cast<char>(in.Byte());
        return ScriptValue::String(s);
    }
    case 5: return ScriptValue::Userdata(in.Byte(), &world.object);
    case 6: return ScriptValue::Userdata(0, nullptr);
    case 7: return ScriptValue::Opaque(&world.object);
    case 8: return world.ownFunction;
    case 9: return world.foreignFunction;
    case 10: return ScriptValue::From(kelvo::structs::Vector{1, 2, 3});
    case 11: return ScriptValue::From(kelvo::structs::Rotator{});
    case 12: return ScriptValue::From(kelvo::structs::Color{});
    case 13: return ScriptValue::From(kelvo::structs::Vector2D{});
    case 14: return ScriptValue::Deferred(in.Byte());
    case 15:
    case 16:
    {
        if (depth > 80 || in.Done())
            return ScriptValue::NewArray();
        ScriptValue array = ScriptValue::NewArray();
        for (int n = in.Byte() % 6; n > 0; --n)
            array.GetArray()->push_back(MakeValue(in, world, depth + 1));
        return array;
    }
    default:
    {
        if (depth > 80 || in.Done())
            return ScriptValue::NewMap();
        ScriptValue map = ScriptValue::NewMap();
        for (int n = in.Byte() % 6; n > 0; --n)
        {
            ScriptValue key = MakeValue(in, world, depth + 1);
            MapInsert(*map.GetMap(), std::move(key), MakeValue(in, world, depth + 1));
        }
        return map;
    }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = []
    {
        kelvo::fuzz::QuietLogging();
        return new World();
    }();
    if (size == 0)
        return 0;
    lua_State* L = world->engine->GetState();
    if (data[0] & 1)
    {
        // The loaders: bytes as a chunk, as a reader's pieces; a precompiled chunk must be refused.
        lua_getglobal(L, "load");
        lua_pushlstring(L, reinterpret_cast<const char*>(data + 1), size - 1);
        if (lua_pcall(L, 1, 2, 0) == LUA_OK && lua_isfunction(L, -2) && size > 1 && data[1] == 0x1B)
            __builtin_trap(); // a binary chunk was accepted
        lua_settop(L, 0);
        return 0;
    }
    Bytes in{data + 1, size - 1};
    const ScriptValue value = MakeValue(in, *world, 0);
    bool pushed = true;
    try
    {
        lua::PushScriptValue(L, value);
    }
    catch (const std::exception&)
    {
        pushed = false;
    }
    if (lua_gettop(L) != (pushed ? 1 : 0))
        __builtin_trap(); // a push added more than its value, or a refused one left something behind
    if (pushed)
    {
        try
        {
            ScriptValue back;
            lua::ReadLuaValue(L, -1, back);
        }
        catch (const std::exception&)
        {
            // Some kinds have no way back (opaque pointers): a plain error.
        }
        lua_settop(L, 0);
    }
    try
    {
        ScriptValue result;
        world->ownFunction.GetFunction()->Call(result, {value});
    }
    catch (const std::exception&)
    {
    }
    if (lua_gettop(L) != 0)
        __builtin_trap(); // a call left the stack changed
    return 0;
}
