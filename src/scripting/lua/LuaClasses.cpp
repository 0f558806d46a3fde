// Class tables: one Lua table per script class, which is also the metatable of its objects, and
// the callables made from native bindings (methods, properties, static values).
#include "scripting/lua/LuaInternal.h"

#include <cstring>
#include <deque>

namespace kelvo::scripting::lua
{

namespace
{
// Argument lists of native calls are reused per nesting depth, so a call allocates nothing once
// its depth has been seen (a deque keeps outer lists in place while inner ones are added).
struct ArgumentLease
{
    struct Pool
    {
        std::deque<std::vector<ScriptValue>> lists;
        std::size_t depth = 0;
    };
    static Pool& GetPool()
    {
        thread_local Pool pool;
        return pool;
    }
    ArgumentLease() : pool(GetPool())
    {
        if (pool.depth == pool.lists.size())
            pool.lists.emplace_back();
        args = &pool.lists[pool.depth++];
    }
    ~ArgumentLease()
    {
        args->clear();
        --pool.depth;
    }
    Pool& pool;
    std::vector<ScriptValue>* args;
};

template <class T>
T* Upvalue(lua_State* L)
{
    return static_cast<T*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int CallBoundFunctionBody(lua_State* L)
{
    IFunction* function = Upvalue<IFunction>(L);
    const int n = lua_gettop(L);
    LuaStackGuard guard(L, 1 - n);
    ArgumentLease lease;
    std::vector<ScriptValue>& args = *lease.args;
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i)
    {
        // Scalars inline (the common case of a call); tables and the rest through the full reader.
        switch (lua_type(L, i))
        {
        case LUA_TNUMBER:
            if (lua_isinteger(L, i))
                args.push_back(ScriptValue::Integer(static_cast<std::int64_t>(lua_tointeger(L, i))));
            else
                args.push_back(ScriptValue::Number(static_cast<double>(lua_tonumber(L, i))));
            break;
        case LUA_TBOOLEAN: args.push_back(ScriptValue::Boolean(lua_toboolean(L, i) != 0)); break;
        case LUA_TNIL: args.emplace_back(); break;
        default: args.push_back(ToScriptValue(L, i)); break;
        }
    }
    lua_settop(L, 0); // the arguments are consumed before the body runs
    stack::CallScope scope(L);
    const ScriptValue result = function->Call(args);
    switch (result.Kind())
    {
    case ScriptValueKind::Integer: lua_pushinteger(L, static_cast<lua_Integer>(result.GetInteger())); break;
    case ScriptValueKind::Number: lua_pushnumber(L, result.GetNumber()); break;
    case ScriptValueKind::Boolean: lua_pushboolean(L, result.GetBoolean()); break;
    case ScriptValueKind::Nil: lua_pushnil(L); break;
    default: PushScriptValue(L, result); break;
    }
    guard.Check();
    return 1;
}

int CallPropertyGetterBody(lua_State* L)
{
    IProperty* property = Upvalue<IProperty>(L);
    ScriptValue object = ToScriptValue(L, 1);
    lua_settop(L, 0);
    PushScriptValue(L, property->Get(object));
    return 1;
}

int CallPropertySetterBody(lua_State* L)
{
    IProperty* property = Upvalue<IProperty>(L);
    ScriptValue value = ToScriptValue(L, 2);
    ScriptValue object = ToScriptValue(L, 1);
    lua_settop(L, 0);
    property->Set(object, value);
    return 0;
}

int StaticValueBody(lua_State* L)
{
    IStaticValue* value = Upvalue<IStaticValue>(L);
    PushScriptValue(L, value->GetValue());
    return 1;
}

// The native methods of a class live once, in its method table "__methods". A script method
// that takes a name there first moves what the name held (the native method, or false for none)
// into "__native_replaced", made on that first override; "__function", the table of the native
// methods alone, is made only when a script reads it (see MakeNativeMethodTable).
constexpr const char* kReplacedKey = "__native_replaced";

int MakeNativeMethodsIndexBody(lua_State* L);

// A method table starts with IsValid and Super only; the closures of the native methods are made
// on the first look-up that misses (most packages never call most classes' methods). Until then
// the table's metatable holds the closure that makes them, with the class and its class table.
// Names a script method took first keep their native method in "__native_replaced" (true there
// until it is made), as if it had been in the table from the start.
void MakeNativeMethods(lua_State* L, int methods)
{
    methods = lua_absindex(L, methods);
    if (!lua_getmetatable(L, methods))
        return;
    const int mt = lua_gettop(L);
    if (RawGetField(L, mt, "__index") != LUA_TFUNCTION ||
        lua_tocfunction(L, -1) != &Native<MakeNativeMethodsIndexBody> ||
        lua_getupvalue(L, -1, 1) == nullptr)
    {
        lua_settop(L, mt - 1);
        return;
    }
    IClass* cls = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? static_cast<IClass*>(lua_touserdata(L, -1)) : nullptr;
    lua_getupvalue(L, mt + 1, 2);
    const int classTable = lua_gettop(L);
    lua_pushnil(L);
    lua_setmetatable(L, methods); // made once, even if what follows fails
    if (cls == nullptr)
    {
        lua_settop(L, mt - 1);
        return;
    }
    int replaced = 0;
    if (lua_istable(L, classTable) && PushTableField(L, classTable, kReplacedKey))
        replaced = lua_gettop(L);
    for (auto& f : cls->GetFunctions())
    {
        const char* name = f->GetName().c_str();
        if (RawGetField(L, methods, name) == LUA_TNIL)
        {
            lua_pop(L, 1);
            PushBoundFunction(L, *f);
            RawSetField(L, methods, name);
            continue;
        }
        lua_pop(L, 1);
        if (replaced != 0 && RawGetField(L, replaced, name) == LUA_TBOOLEAN && lua_toboolean(L, -1))
        {
            PushBoundFunction(L, *f);
            RawSetField(L, replaced, name);
        }
        if (replaced != 0)
            lua_pop(L, 1);
    }
    if (replaced != 0) // a name still waiting had no native method
    {
        lua_pushnil(L);
        while (lua_next(L, replaced) != 0)
        {
            if (lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1))
            {
                lua_pop(L, 1);
                lua_pushvalue(L, -1);
                lua_pushboolean(L, 0);
                lua_rawset(L, replaced); // an existing key: the walk goes on
            }
            else
                lua_pop(L, 1);
        }
    }
    lua_settop(L, mt - 1);
}

// __index of a method table whose native methods are not made yet: make them, then read again.
int MakeNativeMethodsIndexBody(lua_State* L)
{
    if (!lua_istable(L, 1))
        return 0;
    MakeNativeMethods(L, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, 1);
    return 1;
}

// Makes the native methods of the class table at cls (absolute index) if they are not made yet.
void MakeClassNativeMethods(lua_State* L, int cls)
{
    if (PushTableField(L, cls, "__methods"))
    {
        MakeNativeMethods(L, -1);
        lua_pop(L, 1);
    }
}

// Pushes the native method `name` of the class table at cls (absolute index), or nil.
void PushNativeMethod(lua_State* L, int cls, const char* name)
{
    MakeClassNativeMethods(L, cls);
    if (PushTableField(L, cls, "__function")) // made on a script's read: it answers from then on
    {
        RawGetField(L, lua_gettop(L), name);
        lua_remove(L, -2);
        return;
    }
    if (PushTableField(L, cls, kReplacedKey))
    {
        const int kind = RawGetField(L, lua_gettop(L), name);
        lua_remove(L, -2);
        if (kind != LUA_TNIL)
        {
            if (kind == LUA_TBOOLEAN) // false: a script method without a native one below it
            {
                lua_pop(L, 1);
                lua_pushnil(L);
            }
            return;
        }
        lua_pop(L, 1);
    }
    if (!PushTableField(L, cls, "__methods"))
    {
        lua_pushnil(L);
        return;
    }
    RawGetField(L, lua_gettop(L), name);
    lua_remove(L, -2);
}

// Class.__function read by a script: the native methods alone, made once from the method table
// with the script methods' names given back what they replaced, and kept in the class table.
void MakeNativeMethodTable(lua_State* L, int cls)
{
    MakeClassNativeMethods(L, cls);
    lua_newtable(L);
    const int natives = lua_gettop(L);
    // Copies the class table's field into natives, key by key; with falseAsNil, false (in the
    // replaced names: no native method under a script method) becomes nil.
    const auto copyInto = [&](const char* field, bool falseAsNil) {
        if (!PushTableField(L, cls, field))
            return;
        lua_pushnil(L);
        while (lua_next(L, -2) != 0)
        {
            if (falseAsNil && lua_type(L, -1) == LUA_TBOOLEAN)
            {
                lua_pop(L, 1);
                lua_pushnil(L);
            }
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, natives);
        }
        lua_pop(L, 1);
    };
    copyInto("__methods", false);
    copyInto(kReplacedKey, true);
    lua_pushvalue(L, natives);
    RawSetField(L, cls, "__function");
}

