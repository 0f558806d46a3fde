// The interfaces through which an engine sees native code: callable bindings (IFunction),
// properties (IProperty), script classes (IClass), their event-handler stores and the root namespace.
#pragma once

#include "foundation/ShortText.h"
#include "scripting/ScriptValue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
    // The word of each declared parameter in order, as its conversion error names it ("Character",
    // "number", "object" ...), the object of a method not included; empty where nothing says.
    virtual std::vector<const char*> GetParameterWords() const { return {}; }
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

// An event name and its hash, taken once per fired event and used by every lookup of it. Holds
// a view: the text must outlive it (a name is made for one call).
class EventName
{
public:
    EventName(std::string_view text) : text_(text), hash_(kelvo::text::HashShortText(text)) {}
    EventName(const std::string& text) : EventName(std::string_view(text)) {}
    EventName(const char* text) : EventName(std::string_view(text)) {}
    std::string_view Text() const { return text_; }
    std::string ToString() const { return std::string(text_); }
    std::size_t Hash() const { return hash_; }

private:
    std::string_view text_;
    std::size_t hash_;
};

// The handlers of one event name in subscription order (a function subscribed twice runs twice).
// Main thread only. A dispatch walks it by index without copying it: the handlers present when a
// dispatch starts run in it, those added meanwhile do not, and a handler removed meanwhile still
// runs in the dispatches that were already under way (as over a copy taken at the start). So
// while a dispatch is under way a removal only marks its entry; the entries go when the last
// dispatch ends. The list is reference-counted (without atomics), so that a dispatch keeps it
// alive when its owner lets go of it meanwhile (Clear, an object's handlers forgotten).
class HandlerList
{
public:
    struct Entry
    {
        ScriptFunctionRef function;
        std::uint64_t removedAt = 0; // 0 while subscribed, else the removal's sequence number
    };

    std::size_t Count() const { return live_; }
    bool IsDispatching() const { return dispatching_ != 0; }
    // The function of the first entry (removed or not), or null: what a dispatch calls first.
    IScriptFunctionRef* First() const { return entries_.empty() ? nullptr : entries_.front().function.get(); }
    // Asks for the memory that First() reads, without reading it.
    void PrefetchFirst() const
    {
        if (!entries_.empty())
            __builtin_prefetch(entries_.data());
    }
    void Add(ScriptFunctionRef handler);
    // Removes every entry whose identity equals the given one / every entry.
    void Remove(const void* identity);
    void RemoveAll();

private:
    friend class HandlerDispatch;
    friend class HandlerListRef;
    template <class Match>
    void RemoveWhere(Match match);
    void Compact();

    std::vector<Entry> entries_;
    std::size_t live_ = 0;
    std::uint64_t removals_ = 0; // sequence of removals made while dispatches ran
    std::uint32_t dispatching_ = 0;
    std::uint32_t refs_ = 0;
};

// An owning reference to a HandlerList (not thread-safe: the lists live on the main thread).
class HandlerListRef
{
public:
    HandlerListRef() = default;
    static HandlerListRef Make();
    HandlerListRef(const HandlerListRef& o) : list_(o.list_) { Retain(); }
    HandlerListRef(HandlerListRef&& o) noexcept : list_(o.list_) { o.list_ = nullptr; }
    HandlerListRef& operator=(HandlerListRef o) noexcept
    {
        std::swap(list_, o.list_);
        return *this;
    }
    ~HandlerListRef() { Release(); }
    HandlerList* operator->() const { return list_; }
    HandlerList& operator*() const { return *list_; }
    HandlerList* get() const { return list_; }

private:
    friend class HandlerDispatch;
    explicit HandlerListRef(HandlerList* list) : list_(list) { Retain(); }
    void Retain()
    {
        if (list_)
            ++list_->refs_;
    }
    void Release()
    {
        if (list_ && --list_->refs_ == 0)
            delete list_;
        list_ = nullptr;
    }
    HandlerList* list_ = nullptr;
};

// One walk over a HandlerList: Next() gives the functions that run in it, in order, and the
// destructor ends the walk (compacting the list after the last one).
class HandlerDispatch
{
public:
    // Inline: every fired event walks one list per engine.
    explicit HandlerDispatch(HandlerList& list)
        : keep_(&list), count_(list.entries_.size()), start_(list.removals_)
    {
        ++list.dispatching_;
    }
    ~HandlerDispatch()
    {
        HandlerList& list = *keep_;
        if (--list.dispatching_ == 0 && list.removals_ != 0)
            list.Compact();
    }
    HandlerDispatch(const HandlerDispatch&) = delete;
    HandlerDispatch& operator=(const HandlerDispatch&) = delete;
    // The next function to call, or null when the walk is over.
    IScriptFunctionRef* Next()
    {
        HandlerList& list = *keep_;
        while (next_ < count_)
        {
            const HandlerList::Entry& e = list.entries_[next_++];
            // Removed after this walk started: it still runs, as over a copy taken at the start.
            if (e.removedAt == 0 || e.removedAt > start_)
                return e.function.get();
        }
        return nullptr;
    }

private:
    HandlerListRef keep_;
    std::size_t next_ = 0;
    std::size_t count_;
    std::uint64_t start_;
};

