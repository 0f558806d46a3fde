// Replicated setters: each stores one value in the entity's construction state and, on the
// server, sends the network method of the same name with that value to every in-game player,
// reliably. One table per class; each row names the method, its parameter type, the field it
// stores into and the sender (typed: the int/float/bool/Vector senders; Own: the setter builds the
// same message itself after the same authority check).
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/Senders.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using kelvo::entities::RunningAsServer;
using kelvo::entities::SendToClients;

// Typed rows send through here, not through SendToClients: the entity's remote caller invokes the
// method by id with the reliable flag and the single value.
template <class T> void SendTyped(const KelvoEntity& entity, uint8_t methodId, const T& value)
{
    kelvo::network::CallRemote(entity.AsRemoteCaller(), methodId, kelvo::network::kSendReliable, value);
}
// The wire type of a typed send: the int sender takes an i32 whatever the stored width.
template <class T> auto WireOf(const T& v)
{
    // Only a uint32_t field changes type, so it matches the int sender's i32; under C++20 modular
    // conversion a stored 3000000000 goes out as -1294967296. Every other type, including bool,
    // uint8_t and Vector, passes through unchanged.
    if constexpr (std::is_same_v<T, uint32_t>)
        return static_cast<int32_t>(v);
    else
        return v;
}
} // namespace

// The value handed in is the stored field, already assigned by the setter.
#define KELVO_SEND_Typed(id, value) SendTyped(*this, id, WireOf(value))
#define KELVO_SEND_Own(id, value) SendToClients(*this, id, value)
// Sender is token-pasted onto KELVO_SEND_, so a row's last column must be Typed or Own. Name must
// be both a declared member and an enumerator of Class::Method. For example, the SetCanAim row
// expands to a setter that writes Record.CanAim and then, only on the server, calls
// SendTyped(*this, IdOf(Method::SetCanAim), WireOf(Record.CanAim)). Nothing here bounds or checks
// the value; the client side only stores it.
#define KELVO_DEFINE_REPLICATED_SETTER(Class, Name, Param, Field, Sender)                                    \
    void Class::Name(Param value)                                                                            \
    {                                                                                                        \
        Field = value;                                                                                       \
        if (RunningAsServer()) KELVO_SEND_##Sender(IdOf(Method::Name), Field);                               \
    }

// clang-format off
#define KELVO_CHARACTER_REPLICATED_SETTERS(X)                                                                \
    X(KelvoCharacter, SetCameraMode, uint8_t, Record.CameraMode, Own)                                        \
    X(KelvoCharacter, SetCanDrop, bool, Record.CanDrop, Typed)                                               \
    X(KelvoCharacter, SetCanPunch, bool, Record.CanPunch, Typed)                                             \
    X(KelvoCharacter, SetCanAim, bool, Record.CanAim, Typed)                                                 \
    X(KelvoCharacter, SetCanCrouch, bool, Record.CanCrouch, Typed)                                           \
    X(KelvoCharacter, SetCanSprint, bool, Record.CanSprint, Typed)                                           \
    X(KelvoCharacter, SetCanGrabProps, bool, Record.CanGrabProps, Typed)                                     \
    X(KelvoCharacter, SetCanPickupPickables, bool, Record.CanPickupPickables, Typed)                         \
    X(KelvoCharacter, SetCanDeployParachute, bool, Record.CanDeployParachute, Typed)                         \
    X(KelvoCharacter, SetJumpZVelocity, float, Record.JumpZVelocity, Typed)                                  \
    X(KelvoCharacter, SetPunchDamage, float, Record.PunchDamage, Typed)                                      \
    X(KelvoCharacter, SetFallDamageTaken, float, Record.FallDamageTaken, Typed)                              \
    X(KelvoCharacter, SetImpactDamageTaken, float, Record.ImpactDamageTaken, Typed)                          \
    X(KelvoCharacter, SetFOVMultiplier, float, Record.FOVMultiplier, Typed)

// SetHandlingMode writes into the nested Record.Item rather than the weapon's own fields.
// SetBulletColor is the one Own row here, so its Color goes through SendToClients.
#define KELVO_WEAPON_REPLICATED_SETTERS(X)                                                                   \
    X(KelvoWeapon, SetHandlingMode, int32_t, Record.Item.HandlingMode, Typed)                                \
    X(KelvoWeapon, SetAmmoBag, int32_t, Record.AmmoBag, Typed)                                               \
    X(KelvoWeapon, SetClipCapacity, int32_t, Record.ClipCapacity, Typed)                                     \
    X(KelvoWeapon, SetBaseDamage, int32_t, Record.BaseDamage, Typed)                                         \
    X(KelvoWeapon, SetBaseSpread, float, Record.BaseSpread, Typed)                                           \
    X(KelvoWeapon, SetRecoil, float, Record.Recoil, Typed)                                                   \
    X(KelvoWeapon, SetBulletCount, int32_t, Record.BulletCount, Typed)                                       \
    X(KelvoWeapon, SetBulletColor, const Color&, Record.BulletColor, Own)                                    \
    X(KelvoWeapon, SetSightFOVMultiplier, float, Record.SightFOVMultiplier, Typed)                           \
    X(KelvoWeapon, SetRightHandOffset, const Vector&, Record.RightHandOffset, Typed)                         \
    X(KelvoWeapon, SetAnimationReloadPlayRate, float, Record.ReloadPlayRate, Typed)                          \
    X(KelvoWeapon, SetCadenceUsage, float, Record.Cadence, Typed)

