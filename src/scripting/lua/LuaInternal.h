// Private helpers of the Lua engine: the stack guard, the error
// message handler and the registry keys. Included only by the engine's own .cpp files (it pulls in
// the Lua headers).
#pragma once

#include "scripting/ScriptInterfaces.h"
#include "scripting/lua/LuaStack.h"
#include "scripting/lua/LuaValues.h"

#include <lua.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::scripting::lua
{

// Checks that an operation left the stack with the size it promised.
class LuaStackGuard
{
public:
    LuaStackGuard(lua_State* L, int expected_change) : L_(L), top_(lua_gettop(L)), change_(expected_change) {}
    // A guard for a size taken earlier.
    LuaStackGuard(lua_State* L, int top, int expected_change) : L_(L), top_(top), change_(expected_change) {}
    // Throws std::runtime_error with the "Lua Stack Error: ..." text when the promise is broken.
    void Check() const
    {
        if (lua_gettop(L_) - top_ != change_)
            Fail();
    }
    int Top() const { return top_; }

private:
    [[noreturn]] void Fail() const;
    lua_State* L_;
    int top_;
    int change_;
};

// The message handler of protected calls: "- [0] " + the cleaned message + one line per visible
// script frame. Built-in chunks (names beginning with "INTERNAL") and native frames never show.
int CleanLuaErrorMessage(lua_State* L);
// The same cleaning applied to a message text alone (no traceback): positions inside built-in
// chunks are dropped and [string "name"] becomes [name]. Linear in the text's length.
std::string CleanErrorText(std::string_view message);
// The longest error text a report carries; a longer one is cut (on a character boundary) and
// gets a note that says how much was left out. A traceback that ends the text (a report carried
// inside another) is kept: the text before it is cut.
inline constexpr std::size_t kMaxErrorText = 3 * 1024;
std::string BoundErrorText(std::string_view message);
// The longest traceback a report carries: beyond it the first and last frames stay, and one line
// says how many levels were left out between them.
inline constexpr std::size_t kMaxTraceText = 4 * 1024;

// Registry keys of the engine's tables.
inline constexpr const char* kClassesKey = "classes";
inline constexpr const char* kUserdataKey = "userdata";

// The memory of an object's userdata: the native address, and the object's dense number (0 when
// it has none), kept so that a value read back from a script finds the same entry again even
// after the object's class metatable was swapped for the destroyed one.
// `type` is the class the object was made for: a script with the debug library can swap a
// userdata's metatable, and a pointer must never be read as another class than its own. `tag`
// tells the engine's own objects from any other userdata of the same size; a finaliser run by a
// script clears it, so the object's reference is given back only once.
struct ObjectBlock
{
    void* pointer;
    std::uint64_t type;
    std::uint32_t key;
    std::uint32_t tag;
};
inline constexpr std::uint32_t kObjectTag = 0x4B6C766Fu;
// The block of the engine's object at index (a userdata); false for any other userdata.
inline bool ReadObjectBlock(lua_State* L, int index, ObjectBlock& out)
{
    if (lua_rawlen(L, index) != sizeof(ObjectBlock))
        return false;
    std::memcpy(&out, lua_touserdata(L, index), sizeof(out));
    return out.tag == kObjectTag;
}
// The userdata table's entry of an object is under its dense number when it has one, else under
// its address. Pushes the entry (nil when there is none) and returns its type.
inline int GetObjectEntry(lua_State* L, int table, const UserdataPair& object)
{
    return object.key != 0 ? lua_rawgeti(L, table, object.key) : lua_rawgetp(L, table, object.pointer);
}
// Sets the entry to the value on top of the stack, which it pops.
inline void SetObjectEntry(lua_State* L, int table, const UserdataPair& object)
{
    if (object.key != 0)
        lua_rawseti(L, table, object.key);
    else
        lua_rawsetp(L, table, object.pointer);
}

// The state's extra space holds a pointer to its engine's state handle; threads (coroutines)
// inherit it, so any lua_State of the engine finds it.
inline std::shared_ptr<LuaStateHandle>* StateHandleOf(lua_State* L)
{
    return *static_cast<std::shared_ptr<LuaStateHandle>**>(lua_getextraspace(L));
}
inline void AttachStateHandle(lua_State* L, std::shared_ptr<LuaStateHandle>* handle)
{
    *static_cast<std::shared_ptr<LuaStateHandle>**>(lua_getextraspace(L)) = handle;
}
// The main state of the engine that L belongs to (L itself when no engine is attached).
inline lua_State* MainState(lua_State* L)
{
    auto* handle = StateHandleOf(L);
    return handle && *handle ? (*handle)->state : L;
}

// Pushes the state's table of class tables (by type id) or of object userdata and says true; a
// script can reach the registry (the debug library of a server state) and put anything in its
// place, so anything but a table is popped and false is returned: the caller gives up on this state.
inline bool PushRegistryTable(lua_State* L, int LuaStateHandle::*ref, const char* name)
{
    const auto* handle = StateHandleOf(L);
    const int type = handle != nullptr && *handle && (**handle).*ref != LUA_NOREF
                         ? lua_rawgeti(L, LUA_REGISTRYINDEX, (**handle).*ref)
                         : lua_getfield(L, LUA_REGISTRYINDEX, name);
    if (type == LUA_TTABLE)
        return true;
    lua_pop(L, 1);
    return false;
}
inline bool PushClassesTable(lua_State* L)
{
    return PushRegistryTable(L, &LuaStateHandle::classesRef, kClassesKey);
}
inline bool PushUserdataTable(lua_State* L)
{
    return PushRegistryTable(L, &LuaStateHandle::userdataRef, kUserdataKey);
}
// Raw reads and writes of a named field: the engine's own work on class tables runs outside any
// protected call (an object announced from native code), where a metamethod that a script set
// could raise an error that nothing catches. t is an absolute index.
inline int RawGetField(lua_State* L, int t, const char* name)
{
    lua_pushstring(L, name);
    return lua_rawget(L, t);
}
// Sets t[name] to the value on top of the stack, which it pops.
inline void RawSetField(lua_State* L, int t, const char* name)
{
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, t);
}
// Pushes t[name] (raw) and says true when it is a table; otherwise pushes nothing and says false.
// For the engine's own tables kept in fields that scripts can overwrite (rawset on a class table).
inline bool PushTableField(lua_State* L, int t, const char* name)
{
    if (RawGetField(L, t, name) == LUA_TTABLE)
        return true;
    lua_pop(L, 1);
    return false;
}