// Event name -> subscribed script functions. Names match byte for byte.
// Every map also keeps the process-wide count of handlers per name (HasEventSubscribers), so an
// event that no engine listens to is skipped without visiting any package.
class EventSubscriberMap
{
public:
    EventSubscriberMap() = default;
    EventSubscriberMap(EventSubscriberMap&& other) noexcept;
    EventSubscriberMap& operator=(EventSubscriberMap&& other) noexcept;
    EventSubscriberMap(const EventSubscriberMap&) = delete;
    EventSubscriberMap& operator=(const EventSubscriberMap&) = delete;
    ~EventSubscriberMap() { Clear(); }

    // Appends after the last handler of that name. A null reference is not stored.
    void Add(const EventName& name, ScriptFunctionRef handler);
    // Removes every handler of the name whose identity equals the given one.
    void Remove(const EventName& name, const void* identity);
    // Removes every handler of the name.
    void RemoveAll(const EventName& name);
    // The handlers of a name, or null when it has none (one lookup with the name's own hash, no
    // allocation).
    HandlerList* Find(const EventName& name) const;
    // Asks for the memory where Find(name) starts its probe, without reading it.
    void PrefetchSlot(const EventName& name) const
    {
        if (used_ == 0)
            return;
        const Slot* slot = slots_.data() + (name.Hash() & mask_);
        __builtin_prefetch(slot);
        __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);
    }
    std::size_t Count(const EventName& name) const;
    bool Empty() const;
    void Clear();

private:
    // An open-addressed table of names with their hashes: every fired event looks a name up in each
    // package's map, and a probe that masks the hash and compares it first costs a fraction of a
    // node-based map's division and string compare. Linear probing; an erased slot pulls its
    // followers back, so a probe ends at the first free slot.
    struct Slot
    {
        std::size_t hash = 0;
        std::string name;
        HandlerListRef list; // null in a free slot
    };
    // The slot holding the name, or null.
    Slot* Lookup(std::string_view name, std::size_t hash) const;
    Slot& Insert(std::string_view name, std::size_t hash);
    void Erase(Slot& slot);
    void Grow();

    std::vector<Slot> slots_; // empty or a power of two, at most three quarters used
    std::size_t mask_ = 0;    // slots_.size() - 1, kept so that a probe starts with one load
    std::size_t used_ = 0;
};

// Whether any engine holds a handler of the event name (class-level or on an object): one hash
// lookup, whatever the number of packages. Main thread only, like subscriptions.
bool HasEventSubscribers(const EventName& name);
// The check a fired event makes first: false when no engine holds a handler of the name; true when
// one may (another subscribed name can share its slot, and then the packages are visited and find
// nothing). One load of a per-slot handler count, however many names and packages there are.
namespace detail
{
inline constexpr std::size_t kSubscriberSlots = 4096;
// The handler counts of every name summed per slot of the name's hash (kept by the subscriber maps).
extern std::size_t g_SubscriberSlots[kSubscriberSlots];
} // namespace detail
inline bool MayHaveEventSubscribers(const EventName& name)
{
    return detail::g_SubscriberSlots[name.Hash() & (detail::kSubscriberSlots - 1)] != 0;
}

// Per engine: the address of a script object (the pointer its userdata carries) -> the handlers
// that this engine's scripts put on that object.
using EntityEventSubscriberMap = std::unordered_map<const void*, EventSubscriberMap>;
// Deprecated event name -> the event that replaces it.
using DeprecatedEventMap = std::unordered_map<std::string, std::string>;

// Shared ownership: a binding made from a registration row holds only its name and native target,
// so one object serves the class of every package that registers the row.
using FunctionList = std::vector<std::shared_ptr<IFunction>>;
using PropertyList = std::vector<std::shared_ptr<IProperty>>;
using StaticValueList = std::vector<std::unique_ptr<IStaticValue>>;

// Where one package's read-ahead of an event call has got to (IClass::WarmEvent): the links of
// the chain found so far, kept from one step to the next.
struct EventReadAhead
{
    void* links[2] = {};   // the handlers' list; the handler's prototype (Lua)
    int number = 0;
};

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
    virtual bool CallEvent(const EventName& name, ScriptArguments args) = 0;
    // Class-level handlers, then the handlers this class's engine holds on object.
    virtual bool CallEntityEvent(const EventName& name, const void* object, ScriptArguments args) = 0;
    // One step of reading ahead what a CallEvent of name reads, so that a fan-out over many
    // packages can bring every package's memory in at once before it calls them one by one (see
    // FanOut). A package's call is a chain of objects, each found through the one before: step 0
    // reads only the memory of EventLinks(), and each later step reads what the step before asked
    // for and asks for the next link. The fan-out runs one step over many packages before the
    // next, so their memory comes in side by side. Runs nothing and changes nothing a script can
    // see; false when the chain has no further link. `ahead` carries the links between steps and
    // holds nothing once the walk is over (no script may run while one is under way).
    virtual bool WarmEvent(const EventName& name, int step, EventReadAhead& ahead)
    {
        (void)ahead;
        if (step == 0)
            GetEventSubscribers().Find(name);
        return false;
    }
    // Where step 0 of WarmEvent reads: the fan-out asks for it before step 0.
    virtual const void* EventLinks() const { return this; }
    // Every step of the read-ahead, one after the other.
    void WarmEvent(const EventName& name)
    {
        EventReadAhead ahead;
        for (int step = 0; WarmEvent(name, step, ahead); ++step)
        {
        }
    }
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