// Grenade values live in Settings, not Record. SetBaseDamage here takes a float while the weapon's
// takes an int32_t; each resolves against its own class's Method enumeration.
#define KELVO_GRENADE_REPLICATED_SETTERS(X)                                                                  \
    X(KelvoGrenade, SetBaseDamage, float, Settings.BaseDamage, Typed)                                        \
    X(KelvoGrenade, SetMinimumDamage, float, Settings.MinimumDamage, Typed)                                  \
    X(KelvoGrenade, SetDamageInnerRadius, float, Settings.DamageInnerRadius, Typed)                          \
    X(KelvoGrenade, SetDamageOuterRadius, float, Settings.DamageOuterRadius, Typed)                          \
    X(KelvoGrenade, SetDamageFalloff, float, Settings.DamageFalloff, Typed)                                  \
    X(KelvoGrenade, SetTimeToExplode, float, Settings.TimeToExplode, Typed)                                  \
    X(KelvoGrenade, SetThrowForce, float, Settings.ThrowForce, Typed)

// Four classes share this table; each row still needs its own class's member declaration and
// Method enumerator.
#define KELVO_OTHER_REPLICATED_SETTERS(X)                                                                    \
    X(KelvoMelee, SetBaseDamage, float, Record.BaseDamage, Typed)                                            \
    X(KelvoMelee, SetCooldown, float, Record.Cooldown, Typed)                                                \
    X(KelvoTrigger, SetExtent, const Vector&, Record.Extent, Typed)                                          \
    X(KelvoVehicle, SetbAutoStartEngine, bool, Record.AutoStartEngine, Typed)
// clang-format on

KELVO_CHARACTER_REPLICATED_SETTERS(KELVO_DEFINE_REPLICATED_SETTER)
KELVO_WEAPON_REPLICATED_SETTERS(KELVO_DEFINE_REPLICATED_SETTER)
KELVO_GRENADE_REPLICATED_SETTERS(KELVO_DEFINE_REPLICATED_SETTER)
KELVO_OTHER_REPLICATED_SETTERS(KELVO_DEFINE_REPLICATED_SETTER)

// ---- material and particle parameters: stored (bounded, so the spawn message always fits; a
// refusal throws before anything changes) and relayed ----

namespace
{
// The map key is the parameter name, and the same name and value are what go to the clients.
template <class E, class Map, class Value>
void StoreAndRelay(E& e, const char* label, Map& map, typename E::Method method, const std::string& parameter,
                   const Value& value)
{
    // Storing comes first: if StoreBounded refuses the entry, by the rule above it throws, so
    // nothing has changed and the send below is never reached.
    kelvo::entities::StoreBounded(e, label, map, parameter, value);
    // Relayed only on the server, after the store succeeded, so the clients never hear of a
    // refused value.
    if (RunningAsServer()) SendToClients(e, e.IdOf(method), parameter, value);
}
} // namespace

// The texture text is stored and relayed as given; unlike SetMaterial, it is not resolved as an
// asset reference and not counted as in use.
void KelvoMaterialable::SetMaterialTextureParameter(const std::string& parameter, const std::string& texture)
{
    StoreAndRelay(*this, "texture parameters", TextureParameters, Method::SetMaterialTextureParameter,
                  parameter, texture);
}

// The Color is kept as the value of the named vector parameter.
void KelvoMaterialable::SetMaterialVectorParameter(const std::string& parameter, const Color& color)
{
    StoreAndRelay(*this, "vector parameters", VectorParameters, Method::SetMaterialVectorParameter, parameter,
                  color);
}

// A scalar parameter keeps a plain float under its name.
void KelvoMaterialable::SetMaterialScalarParameter(const std::string& parameter, float value)
{
    StoreAndRelay(*this, "scalar parameters", ScalarParameters, Method::SetMaterialScalarParameter, parameter,
                  value);
}

// ---- vehicle doors: bounded like the material state ----

