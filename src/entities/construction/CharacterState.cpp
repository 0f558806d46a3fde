// The character's own state: movement input, the modes with their change events, the physical
// and gameplay settings, meshes, sounds, animations and morph targets; the pawn part's possession
// hooks and control rotation; authority that follows the character, and its destruction.
#include "content/AssetReference.h"
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/Senders.h"

#include <algorithm>
#include <cmath>

namespace
{
using kelvo::entities::MakeEventArguments;
using kelvo::entities::RunningAsServer;
using kelvo::network::kSendReliable;
using kelvo::network::kSendUnreliable;

template <class... Args> void Relay(const KelvoEntity& entity, uint8_t methodId, const Args&... args)
{
    if (RunningAsServer()) kelvo::entities::SendToClients(entity, methodId, args...);
}

// Movement input and aim: a newer value replaces the older, so only the latest per pass is relayed.
template <class... Args>
void RelayLatest(const KelvoEntity& entity, uint8_t methodId, int32_t flags, const Args&... args)
{
    if (RunningAsServer()) kelvo::entities::SendStateToClients(entity, methodId, flags, args...);
}

// An asset reference of one kind as the character keeps it (resolved on the side that spawned it).
std::string ResolveOn(const KelvoEntity& entity, const std::string& reference, int kind)
{
    if (!entity.IsSpawnedHere()) return reference;
    uint16_t found = 0;
    return ResolveAssetReference(reference, kind, found, true);
}

// A mode change: the event (character, old, new) first, whose result cannot keep the old value;
// then the store and the send with the relayed flag, if the method has one.
template <class T, class... Flag>
void ChangeMode(KelvoCharacter& character, const char* event, T& field, T mode, uint8_t methodId,
                const Flag&... flag)
{
    kelvo::entities::FireEntityEvent(character, event,
                                     MakeEventArguments(character.GetScriptObject(), field, mode));
    field = mode;
    Relay(character, methodId, mode, flag...);
}
} // namespace

// ---- the pawn part ----

void KelvoPawn::SetControlRotation(const Rotator& rotation)
{
    m_ControlRotation = rotation;
    RelayLatest(*this, IdOf(Method::SetControlRotation), kSendReliable, rotation);
}

void KelvoPawn::OnPossessed(KelvoPlayerController* controller)
{
    SetNetworkDistributed(false);
    m_Controller = controller;
}

void KelvoPawn::OnUnPossessed()
{
    m_Controller = nullptr;
    SetNetworkDistributed(true);
}

void KelvoPawn::OnDestroy()
{
    if (m_Controller != nullptr) m_Controller->UnPossess(false);
    KelvoActor::OnDestroy();
}

// ---- movement input ----

void KelvoCharacter::MoveForward(float input)
{
    Record.ForwardInput = input;
    RelayLatest(*this, IdOf(Method::MoveForward), kSendReliable, input);
}

void KelvoCharacter::MoveRight(float input)
{
    Record.RightInput = input;
    RelayLatest(*this, IdOf(Method::MoveRight), kSendReliable, input);
}

void KelvoCharacter::SetAxisTurn(float input)
{
    Record.AxisTurn = input;
    RelayLatest(*this, IdOf(Method::SetAxisTurn), kSendUnreliable, input);
}

// ---- modes ----

void KelvoCharacter::SetFallingMode(uint8_t mode)
{
    ChangeMode(*this, "FallingModeChanged", Record.FallingMode, mode, IdOf(Method::SetFallingMode));
}

void KelvoCharacter::SetGaitMode(uint8_t mode, bool flag)
{
    ChangeMode(*this, "GaitModeChanged", Record.GaitMode, mode, IdOf(Method::SetGaitMode), flag);
}

void KelvoCharacter::SetStanceMode(uint8_t mode, bool flag)
{
    ChangeMode(*this, "StanceModeChanged", Record.StanceMode, mode, IdOf(Method::SetStanceMode), flag);
}

void KelvoCharacter::SetSwimmingMode(uint8_t mode)
{
    ChangeMode(*this, "SwimmingModeChanged", Record.SwimmingMode, mode, IdOf(Method::SetSwimmingMode));
}

void KelvoCharacter::SetViewMode(uint8_t mode, bool flag)
{
    ChangeMode(*this, "ViewModeChanged", Record.ViewMode, mode, IdOf(Method::SetViewMode), flag);
}

void KelvoCharacter::SetWeaponAimMode(uint8_t mode, bool flag)
{
    ChangeMode(*this, "WeaponAimModeChanged", Record.WeaponAimMode, mode, IdOf(Method::SetWeaponAimMode),
               flag);
}

