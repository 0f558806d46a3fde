// Building entities with their defaults, writing their spawn messages and sending the world to a
// player who joins later: the spawn arguments of every class, the default builders that turn them
// into a construction record and the other construction arguments, the send helpers, and the
// bounds that keep every spawn message inside the outgoing buffer.
#pragma once

#include "entities/EntityRegistry.h"
#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"
#include "network/Senders.h"
#include "network/WireForms.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvo::entities
{
// ---- spawn arguments, in the order the script layer passes them ----

struct CableSpawn
{
    Vector Location;
};
struct CharacterSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
    bool Gravity = true;
    int32_t Health = 100;
    std::string DeathSound;
    std::string PainSound;
};
struct GrenadeSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    std::string Particle;
    std::string Sound;
    int32_t Collision = 0;
    bool Gravity = true;
};
struct LightSpawn
{
    Vector Location;
    Rotator Rotation;
    Color LightColor;
    int32_t LightType = 0;
    float Values[5] = {};
    bool Flags[3] = {};
};
struct MeleeSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
    bool Gravity = true;
    int32_t HandlingMode = 0;
    std::string CrosshairMaterial;
};
struct ParticleSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Asset;
    bool Flag4 = false; // lands in byte 109
    bool Flag5 = false; // lands in byte 108
};
struct PropSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
    bool Gravity = true;
    bool Grabbable = true;
    bool Flag117 = false;
};
struct StaticMeshSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
};
struct TextRenderSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Text;
    Vector Scale{1.0f, 1.0f, 1.0f};
    Color Tint;
    uint32_t FontType = 0;
    int32_t AlignCamera = 0;
};
struct TriggerSpawn
{
    Vector Location;
    Rotator Rotation;
    Vector Extent;
    uint8_t TriggerType = 0;
    bool Visible = false;
    Color TriggerColor;
};
struct VehicleSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
    bool Gravity = true;
    bool Flag108 = true;
    bool Flag109 = true;
    std::string EngineSound;      // spawn argument 8
    std::string HornSound;        // 9
    std::string BrakeSound;       // 10
    std::string EngineStartSound; // 11
    std::string DoorSound;        // 12
    bool AutoStartEngine = true;
};
// The weapon's asset texts, in the order of their setters and of the spawn message.
enum WeaponText : int
{
    ParticlesBulletTrail,
    ParticlesBarrel,
    ParticlesShells,
    SoundDry,
    SoundLoad,
    SoundUnload,
    SoundZooming,
    SoundAim,
    SoundFire,
    SoundFireLastBullets,
    AnimationReload,
    AnimationFire,
    AnimationCharacterFire,
    MagazineMesh,
};
struct WeaponSpawn
{
    Vector Location;
    Rotator Rotation;
    std::string Mesh;
    int32_t Collision = 0;
    bool Gravity = true;
    int32_t AmmoClip = 0;
    int32_t AmmoBag = 0;
    int32_t ClipCapacity = 0;
    int32_t BaseDamage = 0;
    float BaseSpread = 0.0f;
    int32_t BulletCount = 0;
    uint32_t AmmoSetting3 = 0; // spawn argument 12, four raw bytes
    float BulletSetting2 = 0.0f;
    uint32_t BulletSetting3 = 0;
    Color BulletColor;
    float SightFOVMultiplier = 0.0f;
    Vector SightLocation;
    Rotator SightRotation;
    Vector LeftHandLocation;
    Rotator LeftHandRotation;
    Vector RightHandOffset;
    int32_t HandlingMode = 0;
    float Cadence = 0.0f;
    bool Usage1 = false;
    bool Usage2 = false;
    // Spawn arguments 26 to 38: the texts that the spawn gives (the last-bullets fire sound and
    // the weapon's fire animation are never taken from the spawn).
    std::string ParticlesBulletTrail;
    std::string ParticlesBarrel;
    std::string ParticlesShells;
    std::string SoundDry;
    std::string SoundLoad;
    std::string SoundUnload;
    std::string SoundZooming;
    std::string SoundAim;
    std::string SoundFire;
    std::string AnimationReload;
    std::string AnimationCharacterFire;
    std::string MagazineMesh;
    std::string CrosshairMaterial;
};

// ---- default builders: build the record and the other construction arguments, then run the
// class's OnConstruction on the entity itself (exceptions pass through to the spawn) ----

void ConstructWithDefaults(KelvoCable& entity, const CableSpawn& spawn);
void ConstructWithDefaults(KelvoCharacter& entity, const CharacterSpawn& spawn);
void ConstructWithDefaults(KelvoGrenade& entity, const GrenadeSpawn& spawn);
void ConstructWithDefaults(KelvoLight& entity, const LightSpawn& spawn);
void ConstructWithDefaults(KelvoMelee& entity, const MeleeSpawn& spawn);
void ConstructWithDefaults(KelvoParticle& entity, const ParticleSpawn& spawn);
void ConstructWithDefaults(KelvoProp& entity, const PropSpawn& spawn);
void ConstructWithDefaults(KelvoStaticMesh& entity, const StaticMeshSpawn& spawn);
void ConstructWithDefaults(KelvoTextRender& entity, const TextRenderSpawn& spawn);
void ConstructWithDefaults(KelvoTrigger& entity, const TriggerSpawn& spawn);
void ConstructWithDefaults(KelvoVehicle& entity, const VehicleSpawn& spawn);
void ConstructWithDefaults(KelvoWeapon& entity, const WeaponSpawn& spawn);

