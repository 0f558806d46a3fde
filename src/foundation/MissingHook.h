// The stand-in of a hook that no subsystem provided: it writes an Error line naming the hook (once
// per hook) and answers a neutral value, so a forgotten provider is seen instead of passing as a
// silent do-nothing. Hook tables put one in every slot that a provider must fill.
#pragma once

#include <functional>
#include <type_traits>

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