// ---- metamethods of objects and class tables ----

// object.key where the class's method table (script methods over native ones, reached first
// through __index) has nothing: the custom index handler, else the property getter, else nil.
// Upvalue 1 is the class table.
int InstanceIndexFallbackBody(lua_State* L)
{
    const int cls = lua_upvalueindex(1);
    if (lua_getfield(L, cls, "__custom_index") == LUA_TFUNCTION)
    {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_call(L, 2, 1); // an error passes on unchanged
        return 1;
    }
    lua_pop(L, 1);
    if (!PushTableField(L, cls, "__get"))
        return 0;
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) == LUA_TFUNCTION)
    {
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        return 1;
    }
    return 0;
}

// object.key for a class with properties or a custom index handler: the method table first, then
// the fallback. Upvalue 1 is the class table, upvalue 2 its method table.
int InstanceIndexBody(lua_State* L)
{
    // The method table is an upvalue, which the debug library can replace.
    if (lua_type(L, lua_upvalueindex(2)) == LUA_TTABLE)
    {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, lua_upvalueindex(2)) == LUA_TFUNCTION)
            return 1;
        lua_pop(L, 1);
        if (lua_getmetatable(L, lua_upvalueindex(2))) // native methods not made yet
        {
            lua_pop(L, 1);
            MakeNativeMethods(L, lua_upvalueindex(2));
            lua_pushvalue(L, 2);
            if (lua_rawget(L, lua_upvalueindex(2)) == LUA_TFUNCTION)
                return 1;
            lua_pop(L, 1);
        }
    }
    return InstanceIndexFallbackBody(L);
}

