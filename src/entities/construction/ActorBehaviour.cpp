// What every actor does on the server: it stores its transform, physics and visibility state,
// relays each change to the clients, keeps its construction block, enters and leaves the actors
// registry, and counts its life span down. The server never simulates: getters answer from the
// stored values.
#include "entities/EntityRegistry.h"
#include "entities/KelvoMixins.h"
#include "entities/TriggerOverlaps.h"
#include "entities/construction/Construction.h"
#include "entities/construction/ReceivedConstruction.h"
#include "foundation/Log.h"
#include "network/AuthorityBalancer.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"

#include <cstring>
#include <mutex>
#include <vector>

using kelvo::entities::RunningAsServer;
using kelvo::network::kSendLatestOnly;
using kelvo::network::kSendReliable;
using kelvo::network::kSendUnreliable;

void KelvoActor::OnConstruction(const kelvo::entities::ConstructionDataActor& data)
{
    m_ConstructionBlock = data;
    m_Location = data.Location;
    m_InitialLocation = data.Location;
    m_Rotation = data.Rotation;
    if (RunningAsServer())
    {
        // Stored without messages; sleeping and force keep their live defaults (the block keeps
        // what it was given). Visibility is taken too: the spawn message refreshes it from the
        // live field, so a trigger spawned invisible would otherwise reach every client visible.
        m_CollisionType = static_cast<int32_t>(data.Collision);
        m_GravityEnabled = data.GravityEnabled;
        m_Visible = data.Visible;
    }
    else
    {
        SetCollision(static_cast<CollisionType>(data.Collision));
        SetGravityEnabled(data.GravityEnabled);
        SetSleeping(data.Sleeping);
        SetVisibility(data.Visible);
        // The server's force is taken as state: relaying it back would be a call this side has
        // no authority for, one warning per physics entity of every world received.
        if (m_GravityEnabled)
        {
            m_Force = data.Force;
            m_ForceIsLocal = data.ForceLocalSpace;
        }
    }
    // The spawn message carries the scale: a message of its own would reach clients before the
    // entity they know it by.
    if (IsSpawnedHere()) m_Scale = data.Scale;
}

void KelvoActor::RefreshConstructionBlock(kelvo::entities::ConstructionDataActor& block,
                                          bool liveSleeping) const
{
    block.Location = m_Location;
    block.Rotation = m_Rotation;
    block.Scale = m_Scale;
    block.Collision = static_cast<uint32_t>(m_CollisionType);
    block.AttachParent = m_Parent != nullptr ? m_Parent->GetId() : 0;
    block.RelativeLocation = m_RelativeLocation;
    block.RelativeRotation = m_RelativeRotation;
    kelvo::entities::StoreFixedText(block.AttachSocket, m_AttachSocket);
    block.Force = m_Force;
    block.ForceLocalSpace = m_ForceIsLocal;
    block.GravityEnabled = m_GravityEnabled;
    if (liveSleeping) block.Sleeping = m_Sleeping;
    block.Visible = m_Visible;
}

void KelvoActor::StopInterpolation()
{
    m_TranslateDuration = 0.0f;
    m_RotateDuration = 0.0f;
}

void KelvoActor::Respawn(const Vector& location, const Rotator& rotation)
{
    m_InitialLocation = location;
    SetLocation(location, true);
    SetRotation(rotation, true);
}

bool KelvoActor::TranslateTo(const Vector& target, float duration, float exponent)
{
    if (IsAttached())
    {
        Log(KelvoLog::Warning, "Can't Translate an Actor if it's attached!");
        return false;
    }
    m_TranslateTarget = target;
    m_TranslateDuration = duration;
    m_TranslateExponent = exponent;
    if (RunningAsServer()) SendActorMethod(Method::TranslateTo, kSendReliable, target, duration, exponent);
    return true;
}

