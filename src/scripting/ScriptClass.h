// Script classes: Class<S> for each native script type, with its own Create, Subscribe and
// Unsubscribe bindings and its class-level handlers; the event calls of one engine.
#pragma once

#include "foundation/MissingHook.h"
#include "scripting/Engine.h"
#include "scripting/ScriptInterfaces.h"
#include "scripting/ScriptValue.h"
#include "scripting/TypeId.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::scripting
{
// What a native script type's class does beyond the shared behaviour.
enum class ScriptClassKind
{
    Entity,     // entity wrapper: constructible, ReleaseInstance drops one wrapper reference
    Player,     // entity wrapper that scripts cannot construct
    File,       // constructible, ReleaseInstance deletes the object
    StaticOnly, // no instances, no constructor
    Service,    // per-package object: "Create" always refuses, the package owns the object
};

template <class S>
struct ScriptClassTraits
{
    static constexpr ScriptClassKind kind = ScriptClassKind::StaticOnly;
    static constexpr const char* refusal = "";
};
#define KELVO_SCRIPT_CLASS_KIND(Type, Kind, Refusal)                                           \
    template <>                                                                               \
    struct kelvo::scripting::ScriptClassTraits<Type>                                          \
    {                                                                                         \
        static constexpr ::kelvo::scripting::ScriptClassKind kind =                           \
            ::kelvo::scripting::ScriptClassKind::Kind;                                        \
        static constexpr const char* refusal = Refusal;                                       \
    }

} // namespace kelvo::scripting

KELVO_SCRIPT_CLASS_KIND(SFile, File, "");
KELVO_SCRIPT_CLASS_KIND(SServer, StaticOnly, "");
KELVO_SCRIPT_CLASS_KIND(SCable, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SAssets, StaticOnly, "");
KELVO_SCRIPT_CLASS_KIND(SCharacter, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SEvents, StaticOnly, "");
KELVO_SCRIPT_CLASS_KIND(SGrenade, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SMelee, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SLight, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SParticle, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SPlayer, Player, "");
KELVO_SCRIPT_CLASS_KIND(SProp, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SStaticMesh, Entity, "");
KELVO_SCRIPT_CLASS_KIND(STextRender, Entity, "");
KELVO_SCRIPT_CLASS_KIND(STrigger, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SVehicle, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SWeapon, Entity, "");
KELVO_SCRIPT_CLASS_KIND(SPackage, Service, "You cannot instantiate Packages! How did you find that??");
KELVO_SCRIPT_CLASS_KIND(SHTTP, Service, "You cannot instantiate HTTP! How did you find that??");
KELVO_SCRIPT_CLASS_KIND(STimer, Service, "You cannot instantiate Timers! How did you find that??");

namespace kelvo::scripting
{
// Native behaviour that the wrapper code supplies when it registers the class (the wrapper types
// are defined above this library): how "Create" builds an object, and how a script state's release
// is applied. Without them "Create" is a script error and a release reports the missing hook.
template <class S>
struct ScriptInstanceHooks
{
    // Builds the object from the constructor's arguments for engine; throws the script error
    // ("Error on spawning entity '…': …") itself on failure.
    inline static S* (*spawn)(const ScriptVariadicArray<ScriptValue>& args, Engine* engine) = nullptr;
    // Entity wrappers: drop one reference and delete at zero. File: delete the object.
    inline static void (*release)(S* object) = nullptr;
};

// The data and behaviour that every Class<S> shares; one body for all twenty classes.
class ClassBase : public IClass
{
public:
    ClassBase(std::string name, std::uint64_t typeId, Engine* engine)
        : name_(std::move(name)), typeId_(typeId), engine_(engine)
    {
    }
    ~ClassBase() override;

    const std::string& GetName() const override { return name_; }
    std::uint64_t GetTypeHash() const override { return typeId_; }
    FunctionList& GetFunctions() override { return functions_; }
    FunctionList& GetStaticFunctions() override { return staticFunctions_; }
    PropertyList& GetProperties() override { return properties_; }
    StaticValueList& GetStaticValues() override { return staticValues_; }
    EventSubscriberMap& GetEventSubscribers() override { return subscribers_; }
    DeprecatedEventMap& GetDeprecatedEvents() override { return deprecatedEvents_; }
    bool CallEvent(const EventName& name, ScriptArguments args) override;
    bool CallEntityEvent(const EventName& name, const void* object, ScriptArguments args) override;
    using IClass::WarmEvent;
    bool WarmEvent(const EventName& name, int step, EventReadAhead& ahead) override;
    const void* EventLinks() const override { return &engine_; }

