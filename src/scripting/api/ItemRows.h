// The script rows of the hand-held items and the vehicle: the table Grenade, Melee and Weapon share
// (which places the material and attached-mesh families itself), the Weapon's and the Vehicle's blocks. Included by the
// registration only.
#pragma once

#include "scripting/api/ScriptRegistration.h"

namespace kelvo::api
{
// Set for the four classes whose attached-mesh and material rows already appear in this file's
// tables. For the grenade, melee and weapon they come in PickableRows::Tail; for the vehicle they
// come in its own Both() block.
template <>
inline constexpr bool kClassPlacesMethodFamilies<SGrenade> = true;
template <>
inline constexpr bool kClassPlacesMethodFamilies<SMelee> = true;
template <>
inline constexpr bool kClassPlacesMethodFamilies<SWeapon> = true;
// The vehicle has the flag as well, although it uses no PickableRows. Its attached-mesh and
// material methods sit in ClassRows<SVehicle>::Both() instead.
template <>
inline constexpr bool kClassPlacesMethodFamilies<SVehicle> = true;

// The shared item table in its three runs: the first four, the server block, the rest.
template <class SX>
struct PickableRows
{
    using W = SPickable<typename ScriptEntityTraits<SX>::Entity, SX>;
    // First run of the shared item table. AddSharedRows adds it on both sides, right after
    // EntityMethodRows and the Actor rows. It then adds Server() if the class's ClientSideFlag is
    // false, and Tail() last. W binds these methods on the shared pickable base, instantiated for
    // the class's entity type and script class. The order here is the order of registration.
    static auto Head()
    {
        return RowList{MethodRow{"SetCrosshairSetting", &W::SetCrosshairSetting},
                          MethodRow{"SetCrosshairMaterial", &W::SetCrosshairMaterial},
                          MethodRow{"GetAssetName", &W::GetAssetName},
                          MethodRow{"GetHandler", &W::GetHandler}};
    }
    // Presence depends on ClientSideFlag<SX>, not on which side is running. AddSharedRows skips
    // these three rows only for classes with that flag set. EntityBuiltSizes, which gives the
    // server sizes, always counts them.
    static auto Server()
    {
        return RowList{MethodRow{"SetPickable", &W::SetPickable}, MethodRow{"PullUse", &W::PullUse},
                          MethodRow{"ReleaseUse", &W::ReleaseUse}};
    }
    // Closes the shared item table. It also places the attached-mesh and material families that
    // kClassPlacesMethodFamilies marks. The first four rows and the material rows bind through the
    // SAttachable and SMaterialable bases. SetAttachmentSettings binds on W. For any class whose
    // kShared is Pickable, HasMaterialSources is false, so these items never receive the web-page
    // or scene-capture material rows.
    static auto Tail()
    {
        using A = SAttachable<SX>;
        using M = SMaterialable<SX>;
        return RowList{MethodRow{"AddStaticMeshAttached", &A::AddStaticMeshAttached},
                          MethodRow{"AddSkeletalMeshAttached", &A::AddSkeletalMeshAttached},
                          MethodRow{"RemoveStaticMeshAttached", &A::RemoveStaticMeshAttached},
                          MethodRow{"RemoveSkeletalMeshAttached", &A::RemoveSkeletalMeshAttached},
                          MethodRow{"SetAttachmentSettings", &W::SetAttachmentSettings},
                          MethodRow{"SetMaterialTextureParameter", &M::SetMaterialTextureParameter},
                          MethodRow{"SetMaterialScalarParameter", &M::SetMaterialScalarParameter},
                          MethodRow{"SetMaterialVectorParameter", &M::SetMaterialVectorParameter},
                          MethodRow{"SetMaterialColorParameter", &M::SetMaterialColorParameter},
                          MethodRow{"SetDefaultMaterial", &M::SetDefaultMaterial},
                          MethodRow{"SetMaterial", &M::SetMaterial},
                          MethodRow{"ResetMaterial", &M::ResetMaterial},
                          MethodRow{"SetPhysicalMaterial", &M::SetPhysicalMaterial}};
    }
};

// AddOwnRows adds exactly one of Server() and Client() when Rows::kHasSideFlag holds.
// UsesServerBlock makes the choice: for a weapon it is the negation of ClientSideFlag. AddOwnRows
// then adds Both() on every side. OwnServerCounts counts Both() and Server(), never Client().
template <>
struct ClassRows<SWeapon> : ServerBlockRows
{
    // Four settable properties, then 32 setter and action methods ending with Reload. Together
    // with the 33 getters in Both(), the server's own weapon rows from this struct number 69: four
    // properties and 65 methods.
    static auto Server()
    {
        using W = SWeapon;
        // These four property names must match Client() one for one, so that a script sees the
        // same names on either side.
        return RowList{PropertyRow{"ClipCapacity", &W::GetClipCapacityProperty, &W::SetClipCapacityProperty},
                          PropertyRow{"BaseDamage", &W::GetBaseDamageProperty, &W::SetBaseDamageProperty},
                          PropertyRow{"Spread", &W::GetSpreadProperty, &W::SetSpreadProperty},
                          PropertyRow{"Cadence", &W::GetCadenceProperty, &W::SetCadenceProperty},
                          MethodRow{"SetClipCapacity", &W::SetClipCapacity},
                          MethodRow{"SetDamage", &W::SetDamage},
                          MethodRow{"SetSpread", &W::SetSpread},
                          MethodRow{"SetRecoil", &W::SetRecoil},
                          MethodRow{"SetWallbangSettings", &W::SetWallbangSettings},
                          MethodRow{"SetSightFOVMultiplier", &W::SetSightFOVMultiplier},
                          MethodRow{"SetCadence", &W::SetCadence},
                          MethodRow{"SetAmmoClip", &W::SetAmmoClip},
                          MethodRow{"SetAmmoBag", &W::SetAmmoBag},
                          MethodRow{"SetSightTransform", &W::SetSightTransform},
                          MethodRow{"SetLeftHandTransform", &W::SetLeftHandTransform},
                          MethodRow{"SetBulletColor", &W::SetBulletColor},
                          MethodRow{"SetRightHandOffset", &W::SetRightHandOffset},
                          MethodRow{"SetParticlesBulletTrail", &W::SetParticlesBulletTrail},
                          MethodRow{"SetParticlesBarrel", &W::SetParticlesBarrel},
                          MethodRow{"SetParticlesShells", &W::SetParticlesShells},
                          MethodRow{"SetSoundDry", &W::SetSoundDry},
                          MethodRow{"SetSoundLoad", &W::SetSoundLoad},
                          MethodRow{"SetSoundUnload", &W::SetSoundUnload},
                          MethodRow{"SetSoundZooming", &W::SetSoundZooming},
                          MethodRow{"SetSoundAim", &W::SetSoundAim},
                          MethodRow{"SetSoundFireLastBullets", &W::SetSoundFireLastBullets},
                          MethodRow{"SetSoundFire", &W::SetSoundFire},
                          MethodRow{"SetAnimationReload", &W::SetAnimationReload},
                          MethodRow{"SetAnimationFire", &W::SetAnimationFire},
                          MethodRow{"SetAnimationCharacterFire", &W::SetAnimationCharacterFire},
                          MethodRow{"SetMagazineMesh", &W::SetMagazineMesh},
                          MethodRow{"SetHandlingMode", &W::SetHandlingMode},
                          MethodRow{"SetUsageSettings", &W::SetUsageSettings},
                          MethodRow{"SetBulletSettings", &W::SetBulletSettings},
                          MethodRow{"SetAmmoSettings", &W::SetAmmoSettings},
                          MethodRow{"Reload", &W::Reload}};
    }
    // Clients read the deprecated properties only.
    static auto Client()
    {
        using W = SWeapon;
        // The same four names in the same order as Server(). Each has its getter and a null
        // setter.
        return RowList{PropertyRow{"ClipCapacity", &W::GetClipCapacityProperty, nullptr},
                          PropertyRow{"BaseDamage", &W::GetBaseDamageProperty, nullptr},
                          PropertyRow{"Spread", &W::GetSpreadProperty, nullptr},
                          PropertyRow{"Cadence", &W::GetCadenceProperty, nullptr}};
    }
    // Getters only; every weapon setter lives in Server(). SetSoundFireLastBullets and the
    // settings setters (wallbang, usage, bullet, ammo) have no same-named getter here. Wallbang is
    // read through its two parts: GetWallbangMaxDistance and GetWallbangDamageMultiplier.
    static auto Both()
    {
        using W = SWeapon;
        return RowList{MethodRow{"GetClipCapacity", &W::GetClipCapacity},
                          MethodRow{"GetDamage", &W::GetDamage},
                          MethodRow{"GetSpread", &W::GetSpread},
                          MethodRow{"GetRecoil", &W::GetRecoil},
                          MethodRow{"GetWallbangMaxDistance", &W::GetWallbangMaxDistance},
                          MethodRow{"GetWallbangDamageMultiplier", &W::GetWallbangDamageMultiplier},
                          MethodRow{"GetSightFOVMultiplier", &W::GetSightFOVMultiplier},
                          MethodRow{"GetCadence", &W::GetCadence},
                          MethodRow{"GetAmmoClip", &W::GetAmmoClip},
                          MethodRow{"GetAmmoBag", &W::GetAmmoBag},
                          MethodRow{"GetAmmoToReload", &W::GetAmmoToReload},
                          MethodRow{"GetBulletColor", &W::GetBulletColor},
                          MethodRow{"GetLeftHandLocation", &W::GetLeftHandLocation},
                          MethodRow{"GetLeftHandRotation", &W::GetLeftHandRotation},
                          MethodRow{"GetSightLocation", &W::GetSightLocation},
                          MethodRow{"GetSightRotation", &W::GetSightRotation},
                          MethodRow{"GetRightHandOffset", &W::GetRightHandOffset},
                          MethodRow{"GetHandlingMode", &W::GetHandlingMode},
                          MethodRow{"GetAnimationCharacterFire", &W::GetAnimationCharacterFire},
                          MethodRow{"GetAnimationFire", &W::GetAnimationFire},
                          MethodRow{"GetMagazineMesh", &W::GetMagazineMesh},
                          MethodRow{"GetParticlesBulletTrail", &W::GetParticlesBulletTrail},
                          MethodRow{"GetParticlesBarrel", &W::GetParticlesBarrel},
                          MethodRow{"GetParticlesShells", &W::GetParticlesShells},
                          MethodRow{"GetSoundDry", &W::GetSoundDry},
                          MethodRow{"GetSoundLoad", &W::GetSoundLoad},
                          MethodRow{"GetSoundUnload", &W::GetSoundUnload},
                          MethodRow{"GetSoundZooming", &W::GetSoundZooming},
                          MethodRow{"GetSoundAim", &W::GetSoundAim},
                          MethodRow{"GetSoundFire", &W::GetSoundFire},
                          MethodRow{"GetCanHoldUse", &W::GetCanHoldUse},
                          MethodRow{"GetHoldReleaseUse", &W::GetHoldReleaseUse},
                          MethodRow{"GetBulletCount", &W::GetBulletCount}};
    }
};

// The vehicle declares no properties. Server() holds setup setters and actions, Client() two
// runtime readers, and Both() the queries plus the attached-mesh and material methods.
template <>
struct ClassRows<SVehicle> : ServerBlockRows
{
    // Fourteen methods, ending with the engine start controls. A side for which UsesServerBlock is
    // false registers Client() instead, so none of these names exist there.
    static auto Server()
    {
        using W = SVehicle;
        return RowList{MethodRow{"SetEngineSetup", &W::SetEngineSetup},
                          MethodRow{"SetVehicleSetup", &W::SetVehicleSetup},
                          MethodRow{"SetDifferentialSetup", &W::SetDifferentialSetup},
                          MethodRow{"SetTransmissionSetup", &W::SetTransmissionSetup},
                          MethodRow{"SetSteeringWheelSetup", &W::SetSteeringWheelSetup},
                          MethodRow{"SetHeadlightsSetup", &W::SetHeadlightsSetup},
                          MethodRow{"SetTaillightsSetup", &W::SetTaillightsSetup},
                          MethodRow{"SetWheel", &W::SetWheel},
                          MethodRow{"SetDoor", &W::SetDoor},
                          MethodRow{"SetHornSound", &W::SetHornSound},
                          MethodRow{"Horn", &W::Horn},
                          MethodRow{"RecreatePhysics", &W::RecreatePhysics},
                          MethodRow{"SetEngineStarted", &W::SetEngineStarted},
                          MethodRow{"SetAutoStartEngine", &W::SetAutoStartEngine}};
    }
    // The running simulation exists only on clients.
    static auto Client()
    {
        // Being in Client(), GetRPM and GetGear are never registered where UsesServerBlock holds.
        // OwnServerCounts leaves them out of the server sizes.
        return RowList{MethodRow{"GetRPM", &SVehicle::GetRPM}, MethodRow{"GetGear", &SVehicle::GetGear}};
    }
    // Registered on both sides after the side block. The vehicle lists the attached-mesh and
    // material families here itself, which is why kClassPlacesMethodFamilies is set for it. Its
    // material order differs from PickableRows::Tail: SetMaterial and SetPhysicalMaterial come
    // before SetDefaultMaterial.
    static auto Both()
    {
        using W = SVehicle;
        using A = SAttachable<W>;
        using M = SMaterialable<W>;
        return RowList{MethodRow{"AddStaticMeshAttached", &A::AddStaticMeshAttached},
                          MethodRow{"AddSkeletalMeshAttached", &A::AddSkeletalMeshAttached},
                          MethodRow{"RemoveStaticMeshAttached", &A::RemoveStaticMeshAttached},
                          MethodRow{"RemoveSkeletalMeshAttached", &A::RemoveSkeletalMeshAttached},
                          MethodRow{"GetPassenger", &W::GetPassenger},
                          MethodRow{"GetPassengers", &W::GetPassengers},
                          MethodRow{"GetAssetName", &W::GetAssetName},
                          MethodRow{"SetMaterialTextureParameter", &M::SetMaterialTextureParameter},
                          MethodRow{"SetMaterialScalarParameter", &M::SetMaterialScalarParameter},
                          MethodRow{"SetMaterialVectorParameter", &M::SetMaterialVectorParameter},
                          MethodRow{"SetMaterialColorParameter", &M::SetMaterialColorParameter},
                          MethodRow{"SetMaterial", &M::SetMaterial},
                          MethodRow{"SetPhysicalMaterial", &M::SetPhysicalMaterial},
                          MethodRow{"SetDefaultMaterial", &M::SetDefaultMaterial},
                          MethodRow{"ResetMaterial", &M::ResetMaterial}};
    }
};
// Seven properties, settable only in the Server() block, mirrored by seven getter methods in
// Both().
template <>
struct ClassRows<SGrenade> : ServerBlockRows
{
    // TimeToExplode and ThrowForce bind GetTimeToExplode/SetTimeToExplode and
    // GetThrowForce/SetThrowForce as accessors. Those are the same members that the
    // SetTimeToExplode and SetThrowForce methods here and the getters in Both() bind. The first
    // five properties use separate *Property accessors.
    static auto Server()
    {
        using W = SGrenade;
        return RowList{PropertyRow{"BaseDamage", &W::GetBaseDamageProperty, &W::SetBaseDamageProperty},
                          PropertyRow{"MinimumDamage", &W::GetMinimumDamageProperty, &W::SetMinimumDamageProperty},
                          PropertyRow{"DamageInnerRadius", &W::GetDamageInnerRadiusProperty,
                                      &W::SetDamageInnerRadiusProperty},
                          PropertyRow{"DamageOuterRadius", &W::GetDamageOuterRadiusProperty,
                                      &W::SetDamageOuterRadiusProperty},
                          PropertyRow{"DamageFalloff", &W::GetDamageFalloffProperty, &W::SetDamageFalloffProperty},
                          PropertyRow{"TimeToExplode", &W::GetTimeToExplode, &W::SetTimeToExplode},
                          PropertyRow{"ThrowForce", &W::GetThrowForce, &W::SetThrowForce},
                          MethodRow{"Explode", &W::Explode},
                          MethodRow{"SetDamage", &W::SetDamage},
                          MethodRow{"SetTimeToExplode", &W::SetTimeToExplode},
                          MethodRow{"SetThrowForce", &W::SetThrowForce}};
    }
    // The seven names of Server() in the same order, each with a null setter.
    static auto Client()
    {
        using W = SGrenade;
        return RowList{PropertyRow{"BaseDamage", &W::GetBaseDamageProperty, nullptr},
                          PropertyRow{"MinimumDamage", &W::GetMinimumDamageProperty, nullptr},
                          PropertyRow{"DamageInnerRadius", &W::GetDamageInnerRadiusProperty, nullptr},
                          PropertyRow{"DamageOuterRadius", &W::GetDamageOuterRadiusProperty, nullptr},
                          PropertyRow{"DamageFalloff", &W::GetDamageFalloffProperty, nullptr},
                          PropertyRow{"TimeToExplode", &W::GetTimeToExplode, nullptr},
                          PropertyRow{"ThrowForce", &W::GetThrowForce, nullptr}};
    }
    // One getter method per property of Server(), in the same order. Damage is set through the
    // single SetDamage method but read through five separate getters.
    static auto Both()
    {
        using W = SGrenade;
        return RowList{MethodRow{"GetBaseDamage", &W::GetBaseDamage},
                          MethodRow{"GetMinimumDamage", &W::GetMinimumDamage},
                          MethodRow{"GetDamageInnerRadius", &W::GetDamageInnerRadius},
                          MethodRow{"GetDamageOuterRadius", &W::GetDamageOuterRadius},
                          MethodRow{"GetDamageFalloff", &W::GetDamageFalloff},
                          MethodRow{"GetTimeToExplode", &W::GetTimeToExplode},
                          MethodRow{"GetThrowForce", &W::GetThrowForce}};
    }
};

// Unlike the weapon and grenade, the melee has no properties: every row is a method. Setters are
// in Server() and getters in Both().
template <>
struct ClassRows<SMelee> : ServerBlockRows
{
    // Five setters. SetDamageSettings and the setter of this class's cooldown are the only
    // damage-tuning entries; SetDamageSettings has no getter in Both().
    static auto Server()
    {
        using W = SMelee;
        return RowList{MethodRow{"SetAnimationCharacterUse", &W::SetAnimationCharacterUse},
                          MethodRow{"SetSoundUse", &W::SetSoundUse},
                          MethodRow{"SetBaseDamage", &W::SetBaseDamage},
                          MethodRow{"SetDamageSettings", &W::SetDamageSettings},
                          MethodRow{"SetCooldown", &W::SetCooldown}};
    }
    // The four getters mirror SetAnimationCharacterUse, SetSoundUse, SetBaseDamage and
    // SetCooldown.
    static auto Both()
    {
        using W = SMelee;
        return RowList{MethodRow{"GetAnimationCharacterUse", &W::GetAnimationCharacterUse},
                          MethodRow{"GetSoundUse", &W::GetSoundUse}, MethodRow{"GetBaseDamage", &W::GetBaseDamage},
                          MethodRow{"GetCooldown", &W::GetCooldown}};
    }
};
} // namespace kelvo::api