// One spawn argument as the script layer converts it (the same alternatives, in the same order,
// as its construction values), and the builder that reads a class's arguments by position:
// missing positions take the defaults of the spawn structs above, a number of another numeric
// type is converted. False (nothing built) for an entity of a class without a builder.
using SpawnArgument = std::variant<Vector, Rotator, Color, std::string, int32_t, float, bool, uint32_t>;
bool ConstructWithSpawnArguments(KelvoEntity& entity, const std::vector<SpawnArgument>& arguments);

// The whole spawn of an entity built with its defaults (created, built, broadcast, initialised,
// spawned); null when the class could not be created.
template <class T, class Spawn>
T* SpawnWithDefaults(const Spawn& spawn, const kelvo::scripting::UserdataPair& object = {})
{
    return SpawnNetworkEntity<T>(object, [&](T& entity) { ConstructWithDefaults(entity, spawn); });
}

// The actor an entity reference names: registered, an actor, initialised and not being destroyed;
// null otherwise (attachment, triggers and cables resolve their references through it).
KelvoActor* FindActor(KelvoNetworkEntity reference);

// The text an entity keeps for an asset reference of the given kinds: on the side that spawned it
// the reference is checked (required: an empty one is reported) and counted as in use by the
// entity; elsewhere it is kept as given. kindFound receives the kind found (0 when none).
std::string ResolveEntityAsset(KelvoEntity& entity, const std::string& reference, int kinds, bool required,
                               uint16_t* kindFound = nullptr);

// ---- sending spawn messages ----

// Whether this process runs the server side (true until a network role says otherwise).
bool RunningAsServer();

// Sends one network method of the entity reliably to every in-game player, once the authority
// check passes (the caller decides whether this side relays at all).
template <class... Args> void SendToClients(const KelvoEntity& entity, uint8_t methodId, const Args&... args)
{
    if (!kelvo::network::MayCallRemote(entity.AsRemoteCaller())) return;
    kelvo::network::SendMethodCall(entity.GetId(), methodId, 0, kelvo::network::kSendReliable, args...);
}

// SendToClients from the server side only: a client's copy of an entity relays nothing.
template <class... Args> void Relay(const KelvoEntity& entity, uint8_t methodId, const Args&... args)
{
    if (RunningAsServer()) SendToClients(entity, methodId, args...);
}

// The same for a relay of replicated state that a newer value replaces (a location, a rotation, an
// input axis): while the main loop runs, each recipient gets only the latest value per pass. flags
// says reliable or unreliable.
template <class... Args>
void SendStateToClients(const KelvoEntity& entity, uint8_t methodId, int32_t flags, const Args&... args)
{
    if (!kelvo::network::MayCallRemote(entity.AsRemoteCaller())) return;
    kelvo::network::SendMethodCall(entity.GetId(), methodId, 0, flags | kelvo::network::kSendLatestOnly, args...);
}

// Writes the entity's spawn message and sends it reliably: target 0 broadcasts to every in-game
// player, any other target is that player alone. False when nothing was sent (no message, or
// one that does not fit the outgoing buffer: refused with an Error, the entity stays).
bool SendSpawnMessage(const KelvoEntity& entity, uint32_t target);

struct WorldSnapshot
{
    std::size_t Entities = 0; // messages sent
    std::size_t Refused = 0;  // entities whose message was refused
    std::size_t Bytes = 0;    // bytes sent
};
// Sends every live entity, in the registry's order, to one player who has loaded the world.
WorldSnapshot SendWorldToPlayer(uint32_t playerId);

// ---- bounds of the per-entity collections that travel in spawn messages ----
// With at most this many entries per collection and texts of at most this many bytes in each
// entry, every class's growing collections together stay far below the outgoing buffer.
inline constexpr std::size_t kMaxCollectionEntries = 128;
inline constexpr std::size_t kMaxCollectionText = 256;

// Refuses an entry that a collection cannot take: throws std::length_error naming the entity, the
// collection and the entry (its start, for a long one), so a script is told and a peer's call is
// dropped. Callers refuse before anything changes.
[[noreturn]] void RefuseCollectionEntry(const KelvoEntity& entity, const char* collection, const std::string& key);

// Stores map[key] := value unless that would add an entry past the bound or a text past its
// bound: a refusal throws (RefuseCollectionEntry) and leaves the map unchanged. Replacing an
// existing key never counts against the bound. A change that would take the entity's spawn message
// past the outgoing buffer throws (RequireEntryFits) with the map unchanged.
template <class Map, class Key, class Value>
void StoreBounded(const KelvoEntity& entity, const char* collection, Map& map, const Key& key,
                  const Value& value)
{
    std::string keyText;
    std::size_t textBytes = 0;
    if constexpr (std::is_convertible_v<Key, std::string>)
    {
        keyText = key;
        textBytes = keyText.size();
    }
    else
        keyText = std::to_string(key);
    if constexpr (std::is_convertible_v<Value, std::string>)
        textBytes = std::max(textBytes, std::string(value).size());
    auto it = map.find(key);
    if (textBytes > kMaxCollectionText || (it == map.end() && map.size() >= kMaxCollectionEntries))
        RefuseCollectionEntry(entity, collection, keyText);
    // The bounds keep each collection small; the spawn message as a whole must still fit.
    RequireEntryFits(entity, map, key, value);
    if (it == map.end())
        map.emplace(key, value);
    else
        it->second = value;
}
} // namespace kelvo::entities