void KelvoCharacter::SetRagdollMode(bool ragdoll, bool flag)
{
    kelvo::entities::FireEntityEvent(*this, "RagdollModeChanged",
                                     MakeEventArguments(GetScriptObject(), Record.Ragdoll, ragdoll));
    Record.Ragdoll = ragdoll;
    // A ragdoll rides nothing, holds no prop and follows no order.
    if (ragdoll)
    {
        LeaveVehicle(true);
        UnGrab(Vector{});
        StopMovement();
    }
    Relay(*this, IdOf(Method::SetRagdollMode), ragdoll, flag);
}

void KelvoCharacter::SetMovementEnabled(bool enabled)
{
    StopMovement();
    Record.MovementEnabled = enabled;
    Relay(*this, IdOf(Method::SetMovementEnabled), enabled);
}

// ---- physical settings ----

void KelvoCharacter::SetSpeedMultiplier(float multiplier)
{
    Record.SpeedMultiplier = multiplier;
    Relay(*this, IdOf(Method::SetSpeedMultiplier), multiplier);
}

void KelvoCharacter::SetFlyingMode(bool flying)
{
    Record.FlyingMode = flying;
    Relay(*this, IdOf(Method::SetFlyingMode), flying);
}

void KelvoCharacter::SetGravityScale(float scale)
{
    Record.GravityScale = scale;
    // NaN compares unequal to 0, so it counts as gravity on.
    Record.Actor.GravityEnabled = scale != 0.0f;
    Relay(*this, IdOf(Method::SetGravityScale), scale);
}

void KelvoCharacter::SetBrakingSettings(float a, float b, float c, float d, float e, float f)
{
    const float values[6] = {a, b, c, d, e, f};
    std::copy(std::begin(values), std::end(values), Record.Braking);
    Relay(*this, IdOf(Method::SetBrakingSettings), a, b, c, d, e, f);
}

void KelvoCharacter::SetAccelerationSettings(float a, float b, float c, float d, float e, float f, float g)
{
    const float values[7] = {a, b, c, d, e, f, g};
    std::copy(std::begin(values), std::end(values), Record.Acceleration);
    Relay(*this, IdOf(Method::SetAccelerationSettings), a, b, c, d, e, f, g);
}

void KelvoCharacter::SetCapsuleSize(float radius, float halfHeight)
{
    if (radius > halfHeight)
    {
        Log(KelvoLog::Warning, "SetCapsuleSize: HalfHeight cannot be less than Radius!");
        halfHeight = radius;
    }
    Record.CapsuleRadius = radius;
    Record.CapsuleHalfHeight = halfHeight;
    Relay(*this, IdOf(Method::SetCapsuleSize), radius, halfHeight);
}

void KelvoCharacter::SetCameraOffset(const Vector&)
{
    // Refused with a line rather than dropped silently: only a game client places its camera.
    Log(KelvoLog::Verbose,
        "SetCameraOffset: the camera offset is a client setting; the server keeps nothing.");
}

void KelvoCharacter::SetAimingAt(const Vector& location, bool flag)
{
    Record.AimingAt = location;
    RelayLatest(*this, IdOf(Method::SetAimingAt), flag ? kSendReliable : kSendUnreliable, location, flag);
}

// ---- appearance ----

void KelvoCharacter::SetMesh(const std::string& mesh)
{
    HiddenBones.clear();
    Mesh = ResolveOn(*this, mesh, AssetSkeletalMesh);
    Relay(*this, IdOf(Method::SetMesh), Mesh);
}

void KelvoCharacter::SetDeathSound(const std::string& sound)
{
    DeathSound = ResolveOn(*this, sound, AssetSound);
    Relay(*this, IdOf(Method::SetDeathSound), DeathSound);
}

void KelvoCharacter::SetPainSound(const std::string& sound)
{
    PainSound = ResolveOn(*this, sound, AssetSound);
    Relay(*this, IdOf(Method::SetPainSound), PainSound);
}

void KelvoCharacter::SetParachuteTexture(const std::string& texture)
{
    ParachuteTexture = texture;
    Relay(*this, IdOf(Method::SetParachuteTexture), ParachuteTexture);
}

void KelvoCharacter::SetMorphTarget(const std::string& name, float weight)
{
    // Bounded like every collection of the spawn message.
    if (!kelvo::entities::StoreBounded(*this, "morph targets", MorphTargets, name, weight)) return;
    Relay(*this, IdOf(Method::SetMorphTarget), name, weight);
}

// ---- actions ----

void KelvoCharacter::OnHighlight(bool highlighted, KelvoNetworkEntity entity)
{
    KelvoEntity* target = kelvo::entities::FindEntityByNetworkId(entity.Id);
    if (target != nullptr && (!target->IsInitialised() || target->IsBeingDestroyed())) target = nullptr;
    if (GetScriptObject().pointer != nullptr)
        kelvo::entities::FireHighlightEvent(GetScriptObject(), highlighted, target);
    Relay(*this, IdOf(Method::OnHighlight), highlighted, entity);
}

