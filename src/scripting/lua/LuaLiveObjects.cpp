// The live-object list of a class table (`__entities`): scripts read it as a gapless list in the
// order the objects were announced, while a destroy only leaves a gap that the next read closes,
// so destroying n objects costs O(n) in all rather than O(n) each.
//
// `__entities` is an empty table whose metatable serves every read: `#` gives the live count,
// `[i]` the i-th live object, `pairs` and `ipairs` walk them in order, writes are refused. The
// metatable (kept in the class table as `__live`) holds the state:
//   list   objects by place, with gaps (nil) where destroyed ones stood
//   size   places used in list (gaps included); holes: gaps among them
// Each object's place is its userdata's first user value, so neither a spawn nor a destroy
// touches a table keyed by object: with tens of thousands of objects such a table no longer
// fits in the cache and every access to it is a miss.
// While there is no gap, its __index is the list itself, so reads cost what a plain table read
// costs; the first gap swaps in a function that closes the gaps before it reads.
#include "scripting/lua/LuaInternal.h"

namespace kelvo::scripting::lua
{
namespace
{
constexpr const char* kLiveKey = "__live";

// The object's place in list as its user value holds it (0 when it has none).
lua_Integer GetSlot(lua_State* L, int object)
{
    if (lua_type(L, object) != LUA_TUSERDATA)
        return 0;
    const lua_Integer slot = lua_getiuservalue(L, object, 1) == LUA_TNUMBER ? lua_tointeger(L, -1) : 0;
    lua_pop(L, 1);
    return slot;
}

void SetSlot(lua_State* L, int object, lua_Integer slot)
{
    // The list is reachable by scripts: what stands in it need not be an object.
    if (lua_type(L, object) != LUA_TUSERDATA)
        return;
    lua_pushinteger(L, slot);
    if (lua_setiuservalue(L, object, 1) == 0)
        lua_pop(L, 1); // a userdata without a user value: its place is found by a walk
}

// The state table is reachable by scripts (the class's `__live`) and these run outside protected
// calls too, so every access is raw and every table read is type-checked.
lua_Integer GetInteger(lua_State* L, int table, const char* key)
{
    RawGetField(L, table, key);
    const lua_Integer value = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return value;
}

void SetInteger(lua_State* L, int table, const char* key, lua_Integer value)
{
    lua_pushinteger(L, value);
    RawSetField(L, table, key);
}

// Reads go straight to `list` (no gap) or through the gap-closing function.
void SetReadPath(lua_State* L, int state, bool gaps)
{
    RawGetField(L, state, gaps ? "gapped" : "list");
    RawSetField(L, state, "__index");
}

// A list whose array grew for a burst of objects keeps that size (a table's array never shrinks
// as places empty). Once the live objects fill less than a quarter of the most places the list
// has held, they move to a new list of their own size and the old one becomes garbage. `peak`
// counts that most; lists below kShrinkFrom places are left alone, so ordinary ups and downs
// never reallocate. list is the stack index of the list holding `kept` objects from place 1 on.
constexpr lua_Integer kShrinkFrom = 1024;

void ShrinkIfSparse(lua_State* L, int state, int list, lua_Integer kept)
{
    const lua_Integer peak = GetInteger(L, state, "peak");
    if (peak < kShrinkFrom || kept * 4 >= peak)
        return;
    lua_checkstack(L, 2);
    lua_createtable(L, static_cast<int>(kept), 0);
    for (lua_Integer i = 1; i <= kept; ++i)
    {
        lua_rawgeti(L, list, i);
        lua_rawseti(L, -2, i);
    }
    RawSetField(L, state, "list");
    SetInteger(L, state, "peak", kept);
    // The read path pointed at the old list.
    SetReadPath(L, state, GetInteger(L, state, "holes") > 0);
}

// Moves the live objects down over the gaps, in order, and tells each moved one its new place.
// In place, so a walk over the list that is under way goes on over the moved objects; the array
// keeps its size unless the list is now sparse (ShrinkIfSparse).
void CloseGaps(lua_State* L, int state)
{
    if (GetInteger(L, state, "holes") == 0)
        return;
    const int top = lua_gettop(L);
    lua_checkstack(L, 3);
    if (!PushTableField(L, state, "list"))
        return;
    const int list = lua_gettop(L);
    const lua_Integer size = GetInteger(L, state, "size");
    lua_Integer kept = 0;
    for (lua_Integer i = 1; i <= size; ++i)
    {
        if (lua_rawgeti(L, list, i) == LUA_TNIL)
        {
            lua_pop(L, 1);
            continue;
        }
        if (++kept == i)
        {
            lua_pop(L, 1);
            continue;
        }
        SetSlot(L, lua_gettop(L), kept);
        lua_rawseti(L, list, kept);
    }
    for (lua_Integer i = kept + 1; i <= size; ++i)
    {
        lua_pushnil(L);
        lua_rawseti(L, list, i);
    }
    SetInteger(L, state, "size", kept);
    SetInteger(L, state, "holes", 0);
    SetReadPath(L, state, false);
    ShrinkIfSparse(L, state, list, kept);
    lua_settop(L, top);
}

// __index while there are gaps: close them, then read.
int GappedIndexBody(lua_State* L)
{
    const int state = lua_upvalueindex(1);
    if (!lua_istable(L, state))
        return 0;
    CloseGaps(L, state);
    if (!PushTableField(L, state, "list"))
        return 0;
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

int LiveLengthBody(lua_State* L)
{
    const int state = lua_upvalueindex(1);
    if (!lua_istable(L, state))
        return 0;
    lua_pushinteger(L, GetInteger(L, state, "size") - GetInteger(L, state, "holes"));
    return 1;
}

// The stateless step of pairs: the place after i and its object, nothing at the end.
int LiveNextBody(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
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
    if (!lua_istable(L, state))
        return 0;
    CloseGaps(L, state);
    lua_pushcfunction(L, Native<LiveNextBody>);
    RawGetField(L, state, "list");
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
    return PushTableField(L, cls, kLiveKey);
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
    SetInteger(L, state, "size", 0);
    SetInteger(L, state, "holes", 0);
    SetInteger(L, state, "peak", 0);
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

void AppendLiveObject(lua_State* L, int cls, int object)
{
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, 4);
    if (!PushState(L, cls))
        return;
    const int state = lua_gettop(L);
    const lua_Integer slot = GetInteger(L, state, "size") + 1;
    if (!PushTableField(L, state, "list"))
    {
        lua_settop(L, state - 1);
        return;
    }
    lua_pushvalue(L, object);
    lua_rawseti(L, -2, slot);
    SetSlot(L, object, slot);
    SetInteger(L, state, "size", slot);
    if (slot > GetInteger(L, state, "peak"))
        SetInteger(L, state, "peak", slot);
    lua_settop(L, state - 1);
    guard.Check();
}

bool RemoveLiveObject(lua_State* L, int cls, int object)
{
    const int top = lua_gettop(L);
    lua_checkstack(L, 6);
    if (!PushState(L, cls))
        return false;
    const int state = lua_gettop(L);
    if (!PushTableField(L, state, "list"))
    {
        lua_settop(L, top);
        return false;
    }
    const int list = lua_gettop(L);
    lua_Integer size = GetInteger(L, state, "size");
    lua_Integer slot = GetSlot(L, object);
    bool found = slot >= 1 && slot <= size && lua_rawgeti(L, list, slot) != LUA_TNIL && lua_rawequal(L, -1, object);
    if (slot >= 1 && slot <= size)
        lua_pop(L, 1);
    // The place comes from the userdata, where a script could have changed it (debug library):
    // then the list is searched.
    for (lua_Integer i = 1; !found && i <= size; ++i)
    {
        lua_rawgeti(L, list, i);
        if (lua_rawequal(L, -1, object))
        {
            slot = i;
            found = true;
        }
        lua_pop(L, 1);
    }
    if (!found)
    {
        lua_settop(L, top);
        return false;
    }
    SetSlot(L, object, 0);
    lua_pushnil(L);
    lua_rawseti(L, list, slot);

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
    else if (holes == 0)
        ShrinkIfSparse(L, state, list, size);
    lua_settop(L, top);
    return true;
}

} // namespace kelvo::scripting::lua
