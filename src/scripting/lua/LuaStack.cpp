// The stack operations of the light binding header, on the real Lua API.
#include "scripting/lua/LuaStack.h"

#include "scripting/lua/LuaInternal.h"

#include <type_traits>

// The declarations and constants that the light header copies from lua.h.
static_assert(std::is_same_v<lua_Number, double>);
// These asserts tie the constants copied into the light header to this Lua build, so a mismatched
// index or type tag fails to compile instead of misreading the stack.
static_assert(kelvo::scripting::lua::stack::kFirstUpvalue == lua_upvalueindex(1));
static_assert(kelvo::scripting::lua::stack::kNumberType == LUA_TNUMBER);
static_assert(kelvo::scripting::lua::stack::kUserdataType == LUA_TUSERDATA);
static_assert(kelvo::scripting::lua::stack::kStringType == LUA_TSTRING);

namespace kelvo::scripting::lua::stack
{
ScriptValue Read(lua_State* L, int index)
{
    return ToScriptValue(L, index);
}

void ReadScalar(lua_State* L, int index, Scalar& out)
{
    switch (lua_type(L, index))
    {
    case LUA_TNUMBER:
        // Integers are tested first so a Lua integer keeps its exact 64-bit value rather than
        // passing through a double.
        if (lua_isinteger(L, index))
        {
            out.kind = Scalar::Integer;
            out.integer = static_cast<std::int64_t>(lua_tointegerx(L, index, nullptr));
        }
        else
        {
            out.kind = Scalar::Number;
            out.number = static_cast<double>(lua_tonumberx(L, index, nullptr));
        }
        return;
    case LUA_TBOOLEAN:
        out.kind = Scalar::Boolean;
        out.boolean = lua_toboolean(L, index) != 0;
        return;
    // Nil, strings, tables and any other type report Other and leave every payload field as it
    // was.
    default: out.kind = Scalar::Other; return;
    }
}

bool ReadObject(lua_State* L, int index, UserdataPair& out, bool& destroyed)
{
    // The type test runs first, so ReadUserdata only sees userdata; when it fails, `destroyed` is
    // left unwritten.
    return lua_type(L, index) == LUA_TUSERDATA && ReadUserdata(L, index, out, &destroyed);
}

namespace
{
// The components of the value type at index, handed to make as an array; false as ReadValueType.
template <int N, class Make>
bool ReadComponents(lua_State* L, int index, ValueType type, Make&& make)
{
    // The array is filled only by a successful ReadValueType, and make never sees it otherwise.
    float c[N];
    if (!ReadValueType(L, index, type, c))
        return false;
    make(c);
    return true;
}
} // namespace

bool ReadStruct(lua_State* L, int index, structs::Vector& out)
{
    // Components arrive in the type's field order, here X, Y, Z, and are copied in that order.
    return ReadComponents<3>(L, index, ValueType::Vector, [&](const float* c) { out = {c[0], c[1], c[2]}; });
}
bool ReadStruct(lua_State* L, int index, structs::Rotator& out)
{
    return ReadComponents<3>(L, index, ValueType::Rotator, [&](const float* c) { out = {c[0], c[1], c[2]}; });
}
bool ReadStruct(lua_State* L, int index, structs::Color& out)
{
    return ReadComponents<4>(L, index, ValueType::Color, [&](const float* c) { out = {c[0], c[1], c[2], c[3]}; });
}
bool ReadStruct(lua_State* L, int index, structs::Vector2D& out)
{
    return ReadComponents<2>(L, index, ValueType::Vector2D, [&](const float* c) { out = {c[0], c[1]}; });
}

void PushInteger(lua_State* L, std::int64_t value)
{
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}

void PushString(lua_State* L, const std::string& value)
{
    // The explicit length keeps embedded zero bytes, which PushMessage would cut at the first one.
    lua_pushlstring(L, value.data(), value.size());
}

void PushMessage(lua_State* L, const char* text)
{
    lua_pushstring(L, text);
}

void PushValue(lua_State* L, const ScriptValue& value)
{
    // On a throw, PushScriptValue has already reset the stack to its height before the call.
    PushScriptValue(L, value);
}

void RaiseError(lua_State* L)
{
    lua_error(L);
    // lua_error never returns; the C++ build of Lua throws.
    std::terminate();
}

void CheckTop(lua_State* L, int top, int change)
{
    // The temporary guard checks at once; for example, with top 2 and change 1, anything but 3
    // values on the stack throws.
    LuaStackGuard(L, top, change).Check();
}

} // namespace kelvo::scripting::lua::stack
