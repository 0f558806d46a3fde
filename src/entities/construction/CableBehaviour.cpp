// What a cable does: its two ends attach to actors and come loose (which ends the cable), and its
// settings are kept in its construction record and relayed to the clients, who simulate it.
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "entities/construction/ReceivedConstruction.h"
#include "foundation/Log.h"

#include <cstring>

using kelvo::entities::ConstructionDataCable;
using kelvo::entities::RunningAsServer;
using kelvo::entities::SendToClients;

namespace
{
// A zero scale component leaves its component as it is: dividing would send infinities.
float DivideByScale(float value, float scale)
{
    return scale == 0.0f ? value : value / scale;
}

template <std::size_t N> void StoreSocket(char (&field)[N], const std::string& bone)
{
    std::memset(field, 0, N);
    kelvo::entities::StoreFixedText(field, bone);
}
} // namespace

bool KelvoCable::AttachCableTo(KelvoNetworkEntity target, const std::string& bone, const Vector& relative,
                               bool start, const Vector&, const Vector&)
{
    KelvoActor* actor = kelvo::entities::FindActor(target);
    if (actor == nullptr)
    {
        Log(KelvoLog::Debug, "AttachCableTo: Invalid AttachedActor! Is it being destroyed? ID %d.",
            static_cast<int>(target.Id));
        return false;
    }
    if (actor == static_cast<KelvoActor*>(this))
    {
        Log(KelvoLog::Error, "AttachCableTo: You can't attach a Cable to itself!");
        return false;
    }
    if (actor == GetStartActor() || actor == m_EndActor)
    {
        Log(KelvoLog::Debug, "AttachCableTo: This Cable is already attached to that Actor! Ignoring it.");
        return false;
    }
    // The clients learn of the end only from this call, which carries the caller's socket: one
    // that cannot be sent is refused before the end comes loose.
    if (RunningAsServer())
        kelvo::entities::RequireCallFits(*this, KelvoNetworkEntity{actor->GetId()}, bone, relative, start,
                                         Record.StartOffset, Record.EndOffset);
    StopInterpolation();
    // Loosening an attached end ends the cable: nothing may be attached to a cable that is going.
    DetachCable(start);
    if (IsBeingDestroyed()) return false;

    Vector location = relative;
    if (RunningAsServer())
    {
        const Vector scale = actor->GetScale();
        location = Vector{DivideByScale(relative.X, scale.X), DivideByScale(relative.Y, scale.Y),
                          DivideByScale(relative.Z, scale.Z)};
    }
    if (start)
    {
        Record.StartRelativeLocation = location;
        StoreSocket(Record.StartSocket, bone);
        Record.StartAttachedTo = actor->GetId();
        SetAttachParent(actor);
        if (RunningAsServer()) Record.StartOffset = relative;
    }
    else
    {
        Record.EndRelativeLocation = location;
        StoreSocket(Record.EndSocket, bone);
        Record.EndAttachedTo = actor->GetId();
        m_EndActor = actor;
        if (RunningAsServer())
        {
            const Vector here = GetLocation();
            const Vector there = actor->GetLocation();
            Record.EndOffset = Rotator::RotateVector(Vector{here.X - there.X, here.Y - there.Y, here.Z - there.Z},
                                                     actor->GetRotation());
        }
    }
    if (RunningAsServer())
        SendToClients(*this, IdOf(Method::AttachCableTo), KelvoNetworkEntity{actor->GetId()}, bone, location, start,
                      Record.StartOffset, Record.EndOffset);
    // The actor's destruction reaches the cable through its children.
    actor->AddAttachedChild(this);
    return true;
}

void KelvoCable::DetachCable(bool start)
{
    KelvoActor* actor = start ? GetStartActor() : m_EndActor;
    if (actor == nullptr) return;
    actor->RemoveAttachedChild(this);
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::DetachCable), start);
    OnDetached(actor);
}