    Engine* GetEngine() const { return engine_; }
    // Logs through the engine when name is a deprecated event of this class.
    void WarnDeprecatedEvent(const std::string& eventName);

protected:
    std::string name_;
    std::uint64_t typeId_;
    FunctionList functions_;
    FunctionList staticFunctions_;
    PropertyList properties_;
    StaticValueList staticValues_;
    // The event call's first reads: kept side by side (EventLinks).
    Engine* engine_;
    EventSubscriberMap subscribers_;
    DeprecatedEventMap deprecatedEvents_;
};

// One dispatch of handlers, each called through its reference: false when one returned boolean
// false. A handler's exception ends the dispatch and passes on unchanged.
bool CallHandlersOneByOne(HandlerList& handlers, ScriptArguments args);

// ---- The bindings every class makes for itself (one body each, thin typed front-ends) ----

// "Create": the class's constructor, in the instance functions of the constructible classes.
class ConstructorBase : public IFunction
{
public:
    ConstructorBase(Engine* engine, ClassBase* cls) : engine_(engine), class_(cls) {}
    const std::string& GetName() const override;
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return 1; }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return false; }
    bool IsConstructor() const override { return true; }

protected:
    Engine* engine_;
    ClassBase* class_;
};

template <class C>
class Constructor;

template <class S>
class Constructor<Class<S>> final : public ConstructorBase
{
public:
    using ConstructorBase::ConstructorBase;
    ScriptValue Call(const std::vector<ScriptValue>& args) override;
};

// What the four subscription bindings share: their class, and their constant answers.
class SubscriptionBindingBase : public IFunction
{
public:
    explicit SubscriptionBindingBase(ClassBase* cls) : class_(cls) {}
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return 1; }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return true; }

protected:
    ClassBase* class_;
};

// Class-level "Subscribe"(event, function) → function; in the static functions.
class SubscribeEventFunctionBase : public SubscriptionBindingBase
{
public:
    using SubscriptionBindingBase::SubscriptionBindingBase;
    const std::string& GetName() const override;
    ScriptValue Call(const std::vector<ScriptValue>& args) override;
    void WarnDeprecatedEvent(const std::string& eventName) { class_->WarnDeprecatedEvent(eventName); }
};

// Class-level "Unsubscribe"(event [, function]) → true; in the static functions.
class UnsubscribeEventFunctionBase : public SubscriptionBindingBase
{
public:
    using SubscriptionBindingBase::SubscriptionBindingBase;
    const std::string& GetName() const override;
    ScriptValue Call(const std::vector<ScriptValue>& args) override;
};

// Object-level "Subscribe"(object, event, function) → function; in the instance functions.
class SubscribeEntityEventFunctionBase : public SubscribeEventFunctionBase
{
public:
    using SubscribeEventFunctionBase::SubscribeEventFunctionBase;
    ScriptValue Call(const std::vector<ScriptValue>& args) override;
    bool IsStatic() const override { return false; }
};

// Object-level "Unsubscribe"(object, event [, function]) → false when the engine holds nothing
// for the object, true otherwise; in the instance functions.
class UnsubscribeEntityEventFunctionBase : public UnsubscribeEventFunctionBase
{
public:
    using UnsubscribeEventFunctionBase::UnsubscribeEventFunctionBase;
    ScriptValue Call(const std::vector<ScriptValue>& args) override;
    bool IsStatic() const override { return false; }
};

template <class C>
class SubscribeEventFunction;
template <class S>
class SubscribeEventFunction<Class<S>> : public SubscribeEventFunctionBase
{
public:
    using SubscribeEventFunctionBase::SubscribeEventFunctionBase;
};
template <class C>
class UnsubscribeEventFunction;
template <class S>
class UnsubscribeEventFunction<Class<S>> : public UnsubscribeEventFunctionBase
{
public:
    using UnsubscribeEventFunctionBase::UnsubscribeEventFunctionBase;
};
template <class C>
class SubscribeEntityEventFunction;
template <class S>
class SubscribeEntityEventFunction<Class<S>> final : public SubscribeEntityEventFunctionBase
{
public:
    using SubscribeEntityEventFunctionBase::SubscribeEntityEventFunctionBase;
};
template <class C>
class UnsubscribeEntityEventFunction;
template <class S>
class UnsubscribeEntityEventFunction<Class<S>> final : public UnsubscribeEntityEventFunctionBase
{
public:
    using UnsubscribeEntityEventFunctionBase::UnsubscribeEntityEventFunctionBase;
};

// The script class of native type S in one engine.
template <class S>
class Class final : public ClassBase
{
public:
    using Traits = ScriptClassTraits<S>;
    static constexpr bool kHasConstructor = Traits::kind != ScriptClassKind::StaticOnly;

