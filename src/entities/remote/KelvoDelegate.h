// Remote-method objects: one per network method of an entity class, shared by every entity of
// that class. A delegate knows its name, safe flag, client-call policy and bound member, decodes
// the call's arguments from the received bytes (bounded by the message end) and calls the member.
#pragma once

#include "entities/remote/ArgumentDecoder.h"
#include "network/Profiler.h"
#include "network/Senders.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class KelvoEntity;

namespace kelvo::entities
{
// What the server accepts from a client (caller other than 0) beyond the safe flag.
enum class ClientCall : uint8_t
{
    // The safe flag decides: safe methods need the caller to hold or have held the authority.
    Default,
    // Checked like a safe method although the flag clients see is 0.
    NeedsAuthority,
    // Never accepted from a client: only the server itself runs it.
    ServerOnly,
};

// How the end of the arguments is read.
enum class ArgumentTail : uint8_t
{
    // Every argument must be present.
    Exact,
    // Clients send these without their last flag: a call that ends before it reads it as false.
    LastBoolOptional,
};
} // namespace kelvo::entities

// The base of every network-callable method object.
class KelvoDelegate
{
  public:
    constexpr KelvoDelegate(const char* name, bool safe, kelvo::entities::ClientCall policy,
                            kelvo::entities::ArgumentTail tail)
        : MethodName(name), IsSafe(safe), Policy(policy), Tail(tail), IsDestroy(std::string_view(name) == "Destroy")
    {
    }

    // Carries out one received call on entity: the permission check, the validity check, the
    // decoding of the arguments (never past the end of args) and the call. A call that cannot be
    // decoded is logged once and dropped; exceptions of the bound member pass to the caller.
    virtual void Invoke(uint32_t callerId, KelvoEntity* entity, std::span<const uint8_t> args,
                        bool internal) const = 0;

    // The parameter types in wire order, by their names in the method tables ("bool",
    // "map string -> ScriptValue" ...).
    virtual std::vector<std::string> ArgumentTypeNames() const = 0;

    const char* const MethodName;
    const bool IsSafe;
    const kelvo::entities::ClientCall Policy;
    const kelvo::entities::ArgumentTail Tail;
    // Named "Destroy": read by the permission check of every call, which must not compare names.
    const bool IsDestroy;

  protected:
    // Delegates are static objects of their class tables: never deleted through this base.
    ~KelvoDelegate() = default;
};

namespace kelvo::entities
{
// The two checks before decoding (one implementation for every method): the safe-method
// permission check with the per-method client policy, then the entity validity check. False
// (after the Warning or Verbose line) when the call must not run.
bool AdmitCall(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity, bool internal);

// Logs the one line of a call whose arguments could not be decoded (unless the decoder already
// logged it).
void ReportUndecodableCall(const KelvoDelegate& method, const KelvoEntity& entity,
                           const ArgumentDecoder& decoder);

// The warning of a player's call that the entity refused for its size (nothing was changed).
void ReportRefusedCall(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity, const char* reason);

// Opens the scope in which a call that the entity's owning side sent is applied (nothing about the
// entity is sent back from inside it); leaves it closed for an entity made on this side.
void ApplyAsReceived(std::optional<kelvo::network::AppliedCallScope>& scope, const KelvoEntity& entity);

// The permission warning of a refused client call (the same line for every refusal).
void LogCallWithoutPermission(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity);

// A method whose arguments decide whether a client may make the call specialises this with
// kPresent = true and a static bool Admit(uint32_t callerId, const Class& self, const Args&...)
// that runs on the decoded arguments of a call from a player, before the member. An Admit that
// takes an argument by non-const reference may also bring it into the form a player may ask for.
template <auto Member> struct ClientArgumentCheck
{
    static constexpr bool kPresent = false;
};

// The check of a method whose one flag a player's call always carries as Value (a request, not an
// order): whatever the client wrote, the call runs with that flag.
template <bool Value> struct ClientFlagIs
{
    static constexpr bool kPresent = true;
    template <class Self, class... A> static bool Admit(uint32_t, const Self&, A&... args)
    {
        (Set(args), ...);
        return true;
    }

  private:
    static void Set(bool& flag) { flag = Value; }
    template <class T> static void Set(T&) {}
};

template <class M> struct MemberTraits;
template <class C, class R, class... A> struct MemberTraits<R (C::*)(A...)>
{
    using Class = C;
    using Result = R;
    using Arguments = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t Count = sizeof...(A);
};
} // namespace kelvo::entities

