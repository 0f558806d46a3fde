// Binding objects: one generic call that turns any native function into a script method — count
// checks, argument conversion in order, the call, result conversion and the rewrapping of errors —
// and the property binding. Header-only; each signature gets its own small instance, and its own
// Lua entry point that reads the arguments straight off the Lua stack (the ScriptValue list is
// only for callers without a Lua stack).
#pragma once

#include "scripting/ScriptClass.h"
#include "scripting/ScriptInterfaces.h"
#include "scripting/ScriptValue.h"
#include "scripting/lua/LuaStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::scripting
{
// What every use of a destroyed object says (its methods and fields say the same).
inline constexpr const char* kDestroyedObjectError = "This entity has been destroyed and cannot be used.";

// The entity wrappers. A destroyed object of one of them, passed where its class is expected,
// is refused with its class's own words ("Invalid Vehicle!") before the function runs, so no
// function can take it for a live one and quietly do nothing.
template <class S>
inline constexpr bool kIsEntityWrapper = false;
template <>
inline constexpr bool kIsEntityWrapper<SCable> = true;
template <>
inline constexpr bool kIsEntityWrapper<SCharacter> = true;
template <>
inline constexpr bool kIsEntityWrapper<SGrenade> = true;
template <>
inline constexpr bool kIsEntityWrapper<SLight> = true;
template <>
inline constexpr bool kIsEntityWrapper<SMelee> = true;
template <>
inline constexpr bool kIsEntityWrapper<SParticle> = true;
template <>
inline constexpr bool kIsEntityWrapper<SPlayer> = true;
template <>
inline constexpr bool kIsEntityWrapper<SProp> = true;
template <>
inline constexpr bool kIsEntityWrapper<SStaticMesh> = true;
template <>
inline constexpr bool kIsEntityWrapper<STextRender> = true;
template <>
inline constexpr bool kIsEntityWrapper<STrigger> = true;
template <>
inline constexpr bool kIsEntityWrapper<SVehicle> = true;
template <>
inline constexpr bool kIsEntityWrapper<SWeapon> = true;

namespace binding
{
template <class T>
struct IsOptional : std::false_type
{
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

template <class P>
inline constexpr bool kIsVariadic = std::is_same_v<std::remove_cvref_t<P>, ScriptVariadicArray<ScriptValue>>;
template <class P>
inline constexpr bool kIsTrailingOptional = IsOptional<std::remove_cvref_t<P>>::value || kIsVariadic<P>;

// The signature facts a binding stores: whether the last parameter takes the rest of the
// arguments, and how many trailing parameters may be left out (the unbroken run of optionals at
// the end, the variadic parameter counting as one).
template <class... A>
struct Signature
{
    static constexpr std::size_t count = sizeof...(A);
    static constexpr bool variadic = [] {
        if constexpr (sizeof...(A) == 0)
            return false;
        else
        {
            constexpr bool flags[] = {kIsVariadic<A>...};
            return flags[sizeof...(A) - 1];
        }
    }();
    static constexpr std::int32_t optionalCount = [] {
        if constexpr (sizeof...(A) == 0)
            return 0;
        else
        {
            constexpr bool flags[] = {kIsTrailingOptional<A>...};
            std::int32_t n = 0;
            for (std::size_t i = sizeof...(A); i > 0 && flags[i - 1]; --i)
                ++n;
            return n;
        }
    }();
};

// The words of the declared parameters (IFunction::GetParameterWords).
template <class... A>
std::vector<const char*> ParameterWords()
{
    return {ScriptConverter<std::remove_cvref_t<A>>::word...};
}

// The failure paths, kept out of line: they run only when a call fails.
[[noreturn, gnu::noinline, gnu::cold]] inline void ThrowTooFew(const std::string& name, std::size_t required,
                                                                std::size_t got)
{
    throw std::invalid_argument("Incorrect number of arguments. Method '" + name + "'. Expected at least " +
                                std::to_string(required) + ", got " + std::to_string(got) + ".");
}
[[noreturn, gnu::noinline, gnu::cold]] inline void ThrowTooMany(const std::string& name, std::size_t declared,
                                                                 std::size_t got)
{
    throw std::invalid_argument("Incorrect number of arguments. Method '" + name + "'. Expected only " +
                                std::to_string(declared) + ", got " + std::to_string(got) + ".");
}
// A method called with no value at all where its object belongs (`c.GetHealth()` where
// `c:GetHealth()` was meant). Only there: the count text would report -1 arguments. A value in the
// object's place, whatever it is, gets the count and conversion texts, which are true for it.
[[noreturn, gnu::noinline, gnu::cold]] inline void ThrowMissingObject(const std::string& name)
{
    throw std::invalid_argument("Method '" + name + "' expected an object, called with '.' instead of ':'?");
}
// A destroyed object passed as an argument of its class: an entity's class names it ("Invalid
// Character!"); any other class's object says that it is destroyed.
template <class S>
[[noreturn, gnu::noinline, gnu::cold]] void ThrowDestroyedArgument()
{
    if constexpr (kIsEntityWrapper<S>)
        throw std::runtime_error(std::string("Invalid ") + ScriptClassWord<S>::value + "!");
    else
        throw std::runtime_error(kDestroyedObjectError);
}
// "Error on calling method '<name>': <text>".
[[noreturn, gnu::noinline, gnu::cold]] inline void ThrowCallError(const std::string& name, const std::exception& e)
{
    throw std::runtime_error("Error on calling method '" + name + "': " + e.what());
}

// The two count tests. instance: 1 for a member function (its object is not counted), else 0.
inline void CheckArgumentCount(const std::string& name, std::size_t argumentCount, std::size_t instance,
                               std::size_t declared, std::int32_t optionalCount, bool variadic)
{
    if (instance != 0 && argumentCount == 0)
        ThrowMissingObject(name);
    const std::size_t required = declared - static_cast<std::size_t>(optionalCount);
    // What the messages report: the script's arguments, the object not counted.
    const std::size_t given = argumentCount - instance;
    if (argumentCount < required + instance)
        ThrowTooFew(name, required, given);
    if (given > declared && !variadic)
        ThrowTooMany(name, declared, given);
}

// How one declared parameter is read and held. Parameters taken by value are held as their plain
// type (owned by the call's tuple); text and script-function parameters taken by const reference
// refer straight to the payload in the argument list, which outlives the call. `shift` is added to
// an argument's index to give the position that conversion errors report: 0 where args[0] is the
// object of a method, 1 for a static function, whose first argument scripts read as the 1st.
template <class P>
struct Param
{
    using Plain = std::remove_cvref_t<P>;
    using Held = Plain;
    static Held Read(const std::vector<ScriptValue>& args, std::int64_t& cursor, std::int32_t shift)
    {
        return ReadNextArgument<Plain>(args, cursor, shift);
    }
};
template <>
struct Param<const std::string&>
{
    using Held = const std::string&;
    static const std::string& Read(const std::vector<ScriptValue>& args, std::int64_t& cursor, std::int32_t shift)
    {
        ++cursor;
        if (static_cast<std::uint64_t>(cursor) >= args.size())
        {
            static const std::string empty;
            return empty;
        }
        return ScriptConverter<std::string>::Ref(args[static_cast<std::size_t>(cursor)],
                                                 static_cast<std::int32_t>(cursor) + shift);
    }
};
template <>
struct Param<const ScriptFunctionRef&>
{
    using Held = const ScriptFunctionRef&;
    static const ScriptFunctionRef& Read(const std::vector<ScriptValue>& args, std::int64_t& cursor,
                                         std::int32_t shift)
    {
        ++cursor;
        if (static_cast<std::uint64_t>(cursor) >= args.size())
        {
            static const ScriptFunctionRef none;
            return none;
        }
        return ScriptConverter<ScriptFunctionRef>::Ref(args[static_cast<std::size_t>(cursor)],
                                                       static_cast<std::int32_t>(cursor) + shift);
    }
};

// Passes a held element to the native parameter: by reference for reference parameters, moved
// for parameters taken by value (the tuple is not used again).
template <class P, class H>
decltype(auto) Pass(H& held)
{
    if constexpr (std::is_reference_v<P>)
        return static_cast<P>(held);
    else
        return std::move(held);
}

// The object a method or property is called on. A userdata of the right type whose pointer is
// null is refused like a wrong object: calling through it would crash the server.
template <class S>
S* Instance(const ScriptValue& value, std::int32_t position)
{
    S* self = ScriptConverter<S*>::Convert(value, position, ScriptValue::EmptyList(), false);
    if (self == nullptr)
        ThrowConversionError(ScriptConverter<S*>::word, value, position);
    return self;
}

template <class R>
ScriptValue ResultToValue(R&& result)
{
    return ScriptValue::From(std::forward<R>(result));
}

// ---- the Lua entry points ----
// The argument list the converters get on the Lua path (only a variadic tail reads it, and that
// is read off the stack instead).
inline const std::vector<ScriptValue> kNoArguments;

template <class T>
inline constexpr bool kIsObjectPointer = std::is_pointer_v<T> && std::is_class_v<std::remove_pointer_t<T>>;
template <class T>
inline constexpr bool kIsOptionalObject = false;
template <class T>
inline constexpr bool kIsOptionalObject<std::optional<T>> = kIsObjectPointer<T>;

// An object of exactly the class of P (an object pointer) at index. Every parameter typed as a
// class is read here, so a destroyed object of the class is refused here, for every function
// alike (ThrowDestroyedArgument). False for anything else.
template <class P>
bool ReadObjectArgument(lua_State* L, int index, P& out)
{
    using S = std::remove_const_t<std::remove_pointer_t<P>>;
    UserdataPair object;
    bool destroyed = false;
    if (!lua::stack::ReadObject(L, index, object, destroyed) || object.typeId != type_hash<S>())
        return false;
    if (destroyed)
        ThrowDestroyedArgument<S>();
    out = static_cast<P>(object.pointer);
    return true;
}

// A parameter read off the Lua stack. Argument i of the generic list is Lua index i + 1; position
// is what conversion errors report, as in Param. A parameter past the last argument gets its
// default (trailing optionals, an empty variadic tail). Every conversion is ScriptConverter's, so
// values and error texts are those of the generic path; text parameters are copied once, straight
// from the Lua string.
template <class P>
struct LuaParam
{
    using Held = std::remove_cvref_t<P>;
    static Held Read(lua_State* L, int index, int top, std::int32_t position)
    {
        if (index > top)
            return DefaultArgument<Held>();
        if constexpr (kIsVariadic<P>)
        {
            (void)position;
            Held rest;
            rest.values.reserve(static_cast<std::size_t>(top - index + 1));
            for (int i = index; i <= top; ++i)
                rest.values.push_back(lua::stack::Read(L, i));
            return rest;
        }
        else
        {
            if constexpr (std::is_same_v<Held, double>)
            {
                // An integer reads as the same double either way.
                double number = 0;
                if (lua::stack::ReadNumber(L, index, number))
                    return number;
            }
            else if constexpr (HasNumberRules<Held>)
            {
                lua::stack::Scalar scalar;
                lua::stack::ReadScalar(L, index, scalar);
                if (scalar.kind == lua::stack::Scalar::Integer)
                    return NumberRules<Held>::FromInteger(scalar.integer);
                if (scalar.kind == lua::stack::Scalar::Number)
                    return NumberRules<Held>::FromNumber(scalar.number);
            }
            else if constexpr (std::is_same_v<Held, bool>)
            {
                lua::stack::Scalar scalar;
                lua::stack::ReadScalar(L, index, scalar);
                if (scalar.kind == lua::stack::Scalar::Boolean)
                    return scalar.boolean;
            }
            else if constexpr (kIsObjectPointer<Held>)
            {
                if (Held object = nullptr; ReadObjectArgument(L, index, object))
                    return object;
            }
            else if constexpr (kIsOptionalObject<Held>)
            {
                // Nil and every failure take the generic conversion, which gives their result and text.
                if (typename Held::value_type object = nullptr; ReadObjectArgument(L, index, object))
                    return object;
            }
            else if constexpr (std::is_same_v<Held, UserdataPair>)
            {
                // An entity reference: any object, a destroyed one with its class's type id, so the
                // function names what is wrong with it.
                UserdataPair object;
                bool destroyed = false;
                if (lua::stack::ReadObject(L, index, object, destroyed))
                    return object;
            }
            else if constexpr (std::is_same_v<Held, std::string>)
            {
                // Built straight from Lua's bytes as the returned value (no assignment, no move).
                const char* data = nullptr;
                std::size_t length = 0;
                if (lua::stack::ReadString(L, index, data, length))
                    return std::string(data, length);
            }
            else if constexpr (std::is_same_v<Held, ScriptValue>)
            {
                // Any value, tables included: the read value itself, not a copy of it.
                return lua::stack::Read(L, index);
            }
            else if constexpr (lua::stack::kIsStruct<Held>)
            {
                if (Held v; lua::stack::ReadStruct(L, index, v))
                    return v;
            }
            // Anything the reads above do not take (numbers for value types, wrong kinds, nil)
            // goes through the generic conversion, which gives the same value or error text.
            return Convert(lua::stack::Read(L, index), position);
        }
    }

private:
    static Held Convert(const ScriptValue& value, std::int32_t position)
    {
        return ScriptConverter<Held>::Convert(value, position, kNoArguments, false);
    }
};

// The object of a method, at Lua index 1 (reported as the 0th parameter).
// A destroyed object of the class never runs a method: it says so, as its own methods do.
template <class S>
S* LuaInstance(lua_State* L)
{
    UserdataPair object;
    bool destroyed = false;
    if (lua::stack::ReadObject(L, 1, object, destroyed) && object.typeId == type_hash<S>() && object.pointer != nullptr)
    {
        if (destroyed)
            throw std::runtime_error(kDestroyedObjectError);
        return static_cast<S*>(object.pointer);
    }
    return Instance<S>(lua::stack::Read(L, 1), 0); // refuses with the conversion's text
}

// Pushes a native result as ScriptValue::From would convert it; scalars and texts directly.
template <class R>
void PushResult(lua_State* L, R&& result)
{
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, bool>)
        lua::stack::PushBoolean(L, result);
    else if constexpr (std::is_integral_v<T>)
        lua::stack::PushInteger(L, static_cast<std::int64_t>(result));
    else if constexpr (std::is_floating_point_v<T>)
        lua::stack::PushNumber(L, static_cast<double>(result));
    else if constexpr (std::is_same_v<T, std::string>)
        lua::stack::PushString(L, result);
    else
        lua::stack::PushValue(L, ScriptValue::From(std::forward<R>(result)));
}

// The Lua entry point of binding B: B::LuaBody runs inside the one catch that turns a C++
// exception into a Lua error. The stack's size is checked in debug builds only.
template <class B>
int LuaEntry(lua_State* L)
{
#ifndef NDEBUG
    const int top = lua::stack::Top(L);
    const int results = lua::Native<&B::LuaBody>(L);
    lua::stack::CheckTop(L, top, results);
    return results;
#else
    return lua::Native<&B::LuaBody>(L);
#endif
}

// Reads the object (S not void: at index 1) and the arguments after it, calls the native
// function, pushes its result (nil for none) and returns 1. Argument I stands at Lua index
// first + I, which is generic-list index first + I - 1, reported with shift added as in Param.
// Conversion and call failures pass through wrap(), which rethrows them rewrapped (or returns, and
// they pass on unchanged); a result that cannot reach Lua fails unwrapped, as in the generic path.
template <class S, class R, class... Args, class Call, class Wrap, std::size_t... I>
int InvokeFromLua(lua_State* L, int top, std::int32_t shift, Call&& call, Wrap&& wrap, std::index_sequence<I...>)
{
    constexpr int first = std::is_void_v<S> ? 1 : 2;
    lua::stack::CallScope scope(L);
    auto run = [&]() -> R {
        try
        {
            if constexpr (!std::is_void_v<S>)
            {
                S* object = LuaInstance<S>(L);
                // Braced initialisation converts the arguments strictly left to right.
                std::tuple<typename LuaParam<Args>::Held...> held{
                    LuaParam<Args>::Read(L, first + static_cast<int>(I), top, first + static_cast<int>(I) - 1 + shift)...};
                (void)held;
                return call(object, Pass<Args>(std::get<I>(held))...);
            }
            else
            {
                std::tuple<typename LuaParam<Args>::Held...> held{
                    LuaParam<Args>::Read(L, first + static_cast<int>(I), top, first + static_cast<int>(I) - 1 + shift)...};
                (void)held;
                return call(Pass<Args>(std::get<I>(held))...);
            }
        }
        catch (const std::exception& e)
        {
            wrap(e);
            throw;
        }
    };
    if constexpr (std::is_void_v<R>)
    {
        run();
        lua::stack::PushNil(L);
    }
    else
    {
        PushResult(L, run());
    }
    return 1;
}
} // namespace binding

// An instance method of the script class implemented by S. args[0] is the object.
template <class S, class R, class... Args>
class MemberFunction final : public IFunction
{
public:
    using Method = R (S::*)(Args...);
    using ConstMethod = R (S::*)(Args...) const;
    using Sig = binding::Signature<Args...>;

    MemberFunction(std::string name, Method method) : name_(std::move(name)), method_(method) {}
    MemberFunction(std::string name, ConstMethod method) : name_(std::move(name)), constMethod_(method) {}

    const std::string& GetName() const override { return name_; }
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return static_cast<int>(Sig::count); }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return false; }
    bool IsVariadic() const { return variadic_; }
    std::int32_t GetOptionalCount() const { return optionalCount_; }

    ScriptValue Call(const std::vector<ScriptValue>& args) override
    {
        binding::CheckArgumentCount(name_, args.size(), 1, Sig::count, optionalCount_, variadic_);
        try
        {
            return Invoke(args, std::index_sequence_for<Args...>{});
        }
        catch (const std::exception& e)
        {
            binding::ThrowCallError(name_, e);
        }
    }

    LuaTrampoline GetLuaTrampoline() const override { return &binding::LuaEntry<MemberFunction>; }
    std::vector<const char*> GetParameterWords() const override { return binding::ParameterWords<Args...>(); }
    // The Lua entry: the object at index 1, the arguments after it.
    static int LuaBody(lua_State* L)
    {
        auto* self = static_cast<MemberFunction*>(static_cast<IFunction*>(lua::stack::Upvalue(L)));
        const int top = lua::stack::Top(L);
        binding::CheckArgumentCount(self->name_, static_cast<std::size_t>(top), 1, Sig::count, Sig::optionalCount,
                                    Sig::variadic);
        return binding::InvokeFromLua<S, R, Args...>(
            L, top, 0,
            [self](S* object, auto&&... a) -> R {
                if (self->method_)
                    return (object->*(self->method_))(std::forward<decltype(a)>(a)...);
                return (object->*(self->constMethod_))(std::forward<decltype(a)>(a)...);
            },
            [self](const std::exception& e) { binding::ThrowCallError(self->name_, e); },
            std::index_sequence_for<Args...>{});
    }

