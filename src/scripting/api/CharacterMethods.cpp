// The Character script class's own methods beyond plain reads and forwards: the range checks of
// the modes and animation slots, the optional runs with their fixed defaults, damage with its
// instigator and causer, respawn, and the readings that need more than one field.
#include "scripting/api/ScriptEntity.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// A mode from a script: compared as unsigned, so a negative value fails like a too large one.
uint8_t CheckedMode(int32_t mode, uint32_t highest, const char* message)
{
    // With highest 2, mode 2 passes as 2, while 3 throws and -1 becomes 4294967295 and throws. The
    // narrowing to uint8_t comes after the check and the highest limit used is 5, so it never
    // truncates.
    if (static_cast<uint32_t>(mode) > highest) throw std::runtime_error(message);
    return static_cast<uint8_t>(mode);
}
} // namespace

void SCharacter::Respawn(std::optional<Vector> location, std::optional<Rotator> rotation)
{
    KelvoCharacter& c = GetEntity();
    // A left-out location falls back to the character's initial location, and a left-out rotation
    // to a default Rotator. The initial location is read even when a location is given, since
    // value_or takes its argument eagerly.
    c.Respawn(location.value_or(c.GetInitialLocation()), rotation.value_or(Rotator{}));
}

void SCharacter::SetRagdollMode(bool ragdoll)
{
    // Scripts never choose the trailing flag. It is true here and in the mode setters, LookAt,
    // Jump, EnterVehicle and LeaveVehicle, and false in PickUp, Drop and GrabProp.
    GetEntity().SetRagdollMode(ragdoll, true);
}

void SCharacter::SetCapsuleSize(float radius, float halfHeight)
{
    GetEntity().SetCapsuleSize(radius, halfHeight);
}

void SCharacter::SetBrakingSettings(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                                    std::optional<float> d, std::optional<float> e, std::optional<float> f)
{
    // Each position left out takes the initial value of its position, never the current one.
    const kelvo::entities::ConstructionDataCharacter initial;
    // v points into the local defaults object, which lives until the call below returns. For
    // example, SetBrakingSettings(3) sends 3 followed by initial.Braking[1] through [5].
    const float* v = initial.Braking;
    GetEntity().SetBrakingSettings(a.value_or(v[0]), b.value_or(v[1]), c.value_or(v[2]), d.value_or(v[3]),
                                   e.value_or(v[4]), f.value_or(v[5]));
}

void SCharacter::SetAccelerationSettings(std::optional<float> a, std::optional<float> b,
                                         std::optional<float> c, std::optional<float> d,
                                         std::optional<float> e, std::optional<float> f,
                                         std::optional<float> g)
{
    // Same rule as the braking settings, over seven positions taken from initial.Acceleration.
    const kelvo::entities::ConstructionDataCharacter initial;
    const float* v = initial.Acceleration;
    GetEntity().SetAccelerationSettings(a.value_or(v[0]), b.value_or(v[1]), c.value_or(v[2]),
                                        d.value_or(v[3]), e.value_or(v[4]), f.value_or(v[5]),
                                        g.value_or(v[6]));
}

void SCharacter::SetFOVMultiplier(float multiplier)
{
    // Clamps to the range 0.1 to 2.0: 0.05 becomes 0.1, 1.5 stays 1.5 and 5 becomes 2.0.
    GetEntity().SetFOVMultiplier(0.1f > multiplier ? 0.1f : std::min(multiplier, 2.0f));
}

void SCharacter::SetDamageMultiplier(const std::string& bone, float multiplier)
{
    // Unlike the FOV multiplier, no clamp is applied here: any bone name and value go to the
    // entity.
    GetEntity().SetDamageMultiplier(bone, multiplier);
}

float SCharacter::GetDamageMultiplier(const std::string& bone)
{
    return GetEntity().GetDamageMultiplier(bone);
}

void SCharacter::LookAt(const Vector& location)
{
    GetEntity().SetAimingAt(location, true);
}

void SCharacter::SetGaitMode(int32_t mode)
{
    GetEntity().SetGaitMode(CheckedMode(mode, 2, "Invalid GaitMode! (Acceptable values: 0-2)."), true);
}

void SCharacter::SetStanceMode(int32_t mode)
{
    GetEntity().SetStanceMode(CheckedMode(mode, 4, "Invalid StanceMode! (Acceptable values: 0-4)."), true);
}