bool KelvoActor::RotateTo(const Rotator& target, float duration, float exponent)
{
    if (IsAttached())
    {
        Log(KelvoLog::Warning, "Can't Rotate an Actor if it's attached!");
        return false;
    }
    m_RotateTarget = target;
    m_RotateDuration = duration;
    m_RotateExponent = exponent;
    if (RunningAsServer()) SendActorMethod(Method::RotateTo, kSendReliable, target, duration, exponent);
    return true;
}

void KelvoActor::SetRelativeLocation(const Vector_NetQuantize100& location)
{
    if (!IsAttached())
    {
        Log(KelvoLog::Warning, "Actor is not attached to any other Actor!");
        return;
    }
    m_RelativeLocation = location.V;
    SendActorMethod(Method::SetRelativeLocation, kSendReliable | kSendLatestOnly, location);
}

void KelvoActor::SetRelativeRotation(const Rotator& rotation)
{
    if (!IsAttached())
    {
        Log(KelvoLog::Warning, "Actor is not attached to any other Actor!");
        return;
    }
    m_RelativeRotation = rotation;
    SendActorMethod(Method::SetRelativeRotation, kSendReliable | kSendLatestOnly, rotation);
}

void KelvoActor::AddImpulse(const Vector& impulse, bool flag)
{
    if (!m_GravityEnabled)
    {
        Log(KelvoLog::Warning, "You can only AddImpulse on Actors simulating physics (with Gravity Enabled)");
        return;
    }
    StopInterpolation();
    SendActorMethod(Method::AddImpulse, kSendReliable, impulse, flag);
}

void KelvoActor::SetForce(const Vector& force, bool isLocal)
{
    if (!m_GravityEnabled)
    {
        Log(KelvoLog::Warning, "You can only SetForce on Actors simulating physics (with Gravity Enabled)!");
        return;
    }
    m_Force = force;
    m_ForceIsLocal = isLocal;
    StopInterpolation();
    SendActorMethod(Method::SetForce, kSendReliable, force, isLocal);
}

void KelvoActor::SetScale(const Vector_NetQuantize100& scale)
{
    m_Scale = scale.V;
    SendActorMethod(Method::SetScale, kSendReliable | kSendLatestOnly, scale);
}

// Location and rotation share one rule: always stored; attached and not sending stops there;
// a sending change stops interpolation and goes reliably; an unattached silent change goes out
// unreliably and leaves interpolation alone. Either form is replaced by the next of its form, so
// only the latest of each per pass is relayed.
void KelvoActor::SetLocation(const Vector& location, bool send)
{
    m_Location = location;
    if (IsAttached() && !send) return;
    if (send) StopInterpolation();
    SendActorMethod(Method::SetLocation, (send ? kSendReliable : kSendUnreliable) | kSendLatestOnly, location, send);
}

void KelvoActor::SetRotation(const Rotator& rotation, bool send)
{
    m_Rotation = rotation;
    if (IsAttached() && !send) return;
    if (send) StopInterpolation();
    SendActorMethod(Method::SetRotation, (send ? kSendReliable : kSendUnreliable) | kSendLatestOnly, rotation, send);
}

void KelvoActor::OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b)
{
    if (RunningAsServer()) SendActorMethod(Method::OnHit, kSendUnreliable, f, normal, a, b);
}

void KelvoActor::SetSleeping(bool sleeping)
{
    m_Sleeping = sleeping;
    if (RunningAsServer()) SendActorMethod(Method::SetSleeping, kSendReliable, sleeping);
}

void KelvoActor::SetVisibility(bool visible)
{
    m_Visible = visible;
    if (RunningAsServer()) SendActorMethod(Method::SetVisibility, kSendReliable, visible);
}

void KelvoActor::SetCollision(CollisionType type)
{
    m_CollisionType = static_cast<int32_t>(type);
    if (RunningAsServer()) SendActorMethod(Method::SetCollision, kSendReliable, type);
}

