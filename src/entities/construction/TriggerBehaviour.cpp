// What a trigger does on the main thread: where it is, the volume the overlap pass tests, the
// delivery of queued overlap events one per tick, the forced test of scripts, the overlaps that
// clients report, and its end.
#include "entities/EntityEvents.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"

#include <mutex>

using kelvo::entities::OverlapEvent;

Vector KelvoTrigger::GetLocation() const
{
    const KelvoActor* parent = GetAttachParent();
    if (parent == nullptr) return KelvoActor::GetLocation();
    const Vector base = parent->GetLocation();
    const Vector relative = GetRelativeLocation();
    return Vector{base.X + relative.X, base.Y + relative.Y, base.Z + relative.Z};
}

Rotator KelvoTrigger::GetRotation() const
{
    const KelvoActor* parent = GetAttachParent();
    if (parent == nullptr) return KelvoActor::GetRotation();
    const Rotator base = parent->GetRotation();
    const Rotator relative = GetRelativeRotation();
    return Rotator{base.Pitch + relative.Pitch, base.Yaw + relative.Yaw, base.Roll + relative.Roll};
}

kelvo::entities::TriggerVolume KelvoTrigger::GetVolume() const
{
    // The box turns by the rotation the trigger stores, not by the one it has through its parent.
    return {GetId(), Record.TriggerType, Record.Extent, GetLocation(), KelvoActor::GetRotation()};
}

void KelvoTrigger::FireOverlap(bool begin, const KelvoEntity& actor)
{
    if (begin)
        m_ReportedInside.insert(actor.GetId());
    else
        m_ReportedInside.erase(actor.GetId());
    kelvo::entities::FireEntityEvent(
        *this, begin ? "BeginOverlap" : "EndOverlap",
        kelvo::entities::MakeEventArguments(GetScriptObject(), kelvo::entities::EntityAsEventValue(&actor)));
}

void KelvoTrigger::Deliver(const OverlapEvent& event)
{
    const KelvoEntity* actor = kelvo::entities::FindEntityByNetworkId(event.ActorId);
    if (actor == nullptr || actor->IsBeingDestroyed())
    {
        Log(KelvoLog::Verbose,
            "Invalid entity '%d' when attempting to call Trigger Overlap (%d) event! Was it already destroyed?",
            static_cast<int>(event.ActorId), event.Begin ? 1 : 0);
        return;
    }
    FireOverlap(event.Begin, *actor);
}

bool KelvoTrigger::Tick(float seconds)
{
    // One event per tick spreads a burst of overlaps over several ticks. A trigger nobody listens
    // to still takes its events off, so its queue never grows.
    if (const std::optional<OverlapEvent> event = kelvo::entities::GetTriggerOverlaps().PopEvent(GetId()))
        if (IsSpawnedHere() && GetScriptObject().pointer != nullptr) Deliver(*event);
    return KelvoActor::Tick(seconds);
}

void KelvoTrigger::CheckOverlaps()
{
    const std::vector<OverlapEvent> events =
        kelvo::entities::GetTriggerOverlaps().CheckNow(GetVolume(), kelvo::entities::CollectActorPoints());
    // No lock is held here: a handler may spawn, destroy or move anything, this trigger included.
    // (A destroyed trigger stays in memory until the next entity tick.)
    for (const OverlapEvent& event : events)
    {
        if (IsBeingDestroyed()) return;
        Deliver(event);
    }
}

void KelvoTrigger::ReportLeavingActor(KelvoActor& actor)
{
    if (!HasReportedInside(actor.GetId())) return;
    FireOverlap(false, actor);
}

namespace
{
void ReportClientOverlap(KelvoTrigger& trigger, KelvoNetworkEntity reference, bool begin)
{
    KelvoActor* actor = kelvo::entities::FindActor(reference);
    if (actor == nullptr || trigger.GetScriptObject().pointer == nullptr)
    {
        Log(KelvoLog::Debug, begin ? "BeginOverlap: Invalid Entity! Is it being destroyed? ID %d."
                                   : "EndOverlap: Invalid Entity! Is it being destroyed? ID %d.",
            static_cast<int>(reference.Id));
        return;
    }
    kelvo::entities::FireEntityEvent(trigger, begin ? "BeginOverlap" : "EndOverlap",
                                     kelvo::entities::MakeEventArguments(
                                         trigger.GetScriptObject(), kelvo::entities::EntityAsEventValue(actor)));
}
} // namespace

void KelvoTrigger::OnBeginOverlap(KelvoNetworkEntity actor)
{
    ReportClientOverlap(*this, actor, true);
}

void KelvoTrigger::OnEndOverlap(KelvoNetworkEntity actor)
{
    ReportClientOverlap(*this, actor, false);
}

void KelvoTrigger::OnDestroy()
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_TriggersMutex);
        g_Triggers.erase(GetId());
    }
    kelvo::entities::GetTriggerOverlaps().ForgetTrigger(GetId());
    m_ReportedInside.clear();
    KelvoActor::OnDestroy();
}