// Objects look their keys up in the plain method table as long as nothing else can answer; a
// class with properties or a custom index handler needs the function that asks them too.
void SetInstanceIndex(lua_State* L, int cls)
{
    cls = lua_absindex(L, cls);
    bool needsFunction = false;
    if (lua_getfield(L, cls, "__get") == LUA_TTABLE)
    {
        lua_pushnil(L);
        if (lua_next(L, -2) != 0)
        {
            needsFunction = true;
            lua_pop(L, 2);
        }
    }
    lua_pop(L, 1);
    if (lua_getfield(L, cls, "__custom_index") == LUA_TFUNCTION)
        needsFunction = true;
    lua_pop(L, 1);
    lua_getfield(L, cls, "__methods");
    if (needsFunction)
    {
        lua_pushvalue(L, cls);
        lua_insert(L, -2); // class table, method table
        lua_pushcclosure(L, Native<InstanceIndexBody>, 2);
    }
    lua_setfield(L, cls, "__index");
}

// object.key = value: custom newindex handler, property setter, else ignored.
int InstanceNewIndexBody(lua_State* L)
{
    if (!lua_getmetatable(L, 1))
        return 0;
    const int mt = lua_gettop(L);
    if (lua_getfield(L, mt, "__custom_newindex") == LUA_TFUNCTION)
    {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_call(L, 3, 0);
        return 0;
    }
    lua_pop(L, 1);
    if (!PushTableField(L, mt, "__set"))
        return 0;
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) == LUA_TFUNCTION)
    {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_call(L, 2, 0);
    }
    return 0;
}