private:
    template <std::size_t... I>
    ScriptValue Invoke(const std::vector<ScriptValue>& args, std::index_sequence<I...>)
    {
        S* self = binding::Instance<S>(args[0], 0);
        std::int64_t cursor = 0;
        // Braced initialisation converts the arguments strictly left to right.
        std::tuple<typename binding::Param<Args>::Held...> held{binding::Param<Args>::Read(args, cursor, 0)...};
        (void)cursor;
        if constexpr (std::is_void_v<R>)
        {
            if (method_)
                (self->*method_)(binding::Pass<Args>(std::get<I>(held))...);
            else
                (self->*constMethod_)(binding::Pass<Args>(std::get<I>(held))...);
            return ScriptValue();
        }
        else
        {
            if (method_)
                return binding::ResultToValue((self->*method_)(binding::Pass<Args>(std::get<I>(held))...));
            return binding::ResultToValue((self->*constMethod_)(binding::Pass<Args>(std::get<I>(held))...));
        }
    }

    std::string name_;
    Method method_ = nullptr;
    ConstMethod constMethod_ = nullptr;
    bool variadic_ = Sig::variadic;
    std::int32_t optionalCount_ = Sig::optionalCount;
};

// Shared body of the two plain-pointer kinds; shift as for Param.
template <class R, class... Args>
struct PlainCall
{
    using Fn = R (*)(Args...);
    template <std::size_t... I>
    static ScriptValue Invoke(Fn fn, const std::vector<ScriptValue>& args, std::int32_t shift,
                              std::index_sequence<I...>)
    {
        std::int64_t cursor = -1;
        std::tuple<typename binding::Param<Args>::Held...> held{binding::Param<Args>::Read(args, cursor, shift)...};
        (void)shift;
        (void)cursor;
        (void)args;
        if constexpr (std::is_void_v<R>)
        {
            fn(binding::Pass<Args>(std::get<I>(held))...);
            return ScriptValue();
        }
        else
        {
            return binding::ResultToValue(fn(binding::Pass<Args>(std::get<I>(held))...));
        }
    }
};