void KelvoCharacter::Punch(uint8_t type)
{
    Relay(*this, IdOf(Method::Punch), type);
    kelvo::entities::FireEntityEvent(*this, "Punch", MakeEventArguments(GetScriptObject()));
}

void KelvoCharacter::Jump(bool flag)
{
    Relay(*this, IdOf(Method::Jump), flag);
}

void KelvoCharacter::PlayAnimation(const std::string& animation, int32_t slot, bool loop, float blendIn,
                                   float blendOut, float playRate, bool stopAll)
{
    const std::string resolved = ResolveOn(*this, animation, AssetAnimation);
    if (resolved.empty()) return; // the resolver has said why
    Relay(*this, IdOf(Method::PlayAnimation), resolved, slot, loop, blendIn, blendOut, playRate, stopAll);
}

void KelvoCharacter::StopAnimation(const std::string& animation)
{
    // An empty name stops every animation: sent as it is, without the resolver's error.
    const std::string resolved = animation.empty() ? animation : ResolveOn(*this, animation, AssetAnimation);
    Relay(*this, IdOf(Method::StopAnimation), resolved);
}

// ---- overrides ----

void KelvoCharacter::SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs)
{
    KelvoAI::SetHasNetworkAuthority(has, player, cooldownMs);
    if (!IsSpawnedHere()) return;
    for (uint32_t id : {Record.Vehicle, Record.HeldItem, Record.GrabbedProp})
        if (KelvoEntity* other = id != 0 ? kelvo::entities::FindEntityByNetworkId(id) : nullptr)
            other->SetHasNetworkAuthority(has, player, cooldownMs);
}

void KelvoCharacter::SetLocation(const Vector& location, bool send)
{
    if (send)
    {
        LeaveVehicle(true);
        UnGrab(Vector{});
    }
    KelvoActor::SetLocation(location, send);
}

void KelvoCharacter::OnAttached()
{
    SetMovementEnabled(false);
}

void KelvoCharacter::OnDetached(KelvoActor* from)
{
    if (from == nullptr || GetAttachParent() != from) return;
    KelvoActor::OnDetached(from);
    if (!IsBeingDestroyed()) SetMovementEnabled(true);
}

void KelvoCharacter::OnUnPossessed()
{
    MoveForward(0.0f);
    MoveRight(0.0f);
    KelvoPawn::OnUnPossessed();
    SetViewMode(2, false);
}

void KelvoCharacter::OnDestroy()
{
    Drop(false);
    UnGrab(Vector{});
    LeaveVehicle(true);
    // The controller lets go first, then the actor leaves the world; the script object is
    // released by the destroy handling after this.
    KelvoPawn::OnDestroy();
}

// ---- holding, grabbing and riding ----
// The character's side of these is not built: a call is refused with a line rather than lost.

void KelvoCharacter::PickUp(KelvoNetworkEntity item, bool)
{
    Log(KelvoLog::Warning,
        "Character #%u cannot pick up #%u: holding items is not available on this server yet. Ignoring it.",
        static_cast<unsigned>(GetId()), static_cast<unsigned>(item.Id));
}

void KelvoCharacter::Grab(KelvoNetworkEntity prop, bool)
{
    Log(KelvoLog::Warning,
        "Character #%u cannot grab #%u: grabbing props is not available on this server yet. Ignoring it.",
        static_cast<unsigned>(GetId()), static_cast<unsigned>(prop.Id));
}

void KelvoCharacter::EnterVehicle(KelvoNetworkEntity vehicle, int32_t, bool)
{
    Log(KelvoLog::Warning,
        "Character #%u cannot enter #%u: riding vehicles is not available on this server yet. Ignoring it.",
        static_cast<unsigned>(GetId()), static_cast<unsigned>(vehicle.Id));
}

// Death, respawn and destruction let go of what the character holds; as nothing can be held yet,
// these only say so (at Debug, since those roads call them every time).
void KelvoCharacter::Drop(bool)
{
    Log(KelvoLog::Debug, "Character #%u holds no item to drop. Ignoring it.", static_cast<unsigned>(GetId()));
}

void KelvoCharacter::UnGrab(const Vector&)
{
    Log(KelvoLog::Debug, "Character #%u grabs no prop to release. Ignoring it.", static_cast<unsigned>(GetId()));
}

void KelvoCharacter::LeaveVehicle(bool)
{
    Log(KelvoLog::Debug, "Character #%u rides no vehicle to leave. Ignoring it.", static_cast<unsigned>(GetId()));
}
