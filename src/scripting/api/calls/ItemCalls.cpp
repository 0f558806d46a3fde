// The script methods of the hand-held items: what Grenade, Melee and Weapon share, and the
// Weapon's own setters, getters and deprecated properties. They check nothing themselves; the
// native item stores, relays and refuses.
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "scripting/api/ScriptEntity.h"

#include <array>

using kelvo::scripting::ScriptValue;

namespace kelvo::api
{
namespace
{
// The built-in crosshair materials, by crosshair number (0 and unknown numbers: none).
constexpr std::array<const char*, 17> kCrosshairs = {
    "",
    "kelvo-world::MI_Crosshair_Regular",
    "kelvo-world::MI_Crosshair_Circle",
    "kelvo-world::MI_Crosshair_Crossbow",
    "kelvo-world::MI_Crosshair_Dot",
    "kelvo-world::MI_Crosshair_Holo",
    "kelvo-world::MI_Crosshair_Launcher",
    "kelvo-world::MI_Crosshair_Regular_X",
    "kelvo-world::MI_Crosshair_Rocket",
    "kelvo-world::MI_Crosshair_Separated_Triangle",
    "kelvo-world::MI_Crosshair_Shotgun",
    "kelvo-world::MI_Crosshair_Square",
    "kelvo-world::MI_Crosshair_Submachine",
    "kelvo-world::MI_Crosshair_Tee",
    "kelvo-world::MI_Crosshair_ThreeDots",
    "kelvo-world::MI_Crosshair_Triangle",
    "kelvo-world::MI_Crosshair_Vee",
};
} // namespace

// Logs the deprecation warning on every call, then maps the number to a table entry. Example:
// crosshair 3 passes kCrosshairs[3]. Both 0 and anything from 17 up (for example 20) pass the
// empty string, so an out-of-range number never indexes past the table.
template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::SetCrosshairSetting(uint32_t crosshair)
{
    Log(KelvoLog::Warning,
        "Using deprecated ':SetCrosshairSetting()' Weapon's method! Please replace it with: "
        "':SetCrosshairMaterial()'!");
    this->GetEntity().SetCrosshairMaterial(crosshair < kCrosshairs.size() ? kCrosshairs[crosshair] : "");
}

// The material reference goes to the native item unchanged; this layer does no validation of the
// name.
template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::SetCrosshairMaterial(const std::string& material)
{
    this->GetEntity().SetCrosshairMaterial(material);
}

// Returns a copy of the item's ItemMesh field as stored; it does not ask the native item for it.
template <class KelvoX, class SX>
std::string SPickable<KelvoX, SX>::GetAssetName()
{
    return this->GetEntity().ItemMesh;
}

// Returns nothing (nil to the script) in two cases: no character holds the item, or the holder has
// no script object. Otherwise it returns the holder's existing script object as userdata, so the
// script gets the same object it already knows for that character.
template <class KelvoX, class SX>
std::optional<ScriptValue> SPickable<KelvoX, SX>::GetHandler()
{
    KelvoCharacter* holder = this->GetEntity().GetHolder();
    if (holder == nullptr || holder->GetScriptObject().pointer == nullptr) return std::nullopt;
    return ScriptValue::Userdata(holder->GetScriptObject());
}

template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::SetPickable(bool pickable)
{
    this->GetEntity().SetPickable(pickable);
}

// An omitted releaseAfter is passed as -1.0f. The first native argument is always true from
// scripts.
template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::PullUse(std::optional<float> releaseAfter)
{
    this->GetEntity().PullUse(true, releaseAfter.value_or(-1.0f));
}

template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::ReleaseUse()
{
    // Like PullUse, the native call's flag is always true when a script calls it.
    this->GetEntity().ReleaseUse(true);
}

template <class KelvoX, class SX>
void SPickable<KelvoX, SX>::SetAttachmentSettings(const Vector& location, std::optional<Rotator> rotation,
                                                  std::optional<std::string> socket)
{
    // An omitted rotation becomes a default-constructed Rotator and an omitted socket the empty
    // string. Example: SetAttachmentSettings(loc) passes (loc, Rotator{}, "").
    this->GetEntity().SetAttachmentSettings(location, rotation.value_or(Rotator{}), socket.value_or(""));
}

// The SPickable member bodies are defined only in this source. These three explicit instantiations
// are the only item pairs that get them, so another pairing of SPickable would not link.
template struct SPickable<KelvoGrenade, SGrenade>;
template struct SPickable<KelvoMelee, SMelee>;
template struct SPickable<KelvoWeapon, SWeapon>;
} // namespace kelvo::api

