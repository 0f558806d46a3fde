// The character's own state: movement input, the modes with their change events, the physical
// and gameplay settings, meshes, sounds, animations and morph targets; the pawn part's possession
// hooks and control rotation; authority that follows the character, and its destruction.
#include "content/AssetReference.h"
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/Construction.h"
#include "entities/construction/ReceivedConstruction.h"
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

using kelvo::entities::Relay;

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
    KeepGravityEnabled(scale != 0.0f);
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
    kelvo::entities::RequireSpawnGrowthFits(*this, Mesh.size(), mesh.size()); // a text the spawn message carries
    HiddenBones.clear();
    Mesh = ResolveOn(*this, mesh, AssetSkeletalMesh);
    Relay(*this, IdOf(Method::SetMesh), Mesh);
}

void KelvoCharacter::SetDeathSound(const std::string& sound)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, DeathSound.size(), sound.size());
    DeathSound = ResolveOn(*this, sound, AssetSound);
    Relay(*this, IdOf(Method::SetDeathSound), DeathSound);
}

void KelvoCharacter::SetPainSound(const std::string& sound)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, PainSound.size(), sound.size());
    PainSound = ResolveOn(*this, sound, AssetSound);
    Relay(*this, IdOf(Method::SetPainSound), PainSound);
}

void KelvoCharacter::SetParachuteTexture(const std::string& texture)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, ParachuteTexture.size(), texture.size());
    ParachuteTexture = texture;
    Relay(*this, IdOf(Method::SetParachuteTexture), ParachuteTexture);
}

void KelvoCharacter::SetMorphTarget(const std::string& name, float weight)
{
    // Bounded like every collection of the spawn message.
    kelvo::entities::StoreBounded(*this, "morph targets", MorphTargets, name, weight);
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
    // Nothing is kept of an animation, so its call is the only place its size is checked.
    kelvo::entities::RequireCallFits(*this, animation, slot, loop, blendIn, blendOut, playRate, stopAll);
    const std::string resolved = ResolveOn(*this, animation, AssetAnimation);
    if (resolved.empty()) return; // the resolver has said why
    Relay(*this, IdOf(Method::PlayAnimation), resolved, slot, loop, blendIn, blendOut, playRate, stopAll);
}

void KelvoCharacter::StopAnimation(const std::string& animation)
{
    kelvo::entities::RequireCallFits(*this, animation);
    // An empty name stops every animation: sent as it is, without the resolver's error.
    const std::string resolved = animation.empty() ? animation : ResolveOn(*this, animation, AssetAnimation);
    Relay(*this, IdOf(Method::StopAnimation), resolved);
}

// ---- overrides ----