// Class.key for a key the table does not hold: a named static value, else nil.
int ClassIndexBody(lua_State* L)
{
    if (lua_istable(L, 1) && lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "__function") == 0)
    {
        MakeNativeMethodTable(L, 1);
        return 1;
    }
    lua_getfield(L, 1, "__static_get");
    if (!lua_istable(L, -1))
        return 0;
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) == LUA_TFUNCTION)
    {
        lua_call(L, 0, 1);
        return 1;
    }
    return 0;
}

// Class.key = function adds a script method (or the custom index handlers); anything else is refused.
int ClassNewIndexBody(lua_State* L)
{
    if (!lua_isfunction(L, 3))
        throw std::runtime_error("This table is read-only.");
    if (lua_type(L, 2) == LUA_TSTRING)
    {
        const char* key = lua_tostring(L, 2);
        if (std::strcmp(key, "newindex") == 0 || std::strcmp(key, "index") == 0)
        {
            lua_pushvalue(L, 3);
            lua_setfield(L, 1, key[0] == 'n' ? "__custom_newindex" : "__custom_index");
            if (key[0] == 'i')
                SetInstanceIndex(L, 1);
            return 0;
        }
    }
    if (!lua_istable(L, 1))
        return 0;
    if (PushTableField(L, 1, "__custom_function"))
    {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, -3);
    }
    // A script method takes its name's place in the method table, over a native method.
    if (PushTableField(L, 1, "__methods"))
    {
        const int methods = lua_gettop(L);
        // The first script method of a name keeps what it replaces, for Super and "Create".
        if (!PushTableField(L, 1, kReplacedKey))
        {
            lua_newtable(L);
            lua_pushvalue(L, -1);
            RawSetField(L, 1, kReplacedKey);
        }
        lua_pushvalue(L, 2);
        if (lua_rawget(L, -2) == LUA_TNIL)
        {
            lua_pop(L, 1);
            lua_pushvalue(L, 2);
            lua_pushvalue(L, 2);
            if (lua_rawget(L, methods) == LUA_TNIL)
            {
                // true: decided when the native methods are made (if they are not made yet)
                lua_pop(L, 1);
                const bool pending = lua_getmetatable(L, methods) != 0;
                if (pending)
                    lua_pop(L, 1);
                lua_pushboolean(L, pending ? 1 : 0);
            }
            lua_rawset(L, -3);
        }
        else
            lua_pop(L, 1);
        lua_pop(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, methods);
    }
    return 0;
}

int ClassLengthBody(lua_State* L)
{
    lua_getfield(L, 1, "__count");
    return 1;
}

// Class(...): the native "Create" with the arguments after the class table; its last result.
int ClassCallBody(lua_State* L)
{
    if (!lua_istable(L, 1))
        return 0;
    PushNativeMethod(L, 1, "Create");
    if (lua_type(L, -1) != LUA_TFUNCTION)
        return 0;
    lua_replace(L, 1); // Create takes the class table's place
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L) > 0 ? 1 : 0; // the last result is on top
}

// object:Super(...): the native method of the name under which the calling function was invoked.
int CallSuperBody(lua_State* L)
{
    lua_Debug ar;
    if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "n", &ar) || ar.name == nullptr)
        return 0;
    if (!lua_getmetatable(L, 1))
        return 0;
    PushNativeMethod(L, lua_gettop(L), ar.name);
    if (lua_type(L, -1) != LUA_TFUNCTION)
        return 0;
    lua_replace(L, -2); // the metatable
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int EmptyMethodBody(lua_State*)
{
    throw std::runtime_error("This method is empty. Was it supposed to happen?");
}