    Class(std::string name, std::uint64_t typeId, Engine* engine) : ClassBase(std::move(name), typeId, engine)
    {
        // Before any registrar adds to it, a class lists "Create" (when constructible),
        // "Subscribe", "Unsubscribe" as instance functions and "Subscribe", "Unsubscribe" as
        // static functions, in that order.
        if constexpr (kHasConstructor)
            functions_.push_back(std::make_unique<Constructor<Class<S>>>(engine, this));
        staticFunctions_.push_back(std::make_unique<SubscribeEventFunction<Class<S>>>(this));
        staticFunctions_.push_back(std::make_unique<UnsubscribeEventFunction<Class<S>>>(this));
        functions_.push_back(std::make_unique<SubscribeEntityEventFunction<Class<S>>>(this));
        functions_.push_back(std::make_unique<UnsubscribeEntityEventFunction<Class<S>>>(this));
    }

    bool HasConstructor() const override { return kHasConstructor; }

    void ReleaseInstance(void* object) override
    {
        constexpr ScriptClassKind kind = Traits::kind;
        if constexpr (kind == ScriptClassKind::Entity || kind == ScriptClassKind::Player ||
                      kind == ScriptClassKind::File)
        {
            // Without the wrapper code's release the object would leak unseen: say so.
            if (object != nullptr && ScriptInstanceHooks<S>::release != nullptr)
                ScriptInstanceHooks<S>::release(static_cast<S*>(object));
            else if (object != nullptr)
                ReportMissingHook(("ScriptInstanceHooks<" + name_ + ">::release").c_str());
        }
        // Static-only classes have no instances; the package owns its service objects.
    }

    // Registration adders (binding objects made by binding/Binding.h).
    template <class B, class R, class... A>
    void AddFunction(const std::string& name, R (B::*method)(A...));
    template <class B, class R, class... A>
    void AddFunction(const std::string& name, R (B::*method)(A...) const);
    template <class R, class... A>
    void AddStaticFunction(const std::string& name, R (*function)(A...));
    template <class B, class T>
    void AddProperty(const std::string& name, T (B::*getter)());
    template <class B, class T>
    void AddProperty(const std::string& name, T (B::*getter)(), void (B::*setter)(T));
};

template <class S>
ScriptValue Constructor<Class<S>>::Call(const std::vector<ScriptValue>& args)
{
    constexpr ScriptClassKind kind = ScriptClassTraits<S>::kind;
    if constexpr (kind == ScriptClassKind::Service)
    {
        throw std::runtime_error(ScriptClassTraits<S>::refusal);
    }
    else if constexpr (kind == ScriptClassKind::Player)
    {
        throw std::runtime_error("Error on spawning entity '" + class_->GetName() + "': You cannot spawn Players!");
    }
    else
    {
        ScriptVariadicArray<ScriptValue> rest(args);
        auto spawn = ScriptInstanceHooks<S>::spawn;
        if (spawn == nullptr)
            throw std::runtime_error("Error on spawning entity '" + class_->GetName() +
                                     "': this class cannot be created on this side.");
        S* object = spawn(rest, engine_);
        return ScriptValue::Userdata(class_->GetTypeHash(), static_cast<void*>(object));
    }
}

template <class S>
Class<S>* Namespace::RegisterClass(const std::string& className)
{
    const std::uint64_t id = type_hash<S>();
    auto cls = std::make_unique<Class<S>>(className, id, engine);
    Class<S>* raw = cls.get();
    classes.push_back(std::move(cls));
    return raw;
}

// The twenty classes, in the order in which every engine registers them.
struct ScriptClassEntry
{
    std::uint64_t typeId;
    const char* name;
    bool constructible;
    bool keptInClassesByPackage; // the package's own service objects keep their class instead
};
inline constexpr std::size_t kScriptClassCount = 20;
extern const ScriptClassEntry kScriptClassOrder[kScriptClassCount];

// Creates the classes in their fixed order on root (their own bindings only; the registrars add
// the methods) and returns them in that order: all twenty, or with withServiceClasses false the
// first seventeen, when the package's service objects register Package_S, HTTP_S and Timer_I
// themselves (with RegisterClass, in that order).
std::vector<IClass*> RegisterScriptClasses(Namespace& root, bool withServiceClasses = true);
} // namespace kelvo::scripting


namespace kelvo::scripting
{
// The first class of type S in a namespace, or null.
template <class S>
Class<S>* FindClass(Namespace& ns)
{
    for (auto& cls : ns.classes)
        if (cls->GetTypeHash() == type_hash<S>())
            return static_cast<Class<S>*>(cls.get());
    return nullptr;
}
} // namespace kelvo::scripting
