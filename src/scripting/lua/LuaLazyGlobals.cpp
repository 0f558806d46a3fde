// Globals made on their first use: most packages name few of the twenty classes and never call
// JSON, yet each class table (with its entity-class text and "ValueChange" subscriptions) costs
// every state several kilobytes. A class or built-in text waits in the registry's table of
// pending globals until a script reads its name, or (for a class) an object of it is announced
// to the state; then it is made exactly as it would have been at start.
//
// Scripts see the globals as always there, except through raw access: rawget(_G, name) and
// next(_G) skip a global not made yet. Whatever could hand the globals table to other code whole
// (pairs, getmetatable, setmetatable, their debug forms) first makes every pending global and
// takes the engine's metatable off the globals.
#include "scripting/lua/LuaInternal.h"

#include "foundation/Log.h"
#include "scripting/builtin/BuiltinScripts.h"

namespace kelvo::scripting::lua
{
namespace
{
// Registry key of the table: global name -> what makes it (a light userdata: the IClass of a
// class; a string: the name of a built-in text of the load series).
constexpr const char* kPendingKey = "pending_globals";

bool PushPendingTable(lua_State* L)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, kPendingKey) == LUA_TTABLE)
        return true;
    lua_pop(L, 1);
    return false;
}

// Runs a built-in text protected; a failure is logged as the package's own load errors are.
void RunBuiltinText(lua_State* L, const builtin::BuiltinScript& script, int args)
{
    const int base = lua_gettop(L) - args;
    lua_pushcfunction(L, CleanLuaErrorMessage);
    lua_insert(L, base + 1);
    const std::string chunk(script.chunk_name);
    int status = luaL_loadbufferx(L, script.text.data(), script.text.size(), chunk.c_str(), "t");
    if (status == LUA_OK)
    {
        lua_insert(L, base + 2);
        status = lua_pcall(L, args, 0, base + 1);
    }
    if (status != LUA_OK)
    {
        const char* message = lua_tostring(L, -1);
        ::Log(KelvoLog::Error, "Lua Error on loading file '%s':\n\t%s\n", chunk.c_str(),
              message != nullptr ? message : "(no message)");
    }
    lua_settop(L, base);
}

// Makes the class table of cls, as a global when `global`, and runs its entity-class text (with
// the class table as the text's argument).
void BuildClass(lua_State* L, IClass& cls, bool global)
{
    LuaStackGuard guard(L, 0);
    PushClassTable(L, cls);
    if (global)
    {
        lua_pushglobaltable(L);
        lua_pushlstring(L, cls.GetName().data(), cls.GetName().size());
        lua_pushvalue(L, -3);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
    const auto* handle = StateHandleOf(L);
    const builtin::BuiltinScript* text = handle != nullptr && *handle && (*handle)->builtin_texts
                                             ? builtin::FindBuiltinScript(cls.GetName())
                                             : nullptr;
    if (text != nullptr && text->step == builtin::BuiltinStep::EntityClass)
        RunBuiltinText(L, *text, 1); // takes the class table
    else
        lua_pop(L, 1);
    guard.Check();
}

// Makes what waits under the name at `key` (absolute index) in the pending table at `pending`,
// and takes it out of the table first, so that making it never starts twice.
void MakePending(lua_State* L, int pending, int key)
{
    lua_pushvalue(L, key);
    const int kind = lua_rawget(L, pending);
    if (kind == LUA_TNIL)
    {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, key);
    lua_pushnil(L);
    lua_rawset(L, pending);
    if (kind == LUA_TLIGHTUSERDATA)
    {
        auto* cls = static_cast<IClass*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        BuildClass(L, *cls, true);
        return;
    }
    // The text's other globals wait no more either: a read of one while the text runs finds
    // it as the text left it, and never runs the text again.
    lua_pushnil(L);
    while (lua_next(L, pending) != 0)
    {
        if (lua_rawequal(L, -1, -3))
        {
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, pending); // an existing key: the walk goes on
        }
        lua_pop(L, 1);
    }
    const builtin::BuiltinScript* script = builtin::FindBuiltinScript(lua_tostring(L, -1));
    lua_pop(L, 1);
    if (script != nullptr)
        RunBuiltinText(L, *script, 0);
}

// _G's __index: a pending global is made, then read raw.
int PendingIndexBody(lua_State* L)
{
    if (lua_type(L, 2) != LUA_TSTRING || !PushPendingTable(L))
        return 0;
    MakePending(L, lua_gettop(L), 2);
    lua_settop(L, 2);
    lua_rawget(L, 1);
    return 1;
}

// _G's __newindex: a script's own value for a pending name replaces what would have been made.
// A built-in text runs first, as it would have before any script: the value replaces what it set
// under that name, and its other globals are there (a text run later would overwrite them).
int PendingNewIndexBody(lua_State* L)
{
    if (lua_type(L, 2) == LUA_TSTRING && PushPendingTable(L))
    {
        const int pending = lua_gettop(L);
        lua_pushvalue(L, 2);
        if (lua_rawget(L, pending) == LUA_TSTRING)
            MakePending(L, pending, 2);
        lua_settop(L, pending);
        lua_pushvalue(L, 2);
        lua_pushnil(L);
        lua_rawset(L, pending);
        lua_pop(L, 1);
    }
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 0;
}

bool IsGlobalTable(lua_State* L, int index)
{
    lua_pushglobaltable(L);
    const bool same = lua_rawequal(L, index, -1) != 0;
    lua_pop(L, 1);
    return same;
}