// Index and newindex of a destroyed object: only IsValid and GetType answer.
int DeletedEntityAccessBody(lua_State* L)
{
    const int last = lua_gettop(L);
    if (lua_type(L, last) == LUA_TSTRING)
    {
        const char* key = lua_tostring(L, last);
        if (std::strcmp(key, "IsValid") == 0)
        {
            lua_getglobal(L, "__IsValidFalse");
            return 1;
        }
        if (std::strcmp(key, "GetType") == 0)
        {
            lua_getglobal(L, "__GetTypeInvalid");
            return 1;
        }
    }
    throw std::runtime_error("This entity has been destroyed and cannot be used.");
}

// "__gc" of live and destroyed objects: the state's reference on the native object ends.
int ReleaseInstanceFinalizerBody(lua_State* L)
{
    IClass* cls = Upvalue<IClass>(L);
    // Scripts can call this too (it is a field of the class table): only an object of this very
    // class is released, and only once, so a call before the collector's cannot free an object
    // that a state still shows.
    ObjectBlock block;
    if (lua_type(L, 1) != LUA_TUSERDATA || !ReadObjectBlock(L, 1, block) || block.type != cls->GetTypeHash())
        return 0;
    block.tag = 0;
    std::memcpy(lua_touserdata(L, 1), &block, sizeof(block));
    cls->ReleaseInstance(block.pointer);
    return 0;
}

void PushClosure(lua_State* L, lua_CFunction f, void* upvalue)
{
    lua_pushlightuserdata(L, upvalue);
    lua_pushcclosure(L, f, 1);
}

void SetFunction(lua_State* L, const char* key, lua_CFunction f)
{
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, key);
}
} // namespace

void PushBoundFunction(lua_State* L, IFunction& function)
{
    if (const LuaTrampoline direct = function.GetLuaTrampoline())
        PushClosure(L, direct, &function);
    else
        PushClosure(L, Native<CallBoundFunctionBody>, &function);
}
void PushPropertyGetter(lua_State* L, IProperty& property)
{
    PushClosure(L, Native<CallPropertyGetterBody>, &property);
}
void PushPropertySetter(lua_State* L, IProperty& property)
{
    PushClosure(L, Native<CallPropertySetterBody>, &property);
}
void PushStaticValue(lua_State* L, IStaticValue& value)
{
    PushClosure(L, Native<StaticValueBody>, &value);
}

void CreateClassesRegistry(lua_State* L)
{
    auto* handle = StateHandleOf(L);
    lua_newtable(L);
    if (handle != nullptr && *handle)
    {
        lua_pushvalue(L, -1);
        (*handle)->classesRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kClassesKey);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    if (handle != nullptr && *handle)
    {
        lua_pushvalue(L, -1);
        (*handle)->userdataRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kUserdataKey);
}

void CompactUserdataTable(lua_State* L)
{
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, 5);
    if (!PushUserdataTable(L))
        return;
    const int old = lua_gettop(L);
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, old) != 0)
    {
        lua_pop(L, 1);
        ++count;
    }
    lua_createtable(L, 0, count);
    const int fresh = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, old) != 0)
    {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, fresh);
    }
    if (lua_getmetatable(L, old) != 0)
        lua_setmetatable(L, fresh);
    auto* handle = StateHandleOf(L);
    if (handle != nullptr && *handle && (*handle)->userdataRef != LUA_NOREF)
    {
        lua_pushvalue(L, fresh);
        lua_rawseti(L, LUA_REGISTRYINDEX, (*handle)->userdataRef);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kUserdataKey);
    lua_pop(L, 1);
    guard.Check();
}

