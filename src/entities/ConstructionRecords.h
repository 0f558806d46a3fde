// The construction records of the concrete entity classes: the first argument of each class's
// OnConstruction network method, copied as a raw image. Their sizes are part of the protocol;
// every field lies at the offset the clients read it from (checked below).
#pragma once

#include "entities/EntityTypes.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelvo::entities
{
// The actor part that begins every record but the cable's.
struct ConstructionDataActor
{
    // Location is at offset 0. The offset checks below show that Vector and Rotator each take 12
    // bytes here.
    Vector Location;
    Rotator Rotation;
    // Defaults to 1 on each axis, so a default record carries unit scale rather than zero.
    Vector Scale{1.0f, 1.0f, 1.0f};
    uint32_t Collision = 0;
    uint32_t AttachParent = 0;
    Vector RelativeLocation;
    Rotator RelativeRotation;
    // A fixed 24-byte text at 68..91; Force starts right after it, at 92.
    char AttachSocket[24] = {};
    Vector Force;
    // The four flags fill bytes 104..107, so the actor part ends at 108, a multiple of 4, with no
    // tail padding.
    bool ForceLocalSpace = false;
    bool GravityEnabled = true;
    bool Sleeping = false;
    bool Visible = true;
    void TerminateTextFields() { TerminateFixedText(AttachSocket); }
};
// Trivially copyable so that the record can be copied byte for byte into the image. The size is
// the offset at which every class part that follows begins.
static_assert(sizeof(ConstructionDataActor) == 108 && std::is_trivially_copyable_v<ConstructionDataActor>);

// A record whose class part is not laid out yet: the actor part, then the class's bytes.
template <std::size_t Size> struct ActorRecordImage
{
    ConstructionDataActor Actor;
    // Class bytes kept opaque; only the actor part is typed.
    uint8_t Rest[Size - sizeof(ConstructionDataActor)] = {};
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};

// Every record below lays its fields out back to back with explicit pad members, so the image
// has no compiler padding: copying it with memcpy yields the same bytes on every build, and the
// offsets are checked field by field after the records.

// The 32-byte part that grenade, melee and weapon records carry after the actor part.
struct ConstructionDataPickable
{
    // Offsets within this part: HandlingMode 0, AttachmentLocation 4, AttachmentRotation 16,
    // CanBePickedUp 28.
    int32_t HandlingMode = 0;
    Vector AttachmentLocation;
    Rotator AttachmentRotation;
    bool CanBePickedUp = true;
    // Pads the part to 32 bytes, so the field after it lands at 140 in each record, aligned for a
    // float.
    uint8_t Pad[3] = {};
};
static_assert(sizeof(ConstructionDataPickable) == 32 && std::is_trivially_copyable_v<ConstructionDataPickable>);
// The pickable part with a handling mode and the other defaults.
inline ConstructionDataPickable PickablePart(int32_t handlingMode)
{
    ConstructionDataPickable part;
    part.HandlingMode = handlingMode;
    return part;
}

// The only record without the actor part: its image starts with Location at 0 and Force at 12.
struct ConstructionDataCable
{
    Vector Location;
    Vector Force;
    float CableSetting1 = 100.0f;  // SetCableSettings argument 1
    uint32_t CableSetting2 = 10;   // SetCableSettings argument 2
    float ForceSetting = 1.0f;     // SetForces argument 2
    float Rendering1 = 6.0f;       // SetRenderingSettings argument 1
    uint32_t Rendering2 = 4;       // SetRenderingSettings argument 2
    float Rendering3 = 1.0f;       // SetRenderingSettings argument 3
    uint32_t CableSetting3 = 1;    // SetCableSettings argument 3
    // Three values in bytes 52..63, so each motion value takes 4 bytes in the image.
    KelvoConstraintMotion LinearMotions[3] = {KelvoConstraintMotion::Locked, KelvoConstraintMotion::Locked,
                                              KelvoConstraintMotion::Locked};
    float LinearLimit4 = 0.0f;
    float LinearLimit5 = 0.0f;
    uint32_t LinearLimitFlag = 0; // SetLinearLimits argument 6, a bool kept as 0 or 1
    float LinearLimit7 = 0.0f;
    float LinearLimit8 = 0.0f;
    KelvoConstraintMotion AngularMotions[3] = {KelvoConstraintMotion::Free, KelvoConstraintMotion::Free,
                                               KelvoConstraintMotion::Free};
    // The three angular limits fill bytes 96..107; StartOffset follows at 108.
    float AngularLimits[3] = {45.0f, 45.0f, 45.0f};
    Vector StartOffset;
    Vector EndOffset;
    uint32_t StartAttachedTo = 0;
    Vector StartRelativeLocation;
    // A 24-byte text at 148..171; EndAttachedTo follows at 172.
    char StartSocket[24] = {};
    uint32_t EndAttachedTo = 0;
    Vector EndRelativeLocation;
    char EndSocket[24] = {};
    // Covers both socket texts; the cable has no AttachSocket.
    void TerminateTextFields()
    {
        TerminateFixedText(StartSocket);
        TerminateFixedText(EndSocket);
    }
};
struct ConstructionDataCharacter
{
    // The actor part fills 0..107; the character fields start at 108.
    ConstructionDataActor Actor;
    Rotator ControlRotation;
    Vector AimingAt;
    Vector MoveTarget;
    float MoveAcceptanceRadius = 0.0f;
    float AxisTurn = 0.0f;
    uint32_t HeldItem = 0;
    uint32_t GrabbedProp = 0;
    uint32_t Vehicle = 0;
    int32_t VehicleSeat = 0;
    float CapsuleRadius = 42.0f;
    float CapsuleHalfHeight = 96.0f;
    // Six floats at 176..199.
    float Braking[6] = {2.0f, 2.0f, 96.0f, 3000.0f, 10.0f, 0.0f};
    float GravityScale = 1.0f;
    float SpeedMultiplier = 1.0f;
    // Seven floats at 208..235.
    float Acceleration[7] = {768.0f, 512.0f, 768.0f, 128.0f, 256.0f, 512.0f, 1024.0f};
    float JumpZVelocity = 420.0f;
    float PunchDamage = 15.0f;
    float FallDamageTaken = 10.0f;
    float ImpactDamageTaken = 10.0f;
    float FOVMultiplier = 1.0f;
    // Seven one-byte modes at 256..262. Pad263 keeps the flags starting at 264.
    uint8_t FallingMode = 0;
    uint8_t GaitMode = 0;
    uint8_t StanceMode = 1; // Standing
    uint8_t ViewMode = 2;   // TPS2
    uint8_t WeaponAimMode = 0;
    uint8_t SwimmingMode = 0;
    uint8_t CameraMode = 0;
    uint8_t Pad263 = 0;
    bool Ragdoll = false;
    bool MovementEnabled = true;
    bool CanDrop = true;
    bool CanPunch = true;
    bool CanAim = true;
    bool CanCrouch = true;
    bool CanSprint = true;
    bool CanGrabProps = true;
    bool CanPickupPickables = true;
    bool CanDeployParachute = true;
    bool FlyingMode = false;
    // Keeps Health at 276, a 4-byte boundary, after the eleven flags at 264..274.
    uint8_t Pad275 = 0;
    int32_t Health = 0;
    int32_t MaxHealth = 0;
    int32_t Team = 0;
    float ForwardInput = 0.0f;
    // Ends at 292..295, making the record 296 bytes.
    float RightInput = 0.0f;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataGrenade
{
    ConstructionDataActor Actor;
    // The only record to set a handling mode other than 0.
    ConstructionDataPickable Item = PickablePart(5);
    float BaseDamage = 50.0f;
    float MinimumDamage = 0.0f;
    float DamageInnerRadius = 200.0f;
    float DamageOuterRadius = 1000.0f;
    float DamageFalloff = 1.0f;
    float TimeToExplode = 5.0f;
    float ThrowForce = 1000.0f;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataLight
{
    ConstructionDataActor Actor;
    // The checks below show that a Color takes 16 bytes here (108..123).
    Color LightColor;
    int32_t LightType = 0;
    int32_t LightProfile = 0; // None
    // The floats take 132..151 and the flags 152..154. Pad155 is checked explicitly to land on the
    // last byte.
    float Values[5] = {};     // the five floats, in the spawn's order
    bool Flags[3] = {};       // the three flags, in the spawn's order
    uint8_t Pad155 = 0;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataMelee
{
    ConstructionDataActor Actor;
    ConstructionDataPickable Item;
    float BaseDamage = 50.0f;
    // Two floats at 144..151; Cooldown at 152 makes the record 156 bytes.
    float DamageSettings[2] = {0.25f, 0.25f};
    float Cooldown = 0.0f;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataParticle
{
    ConstructionDataActor Actor;
    bool SecondFlag = false; // offset 108 holds the second construction flag
    bool FirstFlag = false;  // offset 109 the first
    // Fills 110..111, so the record ends at 112.
    uint8_t Pad[2] = {};
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataProp
{
    ConstructionDataActor Actor;
    // Two floats at 108..115; the two flags follow at 116 and 117.
    float Damping[2] = {0.01f, 1.0f};
    bool Grabbable = true;
    bool SecondFlag = false; // read only by clients
    uint8_t Pad[2] = {};
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataStaticMesh
{
    // The record is the actor part alone, with the same 108 bytes.
    ConstructionDataActor Actor;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataTextRender
{
    ConstructionDataActor Actor;
    int32_t AlignCamera = 0;
    uint32_t FontType = 0;
    // MaxSize at 116..123 and Glyph at 124..131, each a pair of floats.
    float MaxSize[2] = {};
    float Glyph[2] = {};
    int32_t GlyphInt = 0;
    uint32_t BevelType = 0;
    float TextSettings[3] = {};
    uint32_t HorizontalAlignment = 0;
    uint32_t VerticalAlignment = 0;
    bool MaxSizeFlag = false;
    bool GlyphFlag = false;
    // Bytes 162..163 bring the record to 164.
    uint8_t Pad[2] = {};
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataTrigger
{
    ConstructionDataActor Actor;
    uint8_t TriggerType = 0; // Sphere 0, Box 1
    // Three bytes after the one-byte type put Extent on a 4-byte boundary, at 112.
    uint8_t Pad[3] = {};
    Vector Extent;
    // Bytes 124..139, making the record 140 bytes.
    Color TriggerColor;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};
struct ConstructionDataVehicle
{
    ConstructionDataActor Actor;
    // The four flags fill 108..111, so the wheels start at 112.
    bool Flag108 = true; // read only by clients; RecreatePhysics sets it
    bool Flag109 = true; // read only by clients
    bool AutoStartEngine = true;
    bool EngineStarted = false;
    // Four wheels fill 112..543, so each wheel record takes 108 bytes.
    KelvoVehicleWheelData Wheels[4] = {};
    Vector HeadlightsLocation{250.0f, 0.0f, 70.0f};
    // Bytes 556..571.
    Color HeadlightsColor{1.0f, 0.86f, 0.5f, 0.0f};
    Vector TaillightsLocation{-250.0f, 0.0f, 70.0f};
    Vector SteeringWheelLocation;
    float SteeringWheelValue = 0.0f;
    float Engine[5] = {4500.0f, 1.0f, 0.15f, 2.0f, 0.35f};
    int32_t DifferentialType = 1; // LimitedSlip_FrontDrive
    float Differential[6] = {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f};
    // Nine floats at 648..683; Transmission follows at 684.
    float VehicleSetup[9] = {0.3f, 6.0f, 10.0f, 6.0f, 10.0f, 12.0f, 12.0f, 2.5f, 5.0f};
    float Transmission[4] = {0.5f, 2.0f, 4.0f, 10.0f};
    bool TransmissionFlag = true;
    // TransmissionFlag is at 700 and these pad bytes fill 701..703, ending the record at 704.
    uint8_t Pad[3] = {};
    void TerminateTextFields()
    {
        Actor.TerminateTextFields();
        // Each wheel terminates its own text fields, so the wheels' texts are covered too, not
        // only the actor's socket.
        for (KelvoVehicleWheelData& wheel : Wheels)
            wheel.TerminateTextFields();
    }
};
struct ConstructionDataWeapon
{
    ConstructionDataActor Actor;
    // Default-constructed, so the handling mode is 0.
    ConstructionDataPickable Item;
    int32_t AmmoClip = 0;
    int32_t AmmoBag = 0;
    int32_t ClipCapacity = 0;
    int32_t BaseDamage = 0;
    float BaseSpread = 0.0f;
    float Recoil = 1.0f;
    float Wallbang[2] = {50.0f, 0.5f};
    uint32_t BulletCount = 0;
    uint32_t AmmoSetting3 = 0;    // SetAmmoSettings argument 3
    float BulletSetting2 = 0.0f;  // SetBulletSettings argument 2
    uint32_t BulletSetting3 = 0;  // SetBulletSettings argument 3
    // Bytes 188..203.
    Color BulletColor;
    float SightFOVMultiplier = 0.0f;
    Vector SightLocation;
    Rotator SightRotation;
    Vector LeftHandLocation;
    Rotator LeftHandRotation;
    Vector RightHandOffset;
    float ReloadPlayRate = 1.0f;
    int32_t LastBullets = 0;
    float Cadence = 0.0f;
    // Each of the two flags is followed by a pad byte: 280/281 and 282/283, ending at 284.
    bool Usage1 = false;
    uint8_t Pad281 = 0;
    bool Usage2 = false;
    uint8_t Pad283 = 0;
    void TerminateTextFields() { Actor.TerminateTextFields(); }
};

// Both conditions in one name, so a size check also catches a member that stops the record being
// copyable byte for byte.
template <class T, std::size_t N>
constexpr bool IsRecordOf = sizeof(T) == N&& std::is_trivially_copyable_v<T>;
// Any change in a field's type, count or order that alters a record's size fails to compile here.
static_assert(IsRecordOf<ConstructionDataCable, 212>);
static_assert(IsRecordOf<ConstructionDataCharacter, 296>);
static_assert(IsRecordOf<ConstructionDataGrenade, 168>);
static_assert(IsRecordOf<ConstructionDataLight, 156>);
static_assert(IsRecordOf<ConstructionDataMelee, 156>);
static_assert(IsRecordOf<ConstructionDataParticle, 112>);
static_assert(IsRecordOf<ConstructionDataProp, 120>);
static_assert(IsRecordOf<ConstructionDataStaticMesh, 108>);
static_assert(IsRecordOf<ConstructionDataTextRender, 164>);
static_assert(IsRecordOf<ConstructionDataTrigger, 140>);
static_assert(IsRecordOf<ConstructionDataVehicle, 704>);
static_assert(IsRecordOf<ConstructionDataWeapon, 284>);

// Field offsets of the protocol images.
#define KELVO_AT(T, F, O) static_assert(offsetof(T, F) == (O), #T "." #F)
// Each failure message names the record and the field that moved. First members are not listed,
// since they are the fields at offset 0.
KELVO_AT(ConstructionDataActor, Rotation, 12);
KELVO_AT(ConstructionDataActor, Scale, 24);
KELVO_AT(ConstructionDataActor, Collision, 36);
KELVO_AT(ConstructionDataActor, AttachParent, 40);
KELVO_AT(ConstructionDataActor, RelativeLocation, 44);
KELVO_AT(ConstructionDataActor, RelativeRotation, 56);
KELVO_AT(ConstructionDataActor, AttachSocket, 68);
KELVO_AT(ConstructionDataActor, Force, 92);
KELVO_AT(ConstructionDataActor, ForceLocalSpace, 104);
KELVO_AT(ConstructionDataActor, GravityEnabled, 105);
KELVO_AT(ConstructionDataActor, Sleeping, 106);
KELVO_AT(ConstructionDataActor, Visible, 107);
// Offsets within the pickable part; in a record that holds it they are 108 higher, for example
// AttachmentLocation at 112.
KELVO_AT(ConstructionDataPickable, AttachmentLocation, 4);
KELVO_AT(ConstructionDataPickable, AttachmentRotation, 16);
KELVO_AT(ConstructionDataPickable, CanBePickedUp, 28);
// The cable has no actor part, so these offsets count from the record start.
KELVO_AT(ConstructionDataCable, Force, 12);
KELVO_AT(ConstructionDataCable, CableSetting1, 24);
KELVO_AT(ConstructionDataCable, CableSetting2, 28);
KELVO_AT(ConstructionDataCable, ForceSetting, 32);
KELVO_AT(ConstructionDataCable, Rendering1, 36);
KELVO_AT(ConstructionDataCable, Rendering2, 40);
KELVO_AT(ConstructionDataCable, Rendering3, 44);
KELVO_AT(ConstructionDataCable, CableSetting3, 48);
KELVO_AT(ConstructionDataCable, LinearMotions, 52);
KELVO_AT(ConstructionDataCable, LinearLimit4, 64);
KELVO_AT(ConstructionDataCable, LinearLimit5, 68);
KELVO_AT(ConstructionDataCable, LinearLimitFlag, 72);
KELVO_AT(ConstructionDataCable, LinearLimit7, 76);
KELVO_AT(ConstructionDataCable, LinearLimit8, 80);
KELVO_AT(ConstructionDataCable, AngularMotions, 84);
KELVO_AT(ConstructionDataCable, AngularLimits, 96);
KELVO_AT(ConstructionDataCable, StartOffset, 108);
KELVO_AT(ConstructionDataCable, EndOffset, 120);
KELVO_AT(ConstructionDataCable, StartAttachedTo, 132);
KELVO_AT(ConstructionDataCable, StartRelativeLocation, 136);
KELVO_AT(ConstructionDataCable, StartSocket, 148);
KELVO_AT(ConstructionDataCable, EndAttachedTo, 172);
KELVO_AT(ConstructionDataCable, EndRelativeLocation, 176);
KELVO_AT(ConstructionDataCable, EndSocket, 188);
// Only FallingMode (256) and CameraMode (262) are checked among the seven mode bytes; since all
// seven are one byte each, these bound the five in between.
KELVO_AT(ConstructionDataCharacter, ControlRotation, 108);
KELVO_AT(ConstructionDataCharacter, AimingAt, 120);
KELVO_AT(ConstructionDataCharacter, MoveTarget, 132);
KELVO_AT(ConstructionDataCharacter, MoveAcceptanceRadius, 144);
KELVO_AT(ConstructionDataCharacter, AxisTurn, 148);
KELVO_AT(ConstructionDataCharacter, HeldItem, 152);
KELVO_AT(ConstructionDataCharacter, GrabbedProp, 156);
KELVO_AT(ConstructionDataCharacter, Vehicle, 160);
KELVO_AT(ConstructionDataCharacter, VehicleSeat, 164);
KELVO_AT(ConstructionDataCharacter, CapsuleRadius, 168);
KELVO_AT(ConstructionDataCharacter, CapsuleHalfHeight, 172);
KELVO_AT(ConstructionDataCharacter, Braking, 176);
KELVO_AT(ConstructionDataCharacter, GravityScale, 200);
KELVO_AT(ConstructionDataCharacter, SpeedMultiplier, 204);
KELVO_AT(ConstructionDataCharacter, Acceleration, 208);
KELVO_AT(ConstructionDataCharacter, JumpZVelocity, 236);
KELVO_AT(ConstructionDataCharacter, PunchDamage, 240);
KELVO_AT(ConstructionDataCharacter, FallDamageTaken, 244);
KELVO_AT(ConstructionDataCharacter, ImpactDamageTaken, 248);
KELVO_AT(ConstructionDataCharacter, FOVMultiplier, 252);
KELVO_AT(ConstructionDataCharacter, FallingMode, 256);
KELVO_AT(ConstructionDataCharacter, CameraMode, 262);
KELVO_AT(ConstructionDataCharacter, Ragdoll, 264);
KELVO_AT(ConstructionDataCharacter, MovementEnabled, 265);
KELVO_AT(ConstructionDataCharacter, CanDrop, 266);
KELVO_AT(ConstructionDataCharacter, CanPunch, 267);
KELVO_AT(ConstructionDataCharacter, CanAim, 268);
KELVO_AT(ConstructionDataCharacter, CanCrouch, 269);
KELVO_AT(ConstructionDataCharacter, CanSprint, 270);
KELVO_AT(ConstructionDataCharacter, CanGrabProps, 271);
KELVO_AT(ConstructionDataCharacter, CanPickupPickables, 272);
KELVO_AT(ConstructionDataCharacter, CanDeployParachute, 273);
KELVO_AT(ConstructionDataCharacter, FlyingMode, 274);
KELVO_AT(ConstructionDataCharacter, Health, 276);
KELVO_AT(ConstructionDataCharacter, MaxHealth, 280);
KELVO_AT(ConstructionDataCharacter, Team, 284);
KELVO_AT(ConstructionDataCharacter, ForwardInput, 288);
KELVO_AT(ConstructionDataCharacter, RightInput, 292);
// BaseDamage at 140 is 108 plus the 32 bytes of the pickable part.
KELVO_AT(ConstructionDataGrenade, Item, 108);
KELVO_AT(ConstructionDataGrenade, BaseDamage, 140);
KELVO_AT(ConstructionDataGrenade, MinimumDamage, 144);
KELVO_AT(ConstructionDataGrenade, DamageInnerRadius, 148);
KELVO_AT(ConstructionDataGrenade, DamageOuterRadius, 152);
KELVO_AT(ConstructionDataGrenade, DamageFalloff, 156);
KELVO_AT(ConstructionDataGrenade, TimeToExplode, 160);
KELVO_AT(ConstructionDataGrenade, ThrowForce, 164);
KELVO_AT(ConstructionDataLight, LightColor, 108);
KELVO_AT(ConstructionDataLight, LightType, 124);
KELVO_AT(ConstructionDataLight, LightProfile, 128);
KELVO_AT(ConstructionDataLight, Values, 132);
KELVO_AT(ConstructionDataLight, Flags, 152);
// Checks that the pad ends the record with no compiler padding after the flags.
KELVO_AT(ConstructionDataLight, Pad155, 155);
KELVO_AT(ConstructionDataMelee, Item, 108);
KELVO_AT(ConstructionDataMelee, BaseDamage, 140);
KELVO_AT(ConstructionDataMelee, DamageSettings, 144);
KELVO_AT(ConstructionDataMelee, Cooldown, 152);
// The two flags' order in the image is checked here, not only their names.
KELVO_AT(ConstructionDataParticle, SecondFlag, 108);
KELVO_AT(ConstructionDataParticle, FirstFlag, 109);
KELVO_AT(ConstructionDataProp, Damping, 108);
KELVO_AT(ConstructionDataProp, Grabbable, 116);
KELVO_AT(ConstructionDataProp, SecondFlag, 117);
KELVO_AT(ConstructionDataTextRender, AlignCamera, 108);
KELVO_AT(ConstructionDataTextRender, FontType, 112);
KELVO_AT(ConstructionDataTextRender, MaxSize, 116);
KELVO_AT(ConstructionDataTextRender, Glyph, 124);
KELVO_AT(ConstructionDataTextRender, GlyphInt, 132);
KELVO_AT(ConstructionDataTextRender, BevelType, 136);
KELVO_AT(ConstructionDataTextRender, TextSettings, 140);
KELVO_AT(ConstructionDataTextRender, HorizontalAlignment, 152);
KELVO_AT(ConstructionDataTextRender, VerticalAlignment, 156);
KELVO_AT(ConstructionDataTextRender, MaxSizeFlag, 160);
KELVO_AT(ConstructionDataTextRender, GlyphFlag, 161);
KELVO_AT(ConstructionDataTrigger, TriggerType, 108);
KELVO_AT(ConstructionDataTrigger, Extent, 112);
KELVO_AT(ConstructionDataTrigger, TriggerColor, 124);
// Wheels at 112 and HeadlightsLocation at 544 together fix the 432 bytes of the four wheels.
KELVO_AT(ConstructionDataVehicle, Flag108, 108);
KELVO_AT(ConstructionDataVehicle, Flag109, 109);
KELVO_AT(ConstructionDataVehicle, AutoStartEngine, 110);
KELVO_AT(ConstructionDataVehicle, EngineStarted, 111);
KELVO_AT(ConstructionDataVehicle, Wheels, 112);
KELVO_AT(ConstructionDataVehicle, HeadlightsLocation, 544);
KELVO_AT(ConstructionDataVehicle, HeadlightsColor, 556);
KELVO_AT(ConstructionDataVehicle, TaillightsLocation, 572);
KELVO_AT(ConstructionDataVehicle, SteeringWheelLocation, 584);
KELVO_AT(ConstructionDataVehicle, SteeringWheelValue, 596);
KELVO_AT(ConstructionDataVehicle, Engine, 600);
KELVO_AT(ConstructionDataVehicle, DifferentialType, 620);
KELVO_AT(ConstructionDataVehicle, Differential, 624);
KELVO_AT(ConstructionDataVehicle, VehicleSetup, 648);
KELVO_AT(ConstructionDataVehicle, Transmission, 684);
KELVO_AT(ConstructionDataVehicle, TransmissionFlag, 700);
// The weapon's own fields start at 140, after the actor and pickable parts.
KELVO_AT(ConstructionDataWeapon, Item, 108);
KELVO_AT(ConstructionDataWeapon, AmmoClip, 140);
KELVO_AT(ConstructionDataWeapon, AmmoBag, 144);
KELVO_AT(ConstructionDataWeapon, ClipCapacity, 148);
KELVO_AT(ConstructionDataWeapon, BaseDamage, 152);
KELVO_AT(ConstructionDataWeapon, BaseSpread, 156);
KELVO_AT(ConstructionDataWeapon, Recoil, 160);
KELVO_AT(ConstructionDataWeapon, Wallbang, 164);
KELVO_AT(ConstructionDataWeapon, BulletCount, 172);
KELVO_AT(ConstructionDataWeapon, AmmoSetting3, 176);
KELVO_AT(ConstructionDataWeapon, BulletSetting2, 180);
KELVO_AT(ConstructionDataWeapon, BulletSetting3, 184);
KELVO_AT(ConstructionDataWeapon, BulletColor, 188);
KELVO_AT(ConstructionDataWeapon, SightFOVMultiplier, 204);
KELVO_AT(ConstructionDataWeapon, SightLocation, 208);
KELVO_AT(ConstructionDataWeapon, SightRotation, 220);
KELVO_AT(ConstructionDataWeapon, LeftHandLocation, 232);
KELVO_AT(ConstructionDataWeapon, LeftHandRotation, 244);
KELVO_AT(ConstructionDataWeapon, RightHandOffset, 256);
KELVO_AT(ConstructionDataWeapon, ReloadPlayRate, 268);
KELVO_AT(ConstructionDataWeapon, LastBullets, 272);
KELVO_AT(ConstructionDataWeapon, Cadence, 276);
// Checking both flags at 280 and 282 confirms the pad byte between them.
KELVO_AT(ConstructionDataWeapon, Usage1, 280);
KELVO_AT(ConstructionDataWeapon, Usage2, 282);
#undef KELVO_AT
} // namespace kelvo::entities
