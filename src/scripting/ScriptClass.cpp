// The shared bodies of the script classes: handler stores, the event calls of one engine, and the
// Create/Subscribe/Unsubscribe bindings every class makes for itself.
#include "scripting/ScriptClass.h"

#include "foundation/Log.h"

#include <array>
#include <stdexcept>

namespace kelvo::scripting
{
// ---- EventSubscriberMap ----

namespace
{
// Event name -> handlers of that name in every map of every engine.
std::unordered_map<std::string, std::size_t>& SubscriberCounts()
{
    static std::unordered_map<std::string, std::size_t> counts;
    return counts;
}

void CountSubscribers(const std::string& name, std::size_t added, std::size_t removed)
{
    auto& counts = SubscriberCounts();
    if (added > 0)
        counts[name] += added;
    if (removed == 0)
        return;
    auto it = counts.find(name);
    if (it == counts.end())
        return;
    it->second = it->second > removed ? it->second - removed : 0;
    if (it->second == 0)
        counts.erase(it);
}
} // namespace

bool HasEventSubscribers(const std::string& name)
{
    const auto& counts = SubscriberCounts();
    return !counts.empty() && counts.find(name) != counts.end();
}

EventSubscriberMap::EventSubscriberMap(EventSubscriberMap&& other) noexcept : map_(std::move(other.map_))
{
    other.map_.clear();
}

EventSubscriberMap& EventSubscriberMap::operator=(EventSubscriberMap&& other) noexcept
{
    if (this != &other)
    {
        Clear();
        map_ = std::move(other.map_);
        other.map_.clear();
    }
    return *this;
}

void EventSubscriberMap::Add(const std::string& name, ScriptFunctionRef handler)
{
    if (!handler)
        return;
    map_[name].push_back(std::move(handler));
    CountSubscribers(name, 1, 0);
}

void EventSubscriberMap::Remove(const std::string& name, const void* identity)
{
    auto it = map_.find(name);
    if (it == map_.end())
        return;
    auto& list = it->second;
    const std::size_t removed =
        std::erase_if(list, [identity](const ScriptFunctionRef& f) { return f->GetIdentity() == identity; });
    CountSubscribers(name, 0, removed);
    if (list.empty())
        map_.erase(it);
}

void EventSubscriberMap::RemoveAll(const std::string& name)
{
    auto it = map_.find(name);
    if (it == map_.end())
        return;
    CountSubscribers(name, 0, it->second.size());
    map_.erase(it);
}

void EventSubscriberMap::Clear()
{
    for (const auto& [name, handlers] : map_)
        CountSubscribers(name, 0, handlers.size());
    map_.clear();
}

const EventSubscriberMap::Handlers* EventSubscriberMap::Find(const std::string& name) const
{
    if (map_.empty())
        return nullptr;
    auto it = map_.find(name);
    return it == map_.end() || it->second.empty() ? nullptr : &it->second;
}

std::size_t EventSubscriberMap::Count(const std::string& name) const
{
    const Handlers* h = Find(name);
    return h ? h->size() : 0;
}

Namespace::~Namespace()
{
    // Nested namespaces, properties, free functions, then classes; each from first to last.
    namespaces.clear();
    properties.clear();
    functions.clear();
    classes.clear();
}

// ---- Event calls of one engine ----

namespace
{
// Calls every handler of a snapshot. The snapshot keeps each function alive and keeps the loop
// independent of subscriptions made or removed by the handlers themselves.
template <class Range>
bool CallSnapshot(const Range& snapshot, std::size_t count, const std::vector<ScriptValue>& args)
{
    bool result = true;
    for (std::size_t i = 0; i < count; ++i)
    {
        ScriptValue out;
        snapshot[i]->Call(out, args);
        if (out.Kind() == ScriptValueKind::Boolean && !out.GetBoolean())
            result = false;
    }
    return result;
}
} // namespace

bool CallEventHandlers(const EventSubscriberMap::Handlers& handlers, const std::vector<ScriptValue>& args)
{
    // Small snapshots live on the stack, so a typical event allocates nothing.
    constexpr std::size_t kInline = 16;
    const std::size_t n = handlers.size();
    if (n <= kInline)
    {
        std::array<ScriptFunctionRef, kInline> snapshot;
        for (std::size_t i = 0; i < n; ++i)
            snapshot[i] = handlers[i];
        return CallSnapshot(snapshot, n, args);
    }
    const EventSubscriberMap::Handlers snapshot = handlers;
    return CallSnapshot(snapshot, n, args);
}

ClassBase::~ClassBase() = default;

bool ClassBase::CallEvent(const std::string& name, const std::vector<ScriptValue>& args)
{
    const auto* handlers = subscribers_.Find(name);
    if (handlers == nullptr)
        return true;
    return CallEventHandlers(*handlers, args);
}

bool ClassBase::CallEntityEvent(const std::string& name, const void* object, const std::vector<ScriptValue>& args)
{
    // Class-level handlers first; the object-level lookup comes after them, so handlers that a
    // class-level handler added or removed on this object already count.
    bool result = CallEvent(name, args);
    if (engine_ == nullptr)
        return result;
    auto& objects = engine_->GetEntityEventSubscribers();
    if (objects.empty())
        return result;
    auto it = objects.find(object);
    if (it == objects.end())
        return result;
    const auto* handlers = it->second.Find(name);
    if (handlers == nullptr)
        return result;
    return CallEventHandlers(*handlers, args) && result;
}

void ClassBase::WarnDeprecatedEvent(const std::string& eventName)
{
    auto it = deprecatedEvents_.find(eventName);
    if (it == deprecatedEvents_.end())
        return;
    if (engine_ != nullptr)
        engine_->Log(KelvoLog::Warning, "Subscribing for Deprecated Event '" + eventName + "' of class '" + name_ +
                                            "'. Please replace it with '" + it->second + "'.");
}

// ---- Create / Subscribe / Unsubscribe ----

namespace
{
const std::string& NameCreate()
{
    static const std::string name = "Create";
    return name;
}
const std::string& NameSubscribe()
{
    static const std::string name = "Subscribe";
    return name;
}
const std::string& NameUnsubscribe()
{
    static const std::string name = "Unsubscribe";
    return name;
}

[[noreturn]] void ThrowSubscriptionCount(const std::string& method, const char* expected, std::size_t got)
{
    throw std::invalid_argument("Incorrect number of arguments. Method '" + method + "'. Expected " + expected +
                                ", got " + std::to_string(got) + ".");
}

// The count that an object-level message reports leaves out the object (0 for an empty list).
std::size_t WithoutObject(std::size_t n)
{
    return n == 0 ? 0 : n - 1;
}
} // namespace

const std::string& ConstructorBase::GetName() const
{
    return NameCreate();
}

const std::string& SubscribeEventFunctionBase::GetName() const
{
    return NameSubscribe();
}

const std::string& UnsubscribeEventFunctionBase::GetName() const
{
    return NameUnsubscribe();
}

ScriptValue SubscribeEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 2)
        ThrowSubscriptionCount(GetName(), "2", args.size());
    // Both conversions come before any change.
    const std::string& event = ScriptConverter<std::string>::Ref(args[0], 1);
    const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[1], 2);
    WarnDeprecatedEvent(event);
    class_->GetEventSubscribers().Add(event, handler);
    return ScriptValue::Function(handler);
}

