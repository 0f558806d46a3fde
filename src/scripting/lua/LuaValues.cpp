// ScriptValue <-> Lua conversion and Lua function references.
#include "scripting/lua/LuaValues.h"

#include "scripting/lua/LuaInternal.h"

#include "scripting/ScriptArrayCache.h"

#include "foundation/Log.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvo::scripting::lua
{

namespace
{
// A value type as scripts see it: a table of its fields (sized for them, nothing more) whose
// metatable is the global of the type's name when that global is a table.
template <std::size_t N>
void PushValueType(lua_State* L, const char* global, const char* const (&fields)[N], const float (&values)[N])
{
    lua_createtable(L, 0, static_cast<int>(N));
    for (std::size_t i = 0; i < N; ++i)
    {
        lua_pushnumber(L, static_cast<lua_Number>(values[i]));
        lua_setfield(L, -2, fields[i]);
    }
    if (lua_getglobal(L, global) == LUA_TTABLE)
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
}

// State of one top-level push: how many map keys had to be left out.
struct PushContext
{
    int skippedKeys = 0;
};

void PushValue(lua_State* L, const ScriptValue& v, int depth, PushContext& ctx);

void PushArray(lua_State* L, const ScriptArray& list, int depth, PushContext& ctx)
{
    lua_createtable(L, static_cast<int>(list.size()), 0);
    lua_Integer i = 1;
    for (const auto& e : list)
    {
        PushValue(L, e, depth + 1, ctx);
        lua_rawseti(L, -2, i++);
    }
}

// Whether a value can never be a table key: nil (also what a deferred entity pushes as) and NaN.
bool CanNeverBeKey(const ScriptValue& key)
{
    switch (key.Kind())
    {
    case ScriptValueKind::Nil:
    case ScriptValueKind::None:
    case ScriptValueKind::EntityDeferred: return true;
    case ScriptValueKind::Number: return std::isnan(key.GetNumber());
    default: return false;
    }
}

void PushMap(lua_State* L, const ScriptMap& map, int depth, PushContext& ctx)
{
    lua_createtable(L, 0, static_cast<int>(map.size()));
    for (const auto& [k, v] : map)
    {
        if (CanNeverBeKey(k))
        {
            ++ctx.skippedKeys;
            continue;
        }
        PushValue(L, k, depth + 1, ctx);
        // An object this state does not know pushes as nil: it cannot be a key here either.
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            ++ctx.skippedKeys;
            continue;
        }
        PushValue(L, v, depth + 1, ctx);
        // The table is new and has no metatable: a raw set does the same without any metamethod.
        lua_rawset(L, -3);
    }
}

void PushValue(lua_State* L, const ScriptValue& v, int depth, PushContext& ctx)
{
    if (depth > kMaxTableDepth)
        throw InvalidValue("Cannot pass a value nested deeper than 64 levels to Lua.");
    if (PushScalarValue(L, v))
        return;
    switch (v.Kind())
    {
    case ScriptValueKind::String:
    {
        const std::string& s = v.GetString();
        lua_pushlstring(L, s.data(), s.size());
        return;
    }
    case ScriptValueKind::Userdata:
    {
        const UserdataPair& u = v.GetUserdata();
        if (u.pointer == nullptr)
            throw InvalidValue("Passing a null pointer to Lua is not a valid operation! Was it supposed to happen?");
        if (PushUserdataTable(L))
        {
            GetObjectEntry(L, lua_gettop(L), u);
            lua_remove(L, -2);
        }
        else
            lua_pushnil(L);
        return;
    }
    case ScriptValueKind::Array:
    {
        lua_checkstack(L, 4);
        if (const auto& list = v.GetArray())
            PushArray(L, *list, depth, ctx);
        else
            lua_createtable(L, 0, 0);
        return;
    }
    case ScriptValueKind::Map:
    {
        lua_checkstack(L, 4);
        if (const auto& map = v.GetMap())
            PushMap(L, *map, depth, ctx);
        else
            lua_createtable(L, 0, 0);
        return;
    }
    case ScriptValueKind::Opaque: lua_pushlightuserdata(L, v.GetOpaque()); return;
    case ScriptValueKind::Function:
    {
        auto* ref = dynamic_cast<LuaFunctionRef*>(v.GetFunction().get());
        if (ref == nullptr || !ref->IsAlive() || !ref->BelongsTo(MainState(L)))
            throw InvalidValue("You cannot access other Packages functions directly!");
        ref->PushFunction(L);
        return;
    }
    case ScriptValueKind::Vector:
    {
        const auto& x = v.GetVector();
        PushValueType(L, "Vector", {"X", "Y", "Z"}, {x.X, x.Y, x.Z});
        return;
    }
    case ScriptValueKind::Rotator:
    {
        const auto& x = v.GetRotator();
        PushValueType(L, "Rotator", {"Pitch", "Yaw", "Roll"}, {x.Pitch, x.Yaw, x.Roll});
        return;
    }
    case ScriptValueKind::Color:
    {
        const auto& x = v.GetColor();
        PushValueType(L, "Color", {"R", "G", "B", "A"}, {x.R, x.G, x.B, x.A});
        return;
    }
    case ScriptValueKind::Vector2D:
    {
        const auto& x = v.GetVector2D();
        PushValueType(L, "Vector2D", {"X", "Y"}, {x.X, x.Y});
        return;
    }
    case ScriptValueKind::Nil:
    case ScriptValueKind::EntityDeferred: lua_pushnil(L); return;
    case ScriptValueKind::Boolean:
    case ScriptValueKind::Integer:
    case ScriptValueKind::Number: return; // pushed above
    case ScriptValueKind::None: break;
    }
    throw std::runtime_error("bad variant access");
}

// How many nils one integer key may insert before the table is read as a map instead.
constexpr lua_Integer kMaxArrayGap = 1024;

struct ReadContext
{
    // Tables on the path from the root to the current one, by the stack slot where each stays while
    // it is read: a table met again contains itself. Their addresses are taken only once a nested
    // table is met, so a flat table (most arguments) costs no such lookup. The depth is bounded, so
    // the path needs no allocation.
    int slot[kMaxTableDepth];
    const void* address[kMaxTableDepth];
    int depth = 0;
    int addressed = 0; // how many of the path's first tables have their address taken
};

ScriptValue ReadValue(lua_State* L, int index, ReadContext& ctx);

// The kinds' indices in ScriptValue's payload, for items built in place.
constexpr auto kInteger = std::in_place_index<static_cast<std::size_t>(ScriptValueKind::Integer)>;
constexpr auto kNumber = std::in_place_index<static_cast<std::size_t>(ScriptValueKind::Number)>;
constexpr auto kBoolean = std::in_place_index<static_cast<std::size_t>(ScriptValueKind::Boolean)>;

// Appends the item at index (absolute) to a list: numbers and booleans built in place, the rest
// through ReadValue. Integers, the most common item, are asked for first (two calls into Lua).
inline void ReadItem(lua_State* L, int index, ScriptArray& out, ReadContext& ctx)
{
    if (lua_isinteger(L, index))
    {
        out.emplace_back(kInteger, static_cast<std::int64_t>(lua_tointegerx(L, index, nullptr)));
        return;
    }
    switch (lua_type(L, index))
    {
    case LUA_TNUMBER: out.emplace_back(kNumber, static_cast<double>(lua_tonumberx(L, index, nullptr))); return;
    case LUA_TBOOLEAN: out.emplace_back(kBoolean, lua_toboolean(L, index) != 0); return;
    default: out.push_back(ReadValue(L, index, ctx)); return;
    }
}

// Refuses a table already on the path (or one past the depth limit), then adds it to the path.
void EnterTable(lua_State* L, int t, ReadContext& ctx)
{
    if (ctx.depth > 0)
    {
        for (; ctx.addressed < ctx.depth; ++ctx.addressed)
            ctx.address[ctx.addressed] = lua_topointer(L, ctx.slot[ctx.addressed]);
        const void* self = lua_topointer(L, t);
        for (int i = 0; i < ctx.depth; ++i)
            if (ctx.address[i] == self)
                throw std::runtime_error("Cannot pass a table that contains itself.");
    }
    if (ctx.depth >= kMaxTableDepth)
        throw std::runtime_error("Cannot pass a table nested deeper than 64 levels.");
    ctx.slot[ctx.depth++] = t;
}

void LeaveTable(ReadContext& ctx)
{
    --ctx.depth;
    if (ctx.addressed > ctx.depth)
        ctx.addressed = ctx.depth;
}

ScriptValue ReadTable(lua_State* L, int t, ReadContext& ctx)
{
    switch (MatchValueType(L, t))
    {
    case ValueType::Vector:
    {
        float c[3];
        ReadValueTypeComponents(L, t, ValueType::Vector, c);
        return ScriptValue::From(structs::Vector{c[0], c[1], c[2]});
    }
    case ValueType::Rotator:
    {
        float c[3];
        ReadValueTypeComponents(L, t, ValueType::Rotator, c);
        return ScriptValue::From(structs::Rotator{c[0], c[1], c[2]});
    }
    case ValueType::Color:
    {
        float c[4];
        ReadValueTypeComponents(L, t, ValueType::Color, c);
        return ScriptValue::From(structs::Color{c[0], c[1], c[2], c[3]});
    }
    case ValueType::Vector2D:
    {
        float c[2];
        ReadValueTypeComponents(L, t, ValueType::Vector2D, c);
        return ScriptValue::From(structs::Vector2D{c[0], c[1]});
    }
    case ValueType::None: break;
    }

    EnterTable(L, t, ctx);
    lua_checkstack(L, 6);

    // Sized by the sequence part's length (what the table holds, nothing declared); a short list
    // comes from the thread's recycled ones, as a table argument lives only for its call.
    ScriptArrayPtr array = NewRecycledArray(static_cast<std::size_t>(lua_rawlen(L, t)));
    ScriptMapPtr map;
    lua_Integer n = 0;
    const int key = lua_gettop(L) + 1;
    const int value = key + 1;
    lua_pushnil(L);
    while (lua_next(L, t) != 0)
    {
        if (!map)
        {
            if (lua_isinteger(L, key))
            {
                const lua_Integer k = lua_tointegerx(L, key, nullptr);
                if (k >= n + 1 && k - n - 1 <= kMaxArrayGap + n)
                {
                    if (k != n + 1)
                        array->resize(static_cast<std::size_t>(k - 1));
                    ReadItem(L, value, *array, ctx);
                    n = k;
                    lua_pop(L, 1); // the value; reading it left the stack as it was
                    continue;
                }
            }
            // The sequence rule broke: what was read so far becomes integer-keyed entries.
            map = std::make_shared<ScriptMap>();
            map->reserve(array->size() + 8);
            for (std::size_t i = 0; i < array->size(); ++i)
                MapInsert(*map, ScriptValue::Integer(static_cast<std::int64_t>(i + 1)), std::move((*array)[i]));
            array->clear();
        }
        ScriptValue k = ReadValue(L, key, ctx);
        MapInsert(*map, std::move(k), ReadValue(L, value, ctx));
        lua_settop(L, key);
    }
    LeaveTable(ctx);
    if (map)
        return ScriptValue::Map(std::move(map));
    return ScriptValue::Array(std::move(array));
}

ScriptValue ReadValue(lua_State* L, int index, ReadContext& ctx)
{
    switch (lua_type(L, index))
    {
    case LUA_TNIL: return ScriptValue();
    case LUA_TBOOLEAN: return ScriptValue::Boolean(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
        if (lua_isinteger(L, index))
            return ScriptValue::Integer(static_cast<std::int64_t>(lua_tointeger(L, index)));
        // A double keeps its value; rounding to a float is the job of a float parameter.
        return ScriptValue::Number(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TSTRING:
    {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        return ScriptValue::String(std::string(s, len));
    }
    case LUA_TTABLE: return ReadTable(L, lua_absindex(L, index), ctx);
    case LUA_TFUNCTION:
    {
        const auto* handle = StateHandleOf(L);
        if (handle == nullptr)
            throw std::runtime_error("Not implemented");
        lua_pushvalue(L, index);
        return ScriptValue::Function(std::make_shared<LuaFunctionRef>(L, *handle));
    }
    case LUA_TUSERDATA:
    {
        UserdataPair object;
        if (!ReadUserdata(L, index, object))
            throw std::runtime_error("Not implemented");
        return ScriptValue::Userdata(object);
    }
    default: throw std::runtime_error("Not implemented");
    }
}

// References dropped on other threads, released by the main thread later.
std::mutex g_DeferredMutex;
std::vector<std::pair<std::shared_ptr<LuaStateHandle>, int>> g_Deferred;
} // namespace

namespace
{
// A push that can raise a Lua error (tables, value types: memory, a global's metamethod) runs
// inside a protected call of the target state, which may not be running at all (another package
// calling in, an event from native code): an error there must come back as an exception, never
// reach Lua's panic handler.
struct ProtectedPushJob
{
    const ScriptValue* value = nullptr;
    PushContext ctx;
    std::string error; // a C++ error of the push (InvalidValue and the like)
    bool failed = false;
};

int ProtectedPushBody(lua_State* L)
{
    auto* job = static_cast<ProtectedPushJob*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    // Only C++ errors are caught here; Lua's own errors unwind to the protected call.
    try
    {
        PushValue(L, *job->value, 0, job->ctx);
    }
    catch (const std::exception& e)
    {
        job->error = e.what();
        job->failed = true;
        return 0;
    }
    return 1;
}

bool NeedsProtection(ScriptValueKind kind)
{
    switch (kind)
    {
    case ScriptValueKind::Array:
    case ScriptValueKind::Map:
    case ScriptValueKind::Vector:
    case ScriptValueKind::Rotator:
    case ScriptValueKind::Color:
    case ScriptValueKind::Vector2D: return true;
    default: return false;
    }
}

std::string OwnerName(lua_State* L)
{
    const auto* handle = StateHandleOf(L);
    return handle && *handle ? (*handle)->owner_name : std::string();
}
} // namespace

bool PushesAsNewTable(const ScriptValue& value)
{
    return NeedsProtection(value.Kind());
}

void PushScriptValue(lua_State* L, const ScriptValue& value)
{
    const int top = lua_gettop(L);
    if (!NeedsProtection(value.Kind()))
    {
        // Scalars, texts, objects and functions: nothing here can raise a Lua error but running out
        // of memory.
        PushContext ctx;
        try
        {
            PushValue(L, value, 0, ctx);
        }
        catch (...)
        {
            lua_settop(L, top);
            throw;
        }
        return;
    }
    if (!lua_checkstack(L, 3))
        throw InvalidValue("Cannot pass a value to Lua: its stack is full.");
    ProtectedPushJob job;
    job.value = &value;
    lua_pushcfunction(L, ProtectedPushBody);
    lua_pushlightuserdata(L, &job);
    const int status = lua_pcall(L, 1, 1, 0);
    if (status != LUA_OK || job.failed)
    {
        std::string message = job.failed ? job.error : std::string(lua_tostring(L, -1) ? lua_tostring(L, -1) : "");
        lua_settop(L, top);
        throw InvalidValue(message);
    }
    if (job.ctx.skippedKeys > 0)
    {
        const std::string owner = OwnerName(L);
        Log(KelvoLog::Warning,
            "%d table key(s) passed to Package '%s' could not be Lua keys (nil, NaN, or an object it does not "
            "know) and were left out.",
            job.ctx.skippedKeys, owner.c_str());
    }
}

namespace
{
struct ValueTypeShape
{
    const char* global;
    const char* fields[4];
    int count;
};
// In the order a table's metatable is compared: the first global it is identical to names it.
constexpr ValueTypeShape kValueTypes[] = {
    {"Vector", {"X", "Y", "Z", nullptr}, 3},
    {"Rotator", {"Pitch", "Yaw", "Roll", nullptr}, 3},
    {"Color", {"R", "G", "B", "A"}, 4},
    {"Vector2D", {"X", "Y", nullptr, nullptr}, 2},
};

// Whether the value at mt is the global of that value type.
bool MetatableIs(lua_State* L, int mt, ValueType type)
{
    lua_getglobal(L, kValueTypes[static_cast<int>(type)].global);
    const bool same = lua_rawequal(L, mt, -1);
    lua_pop(L, 1);
    return same;
}
} // namespace

ValueType MatchValueType(lua_State* L, int t)
{
    if (!lua_getmetatable(L, t))
        return ValueType::None;
    const int mt = lua_gettop(L);
    ValueType found = ValueType::None;
    for (int i = 0; i < static_cast<int>(ValueType::None); ++i)
        if (MetatableIs(L, mt, static_cast<ValueType>(i)))
        {
            found = static_cast<ValueType>(i);
            break;
        }
    lua_pop(L, 1);
    return found;
}

void ReadValueTypeComponents(lua_State* L, int t, ValueType type, float* out)
{
    const ValueTypeShape& shape = kValueTypes[static_cast<int>(type)];
    // Every field is pushed before any is read and all go in one pop: a call is made per field
    // read, not three (a value type is read by every call that takes one).
    if (!lua_checkstack(L, shape.count))
        throw std::runtime_error("Cannot read a value: the Lua stack is full.");
    for (int i = 0; i < shape.count; ++i)
        lua_getfield(L, t, shape.fields[i]); // normal indexing, as a script reads the field
    for (int i = 0; i < shape.count; ++i)
    {
        // Numbers (and numeric strings) convert, anything else is 0.
        int isnum = 0;
        const lua_Number n = lua_tonumberx(L, i - shape.count, &isnum);
        out[i] = isnum ? static_cast<float>(n) : 0.0f;
    }
    lua_settop(L, -shape.count - 1);
}

bool ReadValueType(lua_State* L, int index, ValueType type, float* out)
{
    if (lua_type(L, index) != LUA_TTABLE || !lua_getmetatable(L, index))
        return false;
    const int base = lua_gettop(L) - 1;
    // Tables are compared by address (what a raw equality of two tables compares), taken once for
    // the metatable instead of a raw comparison per global.
    const void* mt = lua_topointer(L, -1);
    const int typeIndex = static_cast<int>(type);
    if (!lua_checkstack(L, typeIndex + 1))
    {
        lua_settop(L, base);
        return false;
    }
    // The expected type's global first (most tables passed are of the expected type or none), then
    // those of the types before it: an earlier type whose global is the same table would claim it
    // in MatchValueType, so such a table is not this type here.
    bool same = lua_getglobal(L, kValueTypes[typeIndex].global) == LUA_TTABLE && lua_topointer(L, -1) == mt;
    for (int i = 0; same && i < typeIndex; ++i)
        same = !(lua_getglobal(L, kValueTypes[i].global) == LUA_TTABLE && lua_topointer(L, -1) == mt);
    lua_settop(L, base);
    if (!same)
        return false;
    ReadValueTypeComponents(L, lua_absindex(L, index), type, out);
    return true;
}

bool ReadUserdata(lua_State* L, int index, UserdataPair& out, bool* destroyed)
{
    ObjectBlock block;
    if (!ReadObjectBlock(L, index, block))
        return false;
    // The class comes from the metatable (a destroyed object's keeps it under its own key), and only
    // when that is the class the object was made for.
    std::uint64_t type = 0;
    bool dead = false;
    if (lua_getmetatable(L, index))
    {
        // Raw reads: a metatable that is not one of ours runs no code of its own here. The id must
        // be the class the block was made for, so no pointer is ever read as another class.
        lua_pushliteral(L, "__id");
        if (lua_rawget(L, -2) == LUA_TNUMBER && lua_isinteger(L, -1))
        {
            if (static_cast<std::uint64_t>(lua_tointeger(L, -1)) == block.type)
                type = block.type;
        }
        else
        {
            // A destroyed object keeps its class's type id, so the method it is passed to can
            // name what is wrong with it ("Invalid Character!") instead of a type mismatch.
            lua_pop(L, 1);
            lua_pushstring(L, kDestroyedIdKey);
            if (lua_rawget(L, -2) == LUA_TNUMBER && lua_isinteger(L, -1) &&
                static_cast<std::uint64_t>(lua_tointeger(L, -1)) == block.type)
            {
                type = block.type;
                dead = true;
            }
        }
        lua_pop(L, 2);
    }
    out = UserdataPair{type, block.pointer, block.key};
    if (destroyed != nullptr)
        *destroyed = dead;
    return true;
}

ScriptValue ToScriptValue(lua_State* L, int index)
{
    ReadContext ctx;
    return ReadValue(L, lua_absindex(L, index), ctx);
}

void ReadLuaValue(lua_State* L, int index, ScriptValue& out)
{
    index = lua_absindex(L, index);
    out = ToScriptValue(L, index);
    lua_remove(L, index);
}

LuaFunctionRef::LuaFunctionRef(lua_State* L, std::shared_ptr<LuaStateHandle> handle)
    : handle_(std::move(handle)), identity_(lua_topointer(L, -1))
{
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

LuaFunctionRef::~LuaFunctionRef()
{
    if (!handle_ || !handle_->alive || ref_ == LUA_NOREF || ref_ == LUA_REFNIL)
        return;
    if (std::this_thread::get_id() != handle_->owner_thread)
    {
        std::lock_guard<std::mutex> lock(g_DeferredMutex);
        g_Deferred.emplace_back(handle_, ref_);
        return;
    }
    luaL_unref(handle_->state, LUA_REGISTRYINDEX, ref_);
}

void DrainDeferredReleases()
{
    std::vector<std::pair<std::shared_ptr<LuaStateHandle>, int>> pending;
    {
        std::lock_guard<std::mutex> lock(g_DeferredMutex);
        if (g_Deferred.empty())
            return;
        pending.swap(g_Deferred);
    }
    const auto me = std::this_thread::get_id();
    std::vector<std::pair<std::shared_ptr<LuaStateHandle>, int>> keep;
    for (auto& [handle, ref] : pending)
    {
        if (!handle->alive)
            continue;
        if (handle->owner_thread != me)
        {
            keep.emplace_back(std::move(handle), ref);
            continue;
        }
        luaL_unref(handle->state, LUA_REGISTRYINDEX, ref);
    }
    if (!keep.empty())
    {
        std::lock_guard<std::mutex> lock(g_DeferredMutex);
        for (auto& k : keep)
            g_Deferred.push_back(std::move(k));
    }
}

void LuaFunctionRef::PushFunction(lua_State* L) const
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

void LuaFunctionRef::Call(ScriptValue& result, ScriptArguments args)
{
    if (!IsAlive())
        throw std::runtime_error("Cannot call a function of a Package that has been unloaded.");
    lua_State* L = handle_->state;
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, static_cast<int>(args.size()) + 3);
    lua_pushcfunction(L, CleanLuaErrorMessage);
    const int handler = lua_gettop(L);
    PushFunction(L);
    try
    {
        for (const auto& a : args)
            PushScriptValue(L, a);
    }
    catch (...)
    {
        lua_settop(L, handler - 1);
        throw;
    }
    if (lua_pcall(L, static_cast<int>(args.size()), 1, handler) != LUA_OK)
    {
        std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_settop(L, handler - 1);
        throw std::runtime_error(message);
    }
    try
    {
        ReadLuaValue(L, -1, result);
    }
    catch (...)
    {
        lua_settop(L, handler - 1);
        throw;
    }
    lua_pop(L, 1); // the handler
    guard.Check();
}

} // namespace kelvo::scripting::lua
