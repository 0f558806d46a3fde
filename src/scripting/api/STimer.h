// STimer: a package's script timers (script class "Timer_I"). The native side counts the time and
// decides when a timer fires; the package's Timer script keeps the callbacks and answers the
// class events "Trigger_I" and "Clear_I".
#pragma once

#include "scripting/ScriptValue.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kelvo::scripting
{
class Engine;
template <class S>
class Class;
} // namespace kelvo::scripting

struct STimer
{
    // 64-bit, so a long-running package never wraps its ids.
    using TimerId = std::int64_t;

    struct TimerRecord
    {
        float interval = 0.0f;  // milliseconds
        float remaining = 0.0f; // milliseconds until it fires
        bool runOnce = false;
    };

    // Registers "Timer_I" with Set_I, Clear_I and Bind_I on the engine's root namespace.
    explicit STimer(kelvo::scripting::Engine& engine);
    // Drops the timers without firing anything.
    ~STimer();
    STimer(const STimer&) = delete;
    STimer& operator=(const STimer&) = delete;

    // A new timer of ms milliseconds; ids start at 1 and are never given out twice.
    TimerId Set_I(float ms, bool runOnce);
    // Queues the id for removal at the end of the next timer pass (it may still fire in that pass).
    void Clear_I(TimerId id);
    // Ties the timer to an entity's script object: the timer ends when the object is released.
    // Throws "Invalid Entity!" for anything that is not an entity script object, and for one whose
    // entity is gone.
    void Bind_I(TimerId id, kelvo::scripting::UserdataPair entity);

    // One timer pass: every timer's remaining time drops by seconds x 1000; due timers fire
    // "Trigger_I"(id); a true answer restarts an interval (overshoot dropped), anything else
    // fires "Clear_I"(id) and ends the timer. Then the clear queue is applied. The pass walks a
    // snapshot of the ids taken at its start, so handlers may set and clear timers freely; a
    // timer set during the pass is first counted down in the next pass.
    void Tick(float seconds);

    // The entity behind object is gone: every timer bound to it ends at once and fires "Clear_I".
    void OnObjectReleased(const void* object);

    std::size_t Count() const { return timers_.size(); }
    // Whether a pass has anything to do (a timer, or a removal queued).
    bool Armed() const { return armed_; }
    // Timer objects of every package that are armed / that have timers bound to objects: the tick
    // and the release of an object visit the packages only when there are any.
    static std::size_t ArmedCount();
    static std::size_t BindingCount();
    const TimerRecord* Find(TimerId id) const;
    kelvo::scripting::Class<STimer>* GetClass() const { return cls_; }

private:
    bool Fire(const char* event, TimerId id);
    // Brings armed_ / bound_ and the counts behind ArmedCount and BindingCount up to date.
    void NoteState();

    kelvo::scripting::Class<STimer>* cls_ = nullptr;
    TimerId lastId_ = 0;
    std::unordered_map<TimerId, TimerRecord> timers_;
    std::vector<TimerId> clearQueue_;
    // Script object address -> ids bound to it (kept here so ids stay 64-bit).
    std::unordered_map<const void*, std::vector<TimerId>> boundTimers_;
    // Reused by every pass, so a pass allocates nothing once it has warmed up.
    std::vector<TimerId> snapshot_;
    bool armed_ = false;
    bool bound_ = false;
};
