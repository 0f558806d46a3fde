// The few Lua stack operations that the binding trampolines need, behind a light header (the
// state is only forward-declared), and the one catch that turns a C++ exception into a Lua error.
#pragma once

#include "scripting/ScriptValue.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

struct lua_State;

// The few functions of the Lua API that every entry point calls, declared as lua.h declares them
// (LuaStack.cpp includes both, so a difference does not compile) and called straight from the
// entry points instead of through a wrapper.
extern "C" {
int lua_gettop(lua_State* L);
int lua_type(lua_State* L, int idx);
double lua_tonumberx(lua_State* L, int idx, int* isnum);
void* lua_touserdata(lua_State* L, int idx);
const char* lua_tolstring(lua_State* L, int idx, std::size_t* len);
void lua_pushnil(lua_State* L);
void lua_pushnumber(lua_State* L, double n);
void lua_pushboolean(lua_State* L, int b);
}

namespace kelvo::scripting::lua
{
using CFunction = int (*)(lua_State*);

namespace stack
{
// lua_upvalueindex(1) and LUA_TNUMBER of this Lua build (checked in LuaStack.cpp).
inline constexpr int kFirstUpvalue = -1000000 - 1000 - 1;
inline constexpr int kNumberType = 3;
inline constexpr int kUserdataType = 7;

inline int Top(lua_State* L)
{
    return lua_gettop(L);
}
// The light userdata in the running C closure's first upvalue.
inline void* Upvalue(lua_State* L)
{
    return lua_touserdata(L, kFirstUpvalue);
}
// The value at index as a ScriptValue (the same reading as every other way into native code).
ScriptValue Read(lua_State* L, int index);
// A number or boolean at index, read without building a value: what it was, and its payload.
struct Scalar
{
    enum Kind : std::uint8_t
    {
        Integer,
        Number,
        Boolean,
        Other,
    } kind = Other;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
};
void ReadScalar(lua_State* L, int index, Scalar& out);
// A number at index as a double (an integer converted as Lua converts it); false for anything else.
inline bool ReadNumber(lua_State* L, int index, double& out)
{
    if (lua_type(L, index) != kNumberType)
        return false;
    out = lua_tonumberx(L, index, nullptr);
    return true;
}
// An object (a userdata of a class table) at index: its type id and address; false for anything
// else. A destroyed object keeps its class's type id; `destroyed` says whether it is one.
bool ReadObject(lua_State* L, int index, UserdataPair& out, bool& destroyed);
// A userdata at index (an object or not): what a method's object must be.
inline bool IsUserdata(lua_State* L, int index)
{
    return lua_type(L, index) == kUserdataType;
}
// A value-type table at index (its metatable the global of the type's name, compared as every
// conversion compares it): its components, read with normal indexing (a missing or non-number
// field is 0). False for anything else, which the caller hands to the generic conversion.
bool ReadStruct(lua_State* L, int index, structs::Vector& out);
bool ReadStruct(lua_State* L, int index, structs::Rotator& out);
bool ReadStruct(lua_State* L, int index, structs::Color& out);
bool ReadStruct(lua_State* L, int index, structs::Vector2D& out);
template <class T>
inline constexpr bool kIsStruct = std::is_same_v<T, structs::Vector> || std::is_same_v<T, structs::Rotator> ||
                                  std::is_same_v<T, structs::Color> || std::is_same_v<T, structs::Vector2D>;
// A Lua string at index: its bytes (owned by Lua while the value stays on the stack); false for any
// other value. Inline: the libraries whose bindings read texts need no object of this library's for it.
inline constexpr int kStringType = 4;
inline bool ReadString(lua_State* L, int index, const char*& data, std::size_t& length)
{
    if (lua_type(L, index) != kStringType)
        return false;
    data = lua_tolstring(L, index, &length);
    return true;
}

inline void PushNil(lua_State* L)
{
    lua_pushnil(L);
}
inline void PushBoolean(lua_State* L, bool value)
{
    lua_pushboolean(L, value ? 1 : 0);
}
void PushInteger(lua_State* L, std::int64_t value);
inline void PushNumber(lua_State* L, double value)
{
    lua_pushnumber(L, value);
}
void PushString(lua_State* L, const std::string& value);
// A zero-terminated text (an exception's message), copied by Lua.
void PushMessage(lua_State* L, const char* text);
// Any value; throws (InvalidValue, std::runtime_error) with the stack unchanged.
void PushValue(lua_State* L, const ScriptValue& value);

// Raises the Lua error whose message is on top of the stack.
[[noreturn]] void RaiseError(lua_State* L);
// Throws the "Lua Stack Error" text unless the stack is `change` values above `top`.
void CheckTop(lua_State* L, int top, int change);

// The Lua thread (coroutine) whose native call is running on this OS thread, innermost first;
// an engine asks it who called (it belongs to that engine when it shares the engine's handle).
inline constinit thread_local lua_State* t_RunningThread = nullptr;

// Keeps the running thread visible to the engine's caller lookups during a native call.
class CallScope
{
public:
    explicit CallScope(lua_State* L) : previous_(t_RunningThread) { t_RunningThread = L; }
    ~CallScope() { t_RunningThread = previous_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    lua_State* previous_;
};
} // namespace stack

// Every native function that Lua can reach is wrapped by Native<F>: a C++ exception thrown by the
// body becomes a Lua error carrying the exception's text, verbatim. The body's locals are destroyed
// while the exception unwinds to the catch, the text is pushed inside it, and the Lua error is
// raised only after the catch block has ended: the wrapper itself holds no C++ object, so none is
// alive across the Lua unwind, and it folds into its caller's frame (every bound call passes
// here). Lua's own errors (which this C++ build of Lua throws as non-std exceptions) pass through
// untouched.
template <CFunction F>
[[gnu::always_inline]] inline bool RunCaught(lua_State* L, int& results)
{
    try
    {
        results = F(L);
        return true;
    }
    catch (const std::exception& e)
    {
        stack::PushMessage(L, e.what());
    }
    return false;
}

template <CFunction F>
int Native(lua_State* L)
{
    int results = 0;
    if (RunCaught<F>(L, results))
        return results;
    stack::RaiseError(L); // the message is on the stack; the catch has ended
}
} // namespace kelvo::scripting::lua