// ---- Weapon ----

#define KELVO_WEAPON_DEPRECATED_PROPERTY(Name, Type, Field, Setter, Replacement)                             \
    Type SWeapon::Get##Name##Property()                                                                      \
    {                                                                                                        \
        Log(KelvoLog::Warning, "Using deprecated '." #Name "' Weapon's property! Please replace it with: " Replacement "!"); \
        return GetEntity().Record.Field;                                                                     \
    }                                                                                                        \
    void SWeapon::Set##Name##Property(Type value)                                                            \
    {                                                                                                        \
        Log(KelvoLog::Warning, "Using deprecated '." #Name "' Weapon's property! Please replace it with: " Replacement "!"); \
        GetEntity().Setter(value);                                                                           \
    }
// Each use defines a Get/Set pair for a deprecated Weapon property, and both log the warning on
// every access. The getter reads Record.Field directly, while the setter goes through the native
// setter. Example: Spread reads Record.BaseSpread and writes via SetBaseSpread, and Cadence reads
// Record.Cadence and writes via SetCadenceUsage. The replacement text is pasted into the message
// by string-literal concatenation, so it must be a literal.
KELVO_WEAPON_DEPRECATED_PROPERTY(ClipCapacity, int32_t, ClipCapacity, SetClipCapacity,
                                 "':SetClipCapacity()' or ':GetClipCapacity()'")
KELVO_WEAPON_DEPRECATED_PROPERTY(BaseDamage, int32_t, BaseDamage, SetBaseDamage, "':SetDamage()' or ':GetDamage()'")
KELVO_WEAPON_DEPRECATED_PROPERTY(Spread, float, BaseSpread, SetBaseSpread, "':SetSpread()' or ':GetSpread()'")
KELVO_WEAPON_DEPRECATED_PROPERTY(Cadence, float, Cadence, SetCadenceUsage, "':SetCadence()' or ':GetCadence()'")
#undef KELVO_WEAPON_DEPRECATED_PROPERTY

// One-argument setters that forward to the native setter of (possibly) another name.
#define KELVO_WEAPON_FORWARD(Name, Param, Native)                                                            \
    void SWeapon::Name(Param value)                                                                          \
    {                                                                                                        \
        GetEntity().Native(value);                                                                           \
    }
KELVO_WEAPON_FORWARD(SetClipCapacity, int32_t, SetClipCapacity)
KELVO_WEAPON_FORWARD(SetDamage, int32_t, SetBaseDamage)
KELVO_WEAPON_FORWARD(SetSpread, float, SetBaseSpread)
KELVO_WEAPON_FORWARD(SetRecoil, float, SetRecoil)
KELVO_WEAPON_FORWARD(SetSightFOVMultiplier, float, SetSightFOVMultiplier)
KELVO_WEAPON_FORWARD(SetCadence, float, SetCadenceUsage)
KELVO_WEAPON_FORWARD(SetAmmoBag, int32_t, SetAmmoBag)
KELVO_WEAPON_FORWARD(SetBulletColor, const Color&, SetBulletColor)
KELVO_WEAPON_FORWARD(SetRightHandOffset, const Vector&, SetRightHandOffset)
KELVO_WEAPON_FORWARD(SetParticlesBulletTrail, const std::string&, SetParticlesBulletTrail)
KELVO_WEAPON_FORWARD(SetParticlesBarrel, const std::string&, SetParticlesBarrel)
KELVO_WEAPON_FORWARD(SetParticlesShells, const std::string&, SetParticlesShells)
KELVO_WEAPON_FORWARD(SetSoundDry, const std::string&, SetSoundDry)
KELVO_WEAPON_FORWARD(SetSoundLoad, const std::string&, SetSoundLoad)
KELVO_WEAPON_FORWARD(SetSoundUnload, const std::string&, SetSoundUnload)
KELVO_WEAPON_FORWARD(SetSoundZooming, const std::string&, SetSoundZooming)
KELVO_WEAPON_FORWARD(SetSoundAim, const std::string&, SetSoundAim)
KELVO_WEAPON_FORWARD(SetSoundFire, const std::string&, SetSoundFire)
KELVO_WEAPON_FORWARD(SetAnimationFire, const std::string&, SetAnimationFire)
KELVO_WEAPON_FORWARD(SetAnimationCharacterFire, const std::string&, SetAnimationCharacterFire)
KELVO_WEAPON_FORWARD(SetMagazineMesh, const std::string&, SetMagazineMesh)
KELVO_WEAPON_FORWARD(SetHandlingMode, int32_t, SetHandlingMode)
#undef KELVO_WEAPON_FORWARD

void SWeapon::SetWallbangSettings(float maxDistance, float damageMultiplier)
{
    // The two values are passed in order. The getters below read them back from Record.Wallbang[0]
    // (max distance) and Record.Wallbang[1] (damage multiplier).
    GetEntity().SetWallbangSettings(maxDistance, damageMultiplier);
}

void SWeapon::SetAmmoClip(int32_t value)
{
    // The native setter's second argument is fixed to true for script calls.
    GetEntity().SetAmmoClip(value, true);
}

void SWeapon::SetSightTransform(const Vector& location, const Rotator& rotation)
{
    // The sight rotation is converted to Rotator_Short before it reaches the native item, whereas
    // the left-hand rotation below is passed as a full Rotator.
    GetEntity().SetSightTransform(location, Rotator_Short{rotation});
}

void SWeapon::SetLeftHandTransform(const Vector& location, const Rotator& rotation)
{
    GetEntity().SetLeftHandTransform(location, rotation);
}

void SWeapon::SetSoundFireLastBullets(const std::string& reference, std::optional<int32_t> lastBullets)
{
    // An omitted lastBullets becomes 1.
    GetEntity().SetSoundFireLastBullets(reference, lastBullets.value_or(1));
}

void SWeapon::SetAnimationReload(const std::string& reference, std::optional<float> playRate)
{
    // An omitted playRate becomes 1.0f.
    GetEntity().SetAnimationReload(reference, playRate.value_or(1.0f));
}

void SWeapon::SetUsageSettings(bool canHoldUse, bool holdReleaseUse)
{
    GetEntity().SetUsageSettings(canHoldUse, holdReleaseUse);
}

void SWeapon::SetBulletSettings(uint32_t count, float second, uint32_t third, const Color& color)
{
    // The four values are passed positionally, in the script's order, with no conversion.
    GetEntity().SetBulletSettings(count, second, third, color);
}

void SWeapon::SetAmmoSettings(uint32_t clip, uint32_t bag, std::optional<uint32_t> toReload,
                              std::optional<uint32_t> capacity)
{
    // Each omitted optional takes clip. Example: SetAmmoSettings(30, 90) passes (30, 90, 30, 30),
    // and SetAmmoSettings(30, 90, 10) passes (30, 90, 10, 30).
    GetEntity().SetAmmoSettings(clip, bag, toReload.value_or(clip), capacity.value_or(clip));
}

void SWeapon::Reload()
{
    // Reload takes no arguments and sends the native item's DoAction with KelvoUsableAction value
    // 0.
    GetEntity().DoAction(static_cast<KelvoUsableAction>(0));
}

#define KELVO_WEAPON_GETTER(Name, Type, Expression)                                                          \
    Type SWeapon::Name()                                                                                     \
    {                                                                                                        \
        const KelvoWeapon& weapon = GetEntity();                                                             \
        return static_cast<Type>(Expression);                                                                \
    }
// Each use defines a getter that reads the weapon's stored record or texts through a const
// reference and casts the value to the script-facing type; no native getter is called. Example:
// GetHandlingMode reads Record.Item.HandlingMode as int32_t. The string getters index Texts with
// the kelvo::entities constants, so they return whatever text was last stored there.
KELVO_WEAPON_GETTER(GetClipCapacity, int32_t, weapon.Record.ClipCapacity)
KELVO_WEAPON_GETTER(GetDamage, int32_t, weapon.Record.BaseDamage)
KELVO_WEAPON_GETTER(GetSpread, float, weapon.Record.BaseSpread)
KELVO_WEAPON_GETTER(GetRecoil, float, weapon.Record.Recoil)
KELVO_WEAPON_GETTER(GetWallbangMaxDistance, float, weapon.Record.Wallbang[0])
KELVO_WEAPON_GETTER(GetWallbangDamageMultiplier, float, weapon.Record.Wallbang[1])
KELVO_WEAPON_GETTER(GetSightFOVMultiplier, float, weapon.Record.SightFOVMultiplier)
KELVO_WEAPON_GETTER(GetCadence, float, weapon.Record.Cadence)
KELVO_WEAPON_GETTER(GetAmmoClip, int32_t, weapon.Record.AmmoClip)
KELVO_WEAPON_GETTER(GetAmmoBag, int32_t, weapon.Record.AmmoBag)
KELVO_WEAPON_GETTER(GetAmmoToReload, int32_t, weapon.Record.AmmoSetting3)
KELVO_WEAPON_GETTER(GetBulletColor, Color, weapon.Record.BulletColor)
KELVO_WEAPON_GETTER(GetLeftHandLocation, Vector, weapon.Record.LeftHandLocation)
KELVO_WEAPON_GETTER(GetLeftHandRotation, Rotator, weapon.Record.LeftHandRotation)
KELVO_WEAPON_GETTER(GetSightLocation, Vector, weapon.Record.SightLocation)
KELVO_WEAPON_GETTER(GetSightRotation, Rotator, weapon.Record.SightRotation)
KELVO_WEAPON_GETTER(GetRightHandOffset, Vector, weapon.Record.RightHandOffset)
KELVO_WEAPON_GETTER(GetHandlingMode, int32_t, weapon.Record.Item.HandlingMode)
KELVO_WEAPON_GETTER(GetAnimationCharacterFire, std::string, weapon.Texts[kelvo::entities::AnimationCharacterFire])
KELVO_WEAPON_GETTER(GetAnimationFire, std::string, weapon.Texts[kelvo::entities::AnimationFire])
KELVO_WEAPON_GETTER(GetMagazineMesh, std::string, weapon.Texts[kelvo::entities::MagazineMesh])
KELVO_WEAPON_GETTER(GetParticlesBulletTrail, std::string, weapon.Texts[kelvo::entities::ParticlesBulletTrail])
KELVO_WEAPON_GETTER(GetParticlesBarrel, std::string, weapon.Texts[kelvo::entities::ParticlesBarrel])
KELVO_WEAPON_GETTER(GetParticlesShells, std::string, weapon.Texts[kelvo::entities::ParticlesShells])
KELVO_WEAPON_GETTER(GetSoundDry, std::string, weapon.Texts[kelvo::entities::SoundDry])
KELVO_WEAPON_GETTER(GetSoundLoad, std::string, weapon.Texts[kelvo::entities::SoundLoad])
KELVO_WEAPON_GETTER(GetSoundUnload, std::string, weapon.Texts[kelvo::entities::SoundUnload])
KELVO_WEAPON_GETTER(GetSoundZooming, std::string, weapon.Texts[kelvo::entities::SoundZooming])
KELVO_WEAPON_GETTER(GetSoundAim, std::string, weapon.Texts[kelvo::entities::SoundAim])
KELVO_WEAPON_GETTER(GetSoundFire, std::string, weapon.Texts[kelvo::entities::SoundFire])
KELVO_WEAPON_GETTER(GetCanHoldUse, bool, weapon.Record.Usage1)
KELVO_WEAPON_GETTER(GetHoldReleaseUse, bool, weapon.Record.Usage2)
KELVO_WEAPON_GETTER(GetBulletCount, int32_t, weapon.Record.BulletCount)
#undef KELVO_WEAPON_GETTER

// ---- Grenade ----

// Reading logs the getter's text; writing logs the setter's and stores on this side only, with no
// message (scripts that still use them get what they always got).
#define KELVO_GRENADE_DEPRECATED_PROPERTY(Name, GetText, SetText)                                            \
    float SGrenade::Get##Name##Property()                                                                    \
    {                                                                                                        \
        Log(KelvoLog::Warning, "%s", GetText);                                                               \
        return GetEntity().Settings.Name;                                                                    \
    }                                                                                                        \
    void SGrenade::Set##Name##Property(float value)                                                          \
    {                                                                                                        \
        Log(KelvoLog::Warning, "%s", SetText);                                                               \
        GetEntity().Settings.Name = value;                                                                   \
    }
KELVO_GRENADE_DEPRECATED_PROPERTY(
    BaseDamage, "Using deprecated '.BaseDamage' Grenade's property! Please replace it with: ':GetBaseDamage()'!",
    "Using deprecated '.BaseDamage' Grenade's property! Please replace it with: ':SetDamage()'!")
KELVO_GRENADE_DEPRECATED_PROPERTY(
    MinimumDamage, "Using deprecated '.MinimumDamage' Grenade's property! Please replace it with ':GetMinimumDamage()'!",
    "Using deprecated '.MinimumDamage' Grenade's property! Please replace it with ':SetDamage()'!")
KELVO_GRENADE_DEPRECATED_PROPERTY(
    DamageInnerRadius,
    "Using deprecated '.DamageInnerRadius' Grenade's property! Please replace it with ':GetDamageInnerRadius()'!",
    "Using deprecated '.DamageInnerRadius' Grenade's property! Please replace it with ':SetDamage()'!")
KELVO_GRENADE_DEPRECATED_PROPERTY(
    DamageOuterRadius,
    "Using deprecated '.DamageOuterRadius' Grenade's property! Please replace it with ':GetDamageOuterRadius()'!",
    "Using deprecated '.DamageOuterRadius' Grenade's property! Please replace it with ':SetDamage()'!")
KELVO_GRENADE_DEPRECATED_PROPERTY(
    DamageFalloff, "Using deprecated '.DamageFalloff' Grenade's property! Please replace it with ':GetDamageFalloff()'!",
    "Using deprecated '.DamageFalloff' Grenade's property! Please replace it with ':SetDamage()'!")
#undef KELVO_GRENADE_DEPRECATED_PROPERTY

void SGrenade::Explode()
{
    // The grenade explodes on the native side; this wrapper adds no check of its state.
    GetEntity().Explode();
}

void SGrenade::SetDamage(std::optional<float> baseDamage, std::optional<float> minimumDamage,
                         std::optional<float> innerRadius, std::optional<float> outerRadius,
                         std::optional<float> falloff)
{
    // Every omitted argument takes a fixed default, not the grenade's current value. Example:
    // SetDamage(80) passes (80, 0, 200, 1000, 1), so it also resets the minimum damage, both radii
    // and the falloff.
    GetEntity().SetDamage(baseDamage.value_or(50.0f), minimumDamage.value_or(0.0f), innerRadius.value_or(200.0f),
                          outerRadius.value_or(1000.0f), falloff.value_or(1.0f));
}

void SGrenade::SetTimeToExplode(float seconds)
{
    // Seconds are passed as given; the native grenade handles the value.
    GetEntity().SetTimeToExplode(seconds);
}

void SGrenade::SetThrowForce(float force)
{
    // The force is passed unchanged to the native grenade.
    GetEntity().SetThrowForce(force);
}

// The getters read Settings directly. These are the same fields the deprecated property setters
// write without going through the native item, so a value stored through an old property shows up
// here too.
float SGrenade::GetBaseDamage() { return GetEntity().Settings.BaseDamage; }
float SGrenade::GetMinimumDamage() { return GetEntity().Settings.MinimumDamage; }
float SGrenade::GetDamageInnerRadius() { return GetEntity().Settings.DamageInnerRadius; }
float SGrenade::GetDamageOuterRadius() { return GetEntity().Settings.DamageOuterRadius; }
float SGrenade::GetDamageFalloff() { return GetEntity().Settings.DamageFalloff; }
float SGrenade::GetTimeToExplode() { return GetEntity().Settings.TimeToExplode; }
float SGrenade::GetThrowForce() { return GetEntity().Settings.ThrowForce; }

// ---- Melee ----

void SMelee::SetAnimationCharacterUse(const std::string& reference)
{
    // The animation reference is passed unchanged; GetAnimationCharacterUse reads it back from the
    // entity's AnimationCharacterUse field.
    GetEntity().SetAnimationCharacterUse(reference);
}

void SMelee::SetSoundUse(const std::string& reference)
{
    // The sound reference is passed unchanged; GetSoundUse reads the entity's SoundUse field.
    GetEntity().SetSoundUse(reference);
}

void SMelee::SetBaseDamage(float value)
{
    // The value is written through the native setter, and GetBaseDamage reads Record.BaseDamage.
    GetEntity().SetBaseDamage(value);
}

void SMelee::SetDamageSettings(float first, float second)
{
    // Both floats are passed in order to the native item, which interprets them.
    GetEntity().SetDamageSettings(first, second);
}

void SMelee::SetCooldown(float seconds)
{
    // GetCooldown reads the value back from Record.Cooldown.
    GetEntity().SetCooldown(seconds);
}

// These getters return fields of the native melee item as stored, copied into the script's return
// value.
std::string SMelee::GetAnimationCharacterUse() { return GetEntity().AnimationCharacterUse; }
std::string SMelee::GetSoundUse() { return GetEntity().SoundUse; }
float SMelee::GetBaseDamage() { return GetEntity().Record.BaseDamage; }
float SMelee::GetCooldown() { return GetEntity().Record.Cooldown; }