void SCharacter::SetWeaponAimMode(int32_t mode)
{
    GetEntity().SetWeaponAimMode(CheckedMode(mode, 5, "Invalid WeaponAimMode! (Acceptable values: 0-5)."),
                                 true);
}

void SCharacter::SetViewMode(int32_t mode)
{
    GetEntity().SetViewMode(CheckedMode(mode, 4, "Invalid ViewMode! (Acceptable values: 0-4)."), true);
}

void SCharacter::PlayAnimation(const std::string& animation, std::optional<int32_t> slot,
                               std::optional<bool> loop, std::optional<float> blendIn,
                               std::optional<float> blendOut, std::optional<float> playRate,
                               std::optional<bool> stopAll)
{
    KelvoCharacter& c = GetEntity();
    // The slot defaults to 0, and only 0 or 1 pass. The other defaults are no loop, 0.25 for blend
    // in and blend out, play rate 1.0 and stopAll false.
    const int32_t slotType = slot.value_or(0);
    if (slotType != 0 && slotType != 1)
        throw std::runtime_error("Invalid SlotType! Must be 0 (FullBody) or 1 (UpperBody).");
    c.PlayAnimation(animation, slotType, loop.value_or(false), blendIn.value_or(0.25f),
                    blendOut.value_or(0.25f), playRate.value_or(1.0f), stopAll.value_or(false));
}

void SCharacter::StopAnimation(std::optional<std::string> animation)
{
    // A left-out name is sent as an empty string.
    GetEntity().StopAnimation(animation.value_or(std::string()));
}

int32_t SCharacter::ApplyDamage(int32_t damage, std::optional<std::string> bone, std::optional<int32_t> type,
                                std::optional<Vector> direction, std::optional<SPlayer*> instigator,
                                std::optional<kelvo::scripting::UserdataPair> causer)
{
    KelvoCharacter& c = GetEntity();
    // Stays 0 when no causer is given. A given causer whose id comes back 0 is refused rather than
    // sent as 0.
    uint32_t causerId = 0;
    if (causer)
    {
        // The class first, so an object of the wrong class is named as such even when it is gone.
        if (!kelvo::scripting::IsActorScriptType(causer->typeId))
            throw std::runtime_error("Invalid Causer Actor!");
        causerId = KelvoScriptingEntityBase::GetCheckedNetworkId(*causer);
        if (causerId == 0) throw std::runtime_error("Invalid Entity!");
    }
    // An instigator left out and one given as null both send id 0.
    const uint32_t instigatorId = instigator && *instigator != nullptr ? (*instigator)->GetEntityID() : 0;
    // The damage type defaults to 0, the bone to an empty string and the direction to a zero
    // Vector. The script receives whatever TakeDamage returns.
    return c.TakeDamage(damage, bone.value_or(std::string()),
                        static_cast<KelvoDamageType>(static_cast<uint8_t>(type.value_or(0))),
                        direction.value_or(Vector{}), KelvoNetworkEntity{instigatorId},
                        KelvoNetworkEntity{causerId});
}

void SCharacter::SetInvulnerable(bool invulnerable)
{
    GetEntity().SetIsInvulnerable(invulnerable);
}

void SCharacter::Jump()
{
    GetEntity().Jump(true);
}

void SCharacter::MoveTo(const Vector& location, std::optional<float> radius)
{
    KelvoCharacter& c = GetEntity();
    // Any running Follow is ended before the move starts, so the two are never started together
    // from here. The arrival radius defaults to 50.
    c.EndFollowing();
    c.MoveTo(location, radius.value_or(50.0f));
}

void SCharacter::Follow(kelvo::scripting::UserdataPair target, std::optional<float> radius,
                        std::optional<bool> stopOnSuccess, std::optional<bool> stopOnFailure,
                        std::optional<float> interval)
{
    KelvoCharacter& c = GetEntity();
    // Unlike AttachTo and PickUp, the id is fetched without the second argument, and a 0 is
    // refused here with "Invalid Entity!". The defaults are radius 50, no stopping on success or
    // failure, and a 0.25 interval.
    if (!kelvo::scripting::IsActorScriptType(target.typeId)) throw std::runtime_error("Invalid Follow Actor!");
    const uint32_t id = KelvoScriptingEntityBase::GetCheckedNetworkId(target);
    if (id == 0) throw std::runtime_error("Invalid Entity!");
    c.Follow(id, radius.value_or(50.0f), stopOnSuccess.value_or(false), stopOnFailure.value_or(false),
             interval.value_or(0.25f));
}