// A function of a script class that takes no instance. Its first argument is reported as the 1st
// parameter, as script authors count it (the same as the first argument after a method's object).
template <class R, class... Args>
class MemberStaticFunction final : public IFunction
{
public:
    using Fn = R (*)(Args...);
    using Sig = binding::Signature<Args...>;

    MemberStaticFunction(std::string name, Fn fn) : name_(std::move(name)), function_(fn) {}

    const std::string& GetName() const override { return name_; }
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return static_cast<int>(Sig::count); }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return true; }
    bool IsVariadic() const { return variadic_; }
    std::int32_t GetOptionalCount() const { return optionalCount_; }

    ScriptValue Call(const std::vector<ScriptValue>& args) override
    {
        binding::CheckArgumentCount(name_, args.size(), 0, Sig::count, optionalCount_, variadic_);
        try
        {
            return PlainCall<R, Args...>::Invoke(function_, args, 1, std::index_sequence_for<Args...>{});
        }
        catch (const std::exception& e)
        {
            binding::ThrowCallError(name_, e);
        }
    }

    LuaTrampoline GetLuaTrampoline() const override { return &binding::LuaEntry<MemberStaticFunction>; }
    std::vector<const char*> GetParameterWords() const override { return binding::ParameterWords<Args...>(); }
    static int LuaBody(lua_State* L)
    {
        auto* self = static_cast<MemberStaticFunction*>(static_cast<IFunction*>(lua::stack::Upvalue(L)));
        const int top = lua::stack::Top(L);
        binding::CheckArgumentCount(self->name_, static_cast<std::size_t>(top), 0, Sig::count, Sig::optionalCount,
                                    Sig::variadic);
        return binding::InvokeFromLua<void, R, Args...>(
            L, top, 1, [self](auto&&... a) -> R { return self->function_(std::forward<decltype(a)>(a)...); },
            [self](const std::exception& e) { binding::ThrowCallError(self->name_, e); },
            std::index_sequence_for<Args...>{});
    }

