// The per-package timer object behind the script table Timer.
#include "scripting/api/STimer.h"

#include "scripting/Engine.h"
#include "scripting/Events.h"
#include "scripting/ScriptClass.h"
#include "scripting/api/ScriptEntity.h"
#include "scripting/TypeId.h"
#include "scripting/binding/Binding.h"

#include <stdexcept>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::UserdataPair;

namespace
{
// Main thread only, like the timer objects.
std::size_t g_ArmedTimers = 0;
std::size_t g_BindingTimers = 0;

void Track(bool& flag, bool now, std::size_t& count)
{
    if (flag == now)
        return;
    flag = now;
    if (now)
        ++count;
    else
        --count;
}
} // namespace

std::size_t STimer::ArmedCount()
{
    return g_ArmedTimers;
}

std::size_t STimer::BindingCount()
{
    return g_BindingTimers;
}

void STimer::NoteState()
{
    Track(armed_, !timers_.empty() || !clearQueue_.empty(), g_ArmedTimers);
    Track(bound_, !boundTimers_.empty(), g_BindingTimers);
}

STimer::~STimer()
{
    Track(armed_, false, g_ArmedTimers);
    Track(bound_, false, g_BindingTimers);
}

STimer::STimer(kelvo::scripting::Engine& engine)
{
    cls_ = engine.GetRootNamespace().RegisterClass<STimer>("Timer_I");
    // The order is the order scripts and tools list the natives in.
    cls_->AddFunction("Set_I", &STimer::Set_I);
    cls_->AddFunction("Clear_I", &STimer::Clear_I);
    cls_->AddFunction("Bind_I", &STimer::Bind_I);
}

STimer::TimerId STimer::Set_I(float ms, bool runOnce)
{
    const TimerId id = ++lastId_;
    timers_.insert_or_assign(id, TimerRecord{ms, ms, runOnce});
    NoteState();
    return id;
}

void STimer::Clear_I(TimerId id)
{
    clearQueue_.push_back(id);
    NoteState();
}

void STimer::Bind_I(TimerId id, UserdataPair entity)
{
    // A timer bound to an object whose entity is gone would never be ended by its release (that
    // release has happened): refused like anything that is no entity.
    const KelvoScriptingEntityBase* wrapper = kelvo::api::AsScriptingEntity(entity);
    if (wrapper == nullptr || wrapper->GetLiveEntity() == nullptr)
        throw std::runtime_error(kelvo::api::kInvalidEntity);
    boundTimers_[entity.pointer].push_back(id);
    NoteState();
}

const STimer::TimerRecord* STimer::Find(TimerId id) const
{
    auto it = timers_.find(id);
    return it == timers_.end() ? nullptr : &it->second;
}

bool STimer::Fire(const char* event, TimerId id)
{
    // A failing handler is logged by the guarded call and counts as true.
    return kelvo::scripting::CallEventGuarded(*cls_, event, {ScriptValue::Integer(id)});
}

void STimer::Tick(float seconds)
{
    const float elapsed = seconds * 1000.0f;
    // Handlers may insert timers (a rehash would move every entry) or even tick recursively, so
    // the pass works from its own list of ids and looks each one up again after every call out.
    std::vector<TimerId> ids;
    ids.swap(snapshot_);
    ids.clear();
    ids.reserve(timers_.size());
    for (const auto& [id, record] : timers_)
        ids.push_back(id);

    for (const TimerId id : ids)
    {
        auto it = timers_.find(id);
        if (it == timers_.end())
            continue;
        it->second.remaining -= elapsed;
        if (it->second.remaining > 0.0f)
            continue;
        const bool keep = Fire("Trigger_I", id);
        it = timers_.find(id);
        if (it == timers_.end())
            continue;
        if (keep && !it->second.runOnce)
        {
            it->second.remaining = it->second.interval;
            continue;
        }
        Fire("Clear_I", id);
        timers_.erase(id);
    }

    // Removals asked for during the pass (or before it) take effect now; handlers cannot run
    // here, so the queue does not change while it is applied.
    for (const TimerId id : clearQueue_)
        timers_.erase(id);
    clearQueue_.clear();

    ids.clear();
    if (snapshot_.capacity() < ids.capacity())
        snapshot_.swap(ids);
    NoteState();
}

void STimer::OnObjectReleased(const void* object)
{
    auto it = boundTimers_.find(object);
    if (it == boundTimers_.end())
        return;
    // Taken out first: a "Clear_I" handler may bind or release again.
    std::vector<TimerId> ids = std::move(it->second);
    boundTimers_.erase(it);
    NoteState();
    // The timers end now rather than at the next pass: the entity is gone and the script side
    // forgets the ids on "Clear_I", so a last "Trigger_I" could only reach a missing callback.
    // Erasing is safe during a pass, which looks every id up again.
    for (const TimerId id : ids)
    {
        timers_.erase(id);
        NoteState();
        Fire("Clear_I", id);
    }
}
