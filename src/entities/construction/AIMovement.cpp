// Orders for an actor that walks by itself (a character nobody possesses): walk to a point, keep
// following another actor, stop. The client that simulates the actor walks and reports the end of
// a move; the server keeps the order, renews it while following and relays every order.
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"

#include <cmath>
#include <mutex>

using kelvo::entities::RunningAsServer;
using kelvo::network::kSendReliable;

void KelvoAI::MoveTo(const Vector& target, float acceptanceRadius)
{
    m_Target = target;
    m_AcceptanceRadius = acceptanceRadius;
    m_Moving = true;
    if (RunningAsServer())
        kelvo::entities::SendToClients(*this, IdOf(Method::MoveTo), target, acceptanceRadius);
}

void KelvoAI::StopMovement()
{
    m_Target = Vector{};
    m_Moving = false;
    m_Followed = 0;
    if (RunningAsServer()) kelvo::entities::SendToClients(*this, IdOf(Method::StopMovement));
}

void KelvoAI::Follow(uint32_t entityId, float radius, bool stopOnSuccess, bool stopOnFailure, float interval)
{
    m_Target = Vector{};
    m_AcceptanceRadius = radius;
    m_Followed = entityId;
    m_StopOnSuccess = stopOnSuccess;
    m_StopOnFailure = stopOnFailure;
    m_FollowInterval = interval;
    m_FollowTimer = 0.0f;
    if (entityId != 0) WakeTicks();
    UpdateFollow();
}

bool KelvoAI::UpdateFollow()
{
    const KelvoActor* followed = m_Followed != 0 ? kelvo::entities::FindActor(KelvoNetworkEntity{m_Followed}) : nullptr;
    if (followed == nullptr)
    {
        // Gone (or never there): the follow ends quietly.
        m_Target = Vector{};
        m_Followed = 0;
        m_Moving = false;
        return false;
    }
    const Vector there = followed->GetLocation();
    const Vector here = GetLocation();
    const double dx = static_cast<double>(there.X) - here.X;
    const double dy = static_cast<double>(there.Y) - here.Y;
    const double dz = static_cast<double>(there.Z) - here.Z;
    if (std::sqrt(dx * dx + dy * dy + dz * dz) <= 2.0 * static_cast<double>(m_AcceptanceRadius)) return false;
    MoveTo(there, m_AcceptanceRadius);
    return true;
}

bool KelvoAI::OnMoveCompleted(const Vector_Uncompressed& location, bool succeeded)
{
    // A report for an older order (any other location, compared exactly) changes nothing.
    if (!m_Moving || !(location.V == m_Target)) return false;
    if (m_Followed != 0 && (succeeded ? m_StopOnSuccess : m_StopOnFailure)) m_Followed = 0;
    m_Target = Vector{};
    m_Moving = false;
    return true;
}

bool KelvoAI::Tick(float seconds)
{
    KelvoActor::Tick(seconds);
    if (m_Followed != 0 && !IsBeingDestroyed())
    {
        m_FollowTimer += seconds;
        if (m_FollowInterval <= m_FollowTimer)
        {
            m_FollowTimer = 0.0f;
            UpdateFollow();
        }
    }
    return true;
}

void KelvoAI::SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs)
{
    KelvoEntity::SetHasNetworkAuthority(has, player, cooldownMs);
    // The server spawned every entity it holds, so this only ever runs on a side that takes over
    // the simulation of someone else's actor.
    if (!IsSpawnedHere() && HasNetworkAuthority() && m_Moving) MoveTo(m_Target, m_AcceptanceRadius);
}

// ---- the character's orders: only for a character that walks by itself ----

namespace
{
bool IsPossessed(const KelvoCharacter& character)
{
    std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
    for (const auto& [id, controller] : g_Players)
        if (controller != nullptr && controller->GetPawn() == &character) return true;
    return false;
}
} // namespace

void KelvoCharacter::MoveTo(const Vector& target, float acceptanceRadius)
{
    if (IsPossessed(*this))
    {
        Log(KelvoLog::Error, "MoveTo: You cannot MoveTo Characters which have Player controlling it!");
        return;
    }
    // A character that may not move, or lies in ragdoll, takes no order.
    if (!Record.MovementEnabled || Record.Ragdoll) return;
    KelvoAI::MoveTo(target, acceptanceRadius);
}

bool KelvoCharacter::OnMoveCompleted(const Vector_Uncompressed& location, bool succeeded)
{
    if (!KelvoAI::OnMoveCompleted(location, succeeded)) return false;
    kelvo::entities::FireEntityEvent(*this, "MoveCompleted", kelvo::entities::MakeEventArguments(GetScriptObject(), succeeded));
    if (IsSpawnedHere())
        kelvo::entities::SendToClients(*this, KelvoAI::IdOf(KelvoAI::Method::OnMoveCompleted), location, succeeded);
    return true;
}