void PushClassTable(lua_State* L, IClass& cls)
{
    LuaStackGuard guard(L, 1);
    if (std::shared_ptr<LuaStateHandle>* handle = StateHandleOf(L); handle != nullptr && *handle)
        (*handle)->classes_by_type[cls.GetTypeHash()] = &cls;
    lua_checkstack(L, 8);
    lua_createtable(L, 0, 24);
    const int t = lua_gettop(L);

    lua_pushlstring(L, cls.GetName().data(), cls.GetName().size());
    lua_setfield(L, t, "__name");
    lua_pushinteger(L, static_cast<lua_Integer>(cls.GetTypeHash()));
    lua_setfield(L, t, "__id");
    PushClosure(L, Native<ReleaseInstanceFinalizerBody>, &cls);
    lua_setfield(L, t, "__gc");
    lua_pushinteger(L, 0);
    lua_setfield(L, t, "__count");

    CreateLiveObjectList(L, t);

    lua_pushcfunction(L, Native<InstanceNewIndexBody>);
    lua_setfield(L, t, "__newindex");

    // __methods: what objects look up first, the native methods under any script methods (none
    // yet); the native methods' closures are made on its first miss (MakeNativeMethods). The
    // native ones alone are found through PushNativeMethod.
    lua_createtable(L, 0, 2);
    if (!cls.GetFunctions().empty())
    {
        lua_createtable(L, 0, 1);
        lua_pushlightuserdata(L, &cls);
        lua_pushvalue(L, t);
        lua_pushcclosure(L, Native<MakeNativeMethodsIndexBody>, 2);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, -2);
    }
    lua_getglobal(L, "__IsValidTrue");
    lua_setfield(L, -2, "IsValid");
    lua_pushcfunction(L, Native<CallSuperBody>);
    lua_setfield(L, -2, "Super");
    lua_setfield(L, t, "__methods");

    lua_pushinteger(L, 0);
    lua_setfield(L, t, "__custom_newindex");
    lua_pushinteger(L, 0);
    lua_setfield(L, t, "__custom_index");
    lua_newtable(L);
    lua_setfield(L, t, "__custom_function");

    lua_newtable(L);
    lua_newtable(L);
    for (auto& p : cls.GetProperties())
    {
        PushPropertyGetter(L, *p);
        lua_setfield(L, -3, p->GetName().c_str());
        PushPropertySetter(L, *p);
        lua_setfield(L, -2, p->GetName().c_str());
    }
    lua_setfield(L, t, "__set");
    lua_setfield(L, t, "__get");
    SetInstanceIndex(L, t);

    lua_newtable(L);
    for (auto& v : cls.GetStaticValues())
    {
        PushStaticValue(L, *v);
        lua_setfield(L, -2, v->GetName().c_str());
    }
    lua_setfield(L, t, "__static_get");

    lua_createtable(L, 0, 5); // __destroyedMT
    lua_pushliteral(L, "Deleted Entity");
    lua_setfield(L, -2, "__name");
    lua_pushinteger(L, static_cast<lua_Integer>(cls.GetTypeHash()));
    lua_setfield(L, -2, kDestroyedIdKey);
    PushClosure(L, Native<ReleaseInstanceFinalizerBody>, &cls);
    lua_setfield(L, -2, "__gc");
    SetFunction(L, "__index", Native<DeletedEntityAccessBody>);
    SetFunction(L, "__newindex", Native<DeletedEntityAccessBody>);
    lua_setfield(L, t, "__destroyedMT");

    for (auto& f : cls.GetStaticFunctions())
    {
        PushBoundFunction(L, *f);
        lua_setfield(L, t, f->GetName().c_str());
    }
    for (const char* name : {"GetAll", "GetCount", "GetByIndex", "GetPairs"})
        SetFunction(L, name, Native<EmptyMethodBody>);

    // Metatable of the class table itself.
    lua_createtable(L, 0, 5);
    SetFunction(L, "__len", Native<ClassLengthBody>);
    SetFunction(L, "__index", Native<ClassIndexBody>);
    SetFunction(L, "__newindex", Native<ClassNewIndexBody>);
    lua_getglobal(L, "__numpairs");
    lua_setfield(L, -2, "__pairs");
    if (cls.HasConstructor())
        SetFunction(L, "__call", Native<ClassCallBody>);
    lua_setmetatable(L, t);

    if (PushClassesTable(L))
    {
        lua_pushvalue(L, t);
        lua_rawseti(L, -2, static_cast<lua_Integer>(cls.GetTypeHash()));
        lua_pop(L, 1);
    }
    guard.Check();
}

} // namespace kelvo::scripting::lua