// _G's __pairs: the walk covers every global.
int PendingPairsBody(lua_State* L)
{
    MakeAllPendingGlobals(L);
    lua_getglobal(L, "next");
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// setmetatable(t, mt) of the base library (kBase: t must be a table, a protected metatable
// stays) or of the debug library, which first make every pending global when t is the globals.
template <bool kBase>
int SetMetatableBody(lua_State* L)
{
    const int type = lua_type(L, 2);
    if constexpr (kBase)
        luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
    if (IsGlobalTable(L, 1))
        MakeAllPendingGlobals(L);
    if constexpr (kBase)
        if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
            return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// getmetatable(v) of the base library (kBase: the __metatable field when there is one) or of the
// debug library.
template <bool kBase>
int GetMetatableBody(lua_State* L)
{
    luaL_checkany(L, 1);
    if (IsGlobalTable(L, 1))
        MakeAllPendingGlobals(L);
    if (!lua_getmetatable(L, 1))
    {
        lua_pushnil(L);
        return 1;
    }
    if constexpr (kBase)
        luaL_getmetafield(L, 1, "__metatable"); // pushed over the metatable when present
    return 1;
}
} // namespace

void InstallPendingGlobals(lua_State* L)
{
    LuaStackGuard guard(L, 0);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kPendingKey);
    lua_pushglobaltable(L);
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, PendingIndexBody);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, PendingNewIndexBody);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, PendingPairsBody);
    lua_setfield(L, -2, "__pairs");
    lua_setmetatable(L, -2);
    lua_pushcfunction(L, SetMetatableBody<true>);
    lua_setfield(L, -2, "setmetatable");
    lua_pushcfunction(L, GetMetatableBody<true>);
    lua_setfield(L, -2, "getmetatable");
    // Only where the debug library has them (a client's reading one does not).
    if (lua_getfield(L, -1, LUA_DBLIBNAME) == LUA_TTABLE)
    {
        const std::pair<const char*, lua_CFunction> debugForms[] = {{"setmetatable", SetMetatableBody<false>},
                                                                    {"getmetatable", GetMetatableBody<false>}};
        for (const auto& [name, body] : debugForms)
        {
            const bool present = lua_getfield(L, -1, name) == LUA_TFUNCTION;
            lua_pop(L, 1);
            if (!present)
                continue;
            lua_pushcfunction(L, body);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 2);
    guard.Check();
}

void DeferClass(lua_State* L, IClass& cls)
{
    LuaStackGuard guard(L, 0);
    if (std::shared_ptr<LuaStateHandle>* handle = StateHandleOf(L); handle != nullptr && *handle)
        (*handle)->classes_by_type[cls.GetTypeHash()] = &cls;
    if (!PushPendingTable(L))
        return;
    lua_pushlstring(L, cls.GetName().data(), cls.GetName().size());
    lua_pushlightuserdata(L, &cls);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    // The class's entry by type id says "not made yet" until it is.
    if (PushClassesTable(L))
    {
        lua_pushlightuserdata(L, &cls);
        lua_rawseti(L, -2, static_cast<lua_Integer>(cls.GetTypeHash()));
        lua_pop(L, 1);
    }
    guard.Check();
}

void DeferBuiltinText(lua_State* L, std::string_view global, std::string_view script)
{
    LuaStackGuard guard(L, 0);
    if (!PushPendingTable(L))
        return;
    lua_pushlstring(L, global.data(), global.size());
    lua_pushlstring(L, script.data(), script.size());
    lua_rawset(L, -3);
    lua_pop(L, 1);
    guard.Check();
}

bool MakePendingClass(lua_State* L, int classes, std::uint64_t typeId)
{
    LuaStackGuard guard(L, 0);
    if (lua_rawgeti(L, classes, static_cast<lua_Integer>(typeId)) != LUA_TLIGHTUSERDATA)
    {
        lua_pop(L, 1);
        return false;
    }
    auto* cls = static_cast<IClass*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    // Its global too, unless a script gave the name a value of its own first.
    bool global = false;
    if (PushPendingTable(L))
    {
        lua_pushlstring(L, cls->GetName().data(), cls->GetName().size());
        if (lua_rawget(L, -2) == LUA_TLIGHTUSERDATA && lua_touserdata(L, -1) == cls)
        {
            global = true;
            lua_pushlstring(L, cls->GetName().data(), cls->GetName().size());
            lua_pushnil(L);
            lua_rawset(L, -4);
        }
        lua_pop(L, 2);
    }
    BuildClass(L, *cls, global);
    guard.Check();
    return true;
}

void MakeAllPendingGlobals(lua_State* L)
{
    LuaStackGuard guard(L, 0);
    if (!PushPendingTable(L))
        return;
    const int pending = lua_gettop(L);
    // Making one may make others (a text that names a class): take the first left each time.
    for (;;)
    {
        lua_pushnil(L);
        if (lua_next(L, pending) == 0)
            break;
        lua_pop(L, 1);
        MakePending(L, pending, lua_gettop(L));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // Nothing waits any more: the globals table goes back to plain (unless a script replaced
    // the engine's metatable already, which stays).
    lua_pushglobaltable(L);
    if (lua_getmetatable(L, -1))
    {
        if (lua_getfield(L, -1, "__index") == LUA_TFUNCTION && lua_tocfunction(L, -1) == &PendingIndexBody)
        {
            lua_pushnil(L);
            lua_setmetatable(L, -4);
        }
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
    guard.Check();
}
} // namespace kelvo::scripting::lua