void KelvoCharacter::SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs)
{
    KelvoAI::SetHasNetworkAuthority(has, player, cooldownMs);
    if (!IsSpawnedHere()) return;
    // A vehicle follows its driver only: a passenger's player never takes it from the driver's.
    const uint32_t driven = Record.VehicleSeat == 0 ? Record.Vehicle : 0;
    for (uint32_t id : {driven, Record.HeldItem, Record.GrabbedProp})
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
// The character keeps each relation as an entity id (0: none), so a partner destroyed without
// telling it leaves nothing dangling: a look-up that finds nothing alive counts as none.

namespace
{
// An entity of the class a relation needs: registered, of that class, initialised, not going.
template <class T> T* LivePartner(uint32_t id)
{
    auto* entity = id != 0 ? dynamic_cast<T*>(kelvo::entities::FindEntityByNetworkId(id)) : nullptr;
    return entity != nullptr && entity->IsInitialised() && !entity->IsBeingDestroyed() ? entity : nullptr;
}

// The "Interact" veto of a request: the character's event, then the other entity's; both always
// fire and either may refuse.
bool FireInteractEvents(KelvoCharacter& character, KelvoEntity& other)
{
    const auto self = character.GetScriptObject();
    const auto target = other.GetScriptObject();
    const bool byCharacter = kelvo::entities::FireEntityEvent(character, "Interact", MakeEventArguments(self, target));
    const bool byOther = kelvo::entities::FireEntityEvent(other, "Interact", MakeEventArguments(target, self));
    return byCharacter && byOther;
}

// What taking up an item and grabbing a prop differ in: the partner's class, the character's slot,
// the texts of the refusals, who holds the partner now, what lets a player ask, the method sent and
// how the partner is told.
struct ItemHold
{
    using Partner = KelvoPickable;
    static constexpr const char* kInvalid = "PickUp: Invalid NetworkEntityPickable! Is it being destroyed? ID %d.";
    static constexpr const char* kAlready = "PickUp: Weapon already picked up! Ignoring it.";
    static constexpr const char* kTaken = "PickUp: Can't pickup weapon because it has already another handler!";
    static constexpr const char* kNotAllowed =
        "PickUp: This Pickable can't be picked up by this Character! Ignoring it.";
    static constexpr KelvoCharacter::Method kMethod = KelvoCharacter::Method::PickUp;
    static uint32_t& Slot(KelvoCharacter& c) { return c.Record.HeldItem; }
    static KelvoCharacter* Holder(const KelvoPickable& item) { return item.GetHolder(); }
    static bool Allowed(const KelvoCharacter& c, KelvoPickable& item)
    {
        return item.PickableBlock().CanBePickedUp && c.Record.CanPickupPickables;
    }
    static void Tell(KelvoPickable& item, KelvoCharacter& c) { item.OnPickUp(c); }
};
struct PropHold
{
    using Partner = KelvoProp;
    static constexpr const char* kInvalid = "Grab: Invalid NetworkEntityProp! Is it being destroyed? ID %d.";
    static constexpr const char* kAlready = "Grab: Prop already grabbed! Ignoring it.";
    static constexpr const char* kTaken = "Grab: Can't grab Prop because it has already an another handler!";
    static constexpr const char* kNotAllowed = "Grab: This Prop can't be grabbed by this Character! Ignoring it.";
    static constexpr KelvoCharacter::Method kMethod = KelvoCharacter::Method::Grab;
    static uint32_t& Slot(KelvoCharacter& c) { return c.Record.GrabbedProp; }
    static KelvoCharacter* Holder(const KelvoProp& prop) { return prop.GetGrabber(); }
    static bool Allowed(const KelvoCharacter& c, const KelvoProp& prop)
    {
        return prop.Record.Grabbable && c.Record.CanGrabProps;
    }
    static void Tell(KelvoProp& prop, KelvoCharacter& c) { prop.OnGrab(c); }
};

// Takes up an item or grabs a prop. A request (a player's) must be allowed by the partner's and
// the character's flags and pass the "Interact" veto; then the hands are emptied, the partner comes
// off any parent, the change is sent and the partner is told.
template <class Kind> void TakeHold(KelvoCharacter& c, uint32_t id, bool requested)
{
    typename Kind::Partner* partner = LivePartner<typename Kind::Partner>(id);
    if (partner == nullptr)
    {
        Log(KelvoLog::Debug, Kind::kInvalid, static_cast<int>(id));
        return;
    }
    if (Kind::Slot(c) == partner->GetId())
    {
        Log(KelvoLog::Debug, "%s", Kind::kAlready);
        return;
    }
    if (Kind::Holder(*partner) != nullptr)
    {
        Log(KelvoLog::Warning, "%s", Kind::kTaken);
        return;
    }
    if (c.IsSpawnedHere() && requested)
    {
        if (!Kind::Allowed(c, *partner))
        {
            Log(KelvoLog::Warning, "%s", Kind::kNotAllowed);
            return;
        }
        if (!FireInteractEvents(c, *partner) || partner->IsBeingDestroyed() || c.IsBeingDestroyed()) return;
    }
    c.Drop(false);
    c.UnGrab(Vector{});
    partner->Detach();
    // Leaving a parent may end the partner (its detach life span).
    if (partner->IsBeingDestroyed() || c.IsBeingDestroyed()) return;
    Relay(c, c.IdOf(Kind::kMethod), KelvoNetworkEntity{partner->GetId()}, requested);
    Kind::Slot(c) = partner->GetId();
    Kind::Tell(*partner, c);
}
} // namespace

KelvoPickable* KelvoCharacter::GetPicked() const
{
    return LivePartner<KelvoPickable>(Record.HeldItem);
}

KelvoProp* KelvoCharacter::GetGrabbedProp() const
{
    return LivePartner<KelvoProp>(Record.GrabbedProp);
}

KelvoVehicle* KelvoCharacter::GetVehicle() const
{
    return LivePartner<KelvoVehicle>(Record.Vehicle);
}

void KelvoCharacter::PickUp(KelvoNetworkEntity item, bool requested)
{
    TakeHold<ItemHold>(*this, item.Id, requested);
}

void KelvoCharacter::Drop(bool requested)
{
    if (Record.HeldItem == 0) return;
    if (requested && !Record.CanDrop) return;
    KelvoPickable* item = GetPicked();
    Relay(*this, IdOf(Method::Drop), requested);
    ClearPickable();
    if (item != nullptr) item->OnDrop(requested);
}

void KelvoCharacter::ClearPickable()
{
    Record.HeldItem = 0;
    SetWeaponAimMode(0, true);
}

void KelvoCharacter::Grab(KelvoNetworkEntity prop, bool requested)
{
    TakeHold<PropHold>(*this, prop.Id, requested);
}

void KelvoCharacter::UnGrab(const Vector& impulse)
{
    if (Record.GrabbedProp == 0) return;
    KelvoProp* prop = GetGrabbedProp();
    Relay(*this, IdOf(Method::UnGrab), impulse);
    ClearGrabbedProp();
    if (prop != nullptr) prop->OnUnGrab(false);
}

void KelvoCharacter::ClearGrabbedProp()
{
    Record.GrabbedProp = 0;
}

void KelvoCharacter::EnterVehicle(KelvoNetworkEntity vehicleId, int32_t seat, bool forced)
{
    KelvoVehicle* vehicle = LivePartner<KelvoVehicle>(vehicleId.Id);
    if (vehicle == nullptr)
    {
        Log(KelvoLog::Debug, "EnterVehicle: Invalid NetworkEntityVehicle! Is it being destroyed? ID %d.",
            static_cast<int>(vehicleId.Id));
        return;
    }
    if (IsSpawnedHere() && !forced)
    {
        // Both always fire; either may refuse.
        const auto car = vehicle->GetScriptObject();
        const auto self = GetScriptObject();
        const bool byVehicle = kelvo::entities::FireEntityEvent(*vehicle, "CharacterAttemptEnter",
                                                                MakeEventArguments(car, self, seat));
        const bool byCharacter =
            kelvo::entities::FireEntityEvent(*this, "AttemptEnterVehicle", MakeEventArguments(self, car, seat));
        if (!byVehicle || !byCharacter) return;
        if (vehicle->IsBeingDestroyed() || IsBeingDestroyed()) return;
    }
    if (Record.Vehicle != 0)
    {
        if (Record.Vehicle == vehicle->GetId() && Record.VehicleSeat == seat)
        {
            Log(KelvoLog::Debug, "EnterVehicle: Character is already on that Vehicle/Seat! Ignoring it.");
            return;
        }
        LeaveVehicle(true);
    }
    if (KelvoCharacter* occupant = vehicle->GetPassenger(seat); occupant != nullptr && occupant != this)
    {
        if (!forced)
        {
            Log(KelvoLog::Warning, "EnterVehicle: Can't enter vehicle because it has already a passenger in that seat!");
            return;
        }
        occupant->LeaveVehicle(true);
    }
    Detach();
    SetRagdollMode(false, true);
    if (vehicle->IsBeingDestroyed() || IsBeingDestroyed()) return;
    Record.Vehicle = vehicle->GetId();
    Record.VehicleSeat = seat;
    vehicle->CharacterEntered(*this, seat);
    // Clients are never told to force: the seat is already free for them.
    Relay(*this, IdOf(Method::EnterVehicle), KelvoNetworkEntity{vehicle->GetId()}, seat, false);
}

void KelvoCharacter::LeaveVehicle(bool forced)
{
    if (Record.Vehicle == 0) return;
    KelvoVehicle* vehicle = GetVehicle();
    if (vehicle == nullptr)
    {
        // The vehicle went without telling: nothing is left to leave.
        ClearVehicle();
        return;
    }
    if (IsSpawnedHere() && !forced)
    {
        const auto car = vehicle->GetScriptObject();
        const auto self = GetScriptObject();
        const bool byVehicle =
            kelvo::entities::FireEntityEvent(*vehicle, "CharacterAttemptLeave", MakeEventArguments(car, self));
        const bool byCharacter =
            kelvo::entities::FireEntityEvent(*this, "AttemptLeaveVehicle", MakeEventArguments(self, car));
        if (!byVehicle || !byCharacter) return;
        // A handler may have moved the character already.
        if (Record.Vehicle != vehicle->GetId()) return;
    }
    vehicle->CharacterLeft(*this, Record.VehicleSeat);
    ClearVehicle();
    Relay(*this, IdOf(Method::LeaveVehicle), forced);
}

void KelvoCharacter::ClearVehicle()
{
    Record.Vehicle = 0;
    Record.VehicleSeat = 0;
}

// A construction received from the server names the character's relations by id; they are taken
// up again from nothing, each as soon as its partner has been received (the vehicle's seat and the
// item's or prop's holder are the other side of the same relation), and a copy relays none of it.
// The weapon aim mode came with the record and taking the relations up never changes it, so it is
// not set again (that would only fire a change event from a mode to the same mode).
void KelvoCharacter::ApplyConstructionState()
{
    KelvoActor::ApplyConstructionState();
    const uint32_t item = Record.HeldItem, prop = Record.GrabbedProp, vehicle = Record.Vehicle;
    const int32_t seat = Record.VehicleSeat;
    Record.HeldItem = Record.GrabbedProp = Record.Vehicle = 0;
    Record.VehicleSeat = 0;
    // Each relation as a call on the character once its partner is here.
    auto whenReceived = [this](uint32_t partner, auto takeUp)
    {
        if (partner == 0) return;
        kelvo::entities::WhenEntityArrives(*this, partner,
                                           [takeUp](KelvoEntity& self)
                                           {
                                               if (auto* character = dynamic_cast<KelvoCharacter*>(&self))
                                                   takeUp(*character);
                                           });
    };
    whenReceived(item, [item](KelvoCharacter& c) { c.PickUp(KelvoNetworkEntity{item}, false); });
    whenReceived(prop, [prop](KelvoCharacter& c) { c.Grab(KelvoNetworkEntity{prop}, false); });
    whenReceived(vehicle, [vehicle, seat](KelvoCharacter& c)
                 { c.EnterVehicle(KelvoNetworkEntity{vehicle}, seat, false); });
}