private:
    std::string name_;
    Fn function_;
    bool variadic_ = Sig::variadic;
    std::int32_t optionalCount_ = Sig::optionalCount;
};

// A free function of an engine's root namespace. Its failures pass unchanged (not rewrapped).
template <class R, class... Args>
class Function final : public IFunction
{
public:
    using Fn = R (*)(Args...);
    using Sig = binding::Signature<Args...>;

    Function(std::string name, Fn fn) : name_(std::move(name)), function_(fn) {}

    const std::string& GetName() const override { return name_; }
    bool IsReserved() const override { return false; }
    int GetParameterCount() const override { return static_cast<int>(Sig::count); }
    bool IsClassMember() const override { return false; }
    bool IsStatic() const override { return false; }

    ScriptValue Call(const std::vector<ScriptValue>& args) override
    {
        binding::CheckArgumentCount(name_, args.size(), 0, Sig::count, optionalCount_, variadic_);
        return PlainCall<R, Args...>::Invoke(function_, args, 0, std::index_sequence_for<Args...>{});
    }

    LuaTrampoline GetLuaTrampoline() const override { return &binding::LuaEntry<Function>; }
    std::vector<const char*> GetParameterWords() const override { return binding::ParameterWords<Args...>(); }
    static int LuaBody(lua_State* L)
    {
        auto* self = static_cast<Function*>(static_cast<IFunction*>(lua::stack::Upvalue(L)));
        const int top = lua::stack::Top(L);
        binding::CheckArgumentCount(self->name_, static_cast<std::size_t>(top), 0, Sig::count, Sig::optionalCount,
                                    Sig::variadic);
        return binding::InvokeFromLua<void, R, Args...>(
            L, top, 0, [self](auto&&... a) -> R { return self->function_(std::forward<decltype(a)>(a)...); },
            [](const std::exception&) {}, std::index_sequence_for<Args...>{});
    }

private:
    std::string name_;
    Fn function_;
    bool variadic_ = Sig::variadic;
    std::int32_t optionalCount_ = Sig::optionalCount;
};