void KelvoActor::SetGravityEnabled(bool enabled)
{
    if (IsAttached())
    {
        Log(KelvoLog::Warning, "Can't Set Gravity on an Actor if it's attached!");
        return;
    }
    m_GravityEnabled = enabled;
    if (RunningAsServer()) SendActorMethod(Method::SetGravityEnabled, kSendReliable, enabled);
}

void KelvoActor::SetIsInWater(bool inWater)
{
    m_IsInWater = inWater;
    if (RunningAsServer()) SendActorMethod(Method::SetIsInWater, kSendReliable, inWater);
}

void KelvoActor::OnSpawned()
{
    LogSpawn();
    // The authority assignment reads the players registry: players before actors, as everywhere.
    std::scoped_lock lock(g_PlayersMutex, g_ActorsMutex);
    g_Actors[GetId()] = this;
    if (RunningAsServer()) kelvo::network::AssignNetworkAuthority(*this);
}

void KelvoActor::OnDestroy()
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
        auto it = g_Actors.find(GetId());
        if (it == g_Actors.end())
            Log(KelvoLog::Debug, "DESTRUCTING KelvoActor - NOT FOUND");
        else
            g_Actors.erase(it);
    }
    // Triggers that hold this actor inside see it leave before it goes.
    kelvo::entities::EndOverlapsOfLeavingActor(*this);
    Detach();
    // The children leave this actor, each with its detach life span. A copy is walked: a child
    // that goes at once leaves the list while it is being walked.
    std::vector<KelvoActor*> children;
    children.reserve(m_Children.size());
    for (const auto& [id, child] : m_Children)
        children.push_back(child);
    m_Children.clear();
    for (KelvoActor* child : children)
    {
        if (child == nullptr) continue;
        // The clients detach the children when they hear of this actor's end: what is held for a
        // child this pass (its relative transform) must reach them while it still rides here.
        kelvo::network::SendHeldStateOf(child->GetId());
        // Cables are bound by their ends, not as children riding on this actor: they hear it too.
        child->OnDetached(this);
    }
    KelvoEntity::OnDestroy();
}

bool KelvoActor::Tick(float seconds)
{
    if (!IsSpawnedHere() || m_LifeSpan == 0.0f) return true;
    m_LifeSpan -= seconds;
    if (m_LifeSpan <= 0.0f && IsInitialised() && !IsBeingDestroyed()) Destroy();
    return true;
}

// A construction received from the server: its scale and attachment are the server's state, so
// they are stored as they come and nothing is relayed back (a client's relay would be refused for
// want of authority, or echo the server's own change to it). The parent may arrive after the child.
void KelvoActor::ApplyConstructionState()
{
    const kelvo::entities::ConstructionDataActor& block = m_ConstructionBlock;
    m_Scale = block.Scale;
    if (block.AttachParent == 0) return;
    char socket[sizeof(block.AttachSocket) + 1] = {};
    std::memcpy(socket, block.AttachSocket, sizeof(block.AttachSocket));
    const uint32_t parent = block.AttachParent;
    const Vector relativeLocation = block.RelativeLocation;
    const Rotator relativeRotation = block.RelativeRotation;
    kelvo::entities::WhenEntityArrives(
        *this, parent,
        [parent, relativeLocation, relativeRotation, text = std::string(socket)](KelvoEntity& self)
        {
            auto* actor = dynamic_cast<KelvoActor*>(&self);
            if (actor == nullptr || !actor->AttachTo(KelvoNetworkEntity{parent}, AttachmentRule::KeepRelative,
                                                     text, actor->m_DetachLifeSpan))
                return;
            actor->m_RelativeLocation = relativeLocation;
            actor->m_RelativeRotation = relativeRotation;
        });
}

namespace kelvo::entities
{
KelvoActor* FindActor(KelvoNetworkEntity reference)
{
    auto* actor = dynamic_cast<KelvoActor*>(FindEntityByNetworkId(reference.Id));
    if (actor == nullptr || !actor->IsInitialised() || actor->IsBeingDestroyed()) return nullptr;
    return actor;
}
} // namespace kelvo::entities
