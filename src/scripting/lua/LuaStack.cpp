// The stack operations of the light binding header, on the real Lua API.
#include "scripting/lua/LuaStack.h"

#include "scripting/lua/LuaInternal.h"

#include <type_traits>

// The declarations and constants that the light header copies from lua.h.
static_assert(std::is_same_v<lua_Number, double>);
static_assert(kelvo::scripting::lua::stack::kFirstUpvalue == lua_upvalueindex(1));
static_assert(kelvo::scripting::lua::stack::kNumberType == LUA_TNUMBER);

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
    default: out.kind = Scalar::Other; return;
    }
}

bool ReadObject(lua_State* L, int index, UserdataPair& out)
{
    return lua_type(L, index) == LUA_TUSERDATA && ReadUserdata(L, index, out);
}

bool ReadString(lua_State* L, int index, std::string& out)
{
    if (lua_type(L, index) != LUA_TSTRING)
        return false;
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    out.assign(text, length);
    return true;
}

void PushInteger(lua_State* L, std::int64_t value)
{
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}

void PushString(lua_State* L, const std::string& value)
{
    lua_pushlstring(L, value.data(), value.size());
}

void PushMessage(lua_State* L, const char* text)
{
    lua_pushstring(L, text);
}

void PushValue(lua_State* L, const ScriptValue& value)
{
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
    LuaStackGuard(L, top, change).Check();
}

} // namespace kelvo::scripting::lua::stack
