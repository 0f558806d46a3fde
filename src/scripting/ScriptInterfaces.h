// The interfaces through which an engine sees native code: callable bindings (IFunction),
// properties (IProperty), script classes (IClass), their event-handler stores and the root namespace.
#pragma once

#include "scripting/ScriptValue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct lua_State;

namespace kelvo::scripting
{
class Engine;

// A native function as Lua calls it directly.
using LuaTrampoline = int (*)(lua_State*);

// A native function callable from scripts. Errors are standard exceptions whose text the engine
// turns into the script error unchanged.
class IFunction
{
public:
    virtual ~IFunction() = default;
    virtual const std::string& GetName() const = 0;
    // args: for instance functions the object first, then the script's arguments in order.
    virtual ScriptValue Call(const std::vector<ScriptValue>& args) = 0;
    virtual bool IsReserved() const = 0;
    virtual int GetParameterCount() const = 0;
    virtual bool IsClassMember() const = 0;
    virtual bool IsStatic() const = 0;
    virtual bool IsConstructor() const { return false; }
    // The signature's own entry point that reads the arguments off the Lua stack and pushes the
    // result itself (its upvalue is this object), or null for the generic path through Call.
    virtual LuaTrampoline GetLuaTrampoline() const { return nullptr; }
};

// A native getter/setter pair that scripts read and assign as a property of an object.
class IProperty
{
public:
    virtual ~IProperty() = default;
    virtual ScriptValue Get(const ScriptValue& instance) = 0;
    virtual void Set(const ScriptValue& instance, const ScriptValue& value) = 0;
    virtual const std::string& GetName() const = 0;
};

// A named constant of a class. No class defines one; the list exists for the engine to publish.
class IStaticValue
{
public:
    virtual ~IStaticValue() = default;
    virtual const std::string& GetName() const = 0;
    virtual ScriptValue GetValue() const = 0;
};

// Event name -> subscribed script functions. Handlers of one name stay in subscription order and
// duplicates are kept (a function subscribed twice runs twice). Names match byte for byte.
class EventSubscriberMap
{
public:
    using Handlers = std::vector<ScriptFunctionRef>;

    // Appends after the last handler of that name. A null reference is not stored.
    void Add(const std::string& name, ScriptFunctionRef handler);
    // Removes every handler of the name whose identity equals the given one.
    void Remove(const std::string& name, const void* identity);
    // Removes every handler of the name.
    void RemoveAll(const std::string& name);
    // The handlers of a name, or null when it has none (one hash lookup, no allocation).
    const Handlers* Find(const std::string& name) const;
    std::size_t Count(const std::string& name) const;
    bool Empty() const { return map_.empty(); }
    void Clear() { map_.clear(); }

private:
    std::unordered_map<std::string, Handlers> map_;
};

// Per engine: the address of a script object (the pointer its userdata carries) -> the handlers
// that this engine's scripts put on that object.
using EntityEventSubscriberMap = std::unordered_map<const void*, EventSubscriberMap>;
// Deprecated event name -> the event that replaces it.
using DeprecatedEventMap = std::unordered_map<std::string, std::string>;

using FunctionList = std::vector<std::unique_ptr<IFunction>>;
using PropertyList = std::vector<std::unique_ptr<IProperty>>;
using StaticValueList = std::vector<std::unique_ptr<IStaticValue>>;

// One script class of one engine. The engine and the event code know classes only through this.
class IClass
{
public:
    virtual ~IClass() = default;
    virtual const std::string& GetName() const = 0;
    virtual std::uint64_t GetTypeHash() const = 0;
    virtual FunctionList& GetFunctions() = 0;
    virtual FunctionList& GetStaticFunctions() = 0;
    virtual PropertyList& GetProperties() = 0;
    virtual StaticValueList& GetStaticValues() = 0;
    virtual EventSubscriberMap& GetEventSubscribers() = 0;
    virtual DeprecatedEventMap& GetDeprecatedEvents() = 0;
    virtual bool HasConstructor() const = 0;
    // A script state let go of its userdata of object.
    virtual void ReleaseInstance(void* object) = 0;
    // Runs this class's class-level handlers of name; false when one of them returned false.
    virtual bool CallEvent(const std::string& name, const std::vector<ScriptValue>& args) = 0;
    // Class-level handlers, then the handlers this class's engine holds on object.
    virtual bool CallEntityEvent(const std::string& name, const void* object, const std::vector<ScriptValue>& args) = 0;
};

template <class S>
class Class;

// The engine's root table of script names. Owns its classes, free functions, properties and
// nested namespaces; destroyed in the order nested namespaces, properties, free functions,
// classes (members are declared in reverse for that), each list from first to last.
struct Namespace
{
    explicit Namespace(Engine* owner, std::string n = {}) : engine(owner), name(std::move(n)) {}
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    ~Namespace();

    Engine* engine;
    std::string name;
    std::vector<std::unique_ptr<IClass>> classes;
    FunctionList functions;
    PropertyList properties;
    std::vector<std::unique_ptr<Namespace>> namespaces;

    // Creates Class<S> (its own Create/Subscribe/Unsubscribe bindings included) and appends it.
    // Any name is accepted; a name already present is not looked for. Defined in ScriptClass.h.
    template <class S>
    Class<S>* RegisterClass(const std::string& className);

    // Appends a free function (a Function binding) of the root table. Defined in binding/Binding.h.
    template <class R, class... A>
    void AddFunction(const std::string& functionName, R (*function)(A...));
};
} // namespace kelvo::scripting