ScriptValue UnsubscribeEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 1 && args.size() != 2)
        ThrowSubscriptionCount(GetName(), "1 or 2", args.size());
    const std::string& event = ScriptConverter<std::string>::Ref(args[0], 1);
    if (args.size() == 2)
    {
        const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[1], 2);
        if (handler)
            class_->GetEventSubscribers().Remove(event, handler->GetIdentity());
    }
    else
    {
        class_->GetEventSubscribers().RemoveAll(event);
    }
    return ScriptValue::Boolean(true);
}

ScriptValue SubscribeEntityEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 3)
        ThrowSubscriptionCount(GetName(), "2", WithoutObject(args.size()));
    // The object's type id is not checked: its address alone is the key.
    const UserdataPair object = ScriptConverter<UserdataPair>::Convert(args[0], 1, args, false);
    const std::string& event = ScriptConverter<std::string>::Ref(args[1], 2);
    const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[2], 3);
    Engine* engine = class_->GetEngine();
    if (engine == nullptr)
        throw std::runtime_error("This class has no engine.");
    EventSubscriberMap& entry = engine->GetEntityEventSubscribers()[object.pointer];
    WarnDeprecatedEvent(event);
    entry.Add(event, handler);
    return ScriptValue::Function(handler);
}

ScriptValue UnsubscribeEntityEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 2 && args.size() != 3)
        ThrowSubscriptionCount(GetName(), "1 or 2", WithoutObject(args.size()));
    const UserdataPair object = ScriptConverter<UserdataPair>::Convert(args[0], 1, args, false);
    const std::string& event = ScriptConverter<std::string>::Ref(args[1], 2);
    Engine* engine = class_->GetEngine();
    if (engine == nullptr)
        return ScriptValue::Boolean(false);
    auto& objects = engine->GetEntityEventSubscribers();
    auto it = objects.find(object.pointer);
    // Without an entry nothing else is read, not even the function.
    if (it == objects.end())
        return ScriptValue::Boolean(false);
    if (args.size() == 3)
    {
        const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[2], 3);
        if (handler)
            it->second.Remove(event, handler->GetIdentity());
    }
    else
    {
        it->second.RemoveAll(event);
    }
    // The entry stays even when now empty.
    return ScriptValue::Boolean(true);
}