// One network method bound to a member function of its declaring class. The member's parameter
// types fix the wire form of each argument.
template <auto Member> class KelvoDelegate_Internal final : public KelvoDelegate
{
    using Traits = kelvo::entities::MemberTraits<decltype(Member)>;
    using Class = typename Traits::Class;
    using Arguments = typename Traits::Arguments;

  public:
    using KelvoDelegate::KelvoDelegate;

    void Invoke(uint32_t callerId, KelvoEntity* entity, std::span<const uint8_t> args,
                bool internal) const override
    {
        ScopedProfiler scope(MethodName);
        if (!kelvo::entities::AdmitCall(*this, callerId, *entity, internal)) return;
        Class* self = View(entity);
        if (self == nullptr)
            return; // only reachable through another class's table, which no entity hands out
        kelvo::entities::ArgumentDecoder decoder(args);
        Arguments values = Decode(decoder, std::make_index_sequence<Traits::Count>{});
        if (decoder.Failed())
        {
            kelvo::entities::ReportUndecodableCall(*this, *entity, decoder);
            return;
        }
        if constexpr (kelvo::entities::ClientArgumentCheck<Member>::kPresent)
        {
            if (callerId != 0 && !internal &&
                !std::apply([&](auto&... v)
                            { return kelvo::entities::ClientArgumentCheck<Member>::Admit(callerId, *self, v...); },
                            values))
            {
                kelvo::entities::LogCallWithoutPermission(*this, callerId, *entity);
                return;
            }
        }
        // An entity made on the other side is changed here only by what its owner sent: the change
        // is applied, and nothing of it goes back.
        std::optional<kelvo::network::AppliedCallScope> applied;
        kelvo::entities::ApplyAsReceived(applied, *entity);
        const auto call = [self](auto&... v) { (self->*Member)(std::move(v)...); };
        if (callerId == 0 || internal)
        {
            std::apply(call, values);
            return;
        }
        // A size the entity refuses (a text its spawn message or a relay cannot carry) is a
        // player's bad input like any other: dropped with a warning, the entity unchanged.
        try
        {
            std::apply(call, values);
        }
        catch (const std::length_error& refusal)
        {
            kelvo::entities::ReportRefusedCall(*this, callerId, *entity, refusal.what());
        }
    }

    std::vector<std::string> ArgumentTypeNames() const override
    {
        return Names(std::make_index_sequence<Traits::Count>{});
    }

  private:
    static Class* View(KelvoEntity* entity)
    {
        if constexpr (std::is_same_v<Class, KelvoEntity>)
            return entity;
        else if constexpr (requires { static_cast<Class*>(entity); })
            // A delegate is reached only through the method blocks its entity's own class parts
            // registered, so the entity is a Class: no run-time type check on every call.
            return static_cast<Class*>(entity);
        else
            return dynamic_cast<Class*>(entity);
    }

    template <std::size_t... I>
    Arguments Decode(kelvo::entities::ArgumentDecoder& decoder, std::index_sequence<I...>) const
    {
        // A braced list evaluates its elements first to last, as the wire order needs.
        return Arguments{decoder.Read<std::tuple_element_t<I, Arguments>>(
            static_cast<int>(I) + 1,
            Tail == kelvo::entities::ArgumentTail::LastBoolOptional && I + 1 == Traits::Count)...};
    }

    template <std::size_t... I> static std::vector<std::string> Names(std::index_sequence<I...>)
    {
        return {kelvo::entities::WireTypeName<std::tuple_element_t<I, Arguments>>()...};
    }
};

namespace kelvo::entities
{
// The delegates of one part of the class tree (the base entity, a mix-in or a concrete class),
// in registration order. Every entity of a class refers to the same blocks.
struct MethodBlock
{
    const char* PartName = "";
    std::span<const KelvoDelegate* const> Delegates;
};

// Makes the static pointer list of a part's table (a tuple of delegates with static storage).
template <class Tuple> std::span<const KelvoDelegate* const> DelegateList(const Tuple& table)
{
    static const auto list = std::apply(
        [](const auto&... d) { return std::array<const KelvoDelegate*, sizeof...(d)>{&d...}; }, table);
    return list;
}
} // namespace kelvo::entities

// One row of a part's method list: the member of the class named ThisClass in the scope where
// the list is expanded, with its name as text so the two can never differ.
#define KELVO_NETWORK_METHOD_ROW(Name, Safe, Policy, Tail)                                                   \
    KelvoDelegate_Internal<&ThisClass::Name>(#Name, Safe != 0, ::kelvo::entities::ClientCall::Policy,        \
                                             ::kelvo::entities::ArgumentTail::Tail),
// One position of a part's method list (the enum of its methods, in registration order).
#define KELVO_NETWORK_METHOD_POSITION(Name, Safe, Policy, Tail) Name,