// A property of the script class implemented by S (T: float or int). Read-only when CanWrite is 0.
template <class S, class T, int CanRead, int CanWrite>
class MemberProperty final : public IProperty
{
public:
    using Getter = T (S::*)();
    using Setter = void (S::*)(T);

    MemberProperty(std::string name, Getter getter, Setter setter = nullptr)
        : name_(std::move(name)), getter_(getter), setter_(setter)
    {
    }

    const std::string& GetName() const override { return name_; }

    ScriptValue Get(const ScriptValue& instance) override
    {
        S* self = binding::Instance<S>(instance, -1);
        return ScriptValue::From((self->*getter_)());
    }

    void Set(const ScriptValue& instance, const ScriptValue& value) override
    {
        if constexpr (CanWrite == 0)
        {
            (void)instance;
            (void)value;
            throw std::invalid_argument("This property cannot be written to");
        }
        else
        {
            S* self = binding::Instance<S>(instance, -1);
            const T v = value.As<T>(-1);
            (self->*setter_)(v);
        }
    }

private:
    std::string name_;
    Getter getter_;
    Setter setter_;
};

// ---- Factories ----

template <class S, class R, class... A>
std::unique_ptr<IFunction> MakeMemberFunction(const std::string& name, R (S::*method)(A...))
{
    return std::make_unique<MemberFunction<S, R, A...>>(name, method);
}
template <class S, class R, class... A>
std::unique_ptr<IFunction> MakeMemberFunction(const std::string& name, R (S::*method)(A...) const)
{
    return std::make_unique<MemberFunction<S, R, A...>>(name, method);
}
template <class R, class... A>
std::unique_ptr<IFunction> MakeMemberStaticFunction(const std::string& name, R (*function)(A...))
{
    return std::make_unique<MemberStaticFunction<R, A...>>(name, function);
}
template <class R, class... A>
std::unique_ptr<IFunction> MakeFunction(const std::string& name, R (*function)(A...))
{
    return std::make_unique<Function<R, A...>>(name, function);
}
template <class S, class T>
std::unique_ptr<IProperty> MakeMemberProperty(const std::string& name, T (S::*getter)())
{
    return std::make_unique<MemberProperty<S, T, 1, 0>>(name, getter);
}
template <class S, class T>
std::unique_ptr<IProperty> MakeMemberProperty(const std::string& name, T (S::*getter)(), void (S::*setter)(T))
{
    return std::make_unique<MemberProperty<S, T, 1, 1>>(name, getter, setter);
}