// ---- The twenty classes ----

const ScriptClassEntry kScriptClassOrder[kScriptClassCount] = {
    {type_hash<SFile>(), "File", true, true},
    {type_hash<SServer>(), "Server", false, true},
    {type_hash<SCable>(), "Cable", true, true},
    {type_hash<SAssets>(), "Assets", false, true},
    {type_hash<SCharacter>(), "Character", true, true},
    {type_hash<SEvents>(), "Events", false, true},
    {type_hash<SGrenade>(), "Grenade", true, true},
    {type_hash<SMelee>(), "Melee", true, true},
    {type_hash<SLight>(), "Light", true, true},
    {type_hash<SParticle>(), "Particle", true, true},
    {type_hash<SPlayer>(), "Player", true, true},
    {type_hash<SProp>(), "Prop", true, true},
    {type_hash<SStaticMesh>(), "StaticMesh", true, true},
    {type_hash<STextRender>(), "TextRender", true, true},
    {type_hash<STrigger>(), "Trigger", true, true},
    {type_hash<SVehicle>(), "Vehicle", true, true},
    {type_hash<SWeapon>(), "Weapon", true, true},
    {type_hash<SPackage>(), "Package_S", true, false},
    {type_hash<SHTTP>(), "HTTP_S", true, false},
    {type_hash<STimer>(), "Timer_I", true, false},
};

std::vector<IClass*> RegisterScriptClasses(Namespace& root, bool withServiceClasses)
{
    // Must stay in the order of kScriptClassOrder (checked by a test).
    std::vector<IClass*> out{
        root.RegisterClass<SFile>("File"),
        root.RegisterClass<SServer>("Server"),
        root.RegisterClass<SCable>("Cable"),
        root.RegisterClass<SAssets>("Assets"),
        root.RegisterClass<SCharacter>("Character"),
        root.RegisterClass<SEvents>("Events"),
        root.RegisterClass<SGrenade>("Grenade"),
        root.RegisterClass<SMelee>("Melee"),
        root.RegisterClass<SLight>("Light"),
        root.RegisterClass<SParticle>("Particle"),
        root.RegisterClass<SPlayer>("Player"),
        root.RegisterClass<SProp>("Prop"),
        root.RegisterClass<SStaticMesh>("StaticMesh"),
        root.RegisterClass<STextRender>("TextRender"),
        root.RegisterClass<STrigger>("Trigger"),
        root.RegisterClass<SVehicle>("Vehicle"),
        root.RegisterClass<SWeapon>("Weapon"),
    };
    if (withServiceClasses)
    {
        out.push_back(root.RegisterClass<SPackage>("Package_S"));
        out.push_back(root.RegisterClass<SHTTP>("HTTP_S"));
        out.push_back(root.RegisterClass<STimer>("Timer_I"));
    }
    return out;
}
} // namespace kelvo::scripting