void SCharacter::StopMovement()
{
    GetEntity().StopMovement();
}

Vector SCharacter::GetMovingTo()
{
    return GetEntity().GetMoveTarget();
}

bool SCharacter::IsBoneHidden(const std::string& bone)
{
    // Compares whole strings exactly, case included, walking HiddenBones in order; an empty list
    // gives false.
    const StringList& hidden = GetEntity().HiddenBones;
    return std::find(hidden.begin(), hidden.end(), bone) != hidden.end();
}

void SCharacter::SetMorphTarget(const std::string& name, float weight)
{
    GetEntity().SetMorphTarget(name, weight);
}

std::optional<SPlayer*> SCharacter::GetPlayer()
{
    return kelvo::api::WrapperOf<SPlayer>(GetEntity().GetController());
}

std::unordered_map<std::string, float> SCharacter::GetCapsuleSize()
{
    const KelvoCharacter& c = GetEntity();
    // Read straight from the entity's Record under the keys Radius and HalfHeight.
    return {{"Radius", c.Record.CapsuleRadius}, {"HalfHeight", c.Record.CapsuleHalfHeight}};
}

Rotator SCharacter::GetControlRotation()
{
    return GetEntity().GetControlRotation();
}

// ---- holding, grabbing and riding ----

void SCharacter::EnterVehicle(SVehicle* vehicle, std::optional<uint32_t> seat)
{
    // A vehicle object whose vehicle is gone names no vehicle: the character says why it refuses.
    const uint32_t id = vehicle != nullptr ? vehicle->GetEntityID() : 0;
    // The seat defaults to 0 and is passed as int32_t.
    GetEntity().EnterVehicle(KelvoNetworkEntity{id}, static_cast<int32_t>(seat.value_or(0)), true);
}

void SCharacter::PickUp(kelvo::scripting::UserdataPair item)
{
    KelvoCharacter& c = GetEntity();
    // The class first, so an object of the wrong class is named as such even when it is gone.
    if (item.typeId != kelvo::scripting::type_hash<SWeapon>() && item.typeId != kelvo::scripting::type_hash<SGrenade>() &&
        item.typeId != kelvo::scripting::type_hash<SMelee>())
        throw std::runtime_error("Invalid Picking Up Entity!");
    // Only weapons, grenades and melee objects get this far, and the pick-up flag below is fixed
    // to false.
    const uint32_t id = KelvoScriptingEntityBase::GetCheckedNetworkId(item, true);
    c.PickUp(KelvoNetworkEntity{id}, false);
}

void SCharacter::Drop()
{
    GetEntity().Drop(false);
}

void SCharacter::GrabProp(SProp* prop)
{
    KelvoCharacter& c = GetEntity();
    // Unlike EnterVehicle, a null prop or a prop whose id is 0 is refused here with "Invalid
    // Prop!".
    const uint32_t id = prop != nullptr ? prop->GetEntityID() : 0;
    if (id == 0) throw std::runtime_error("Invalid Prop!");
    c.Grab(KelvoNetworkEntity{id}, false);
}

void SCharacter::UnGrabProp()
{
    // The release passes a zero Vector.
    GetEntity().UnGrab(Vector{});
}

void SCharacter::LeaveVehicle()
{
    GetEntity().LeaveVehicle(true);
}

std::optional<SVehicle*> SCharacter::GetVehicle()
{
    return kelvo::api::WrapperOf<SVehicle>(GetEntity().GetVehicle());
}

std::optional<SProp*> SCharacter::GetGrabbedProp()
{
    return kelvo::api::WrapperOf<SProp>(GetEntity().GetGrabbedProp());
}

std::optional<kelvo::scripting::ScriptValue> SCharacter::GetPicked()
{
    const KelvoPickable* item = GetEntity().GetPicked();
    // Same test as ScriptObjectOf in the actor methods, but an empty result is std::nullopt rather
    // than an empty ScriptValue.
    if (item == nullptr || item->GetScriptObject().pointer == nullptr) return std::nullopt;
    return kelvo::scripting::ScriptValue::Userdata(item->GetScriptObject());
}
