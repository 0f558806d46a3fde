// The own rows of the Character and Player script classes, in the order every engine lists them.
// The Character's material and attached-mesh families follow its own rows.
#pragma once

#include "scripting/api/ScriptRegistration.h"

namespace kelvo::api
{
// Each static function returns one RowList of MethodRow entries, grouped by side as Server,
// Client, Both and NotOnServer. Each entry pairs the name a script calls with a member pointer of
// SCharacter, and every string here repeats its member's name exactly.
template <> struct ClassRows<SCharacter>
{
    // Set for both classes in this header. Each of them also supplies all four lists, even where a
    // list is empty.
    static constexpr bool kHasSideFlag = true;
    using W = SCharacter;
    // The return type is auto because each RowList's type is deduced from the rows it holds, so
    // the lists of one class differ in type.
    static auto Server()
    {
        // Mostly setters and actions, with GetMovingTo the one reader. The bodies shown in
        // CharacterMethods.cpp, such as EnterVehicle, Respawn and MoveTo, make no side check of
        // their own, so moving a row to another list changes no check inside the method. Rows such
        // as SetBrakingSettings, PlayAnimation and ApplyDamage point at members whose optional
        // arguments get their defaults in the method body, not in the row.
        return RowList{MethodRow{"EnterVehicle", &W::EnterVehicle},
                          MethodRow{"PickUp", &W::PickUp},
                          MethodRow{"Drop", &W::Drop},
                          MethodRow{"GrabProp", &W::GrabProp},
                          MethodRow{"UnGrabProp", &W::UnGrabProp},
                          MethodRow{"LeaveVehicle", &W::LeaveVehicle},
                          MethodRow{"Respawn", &W::Respawn},
                          MethodRow{"SetHealth", &W::SetHealth},
                          MethodRow{"SetMaxHealth", &W::SetMaxHealth},
                          MethodRow{"SetMesh", &W::SetMesh},
                          MethodRow{"SetDeathSound", &W::SetDeathSound},
                          MethodRow{"SetPainSound", &W::SetPainSound},
                          MethodRow{"SetParachuteTexture", &W::SetParachuteTexture},
                          MethodRow{"SetRagdollMode", &W::SetRagdollMode},
                          MethodRow{"SetCapsuleSize", &W::SetCapsuleSize},
                          MethodRow{"SetBrakingSettings", &W::SetBrakingSettings},
                          MethodRow{"SetAccelerationSettings", &W::SetAccelerationSettings},
                          MethodRow{"SetCameraMode", &W::SetCameraMode},
                          MethodRow{"SetCanDrop", &W::SetCanDrop},
                          MethodRow{"SetCanPunch", &W::SetCanPunch},
                          MethodRow{"SetCanAim", &W::SetCanAim},
                          MethodRow{"SetCanDeployParachute", &W::SetCanDeployParachute},
                          MethodRow{"SetCanCrouch", &W::SetCanCrouch},
                          MethodRow{"SetCanSprint", &W::SetCanSprint},
                          MethodRow{"SetCanGrabProps", &W::SetCanGrabProps},
                          MethodRow{"SetCanPickupPickables", &W::SetCanPickupPickables},
                          MethodRow{"SetPunchDamage", &W::SetPunchDamage},
                          MethodRow{"SetFallDamageTaken", &W::SetFallDamageTaken},
                          MethodRow{"SetImpactDamageTaken", &W::SetImpactDamageTaken},
                          MethodRow{"SetFOVMultiplier", &W::SetFOVMultiplier},
                          MethodRow{"SetDamageMultiplier", &W::SetDamageMultiplier},
                          MethodRow{"SetJumpZVelocity", &W::SetJumpZVelocity},
                          MethodRow{"GetMovingTo", &W::GetMovingTo},
                          MethodRow{"StopMovement", &W::StopMovement},
                          MethodRow{"MoveTo", &W::MoveTo},
                          MethodRow{"Follow", &W::Follow},
                          MethodRow{"LookAt", &W::LookAt},
                          MethodRow{"SetFlyingMode", &W::SetFlyingMode},
                          MethodRow{"SetMovementEnabled", &W::SetMovementEnabled},
                          MethodRow{"SetSpeedMultiplier", &W::SetSpeedMultiplier},
                          MethodRow{"SetTeam", &W::SetTeam},
                          MethodRow{"SetGaitMode", &W::SetGaitMode},
                          MethodRow{"SetStanceMode", &W::SetStanceMode},
                          MethodRow{"SetWeaponAimMode", &W::SetWeaponAimMode},
                          MethodRow{"SetViewMode", &W::SetViewMode},
                          MethodRow{"SetGravityScale", &W::SetGravityScale},
                          MethodRow{"PlayAnimation", &W::PlayAnimation},
                          MethodRow{"StopAnimation", &W::StopAnimation},
                          MethodRow{"ApplyDamage", &W::ApplyDamage},
                          MethodRow{"SetInvulnerable", &W::SetInvulnerable},
                          MethodRow{"Jump", &W::Jump}};
    }
    // A game client places its own camera.
    static auto Client() { return RowList{MethodRow{"SetCameraOffset", &W::SetCameraOffset}}; }
    // Most rows here read values that a Server() row sets, for example GetGaitMode and
    // SetGaitMode, or GetCapsuleSize and SetCapsuleSize.
    static auto Both()
    {
        // HideBone, UnHideBone and SetMorphTarget are the only writers in this list. GetPicked
        // gives std::nullopt rather than an error when nothing with a script object is held.
        return RowList{MethodRow{"HideBone", &W::HideBone},
                          MethodRow{"UnHideBone", &W::UnHideBone},
                          MethodRow{"IsBoneHidden", &W::IsBoneHidden},
                          MethodRow{"SetMorphTarget", &W::SetMorphTarget},
                          MethodRow{"GetPlayer", &W::GetPlayer},
                          MethodRow{"GetVehicle", &W::GetVehicle},
                          MethodRow{"GetGrabbedProp", &W::GetGrabbedProp},
                          MethodRow{"GetPicked", &W::GetPicked},
                          MethodRow{"GetHealth", &W::GetHealth},
                          MethodRow{"GetMaxHealth", &W::GetMaxHealth},
                          MethodRow{"IsMovementEnabled", &W::IsMovementEnabled},
                          MethodRow{"GetFlyingMode", &W::GetFlyingMode},
                          MethodRow{"IsInRagdollMode", &W::IsInRagdollMode},
                          MethodRow{"GetCapsuleSize", &W::GetCapsuleSize},
                          MethodRow{"GetViewMode", &W::GetViewMode},
                          MethodRow{"GetStanceMode", &W::GetStanceMode},
                          MethodRow{"GetWeaponAimMode", &W::GetWeaponAimMode},
                          MethodRow{"GetGaitMode", &W::GetGaitMode},
                          MethodRow{"GetFallingMode", &W::GetFallingMode},
                          MethodRow{"GetSwimmingMode", &W::GetSwimmingMode},
                          MethodRow{"GetCameraMode", &W::GetCameraMode},
                          MethodRow{"GetCanDrop", &W::GetCanDrop},
                          MethodRow{"GetCanPunch", &W::GetCanPunch},
                          MethodRow{"GetCanAim", &W::GetCanAim},
                          MethodRow{"GetCanCrouch", &W::GetCanCrouch},
                          MethodRow{"GetCanDeployParachute", &W::GetCanDeployParachute},
                          MethodRow{"GetCanSprint", &W::GetCanSprint},
                          MethodRow{"GetCanGrabProps", &W::GetCanGrabProps},
                          MethodRow{"GetCanPickupPickables", &W::GetCanPickupPickables},
                          MethodRow{"GetPunchDamage", &W::GetPunchDamage},
                          MethodRow{"GetFallDamageTaken", &W::GetFallDamageTaken},
                          MethodRow{"GetImpactDamageTaken", &W::GetImpactDamageTaken},
                          MethodRow{"GetDamageMultiplier", &W::GetDamageMultiplier},
                          MethodRow{"GetGravityScale", &W::GetGravityScale},
                          MethodRow{"GetJumpZVelocity", &W::GetJumpZVelocity},
                          MethodRow{"IsInvulnerable", &W::IsInvulnerable},
                          MethodRow{"GetControlRotation", &W::GetControlRotation},
                          MethodRow{"GetTeam", &W::GetTeam},
                          MethodRow{"GetSpeedMultiplier", &W::GetSpeedMultiplier},
                          MethodRow{"GetMesh", &W::GetMesh}};
    }
    // Spelled RowList<> with empty arguments because there is no row to deduce a type from; the
    // Character has no rows in this list.
    static auto NotOnServer() { return RowList<>{}; }
};

// The Player rows follow the same layout as the Character's: the side flag is set, four lists are
// given, and each string matches its member's name.
template <> struct ClassRows<SPlayer>
{
    static constexpr bool kHasSideFlag = true;
    using W = SPlayer;
    static auto Server()
    {
        // GetIP is the only reader in this list. GetName, GetVOIPChannel and the other readers sit
        // in Both(), and SetVOIPChannel stays here while SetVOIPSetting and SetVOIPVolume are in
        // Both().
        return RowList{MethodRow{"Connect", &W::Connect},
                          MethodRow{"Possess", &W::Possess},
                          MethodRow{"UnPossess", &W::UnPossess},
                          MethodRow{"Kick", &W::Kick},
                          MethodRow{"Ban", &W::Ban},
                          MethodRow{"SetName", &W::SetName},
                          MethodRow{"SetVOIPChannel", &W::SetVOIPChannel},
                          MethodRow{"GetIP", &W::GetIP}};
    }
    // A game client's own camera readings and local flag are not kept by the server.
    static auto Client()
    {
        // IsLocalPlayer and the two camera readings are the Player's only client rows.
        return RowList{MethodRow{"IsLocalPlayer", &W::IsLocalPlayer},
                          MethodRow{"GetCameraLocation", &W::GetCameraLocation},
                          MethodRow{"GetCameraRotation", &W::GetCameraRotation}};
    }
    // The longest Player list holds camera control, spectating, the VOIP setting and volume, and
    // the readers of ping, name, channel and account ids.
    static auto Both()
    {
        // Camera setters, movers and ResetCamera are listed for both sides, while the matching
        // camera readings are only in Client().
        return RowList{MethodRow{"SetCameraLocation", &W::SetCameraLocation},
                          MethodRow{"SetCameraRotation", &W::SetCameraRotation},
                          MethodRow{"TranslateCameraTo", &W::TranslateCameraTo},
                          MethodRow{"RotateCameraTo", &W::RotateCameraTo},
                          MethodRow{"SetCameraSocketOffset", &W::SetCameraSocketOffset},
                          MethodRow{"SetCameraArmLength", &W::SetCameraArmLength},
                          MethodRow{"AttachCameraTo", &W::AttachCameraTo},
                          MethodRow{"ResetCamera", &W::ResetCamera},
                          MethodRow{"Spectate", &W::Spectate},
                          MethodRow{"SetVOIPSetting", &W::SetVOIPSetting},
                          MethodRow{"SetVOIPVolume", &W::SetVOIPVolume},
                          MethodRow{"GetControlledCharacter", &W::GetControlledCharacter},
                          MethodRow{"GetPing", &W::GetPing},
                          MethodRow{"GetName", &W::GetName},
                          MethodRow{"GetVOIPChannel", &W::GetVOIPChannel},
                          MethodRow{"GetVOIPSetting", &W::GetVOIPSetting},
                          MethodRow{"GetSteamID", &W::GetSteamID},
                          MethodRow{"GetAccountID", &W::GetAccountID},
                          MethodRow{"GetAccountName", &W::GetAccountName}};
    }
    // Empty, as for the Character, and spelled the same way for the same reason.
    static auto NotOnServer() { return RowList<>{}; }
};
} // namespace kelvo::api