// ---- The adders of Class<S> and Namespace ----
// A method inherited from a base of S (an actor method registered on a character) is bound as a
// method of S.

template <class S>
template <class B, class R, class... A>
void Class<S>::AddFunction(const std::string& name, R (B::*method)(A...))
{
    static_assert(std::is_base_of_v<B, S>, "the method must belong to the class or one of its bases");
    functions_.push_back(MakeMemberFunction<S, R, A...>(name, static_cast<R (S::*)(A...)>(method)));
}

template <class S>
template <class B, class R, class... A>
void Class<S>::AddFunction(const std::string& name, R (B::*method)(A...) const)
{
    static_assert(std::is_base_of_v<B, S>, "the method must belong to the class or one of its bases");
    functions_.push_back(MakeMemberFunction<S, R, A...>(name, static_cast<R (S::*)(A...) const>(method)));
}

template <class S>
template <class R, class... A>
void Class<S>::AddStaticFunction(const std::string& name, R (*function)(A...))
{
    staticFunctions_.push_back(MakeMemberStaticFunction(name, function));
}

template <class S>
template <class B, class T>
void Class<S>::AddProperty(const std::string& name, T (B::*getter)())
{
    static_assert(std::is_base_of_v<B, S>, "the getter must belong to the class or one of its bases");
    properties_.push_back(MakeMemberProperty<S, T>(name, static_cast<T (S::*)()>(getter)));
}

template <class S>
template <class B, class T>
void Class<S>::AddProperty(const std::string& name, T (B::*getter)(), void (B::*setter)(T))
{
    static_assert(std::is_base_of_v<B, S>, "the accessors must belong to the class or one of its bases");
    properties_.push_back(MakeMemberProperty<S, T>(name, static_cast<T (S::*)()>(getter),
                                                   static_cast<void (S::*)(T)>(setter)));
}

template <class R, class... A>
void Namespace::AddFunction(const std::string& functionName, R (*function)(A...))
{
    functions.push_back(MakeFunction(functionName, function));
}
} // namespace kelvo::scripting