void KelvoCable::OnDetached(KelvoActor* from)
{
    if (from != nullptr && from == GetStartActor())
    {
        Record.StartAttachedTo = 0;
        StoreSocket(Record.StartSocket, {});
        Record.StartOffset = GetLocation();
        SetAttachParent(nullptr);
    }
    else if (from != nullptr && from == m_EndActor)
    {
        Record.EndAttachedTo = 0;
        StoreSocket(Record.EndSocket, {});
        Record.EndOffset = Vector{};
        m_EndActor = nullptr;
    }
    // A cable never outlives the loosening of an end.
    Destroy();
}

bool KelvoCable::AttachTo(KelvoNetworkEntity target, AttachmentRule, const std::string& socket, float)
{
    return AttachCableTo(target, socket, Vector{}, true, Vector{}, Vector{});
}

void KelvoCable::Detach()
{
    DetachCable(true);
}

// A received cable names the actors its ends are bound to; each end waits for its actor, which may
// be received after the cable.
void KelvoCable::ApplyConstructionState()
{
    // A copy: the first attachment rewrites the record it reads from.
    ConstructionDataCable copy = Record;
    copy.TerminateTextFields();
    auto bindEnd = [this](uint32_t actor, const std::string& socket, const Vector& relative, bool start)
    {
        if (actor == 0) return;
        kelvo::entities::WhenEntityArrives(*this, actor,
                                           [=](KelvoEntity& self)
                                           {
                                               auto* cable = dynamic_cast<KelvoCable*>(&self);
                                               if (cable != nullptr && !cable->IsBeingDestroyed())
                                                   cable->AttachCableTo(KelvoNetworkEntity{actor}, socket,
                                                                        relative, start, Vector{}, Vector{});
                                           });
    };
    bindEnd(copy.StartAttachedTo, copy.StartSocket, copy.StartRelativeLocation, true);
    bindEnd(copy.EndAttachedTo, copy.EndSocket, copy.EndRelativeLocation, false);
}

void KelvoCable::OnDestroy()
{
    DetachCable(false);
    // The actor's end detaches the start (through Detach).
    KelvoActor::OnDestroy();
}

// ---- settings: kept in the record, relayed by the server ----

void KelvoCable::SetRenderingSettings(float first, uint32_t second, float third)
{
    Record.Rendering1 = first;
    Record.Rendering2 = second;
    Record.Rendering3 = third;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetRenderingSettings), first, second, third);
}

void KelvoCable::SetForces(const Vector& force, float value)
{
    Record.Force = force;
    Record.ForceSetting = value;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetForces), force, value);
}

void KelvoCable::SetCableSettings(float first, uint32_t second, uint32_t third)
{
    Record.CableSetting1 = first;
    Record.CableSetting2 = second;
    Record.CableSetting3 = third;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetCableSettings), first, second, third);
}

void KelvoCable::SetLinearLimits(KelvoConstraintMotion x, KelvoConstraintMotion y, KelvoConstraintMotion z,
                                 float limit, float second, bool flag, float third, float fourth)
{
    Record.LinearMotions[0] = x;
    Record.LinearMotions[1] = y;
    Record.LinearMotions[2] = z;
    Record.LinearLimit4 = limit;
    Record.LinearLimit5 = second;
    Record.LinearLimitFlag = flag ? 1 : 0;
    Record.LinearLimit7 = third;
    Record.LinearLimit8 = fourth;
    if (RunningAsServer())
        SendToClients(*this, IdOf(Method::SetLinearLimits), x, y, z, limit, second, flag, third, fourth);
}

void KelvoCable::SetAngularLimits(KelvoConstraintMotion x, KelvoConstraintMotion y, KelvoConstraintMotion z,
                                  float first, float second, float third)
{
    Record.AngularMotions[0] = x;
    Record.AngularMotions[1] = y;
    Record.AngularMotions[2] = z;
    Record.AngularLimits[0] = first;
    Record.AngularLimits[1] = second;
    Record.AngularLimits[2] = third;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetAngularLimits), x, y, z, first, second, third);
}
