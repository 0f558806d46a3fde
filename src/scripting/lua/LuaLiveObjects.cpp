// The live-object list of a class table (`__entities`): scripts read it as a gapless list in the
// order the objects were announced, while a destroy only leaves a gap that the next read closes,
// so destroying n objects costs O(n) in all rather than O(n) each.
//
// `__entities` is an empty table whose metatable serves every read: `#` gives the live count,
// `[i]` the i-th live object, `pairs` and `ipairs` walk them in order, writes are refused. The
// metatable (kept in the class table as `__live`) holds the state:
//   list    objects by place, with gaps (nil) where destroyed ones stood
//   slots   object pointer -> its place in list
//   size    places used in list (gaps included); holes: gaps among them
// While there is no gap, its __index is the list itself, so reads cost what a plain table read
// costs; the first gap swaps in a function that closes the gaps before it reads.
#include "scripting/lua/LuaInternal.h"

#include <cstring>

namespace kelvo::scripting::lua
{
namespace
{
constexpr const char* kLiveKey = "__live";

void* StoredPointer(lua_State* L, int index)
{
    void* p = nullptr;
    if (lua_type(L, index) == LUA_TUSERDATA && lua_rawlen(L, index) == sizeof(void*))
        std::memcpy(&p, lua_touserdata(L, index), sizeof(void*));
    return p;
}

lua_Integer GetInteger(lua_State* L, int table, const char* key)
{
    lua_getfield(L, table, key);
    const lua_Integer value = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return value;
}

void SetInteger(lua_State* L, int table, const char* key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, table, key);
}

// Reads go straight to `list` (no gap) or through the gap-closing function.
void SetReadPath(lua_State* L, int state, bool gaps)
{
    lua_getfield(L, state, gaps ? "gapped" : "list");
    lua_setfield(L, state, "__index");
}

// Moves the live objects into a new list without gaps, in order. A new table rather than moving
// them down in place: filled from 1 up, every entry lands in the table's array part.
void CloseGaps(lua_State* L, int state)
{
    if (GetInteger(L, state, "holes") == 0)
        return;
    const int top = lua_gettop(L);
    lua_checkstack(L, 5);
    lua_getfield(L, state, "list");
    const int list = lua_gettop(L);
    lua_getfield(L, state, "slots");
    const int slots = lua_gettop(L);
    const lua_Integer size = GetInteger(L, state, "size");
    const lua_Integer live = size - GetInteger(L, state, "holes");
    lua_createtable(L, static_cast<int>(live > 0 ? live : 0), 0);
    const int fresh = lua_gettop(L);
    lua_Integer kept = 0;
    for (lua_Integer i = 1; i <= size; ++i)
    {
        if (lua_rawgeti(L, list, i) == LUA_TNIL)
        {
            lua_pop(L, 1);
            continue;
        }
        ++kept;
        if (kept != i)
            if (void* p = StoredPointer(L, -1))
            {
                lua_pushinteger(L, kept);
                lua_rawsetp(L, slots, p);
            }
        lua_rawseti(L, fresh, kept);
    }
    lua_pushvalue(L, fresh);
    lua_setfield(L, state, "list");
    SetInteger(L, state, "size", kept);
    SetInteger(L, state, "holes", 0);
    SetReadPath(L, state, false);
    lua_settop(L, top);
}

// __index while there are gaps: close them, then read.
int GappedIndexBody(lua_State* L)
{
    const int state = lua_upvalueindex(1);
    CloseGaps(L, state);
    lua_getfield(L, state, "list");
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

int LiveLengthBody(lua_State* L)
{
    const int state = lua_upvalueindex(1);
    lua_pushinteger(L, GetInteger(L, state, "size") - GetInteger(L, state, "holes"));
    return 1;
}

// The stateless step of pairs: the place after i and its object, nothing at the end.
int LiveNextBody(lua_State* L)
{
    const lua_Integer i = luaL_checkinteger(L, 2) + 1;
    if (lua_rawgeti(L, 1, i) == LUA_TNIL)
        return 0;
    lua_pushinteger(L, i);
    lua_insert(L, -2);
    return 2;
}

// pairs(list) (and pairs(Class) through it) walks the live objects in order, like ipairs.
int LivePairsBody(lua_State* L)
{
    const int state = lua_upvalueindex(1);
    CloseGaps(L, state);
    lua_pushcfunction(L, Native<LiveNextBody>);
    lua_getfield(L, state, "list");
    lua_pushinteger(L, 0);
    return 3;
}

int LiveReadOnlyBody(lua_State*)
{
    throw std::runtime_error("This table is read-only.");
}

// The state table of the class at cls, pushed; false (nothing pushed) when a script replaced it.
bool PushState(lua_State* L, int cls)
{
    lua_getfield(L, cls, kLiveKey);
    if (lua_istable(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}
} // namespace

void CreateLiveObjectList(lua_State* L, int cls)
{
    cls = lua_absindex(L, cls);
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, 6);
    lua_newtable(L); // __entities: every read and write goes through the metatable below
    lua_createtable(L, 0, 12);
    const int state = lua_gettop(L);
    lua_newtable(L);
    lua_setfield(L, state, "list");
    lua_newtable(L);
    lua_setfield(L, state, "slots");
    SetInteger(L, state, "size", 0);
    SetInteger(L, state, "holes", 0);
    lua_pushvalue(L, state);
    lua_pushcclosure(L, Native<GappedIndexBody>, 1);
    lua_setfield(L, state, "gapped");
    lua_pushvalue(L, state);
    lua_pushcclosure(L, Native<LiveLengthBody>, 1);
    lua_setfield(L, state, "__len");
    lua_pushvalue(L, state);
    lua_pushcclosure(L, Native<LivePairsBody>, 1);
    lua_setfield(L, state, "__pairs");
    lua_pushcfunction(L, Native<LiveReadOnlyBody>);
    lua_setfield(L, state, "__newindex");
    // The list behind the metatable is not handed out to scripts.
    lua_pushboolean(L, 0);
    lua_setfield(L, state, "__metatable");
    SetReadPath(L, state, false);
    lua_pushvalue(L, state);
    lua_setmetatable(L, state - 1);
    lua_setfield(L, cls, kLiveKey);
    lua_setfield(L, cls, "__entities");
    guard.Check();
}

void AppendLiveObject(lua_State* L, int cls, int object, void* pointer)
{
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, 4);
    if (!PushState(L, cls))
        return;
    const int state = lua_gettop(L);
    const lua_Integer slot = GetInteger(L, state, "size") + 1;
    lua_getfield(L, state, "list");
    lua_pushvalue(L, object);
    lua_rawseti(L, -2, slot);
    lua_getfield(L, state, "slots");
    lua_pushinteger(L, slot);
    lua_rawsetp(L, -2, pointer);
    SetInteger(L, state, "size", slot);
    lua_settop(L, state - 1);
    guard.Check();
}

bool RemoveLiveObject(lua_State* L, int cls, void* pointer)
{
    const int top = lua_gettop(L);
    lua_checkstack(L, 6);
    if (!PushState(L, cls))
        return false;
    const int state = lua_gettop(L);
    lua_getfield(L, state, "slots");
    const int slots = lua_gettop(L);
    lua_getfield(L, state, "list");
    const int list = lua_gettop(L);
    if (!lua_istable(L, slots) || !lua_istable(L, list) || lua_rawgetp(L, slots, pointer) != LUA_TNUMBER)
    {
        lua_settop(L, top);
        return false;
    }
    const lua_Integer slot = lua_tointeger(L, -1);
    lua_pop(L, 1);
    lua_rawgeti(L, list, slot);
    if (StoredPointer(L, -1) != pointer)
    {
        lua_settop(L, top);
        return false;
    }
    const int object = lua_gettop(L);
    lua_pushnil(L);
    lua_rawsetp(L, slots, pointer);
    lua_pushnil(L);
    lua_rawseti(L, list, slot);

    lua_Integer size = GetInteger(L, state, "size");
    lua_Integer holes = GetInteger(L, state, "holes");
    const bool hadGaps = holes > 0;
    if (slot == size)
    {
        // The last place simply goes, and with it the gaps that end the list.
        --size;
        while (holes > 0 && size > 0)
        {
            if (lua_rawgeti(L, list, size) != LUA_TNIL)
            {
                lua_pop(L, 1);
                break;
            }
            lua_pop(L, 1);
            --size;
            --holes;
        }
    }
    else
    {
        ++holes;
    }
    SetInteger(L, state, "size", size);
    SetInteger(L, state, "holes", holes);
    if (hadGaps != (holes > 0))
        SetReadPath(L, state, holes > 0);
    // Closing the gaps once they outnumber the live objects bounds the list at twice the live
    // count and keeps a destroy O(1) on average.
    if (holes > 16 && holes * 2 > size)
        CloseGaps(L, state);

    lua_pushvalue(L, object);
    lua_replace(L, top + 1); // the userdata takes the state's place
    lua_settop(L, top + 1);
    return true;
}

} // namespace kelvo::scripting::lua
