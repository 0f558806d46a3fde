// The stand-in of a hook that no subsystem provided: it writes an Error line naming the hook (once
// per hook) and answers the refusal, so a forgotten provider is seen instead of passing as a
// silent do-nothing. Every hook table fills its slots with stand-ins and lists what is still
// missing through the same two functions below.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

// Writes "No provider for the hook '<name>'..." at Error, the first time for each name.
void ReportMissingHook(const char* name);
// Reports every name again from now on (tests reset their hook tables).
void ForgetReportedHooks();

template <class Signature> struct MissingHook;
template <class R, class... Args> struct MissingHook<R(Args...)>
{
    const char* name;
    std::conditional_t<std::is_void_v<R>, int, R> fallback{};

    R operator()(Args...) const
    {
        ReportMissingHook(name);
        if constexpr (!std::is_void_v<R>)
            return fallback;
    }
};

// The signature of a std::function hook slot.
template <class Function> struct HookSignature;
template <class Signature> struct HookSignature<std::function<Signature>>
{
    using type = Signature;
};

// Whether a hook slot is empty or still holds its stand-in.
template <class Signature> bool IsHookMissing(const std::function<Signature>& hook)
{
    return !hook || hook.template target<MissingHook<Signature>>() != nullptr;
}

// A hook table names the slots that need a provider once, in a function that argument-dependent
// lookup finds beside the table:
//     template <class Visit> void ForEachHook(Table& table, Visit&& visit)
//     { visit(table.Slot, "Slot"); visit(table.Asked, "Asked", true); ... }
// (the optional third argument is the stand-in's answer where "nothing" is not the refusal).
// The stand-ins and the start-up check both read that one list.
template <class Table> void SetStandIns(Table& table)
{
    ForEachHook(table, [](auto& hook, const char* name, auto... fallback) {
        using Signature = typename HookSignature<std::remove_cvref_t<decltype(hook)>>::type;
        hook = MissingHook<Signature>{name, fallback...};
    });
}

// Names of the table's slots that are empty or still hold their stand-in, in the table's order.
template <class Table> std::vector<std::string> UnprovidedHooksIn(Table& table)
{
    std::vector<std::string> names;
    ForEachHook(table, [&](auto& hook, const char* name, auto...) {
        if (IsHookMissing(hook))
            names.emplace_back(name);
    });
    return names;
}