void KelvoParticle::SetParameterFloat(const std::string& name, float value)
{
    // These are the particle's own maps; its "vector parameters" label matches the material one,
    // but the collection is a separate member.
    StoreAndRelay(*this, "float parameters", FloatParameters, Method::SetParameterFloat, name, value);
}
void KelvoParticle::SetParameterInt(const std::string& name, int32_t value)
{
    StoreAndRelay(*this, "integer parameters", IntParameters, Method::SetParameterInt, name, value);
}
void KelvoParticle::SetParameterBool(const std::string& name, bool value)
{
    StoreAndRelay(*this, "boolean parameters", BoolParameters, Method::SetParameterBool, name, value);
}
void KelvoParticle::SetParameterVector(const std::string& name, const Vector& value)
{
    StoreAndRelay(*this, "vector parameters", VectorParameters, Method::SetParameterVector, name, value);
}
void KelvoParticle::SetParameterColor(const std::string& name, const Color& value)
{
    StoreAndRelay(*this, "colour parameters", ColorParameters, Method::SetParameterColor, name, value);
}

// A door replaces every door of its index and goes to the end of the list.
void KelvoVehicle::SetDoor(int32_t index, const Vector& first, const Vector& second, const Rotator& rotation,
                           float a, float b)
{
    // The index is captured by value, so one predicate serves both the check and the erase below.
    const auto sameIndex = [index](const KelvoVehicleDoorData& door) { return door.DoorIndex == index; };
    // A new index past the bound is refused before anything changes; a replaced one never grows.
    const bool replaces = std::any_of(Doors.begin(), Doors.end(), sameIndex);
    // Only a new index is refused at the bound; replacing an existing index is still allowed when
    // the list is full.
    if (Doors.size() >= kelvo::entities::kMaxCollectionEntries && !replaces)
        kelvo::entities::RefuseCollectionEntry(*this, "doors", std::to_string(index));
    // A door of a new index adds one record to the spawn message; a replaced one keeps its size.
    if (!replaces)
        kelvo::entities::RequireSpawnGrowthFits(*this, 0, kelvo::entities::WireSizeOf(KelvoVehicleDoorData{}));
    // Every door of this index is removed, and the new one is pushed at the end. For example,
    // indices [0,1,2] followed by SetDoor(1, …) give [0,2,1].
    std::erase_if(Doors, sameIndex);
    // The five call arguments are kept in the door record as Argument2 to Argument6, in call
    // order.
    KelvoVehicleDoorData door;
    door.Argument2 = first;
    door.Argument3 = second;
    door.Argument4 = rotation;
    door.Argument5 = a;
    door.Argument6 = b;
    door.DoorIndex = index;
    Doors.push_back(door);
    // Unlike the hidden bones below, doors are relayed only when running as the server. The
    // message carries the call's arguments.
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetDoor), index, first, second, rotation, a, b);
}

// ---- hidden bones: a bounded list, in the order hidden ----

void KelvoAttachable::HideBone(const std::string& bone)
{
    // An already hidden bone is a verbose-logged no-op, with nothing sent. Because of this, the
    // list holds each bone once.
    if (IsBoneHidden(bone))
    {
        Log(KelvoLog::Verbose, "Bone '%s' is already hidden!", bone.c_str());
        return;
    }
    // This check follows the duplicate test, so re-hiding a bone at the bound only logs and is
    // never refused.
    if (HiddenBones.size() >= kelvo::entities::kMaxCollectionEntries ||
        bone.size() > kelvo::entities::kMaxCollectionText)
        kelvo::entities::RefuseCollectionEntry(*this, "hidden bones", bone);
    // Each hidden bone is a new entry, so the spawn message grows by the bone's full wire size.
    kelvo::entities::RequireSpawnGrowthFits(*this, 0, kelvo::entities::WireSizeOf(bone));
    HiddenBones.push_back(bone);
    // The change is relayed from whichever side spawned the entity, not only from the server.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::HideBone), bone);
}

// A linear search, kept short because HideBone caps the list at kMaxCollectionEntries.
bool KelvoAttachable::IsBoneHidden(const std::string& bone) const
{
    return std::find(HiddenBones.begin(), HiddenBones.end(), bone) != HiddenBones.end();
}

void KelvoAttachable::UnHideBone(const std::string& bone)
{
    // Only the first match is found, which is enough because HideBone never adds the same bone
    // twice.
    auto it = std::find(HiddenBones.begin(), HiddenBones.end(), bone);
    if (it == HiddenBones.end())
    {
        Log(KelvoLog::Verbose, "Bone '%s' is not hidden!", bone.c_str());
        return;
    }
    // Erasing keeps the remaining bones in the order they were hidden.
    HiddenBones.erase(it);
    // The message is sent only after an actual removal; a bone that was not hidden sends nothing.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::UnHideBone), bone);
}
