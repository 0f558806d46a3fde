// Construction of every actor class: OnConstruction stores what it is given (the record copy,
// the texts, the material and attachment state, the synced values), and the default builders
// fill a record from the spawn arguments and the class constants and call OnConstruction.
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "content/AssetReference.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace kelvo::entities
{
namespace
{
// On the server a construction leaves the material state as it is (what the entity was given
// since it was created stays); elsewhere the received state is taken.
void StoreMaterialGroup(KelvoMaterialable& m, const IntStringMap& materials, const StringFloatMap& scalars,
                        const StringColorMap& vectors, const StringStringMap& textures,
                        const std::string& physical)
{
    if (RunningAsServer()) return;
    m.Materials = materials;
    m.ScalarParameters = scalars;
    m.VectorParameters = vectors;
    m.TextureParameters = textures;
    m.PhysicalMaterial = physical;
}

void StoreAttachmentGroup(KelvoAttachable& a, const StringMeshMap& meshes, const StringStringMap& skeletal,
                          const StringList& bones)
{
    a.AttachedStaticMeshes = meshes;
    a.AttachedSkeletalMeshes = skeletal;
    a.HiddenBones = bones;
}

// Values that arrive with a construction are synced values of the entity.
void StoreValues(KelvoEntity& e, const StringValueMap& values)
{
    for (const auto& [key, value] : values)
    {
        e.Values()[key] = value;
        e.SyncedValues()[key] = value;
    }
}

// The actor part every builder starts from: the spawn location and rotation, and whichever of
// collision, gravity, visibility and scale the class's spawn gives; the defaults for the rest
// (scale 1, collision 0, gravity on, awake, visible).
template <class Spawn> ConstructionDataActor ActorPart(const Spawn& s)
{
    ConstructionDataActor part;
    part.Location = s.Location;
    part.Rotation = s.Rotation;
    if constexpr (requires { s.Collision; }) part.Collision = static_cast<uint32_t>(s.Collision);
    if constexpr (requires { s.Gravity; }) part.GravityEnabled = s.Gravity;
    if constexpr (requires { s.Visible; }) part.Visible = s.Visible;
    if constexpr (requires { s.Scale; }) part.Scale = s.Scale;
    return part;
}

// The start of every construction with an actor part: the actor placed, the record kept.
template <class C, class Record> void StoreRecord(C& entity, Record& stored, const Record& record)
{
    entity.KelvoActor::OnConstruction(record.Actor);
    stored = record;
}

// The attachment and material groups and the values that close most constructions.
template <class C>
void StoreGroups(C& e, const StringMeshMap& meshes, const StringStringMap& skeletal, const StringList& bones,
                 const IntStringMap& materials, const StringFloatMap& scalars, const StringColorMap& vectors,
                 const StringStringMap& textures, const std::string& physical, const StringValueMap& values)
{
    StoreAttachmentGroup(e, meshes, skeletal, bones);
    StoreMaterialGroup(e, materials, scalars, vectors, textures, physical);
    StoreValues(e, values);
}

// The classes whose construction is their record, one text, the material group and the values
// (prop, static mesh, text render).
template <class C, class Record>
void StoreBlockTextMaterials(C& entity, const Record& record, std::string& text, const std::string& value,
                             const IntStringMap& materials, const StringFloatMap& scalars,
                             const StringColorMap& vectors, const StringStringMap& textures,
                             const std::string& physical, const StringValueMap& values)
{
    StoreRecord(entity, entity.Record, record);
    text = value;
    StoreMaterialGroup(entity, materials, scalars, vectors, textures, physical);
    StoreValues(entity, values);
}

// The asset checks of a construction on the side that spawns the entity: a reference that names
// no asset is kept as "", and each one found counts as in use (so clients are told to fetch it).
std::string Required(KelvoEntity& e, const std::string& reference, int kinds, uint16_t* found = nullptr)
{
    return ResolveEntityAsset(e, reference, kinds, true, found);
}
// An optional reference: empty is accepted without a report.
std::string Optional(KelvoEntity& e, const std::string& reference, int kinds)
{
    return reference.empty() ? reference : ResolveEntityAsset(e, reference, kinds, false);
}

const IntStringMap kNoMaterials;
const StringFloatMap kNoFloats;
const StringColorMap kNoColors;
const StringStringMap kNoTexts;
const StringMeshMap kNoMeshes;
const StringList kNoBones;
const StringValueMap kNoValues;
const DoorList kNoDoors;
const std::string kEmpty;
} // namespace

// ---- builders ----

void ConstructWithDefaults(KelvoCable& e, const CableSpawn& s)
{
    ConstructionDataCable record;
    record.Location = s.Location;
    e.OnConstruction(record, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoCharacter& e, const CharacterSpawn& s)
{
    ConstructionDataCharacter record;
    record.Actor = ActorPart(s);
    record.GravityScale = s.Gravity ? 1.0f : 0.0f;
    record.Health = s.Health;
    record.MaxHealth = s.Health;
    record.Team = e.Team;
    e.OnConstruction(record, s.Mesh, kNoMeshes, kNoTexts, kNoBones, kNoMaterials, kNoFloats, kNoColors,
                     kNoTexts, kEmpty, kNoFloats, s.DeathSound, s.PainSound, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoGrenade& e, const GrenadeSpawn& s)
{
    ConstructionDataGrenade record;
    record.Actor = ActorPart(s);
    e.OnConstruction(record, s.Mesh, kEmpty, kEmpty, s.Particle, s.Sound, kNoMeshes, kNoTexts, kNoBones,
                     kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoLight& e, const LightSpawn& s)
{
    ConstructionDataLight record;
    record.Actor = ActorPart(s);
    record.LightColor = s.LightColor;
    record.LightType = s.LightType;
    std::copy(std::begin(s.Values), std::end(s.Values), record.Values);
    std::copy(std::begin(s.Flags), std::end(s.Flags), record.Flags);
    e.OnConstruction(record, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoMelee& e, const MeleeSpawn& s)
{
    ConstructionDataMelee record;
    record.Actor = ActorPart(s);
    record.Item.HandlingMode = s.HandlingMode;
    e.OnConstruction(record, s.Mesh, s.CrosshairMaterial, kEmpty, kEmpty, kEmpty, kNoMeshes, kNoTexts,
                     kNoBones, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoParticle& e, const ParticleSpawn& s)
{
    ConstructionDataParticle record;
    record.Actor = ActorPart(s);
    // Crossed on purpose: the fourth spawn argument is byte 109, the fifth byte 108.
    record.FirstFlag = s.Flag4;
    record.SecondFlag = s.Flag5;
    e.OnConstruction(record, s.Asset, kNoColors, StringVectorMap{}, kNoFloats, StringIntMap{},
                     StringBoolMap{}, kNoValues);
}

void ConstructWithDefaults(KelvoProp& e, const PropSpawn& s)
{
    ConstructionDataProp record;
    record.Actor = ActorPart(s);
    record.Grabbable = s.Grabbable;
    record.SecondFlag = s.Flag117;
    e.OnConstruction(record, s.Mesh, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoStaticMesh& e, const StaticMeshSpawn& s)
{
    ConstructionDataStaticMesh record;
    record.Actor = ActorPart(s);
    e.OnConstruction(record, s.Mesh, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
}

void ConstructWithDefaults(KelvoTextRender& e, const TextRenderSpawn& s)
{
    ConstructionDataTextRender record;
    record.Actor = ActorPart(s);
    record.FontType = s.FontType;
    record.AlignCamera = s.AlignCamera;
    e.OnConstruction(record, s.Text, kNoMaterials, kNoFloats, kNoColors, kNoTexts, kEmpty, kNoValues);
    // The tint is a material parameter: the spawn message carries it in the material group (no
    // call leaves before the spawn message).
    e.SetMaterialVectorParameter("Tint", s.Tint);
}

void ConstructWithDefaults(KelvoTrigger& e, const TriggerSpawn& s)
{
    ConstructionDataTrigger record;
    record.Actor = ActorPart(s);
    record.TriggerType = s.TriggerType;
    record.Extent = s.Extent;
    record.TriggerColor = s.TriggerColor;
    e.OnConstruction(record, kNoValues);
}

void ConstructWithDefaults(KelvoVehicle& e, const VehicleSpawn& s)
{
    ConstructionDataVehicle record;
    record.Actor = ActorPart(s);
    record.Flag108 = s.Flag108;
    record.Flag109 = s.Flag109;
    record.AutoStartEngine = s.AutoStartEngine;
    record.EngineStarted = false;
    // The sounds reach the construction as horn, brake, engine, engine start, door.
    e.OnConstruction(record, s.Mesh, kNoDoors, kNoMeshes, kNoTexts, kNoBones, kNoMaterials, kNoFloats,
                     kNoColors, kNoTexts, kEmpty, s.HornSound, s.BrakeSound, s.EngineSound,
                     s.EngineStartSound, s.DoorSound, kNoValues);
}

void ConstructWithDefaults(KelvoWeapon& e, const WeaponSpawn& s)
{
    ConstructionDataWeapon record;
    record.Actor = ActorPart(s);
    record.AmmoClip = s.AmmoClip;
    record.AmmoBag = s.AmmoBag;
    record.ClipCapacity = s.ClipCapacity;
    record.BaseDamage = s.BaseDamage;
    record.BaseSpread = s.BaseSpread;
    record.BulletCount = static_cast<uint32_t>(s.BulletCount);
    record.AmmoSetting3 = s.AmmoSetting3;
    record.BulletSetting2 = s.BulletSetting2;
    record.BulletSetting3 = s.BulletSetting3;
    record.BulletColor = s.BulletColor;
    record.SightFOVMultiplier = s.SightFOVMultiplier;
    record.SightLocation = s.SightLocation;
    record.SightRotation = s.SightRotation;
    record.LeftHandLocation = s.LeftHandLocation;
    record.LeftHandRotation = s.LeftHandRotation;
    record.RightHandOffset = s.RightHandOffset;
    record.Item.HandlingMode = s.HandlingMode;
    record.Cadence = s.Cadence;
    record.Usage1 = s.Usage1;
    record.Usage2 = s.Usage2;
    // The last-bullets fire sound, the weapon's fire animation and the socket stay empty.
    e.OnConstruction(record, s.Mesh, s.ParticlesBulletTrail, s.ParticlesBarrel, s.ParticlesShells, s.SoundDry,
                     s.SoundLoad, s.SoundUnload, s.SoundZooming, s.SoundAim, s.SoundFire, kEmpty,
                     s.AnimationReload, kEmpty, s.AnimationCharacterFire, s.MagazineMesh, s.CrosshairMaterial,
                     kEmpty, kNoMeshes, kNoTexts, kNoBones, kNoMaterials, kNoFloats, kNoColors, kNoTexts,
                     kEmpty, kNoValues);
}
} // namespace kelvo::entities

// ---- OnConstruction of every actor class ----

using namespace kelvo::entities;

void KelvoCable::OnConstruction(const ConstructionDataCable& record, const IntStringMap& materials,
                                const StringFloatMap& scalars, const StringColorMap& vectors,
                                const StringStringMap& textures, const std::string& physical,
                                const StringValueMap& values)
{
    // The cable's record has no actor part: only its location places the actor.
    ConstructionDataActor part;
    part.Location = record.Location;
    KelvoActor::OnConstruction(part);
    Record = record;
    if (RunningAsServer())
        Record.StartOffset = GetLocation();
    else
    {
        // Elsewhere the settings are applied as received (each setter keeps them again).
        SetLinearLimits(record.LinearMotions[0], record.LinearMotions[1], record.LinearMotions[2],
                        record.LinearLimit4, record.LinearLimit5, record.LinearLimitFlag != 0, record.LinearLimit7,
                        record.LinearLimit8);
        SetAngularLimits(record.AngularMotions[0], record.AngularMotions[1], record.AngularMotions[2],
                         record.AngularLimits[0], record.AngularLimits[1], record.AngularLimits[2]);
        SetForces(record.Force, record.ForceSetting);
        SetCableSettings(record.CableSetting1, record.CableSetting2, record.CableSetting3);
        SetRenderingSettings(record.Rendering1, record.Rendering2, record.Rendering3);
    }
    StoreMaterialGroup(*this, materials, scalars, vectors, textures, physical);
    StoreValues(*this, values);
}

void KelvoCharacter::OnConstruction(const ConstructionDataCharacter& record, const std::string& mesh,
                                    const StringMeshMap& meshes, const StringStringMap& skeletal,
                                    const StringList& bones, const IntStringMap& materials,
                                    const StringFloatMap& scalars, const StringColorMap& vectors,
                                    const StringStringMap& textures, const std::string& physical,
                                    const StringFloatMap& morphs, const std::string& deathSound,
                                    const std::string& painSound, const std::string& parachute,
                                    const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    // The pawn part: a side that takes over a character in mid-walk carries the walk on, and the
    // balancer may hand the character to whichever player is nearest.
    if (!IsSpawnedHere() && (record.MoveTarget != Vector{} || record.MoveAcceptanceRadius != 0.0f))
        MoveTo(record.MoveTarget, record.MoveAcceptanceRadius);
    SetNetworkDistributed(true);
    ApplyConstructionHealth(record.Health, record.MaxHealth, record.Team);
    Mesh = Required(*this, mesh, AssetSkeletalMesh);
    DeathSound = Optional(*this, deathSound, AssetSound);
    PainSound = Optional(*this, painSound, AssetSound);
    std::tie(MorphTargets, ParachuteTexture) = std::tie(morphs, parachute);
    StoreGroups(*this, meshes, skeletal, bones, materials, scalars, vectors, textures, physical, values);
}

void KelvoGrenade::OnConstruction(const ConstructionDataGrenade& record, const std::string& mesh,
                                  const std::string& crosshair, const std::string& socket,
                                  const std::string& particle, const std::string& sound,
                                  const StringMeshMap& meshes, const StringStringMap& skeletal,
                                  const StringList& bones, const IntStringMap& materials,
                                  const StringFloatMap& scalars, const StringColorMap& vectors,
                                  const StringStringMap& textures, const std::string& physical,
                                  const StringValueMap& values)
{
    StoreRecord(*this, Settings, record);
    ItemMesh = Required(*this, mesh, AssetStaticMesh);
    CrosshairMaterial = Optional(*this, crosshair, AssetMaterial);
    ItemSocket = socket;
    // The built-in explosion is known to every client and is kept as it is.
    Particle = particle == "kelvo-world::P_Grenade_Special" ? particle : Optional(*this, particle, AssetParticle);
    Sound = Optional(*this, sound, AssetSound);
    // A free item is simulated by whichever player the balancer picks; a pick-up takes it back.
    SetNetworkDistributed(true);
    StoreGroups(*this, meshes, skeletal, bones, materials, scalars, vectors, textures, physical, values);
}

void KelvoLight::OnConstruction(const ConstructionDataLight& record, const IntStringMap& materials,
                                const StringFloatMap& scalars, const StringColorMap& vectors,
                                const StringStringMap& textures, const std::string& physical,
                                const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    if (!RunningAsServer())
    {
        SetColor(record.LightColor);
        SetTextureLightProfile(static_cast<KelvoLightProfile>(record.LightProfile));
    }
    StoreMaterialGroup(*this, materials, scalars, vectors, textures, physical);
    StoreValues(*this, values);
}

void KelvoMelee::OnConstruction(const ConstructionDataMelee& record, const std::string& mesh,
                                const std::string& crosshair, const std::string& socket,
                                const std::string& animationUse, const std::string& soundUse,
                                const StringMeshMap& meshes, const StringStringMap& skeletal,
                                const StringList& bones, const IntStringMap& materials,
                                const StringFloatMap& scalars, const StringColorMap& vectors,
                                const StringStringMap& textures, const std::string& physical,
                                const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    uint16_t kind = 0;
    const std::string resolved = Required(*this, mesh, AssetStaticMesh | AssetSkeletalMesh, &kind);
    ItemMesh = kind == AssetSkeletalMesh ? std::string("kelvo-world::SM_None") : resolved;
    CrosshairMaterial = Optional(*this, crosshair, AssetMaterial);
    ItemSocket = socket;
    AnimationCharacterUse = Optional(*this, animationUse, AssetAnimation);
    SoundUse = Optional(*this, soundUse, AssetSound);
    SetNetworkDistributed(true);
    StoreGroups(*this, meshes, skeletal, bones, materials, scalars, vectors, textures, physical, values);
    // A skeletal mesh rides on an invisible static one.
    if (kind == AssetSkeletalMesh)
    {
        Log(KelvoLog::Debug,
            "Using SkeletalMesh on Melee. This will use an invisible StaticMesh (SM_None) as main model and add the "
            "SkeletalMesh as an AttachedSkeletalMesh (%s) instead.",
            resolved.c_str());
        AttachedSkeletalMeshes["default"] = resolved;
    }
}

void KelvoParticle::OnConstruction(const ConstructionDataParticle& record, const std::string& asset,
                                   const StringColorMap& colors, const StringVectorMap& vectors,
                                   const StringFloatMap& floats, const StringIntMap& ints,
                                   const StringBoolMap& bools, const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    Asset = Required(*this, asset, AssetParticle);
    if (RunningAsServer())
        std::tie(ColorParameters, VectorParameters, FloatParameters, IntParameters, BoolParameters) =
            std::tie(colors, vectors, floats, ints, bools);
    else
    {
        // Elsewhere each parameter goes through its setter, floats first and colours last.
        for (const auto& [name, value] : floats)
            SetParameterFloat(name, value);
        for (const auto& [name, value] : ints)
            SetParameterInt(name, value);
        for (const auto& [name, value] : bools)
            SetParameterBool(name, value);
        for (const auto& [name, value] : vectors)
            SetParameterVector(name, value);
        for (const auto& [name, value] : colors)
            SetParameterColor(name, value);
    }
    StoreValues(*this, values);
}

void KelvoProp::OnConstruction(const ConstructionDataProp& record, const std::string& mesh,
                               const IntStringMap& materials, const StringFloatMap& scalars,
                               const StringColorMap& vectors, const StringStringMap& textures,
                               const std::string& physical, const StringValueMap& values)
{
    StoreBlockTextMaterials(*this, record, Mesh, Required(*this, mesh, AssetStaticMesh), materials, scalars,
                            vectors, textures, physical, values);
    // Network distributed: the authority balancer hands its simulation to the nearest player.
    SetNetworkDistributed(true);
}

void KelvoStaticMesh::OnConstruction(const ConstructionDataStaticMesh& record, const std::string& mesh,
                                     const IntStringMap& materials, const StringFloatMap& scalars,
                                     const StringColorMap& vectors, const StringStringMap& textures,
                                     const std::string& physical, const StringValueMap& values)
{
    StoreBlockTextMaterials(*this, record, Mesh, Required(*this, mesh, AssetStaticMesh), materials, scalars,
                            vectors, textures, physical, values);
    SetNetworkDistributed(true);
}

void KelvoTextRender::OnConstruction(const ConstructionDataTextRender& record, const std::string& text,
                                     const IntStringMap& materials, const StringFloatMap& scalars,
                                     const StringColorMap& vectors, const StringStringMap& textures,
                                     const std::string& physical, const StringValueMap& values)
{
    StoreBlockTextMaterials(*this, record, Text, text, materials, scalars, vectors, textures, physical,
                            values);
    if (!RunningAsServer())
    {
        // A received construction applies its settings (with the flag a construction passes).
        SetText(text);
        SetFont(record.FontType);
        SetGlyphSettings(record.Glyph[0], record.Glyph[1], record.GlyphInt, record.BevelType, record.GlyphFlag,
                         true);
        SetTextSettings(record.TextSettings[0], record.TextSettings[1], record.TextSettings[2],
                        record.HorizontalAlignment, record.VerticalAlignment, true);
        SetMaxSize(record.MaxSize[0], record.MaxSize[1], record.MaxSizeFlag, true);
    }
    SetNetworkDistributed(true);
}

void KelvoTrigger::OnConstruction(const ConstructionDataTrigger& record, const StringValueMap& values)
{
    Record = record;
    if (!RunningAsServer()) SetExtent(record.Extent);
    StoreValues(*this, values);
    // The trigger thread's world is published from this registry; the actor part is placed under
    // the same lock so no publish sees a half-built trigger.
    std::lock_guard<std::recursive_mutex> lock(g_TriggersMutex);
    g_Triggers[GetId()] = this;
    KelvoActor::OnConstruction(record.Actor);
}

void KelvoVehicle::OnConstruction(const ConstructionDataVehicle& record, const std::string& mesh,
                                  const DoorList& doors, const StringMeshMap& meshes,
                                  const StringStringMap& skeletal, const StringList& bones,
                                  const IntStringMap& materials, const StringFloatMap& scalars,
                                  const StringColorMap& vectors, const StringStringMap& textures,
                                  const std::string& physical, const std::string& horn,
                                  const std::string& brake, const std::string& engine,
                                  const std::string& engineStart, const std::string& door,
                                  const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    Mesh = Required(*this, mesh, AssetSkeletalMesh);
    Doors = doors;
    HornSound = Optional(*this, horn, AssetSound);
    BrakeSound = Optional(*this, brake, AssetSound);
    EngineSound = Optional(*this, engine, AssetSound);
    EngineStartSound = Optional(*this, engineStart, AssetSound);
    DoorSound = Optional(*this, door, AssetSound);
    // An empty vehicle is balanced like any free actor; a passenger takes it out of the balancing.
    SetNetworkDistributed(true);
    StoreGroups(*this, meshes, skeletal, bones, materials, scalars, vectors, textures, physical, values);
}

void KelvoWeapon::OnConstruction(const ConstructionDataWeapon& record, const std::string& mesh,
                                 const std::string& t0, const std::string& t1, const std::string& t2,
                                 const std::string& t3, const std::string& t4, const std::string& t5,
                                 const std::string& t6, const std::string& t7, const std::string& t8,
                                 const std::string& t9, const std::string& t10, const std::string& t11,
                                 const std::string& t12, const std::string& t13, const std::string& crosshair,
                                 const std::string& socket, const StringMeshMap& meshes,
                                 const StringStringMap& skeletal, const StringList& bones,
                                 const IntStringMap& materials, const StringFloatMap& scalars,
                                 const StringColorMap& vectors, const StringStringMap& textures,
                                 const std::string& physical, const StringValueMap& values)
{
    StoreRecord(*this, Record, record);
    uint16_t kind = 0;
    const std::string resolved = Required(*this, mesh, AssetStaticMesh | AssetSkeletalMesh, &kind);
    ItemMesh = kind == AssetStaticMesh ? std::string("kelvo-world::SK_None") : resolved;
    CrosshairMaterial = Optional(*this, crosshair, AssetMaterial);
    ItemSocket = socket;
    // The kind of each effect text, in the order of kelvo::entities::WeaponText.
    static constexpr int kTextKinds[14] = {AssetParticle,  AssetParticle,  AssetParticle,   AssetSound,
                                           AssetSound,     AssetSound,     AssetSound,      AssetSound,
                                           AssetSound,     AssetSound,     AssetAnimation,  AssetAnimation,
                                           AssetAnimation, AssetStaticMesh};
    const std::string* texts[14] = {&t0, &t1, &t2, &t3, &t4, &t5, &t6, &t7, &t8, &t9, &t10, &t11, &t12, &t13};
    for (int i = 0; i < 14; ++i)
        Texts[i] = Optional(*this, *texts[i], kTextKinds[i]);
    SetNetworkDistributed(true);
    StoreGroups(*this, meshes, skeletal, bones, materials, scalars, vectors, textures, physical, values);
    // A static mesh rides on an invisible skeletal one.
    if (kind == AssetStaticMesh)
    {
        Log(KelvoLog::Debug,
            "Using StaticMesh on Weapon. This will use an invisible SkeletonMesh (SK_None) as main model and add the "
            "StaticMesh as an AttachedStaticMesh (%s) instead.",
            resolved.c_str());
        // The reference cut to its 100-byte field; empty socket, zero placement.
        char field[100];
        StoreFixedText(field, resolved);
        AttachedStaticMesh record;
        std::memcpy(record.Image, field, sizeof field);
        AttachedStaticMeshes["default"] = record;
    }
}