// Pushes a boolean, an integer or a number (nothing to convert, nothing that can fail) and says
// true; pushes nothing and says false for any other kind. Inline, so that the hot paths (event
// arguments, bound results) skip the general conversion for these.
inline bool PushScalarValue(lua_State* L, const ScriptValue& v)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Boolean: lua_pushboolean(L, v.GetBoolean()); return true;
    case ScriptValueKind::Integer: lua_pushinteger(L, static_cast<lua_Integer>(v.GetInteger())); return true;
    // A double keeps its value: nothing is flushed to zero or rounded.
    case ScriptValueKind::Number: lua_pushnumber(L, v.GetNumber()); return true;
    default: return false;
    }
}

// The value types that travel as tables whose metatable is the global of the type's name, in the
// order a metatable is compared with those globals.
enum class ValueType
{
    Vector,
    Rotator,
    Color,
    Vector2D,
    None,
};
// Which value type the table at absolute index t is (None for any other table).
ValueType MatchValueType(lua_State* L, int t);
// The type's components of the table at absolute index t, in field order, read with normal
// indexing (a missing or non-number field is 0).
void ReadValueTypeComponents(lua_State* L, int t, ValueType type, float* out);
// The components when the value at index is a table of that type as MatchValueType would name it;
// false (the stack unchanged) for anything else.
bool ReadValueType(lua_State* L, int index, ValueType type, float* out);

// The field of a class's destroyed-object metatable that holds the class's type id (the live
// metatable, the class table, holds it as "__id").
inline constexpr const char* kDestroyedIdKey = "__destroyed_id";
// A userdata at index that carries an object: its address and its class's type id (0 without a
// class; a destroyed object keeps its class's id, and *destroyed, when given, says it is one);
// false for a userdata of another size.
bool ReadUserdata(lua_State* L, int index, UserdataPair& out, bool* destroyed = nullptr);

// How deep a table may nest when it is read into a value (deeper is a Lua error, like a cycle).
inline constexpr int kMaxTableDepth = 64;

// Class tables and the callables made from native bindings.
void CreateClassesRegistry(lua_State* L);
// Moves the live entries of the object userdata table into a new table of their own size (the old
// one is garbage then); LuaEngine::CollectAfterBurst says when.
void CompactUserdataTable(lua_State* L);
void PushClassTable(lua_State* L, IClass& cls);
void PushBoundFunction(lua_State* L, IFunction& function);
void PushPropertyGetter(lua_State* L, IProperty& property);
void PushPropertySetter(lua_State* L, IProperty& property);
void PushStaticValue(lua_State* L, IStaticValue& value);

// Globals made on first use (LuaLazyGlobals.cpp). Install once, after the standard libraries and
// before anything is deferred; the globals table then carries the engine's metatable.
void InstallPendingGlobals(lua_State* L);
// The class waits until its global is read or an object of it is announced.
void DeferClass(lua_State* L, IClass& cls);
// The built-in text of the load series named `script` runs when `global` is first read.
void DeferBuiltinText(lua_State* L, std::string_view global, std::string_view script);
// Makes the class of typeId when it is still waiting (its entry in the classes table at the
// absolute index `classes` is its IClass); false when there was nothing to make.
bool MakePendingClass(lua_State* L, int classes, std::uint64_t typeId);
// Makes every global still waiting and takes the engine's metatable off the globals table.
void MakeAllPendingGlobals(lua_State* L);

// The class's list of live objects (`__entities`), read by scripts as a gapless list in the order
// the objects were announced; a removal costs O(1) on average (LuaLiveObjects.cpp).
// Sets `__entities` and its state on the class table at `cls`.
void CreateLiveObjectList(lua_State* L, int cls);
// An object's userdata carries this many user values; the first holds its place in the list.
inline constexpr int kObjectUserValues = 1;
// Appends the object userdata at `object` (an absolute index) to the class at `cls`.
void AppendLiveObject(lua_State* L, int cls, int object);
// Takes the object userdata at `object` (an absolute index) out of the list (the later ones keep
// their order); false when the list does not hold it. The stack is left as it was.
bool RemoveLiveObject(lua_State* L, int cls, int object);

} // namespace kelvo::scripting::lua
