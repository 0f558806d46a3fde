// Delivery of script events to every package: the per-class list of packages that hold the class,
// the guarded calls that contain a failing handler inside its package, the fan-outs that time each
// package's share under --profiling, and the builders of event argument lists.
#pragma once

#include "scripting/ScriptClass.h"
#include "scripting/ScriptInterfaces.h"
#include "scripting/ScriptValue.h"
#include "scripting/TypeId.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::scripting
{
// One package's class of one script type.
struct PackageClass
{
    const void* package = nullptr; // identity of the package (its KelvoPackage); not owned
    std::string packageName;       // the package's folder name, for timing labels
    IClass* cls = nullptr;         // not owned; lives with the package's engine
    const void* links = nullptr;   // cls->EventLinks(), where an event's read-ahead starts
};

using PackageClassList = std::vector<PackageClass>;

// ClassesByPackage: for each script type, the packages that hold its class, in load order. The
// loaded-package list fills it when a package's classes are registered and empties it when the
// package is cleaned up; events walk it. Packages change only between event deliveries.
class ClassesByPackage
{
public:
    // The list of one type id; the reference stays valid for the whole run.
    static PackageClassList& ForType(std::uint64_t typeId);
    template <class S>
    static PackageClassList& Of()
    {
        static PackageClassList& list = ForType(type_hash<S>());
        return list;
    }
    // Adds every class of the package's root namespace, except the classes that the package's
    // own service objects keep (Package_S, HTTP_S, Timer_I).
    static void AddPackage(const void* package, const std::string& packageName, Namespace& root);
    // Adds one class of a package.
    static void Add(const void* package, const std::string& packageName, IClass* cls);
    // Removes every class of the package.
    static void RemovePackage(const void* package);
};

// Where the event code's log lines go; replaceable in tests. The default writes through Log.
using ScriptEventLogSink = void (*)(int level, const std::string& text);
void SetScriptEventLogSink(ScriptEventLogSink sink);
// The clock that times a package's share of an event (monotonic nanoseconds); replaceable in tests.
using ScriptEventClock = std::int64_t (*)();
void SetScriptEventClock(ScriptEventClock clock);
// Whether package shares are timed: --profiling (g_Profiling) unless a test overrides it.
void SetScriptEventProfilingOverride(int mode); // -1: follow g_Profiling, 0: off, 1: on
bool ScriptEventProfilingEnabled();
// The timing report rule: the level a share of ms milliseconds logs at, or -1 for no line.
int ScriptEventTimingLevel(float ms);

// Runs the class's CallEvent; a standard exception is logged at Error ("User Defined Event" for
// the class "Events") and counts as true.
bool CallEventGuarded(IClass& cls, const EventName& name, ScriptArguments args);
// Runs the class's CallEntityEvent; a standard exception is logged at Error and counts as true.
bool CallEntityEventGuarded(IClass& cls, const EventName& name, const void* object, ScriptArguments args);

// The fan-outs over one type's packages: every package is called whatever earlier ones returned;
// the result is the AND of the packages' results (true when no package holds the class). The name
// is hashed once for all packages; the arguments are a view, so firing allocates nothing.
bool CallEventInPackages(const PackageClassList& packages, const EventName& name, ScriptArguments args);
bool CallEntityEventInPackages(const PackageClassList& packages, const EventName& name, const void* object,
                               ScriptArguments args);

// Builds an argument array from native values by ScriptValue::From (a ScriptValue is copied); it
// lives on the caller's stack.
template <class... V>
std::array<ScriptValue, sizeof...(V)> MakeArguments(V&&... values)
{
    return {ScriptValue::From(std::forward<V>(values))...};
}

// An object event's arguments: the object (Userdata of its own class) first, then the values.
template <class S, class... V>
std::array<ScriptValue, 1 + sizeof...(V)> MakeEventArguments(S* object, V&&... values)
{
    return {ScriptValue::Userdata(type_hash<S>(), static_cast<void*>(object)),
            ScriptValue::From(std::forward<V>(values))...};
}

// "Death" and "TakeDamage" always carry seven values: the damaged object (tagged with its own
// type: a character, or the actor type of a prop or static mesh), the damage, the bone, the damage
// type, the direction, the instigating player or nil, the causing entity (tagged as an entity
// base) or nil. An absent instigator or causer is nil, never a userdata with a null pointer.
template <class S>
std::vector<ScriptValue> MakeDamageEventArguments(S* object, int damage, const std::string& bone, int damageType,
                                                  const structs::Vector& direction, SPlayer* instigator,
                                                  KelvoScriptingEntityBase* causer)
{
    std::vector<ScriptValue> list;
    list.reserve(7);
    list.push_back(ScriptValue::From(object));
    list.push_back(ScriptValue::From(damage));
    list.push_back(ScriptValue::From(bone));
    list.push_back(ScriptValue::From(damageType));
    list.push_back(ScriptValue::From(direction));
    list.push_back(instigator ? ScriptValue::From(instigator) : ScriptValue());
    list.push_back(causer ? ScriptValue::From(causer) : ScriptValue());
    return list;
}

// Forgets the handlers that every package's engine holds on an object of script type typeId
// (the object's wrapper is being released).
void EraseObjectSubscriptions(std::uint64_t typeId, const void* object);

// A class event of script type S with ready arguments (the user events of "Events" use this form).
template <class S>
bool CallEventInPackages(const EventName& name, ScriptArguments args)
{
    return CallEventInPackages(ClassesByPackage::Of<S>(), name, args);
}

// A class event of script type S with native values, converted once into one array.
template <class S, class... V>
bool CallEventInPackagesWith(const EventName& name, V&&... values)
{
    const PackageClassList& packages = ClassesByPackage::Of<S>();
    const auto args = MakeArguments(std::forward<V>(values)...);
    return CallEventInPackages(packages, name, args);
}

// An entity event of script type S; args starts with the object itself.
template <class S>
bool CallEntityEventInPackages(const EventName& name, S* object, ScriptArguments args)
{
    return CallEntityEventInPackages(ClassesByPackage::Of<S>(), name, static_cast<const void*>(object), args);
}

// Builds {object, values...} and delivers the entity event of S to every package.
template <class S, class... V>
bool FireEntityEvent(const EventName& name, S* object, V&&... values)
{
    const auto args = MakeEventArguments(object, std::forward<V>(values)...);
    return CallEntityEventInPackages<S>(name, object, args);
}
} // namespace kelvo::scripting
