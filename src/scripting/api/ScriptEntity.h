// The script objects of entities: one reference-counted wrapper per entity, shared by every
// package. Holds the wrapper types, their live-object lists, the spawn announcement to every
// engine and the release when the entity or an engine lets go.
#pragma once

#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "scripting/Engine.h"
#include "scripting/Events.h"
#include "scripting/ScriptClass.h"
#include "scripting/ScriptObjectKey.h"
#include "scripting/ScriptValue.h"
#include "scripting/TypeId.h"
#include "scripting/api/LiveObjectList.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct SPlayer;

namespace kelvo::api
{
using kelvo::scripting::Engine;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptVariadicArray;
using kelvo::scripting::UserdataPair;

// The script error of every native method reached through a wrapper whose entity is gone (or was
// never there): the same words scripts get from a destroyed object.
inline constexpr const char* kDeadEntityError = "This entity has been destroyed and cannot be used.";
inline constexpr const char* kDestroyNotSpawnedHere =
    "You cannot destroy this Entity as it was not spawned by this side!";
inline constexpr const char* kDestroyPlayer = "You cannot destroy Players!";
inline constexpr const char* kCannotInstantiate = "You cannot instantiate this Entity!";
inline constexpr const char* kNotSpawnedHere =
    "You don't have authority to call this method on this side (maybe this was spawned by the server?)";
inline constexpr const char* kInvalidEntity = "Invalid Entity!";

// Whether this process is the server side (the server always is; clients would not be).
bool IsServerSide();
// Whether the server has begun to stop (entity clean-up per package is skipped then).
bool IsStopping();
// True once the client's map loading asks for no "Spawn" events; never set on a server.
extern bool g_SuppressSpawnEvents;

// The one liveness test of every native method: the entity the wrapper points at is still the
// entity the registry holds under the id it had when the wrapper was linked. Compares addresses
// only, so a wrapper whose entity was deleted behind its back is never dereferenced.
bool IsRegisteredEntity(const KelvoEntity* entity, uint32_t id);

// Values shared between packages: a copy in which every entity object, at any depth, is replaced
// by its entity id (a deferred entity), so no package's script object is kept; throws
// std::invalid_argument("It is not possible to store functions with :SetValue()!") when the value
// holds a function at any depth (or nests too deep), and std::runtime_error("Invalid Entity!")
// when it holds an entity object whose entity is gone.
ScriptValue ToSharedValue(const ScriptValue& value);
// The reverse when reading: stored entity ids become the entities' script objects again. An id at
// the top that no longer names an entity gives nullopt (the caller warns and falls back); nested
// ones become nil.
std::optional<ScriptValue> FromSharedValue(const ScriptValue& stored);
} // namespace kelvo::api

// The abstract root of every wrapper. It sits at the start of every wrapper object, so a userdata
// tagged with the base's type id and one tagged with the wrapper's own id carry the same address.
struct KelvoScriptingEntityBase : kelvo::scripting::ScriptObjectKey
{
    KelvoScriptingEntityBase();
    virtual uint32_t GetEntityID() const { return 0; }
    virtual void SetValue(const std::string& key, const kelvo::scripting::ScriptValue& value,
                          std::optional<bool> sync) = 0;
    virtual ~KelvoScriptingEntityBase() = default;
    // The entity's end as its script object sees it: leaves every engine, drops the entity's
    // reference. Called once per entity by the destroy handling.
    virtual void ReleaseScriptEntity() = 0;
    // The script class name ("Character", ...).
    virtual std::string GetType() { return "Unknown"; }
    // The owning engine (the package whose script spawned it), or null.
    virtual kelvo::scripting::Engine* GetOwningEngine() const = 0;
    // The wrapped entity when it is still live, else null.
    virtual KelvoEntity* GetLiveEntity() const = 0;

    // The network id of an entity wrapper value: 0 for a detached wrapper. (Callers check the
    // type id first.) With required, an id of 0 is the script error "Invalid Entity!".
    static uint32_t GetCheckedNetworkId(const kelvo::scripting::UserdataPair& object, bool required = false);
};

namespace kelvo::api
{
// Per wrapper type: the wrapped class, the script class name, and the side flag.
template <class SX>
struct ScriptEntityTraits;

// ScriptObjects<SX>: the live wrappers of one type, in the order they were announced.
template <class SX>
LiveObjectList<SX>& ScriptObjects()
{
    static LiveObjectList<SX> list;
    return list;
}

// ClientSideFlag<SX>: true where entities of the class come from a remote server (never on the
// server): the class then registers its client block and scripts cannot create it.
template <class SX>
inline bool ClientSideFlag = false;
// Selects the server block of "Events"; only a client's map loading would clear it.
extern bool g_EventsServerSide;

// Fires the entity event "Destroy" (unless stopping) and releases the entity's script object;
// does nothing for an entity without one, so a second call is harmless.
void ReleaseEntityScriptObject(KelvoEntity& entity);
// Destroys an entity the way a script does: its destroy handling (above) runs, the clients are
// told and it is queued for deletion. An entity already being destroyed only logs the skip.
void DestroyEntityFromScript(KelvoEntity& entity);

// The material methods of every wrapper whose entity carries materials. They check nothing and
// fill the optional arguments with their defaults; the entity decides the rest.
template <class SX>
struct SMaterialable
{
    void SetMaterial(const std::string& material, std::optional<int32_t> index)
    {
        Part().SetMaterial(material, index.value_or(-1));
    }
    void ResetMaterial(std::optional<int32_t> index) { Part().ResetMaterial(index.value_or(-1)); }
    void SetDefaultMaterial(std::optional<int32_t> materialType) { Part().SetDefaultMaterial(materialType.value_or(1)); }
    void SetPhysicalMaterial(const std::string& material) { Part().SetPhysicalMaterial(material); }
    void SetMaterialTextureParameter(const std::string& parameter, const std::string& texture)
    {
        Part().SetMaterialTextureParameter(parameter, texture);
    }
    void SetMaterialScalarParameter(const std::string& parameter, float value)
    {
        Part().SetMaterialScalarParameter(parameter, value);
    }
    // A vector parameter is a colour whose alpha is 0.
    void SetMaterialVectorParameter(const std::string& parameter, const Vector& value)
    {
        Part().SetMaterialVectorParameter(parameter, Color{value.X, value.Y, value.Z, 0.0f});
    }
    void SetMaterialColorParameter(const std::string& parameter, const Color& value)
    {
        Part().SetMaterialVectorParameter(parameter, value);
    }
    // Materials drawn from a web page or a scene capture: a client without a screen has neither a
    // web UI nor a scene capture that could be the source, so the call is refused.
    void SetMaterialFromWebUI(kelvo::scripting::UserdataPair, std::optional<int32_t>)
    {
        throw std::runtime_error("This client has no web UI to draw a material from.");
    }
    void SetMaterialFromSceneCapture(kelvo::scripting::UserdataPair, std::optional<int32_t>)
    {
        throw std::runtime_error("This client has no scene capture to draw a material from.");
    }

  private:
    KelvoMaterialable& Part() { return static_cast<SX*>(this)->GetEntity(); }
};

// The attached-mesh methods of every wrapper whose entity carries attached meshes.
template <class SX>
struct SAttachable
{
    void AddStaticMeshAttached(const std::string& id, const std::string& mesh, std::optional<std::string> socket,
                               std::optional<Vector> location, std::optional<Rotator> rotation)
    {
        Part().AddStaticMeshAttached(id, mesh, socket.value_or(std::string()),
                                     Vector_NetQuantize100{location.value_or(Vector{})},
                                     Rotator_Short{rotation.value_or(Rotator{})});
    }
    void AddSkeletalMeshAttached(const std::string& id, const std::string& mesh)
    {
        Part().AddSkeletalMeshAttached(id, mesh);
    }
    void RemoveStaticMeshAttached(const std::string& id) { Part().RemoveStaticMeshAttached(id); }
    void RemoveSkeletalMeshAttached(const std::string& id) { Part().RemoveSkeletalMeshAttached(id); }

  private:
    KelvoAttachable& Part() { return static_cast<SX*>(this)->GetEntity(); }
};

// Stand-ins for a family the entity does not carry (distinct, so a wrapper may hold both).
template <int N>
struct NoMethodFamily
{
};
template <class KelvoX, class SX>
using MaterialFamily =
    std::conditional_t<std::is_base_of_v<KelvoMaterialable, KelvoX>, SMaterialable<SX>, NoMethodFamily<0>>;
template <class KelvoX, class SX>
using AttachedMeshFamily =
    std::conditional_t<std::is_base_of_v<KelvoAttachable, KelvoX>, SAttachable<SX>, NoMethodFamily<1>>;

// The shared part of every wrapper: entity pointer, reference count, owning engine, place in the
// live list. KelvoScriptingEntityBase is the first base (the others follow it; the method
// families are empty), so the wrapper still starts with it.
template <class KelvoX, class SX>
struct KelvoScriptingEntity : KelvoScriptingEntityBase,
                              LiveObjectSlot,
                              MaterialFamily<KelvoX, SX>,
                              AttachedMeshFamily<KelvoX, SX>
{
    using Entity = KelvoX;

    KelvoScriptingEntity() = default;
    KelvoScriptingEntity(const KelvoScriptingEntity&) = delete;
    KelvoScriptingEntity& operator=(const KelvoScriptingEntity&) = delete;

    uint32_t GetEntityID() const override { return GetLiveEntity() != nullptr ? entityId_ : 0; }

    void SetValue(const std::string& key, const ScriptValue& value, std::optional<bool> sync) override;
    ScriptValue GetValue(const std::string& key, std::optional<ScriptValue> fallback);
    virtual int GetID() { return static_cast<int>(GetEntity().GetId()); }
    virtual void Destroy();
    std::string GetType() override { return ScriptEntityTraits<SX>::kName; }
    void ReleaseScriptEntity() override;
    Engine* GetOwningEngine() const override { return engine_; }
    KelvoEntity* GetLiveEntity() const override
    {
        return IsRegisteredEntity(entityBase_, entityId_) ? entityBase_ : nullptr;
    }

    // The live entity, or the script error: the one check before every native method.
    KelvoX& GetEntity()
    {
        if (entity_ == nullptr || !IsRegisteredEntity(entityBase_, entityId_))
            throw std::runtime_error(kDeadEntityError);
        return *entity_;
    }

    // Links the wrapper to its entity (the spawn factories and the player's wrapper).
    void Attach(KelvoX* entity)
    {
        entity_ = entity;
        entityBase_ = entity;
        entityId_ = entity != nullptr ? entity->GetId() : 0;
    }
    void SetOwningEngine(Engine* engine) { engine_ = engine; }
    int32_t GetReferenceCount() const { return refCount_; }
    void AddReferences(int32_t n) { refCount_ += n; }
    // Drops one reference; deletes the wrapper when it was the last. True when deleted.
    bool Release()
    {
        if (--refCount_ > 0)
            return false;
        delete static_cast<SX*>(this);
        return true;
    }
    UserdataPair AsUserdata()
    {
        return UserdataPair{kelvo::scripting::type_hash<SX>(), static_cast<SX*>(this), GetScriptKey()};
    }

protected:
    KelvoX* entity_ = nullptr;
    KelvoEntity* entityBase_ = nullptr; // the same object seen as an entity, compared without a cast
    uint32_t entityId_ = 0;
    int32_t refCount_ = 1;
    Engine* engine_ = nullptr;
};

// The script errors of the actor methods' side rules (kNotSpawnedHere above too).
inline constexpr const char* kServerSideOnly = "This method is server-side only!";
inline constexpr const char* kClientSideOnly = "This method is client-side only!";
inline constexpr const char* kNotNetworkDistributed =
    "You cannot set the Network Ownership for this entity as it isn't being Network Distributed.";
inline constexpr const char* kInvalidHighlightIndex = "Invalid Index! Valid values: 0, 1 or 2.";

// The actor methods every placed entity's wrapper carries (bodies in ActorMethods.cpp, one
// instance per actor class).
template <class KelvoX, class SX>
struct SActor : KelvoScriptingEntity<KelvoX, SX>
{
    bool IsBeingDestroyed();
    bool IsNetworkDistributed();
    bool HasNetworkAuthority();
    void AddImpulse(const Vector& impulse, std::optional<bool> flag);
    void SetForce(const Vector& force, std::optional<bool> isLocal);
    void SetRelativeRotation(const Rotator& rotation);
    void SetRelativeLocation(const Vector& location);
    void SetInitialLocation(const Vector& location);
    void SetLocation(const Vector& location);
    void SetRotation(const Rotator& rotation);
    void SetScale(const Vector& scale);
    void SetCollision(uint32_t collision);
    void SetGravityEnabled(bool enabled);
    void SetVisibility(bool visible);
    void TranslateTo(const Vector& location, float time, std::optional<float> exponent);
    void RotateTo(const Rotator& rotation, float time, std::optional<float> exponent);
    void AttachTo(UserdataPair other, std::optional<uint32_t> rule, std::optional<std::string> socket,
                  std::optional<float> detachLifeSpan);
    void Detach();
    std::vector<ScriptValue> GetAttachedEntities();
    ScriptValue GetAttachedTo();
    Vector GetInitialLocation();
    void SetHighlightEnabled(bool enabled, std::optional<uint32_t> index);
    Vector GetVelocity();
    ScriptValue GetBounds();
    Vector GetScale();
    Vector GetLocation();
    Rotator GetRotation();
    uint32_t GetCollision();
    bool IsGravityEnabled();
    bool IsInWater();
    void SetNetworkAuthority(std::optional<SPlayer*> player, std::optional<uint32_t> cooldown);
    void SetLifeSpan(float seconds);
    float GetLifeSpan();

  protected:
    // The entity, once the side rule of the method passes.
    KelvoX& SpawnedHereEntity();
};

// The release a native pickable's end asks of its wrapper. What happens to an item (pick-up,
// drop, uses, hits) reaches scripts as events fired by the native item itself.
struct ISPickable
{
    virtual void ReleaseFromPickable() = 0;
    virtual ~ISPickable() = default;
};

template <class KelvoX, class SX>
struct SPickable : SActor<KelvoX, SX>, ISPickable
{
    void ReleaseFromPickable() override { this->ReleaseScriptEntity(); }

    // Deprecated: a crosshair number of the built-in pack (any other number: no crosshair).
    void SetCrosshairSetting(uint32_t crosshair);
    void SetCrosshairMaterial(const std::string& material);
    std::string GetAssetName();
    std::optional<kelvo::scripting::ScriptValue> GetHandler();
    void SetPickable(bool pickable);
    void PullUse(std::optional<float> releaseAfter);
    void ReleaseUse();
    virtual void SetAttachmentSettings(const Vector& location, std::optional<Rotator> rotation,
                                       std::optional<std::string> socket);
};
} // namespace kelvo::api

// The thirteen wrapper types (global names, as their type ids are spelt). The bodies of their own
// methods are in calls/.
struct SCable final : kelvo::api::KelvoScriptingEntity<KelvoCable, SCable>
{
    // Spawned-here check.
    void SetLocation(const Vector& location);
    Vector GetLocation();
    // Spawned-here check; the target must be a live actor object (a cable or a player is not).
    void AttachStartTo(kelvo::scripting::UserdataPair target, std::optional<Vector> relative,
                       std::optional<std::string> socket);
    void AttachEndTo(kelvo::scripting::UserdataPair target, std::optional<Vector> relative,
                     std::optional<std::string> socket);
    void DetachStart();
    void DetachEnd();
    // The settings are clamped to what clients simulate (no check of the caller).
    void SetCableSettings(float first, uint32_t second, uint32_t third);
    void SetRenderingSettings(float first, uint32_t second, float third);
    void SetForces(const Vector& force, std::optional<float> value);
    void SetAngularLimits(uint32_t x, uint32_t y, uint32_t z, std::optional<float> first,
                          std::optional<float> second, std::optional<float> third);
    void SetLinearLimits(uint32_t x, uint32_t y, uint32_t z, std::optional<float> limit,
                         std::optional<float> second, std::optional<bool> flag, std::optional<float> third,
                         std::optional<float> fourth);
    // The script object of the actor holding that end; empty when the end is loose.
    std::optional<kelvo::scripting::ScriptValue> GetAttachedStartTo();
    std::optional<kelvo::scripting::ScriptValue> GetAttachedEndTo();

  private:
    KelvoCable& SpawnedHereEntity();
    void AttachCableEnd(kelvo::scripting::UserdataPair target, const std::optional<Vector>& relative,
                        const std::optional<std::string>& socket, bool start);
};
struct SPlayer final : kelvo::api::KelvoScriptingEntity<KelvoPlayerController, SPlayer>
{
    // Players come and go with their connections.
    void Destroy() override { throw std::runtime_error(kelvo::api::kDestroyPlayer); }

    // The player's own methods (bodies in PlayerMethods.cpp). A player who has left is refused
    // with the destroyed-entity script error before any body runs.
    void Connect(const std::string& address, std::optional<std::string> password);
    void Possess(SCharacter* character, std::optional<float> a, std::optional<float> b);
    void UnPossess();
    void Kick(const std::string& reason);
    void Ban(const std::string& reason);
    void SetName(const std::string& name);
    void SetVOIPChannel(uint32_t channel);
    std::string GetIP();
    void SetCameraLocation(const Vector& location, std::optional<float> time, std::optional<float> exp);
    void SetCameraRotation(const Rotator& rotation, std::optional<float> time, std::optional<float> exp);
    void TranslateCameraTo(const Vector& location, std::optional<float> time, std::optional<float> exp);
    void RotateCameraTo(const Rotator& rotation, std::optional<float> time, std::optional<float> exp);
    void SetCameraSocketOffset(const Vector& offset);
    void SetCameraArmLength(float length);
    void AttachCameraTo(kelvo::scripting::UserdataPair actor, std::optional<Vector> offset, std::optional<float> speed);
    void ResetCamera();
    void Spectate(SPlayer* target, std::optional<float> blend);
    void SetVOIPSetting(uint32_t setting);
    void SetVOIPVolume(float volume);
    std::optional<SCharacter*> GetControlledCharacter();
    int32_t GetPing();
    std::string GetName();
    uint32_t GetVOIPChannel();
    uint32_t GetVOIPSetting();
    std::string GetSteamID();
    std::string GetAccountID();
    std::string GetAccountName();
    // A game client's own answers (registered only where the Player class comes from a server).
    bool IsLocalPlayer();
    Vector GetCameraLocation();
    Rotator GetCameraRotation();
};

// Character state read as it is stored (name, script result type, field of the character).
#define KELVO_CHARACTER_SCRIPT_GETTERS(X)                                                                    \
    X(GetHealth, int32_t, Health)                                                                            \
    X(GetMaxHealth, int32_t, MaxHealth)                                                                      \
    X(GetTeam, int32_t, Team)                                                                                \
    X(IsInvulnerable, bool, Invulnerable)                                                                    \
    X(IsMovementEnabled, bool, Record.MovementEnabled)                                                       \
    X(GetFlyingMode, bool, Record.FlyingMode)                                                                \
    X(IsInRagdollMode, bool, Record.Ragdoll)                                                                 \
    X(GetViewMode, int32_t, Record.ViewMode)                                                                 \
    X(GetStanceMode, int32_t, Record.StanceMode)                                                             \
    X(GetWeaponAimMode, int32_t, Record.WeaponAimMode)                                                       \
    X(GetGaitMode, int32_t, Record.GaitMode)                                                                 \
    X(GetFallingMode, int32_t, Record.FallingMode)                                                           \
    X(GetSwimmingMode, int32_t, Record.SwimmingMode)                                                         \
    X(GetCameraMode, uint8_t, Record.CameraMode)                                                             \
    X(GetCanDrop, bool, Record.CanDrop)                                                                      \
    X(GetCanPunch, bool, Record.CanPunch)                                                                    \
    X(GetCanAim, bool, Record.CanAim)                                                                        \
    X(GetCanCrouch, bool, Record.CanCrouch)                                                                  \
    X(GetCanDeployParachute, bool, Record.CanDeployParachute)                                                \
    X(GetCanSprint, bool, Record.CanSprint)                                                                  \
    X(GetCanGrabProps, bool, Record.CanGrabProps)                                                            \
    X(GetCanPickupPickables, bool, Record.CanPickupPickables)                                                \
    X(GetPunchDamage, float, Record.PunchDamage)                                                             \
    X(GetFallDamageTaken, float, Record.FallDamageTaken)                                                     \
    X(GetImpactDamageTaken, float, Record.ImpactDamageTaken)                                                 \
    X(GetGravityScale, float, Record.GravityScale)                                                           \
    X(GetJumpZVelocity, float, Record.JumpZVelocity)                                                         \
    X(GetSpeedMultiplier, float, Record.SpeedMultiplier)                                                     \
    X(GetMesh, std::string, Mesh)

// Setters that hand their one value to the character's network method of the same name.
#define KELVO_CHARACTER_SCRIPT_FORWARDS(X)                                                                   \
    X(SetHealth, int32_t)                                                                                    \
    X(SetMaxHealth, int32_t)                                                                                 \
    X(SetTeam, int32_t)                                                                                      \
    X(SetMesh, const std::string&)                                                                           \
    X(SetDeathSound, const std::string&)                                                                     \
    X(SetPainSound, const std::string&)                                                                      \
    X(SetParachuteTexture, const std::string&)                                                               \
    X(SetCameraMode, uint8_t)                                                                                \
    X(SetCanDrop, bool)                                                                                      \
    X(SetCanPunch, bool)                                                                                     \
    X(SetCanAim, bool)                                                                                       \
    X(SetCanDeployParachute, bool)                                                                           \
    X(SetCanCrouch, bool)                                                                                    \
    X(SetCanSprint, bool)                                                                                    \
    X(SetCanGrabProps, bool)                                                                                 \
    X(SetCanPickupPickables, bool)                                                                           \
    X(SetPunchDamage, float)                                                                                 \
    X(SetFallDamageTaken, float)                                                                             \
    X(SetImpactDamageTaken, float)                                                                           \
    X(SetJumpZVelocity, float)                                                                               \
    X(SetFlyingMode, bool)                                                                                   \
    X(SetMovementEnabled, bool)                                                                              \
    X(SetSpeedMultiplier, float)                                                                             \
    X(SetGravityScale, float)                                                                                \
    X(HideBone, const std::string&)                                                                          \
    X(UnHideBone, const std::string&)                                                                        \
    X(SetCameraOffset, const Vector&)

struct SCharacter final : kelvo::api::SActor<KelvoCharacter, SCharacter>
{
#define KELVO_CHARACTER_GETTER(Name, Result, Field)                                                          \
    Result Name() { return static_cast<Result>(GetEntity().Field); }
#define KELVO_CHARACTER_FORWARD(Name, Param)                                                                 \
    void Name(Param value) { GetEntity().Name(value); }
    KELVO_CHARACTER_SCRIPT_GETTERS(KELVO_CHARACTER_GETTER)
    KELVO_CHARACTER_SCRIPT_FORWARDS(KELVO_CHARACTER_FORWARD)
#undef KELVO_CHARACTER_GETTER
#undef KELVO_CHARACTER_FORWARD

    // The rest of the character's own methods (bodies in CharacterMethods.cpp).
    // Holding, grabbing and riding: a script orders (no "Interact" veto, no attempt events, a
    // seat's passenger is made to leave); the character's refusals are log lines.
    void EnterVehicle(SVehicle* vehicle, std::optional<uint32_t> seat);
    void PickUp(kelvo::scripting::UserdataPair item);
    void Drop();
    void GrabProp(SProp* prop);
    void UnGrabProp();
    void LeaveVehicle();
    std::optional<SVehicle*> GetVehicle();
    std::optional<SProp*> GetGrabbedProp();
    std::optional<kelvo::scripting::ScriptValue> GetPicked();
    void Respawn(std::optional<Vector> location, std::optional<Rotator> rotation);
    void SetRagdollMode(bool ragdoll);
    void SetCapsuleSize(float radius, float halfHeight);
    void SetBrakingSettings(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                            std::optional<float> d, std::optional<float> e, std::optional<float> f);
    void SetAccelerationSettings(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                                 std::optional<float> d, std::optional<float> e, std::optional<float> f,
                                 std::optional<float> g);
    void SetFOVMultiplier(float multiplier);
    void SetDamageMultiplier(const std::string& bone, float multiplier);
    float GetDamageMultiplier(const std::string& bone);
    void LookAt(const Vector& location);
    void SetGaitMode(int32_t mode);
    void SetStanceMode(int32_t mode);
    void SetWeaponAimMode(int32_t mode);
    void SetViewMode(int32_t mode);
    void PlayAnimation(const std::string& animation, std::optional<int32_t> slot, std::optional<bool> loop,
                       std::optional<float> blendIn, std::optional<float> blendOut, std::optional<float> playRate,
                       std::optional<bool> stopAll);
    void StopAnimation(std::optional<std::string> animation);
    int32_t ApplyDamage(int32_t damage, std::optional<std::string> bone, std::optional<int32_t> type,
                        std::optional<Vector> direction, std::optional<SPlayer*> instigator,
                        std::optional<kelvo::scripting::UserdataPair> causer);
    void SetInvulnerable(bool invulnerable);
    void Jump();
    // Walking orders for a character no player controls.
    void MoveTo(const Vector& location, std::optional<float> radius);
    void Follow(kelvo::scripting::UserdataPair target, std::optional<float> radius, std::optional<bool> stopOnSuccess,
                std::optional<bool> stopOnFailure, std::optional<float> interval);
    void StopMovement();
    Vector GetMovingTo();
    bool IsBoneHidden(const std::string& bone);
    void SetMorphTarget(const std::string& name, float weight);
    std::optional<SPlayer*> GetPlayer();
    std::unordered_map<std::string, float> GetCapsuleSize();
    Rotator GetControlRotation();
};
struct SLight final : kelvo::api::SActor<KelvoLight, SLight>
{
    void SetColor(const Color& color);
    // Any integer: the profile table is the clients'.
    void SetTextureLightProfile(int32_t profile);
};
struct SParticle final : kelvo::api::SActor<KelvoParticle, SParticle>
{
    void Reset();
    void SetParameterFloat(const std::string& name, float value);
    void SetParameterInt(const std::string& name, int32_t value);
    void SetParameterBool(const std::string& name, bool value);
    void SetParameterVector(const std::string& name, const Vector& value);
    void SetParameterColor(const std::string& name, const Color& value);
};
struct SProp final : kelvo::api::SActor<KelvoProp, SProp>
{
    // Spawned-here check.
    void SetPhysicsDamping(float linear, float angular);
    std::string GetAssetName();
    std::optional<SCharacter*> GetHandler();
    void SetGrabbable(bool grabbable);
    bool IsGrabbable();
};
struct SStaticMesh final : kelvo::api::SActor<KelvoStaticMesh, SStaticMesh>
{
    std::string GetMesh();
};
struct STextRender final : kelvo::api::SActor<KelvoTextRender, STextRender>
{
    void SetText(const std::string& text);
    // Deprecated: the "Tint" material parameter.
    void SetColor(const Color& color);
    // The enum arguments are checked against the script library's tables before anything changes.
    void SetFont(uint32_t font);
    void SetMaxSize(std::optional<float> width, std::optional<float> height, std::optional<bool> flag);
    void SetTextSettings(std::optional<float> first, std::optional<float> second, std::optional<float> third,
                         std::optional<uint32_t> horizontal, std::optional<uint32_t> vertical);
    void SetGlyphSettings(std::optional<float> first, std::optional<float> second,
                          std::optional<uint32_t> bevelType, std::optional<uint32_t> fourth,
                          std::optional<bool> flag);
};
struct STrigger final : kelvo::api::SActor<KelvoTrigger, STrigger>
{
    // Deprecated: SetExtent with (radius, 0, 0).
    void SetRadius(float radius);
    void SetExtent(const Vector& extent);
    // The overlap test of this trigger now; its events fire before the call returns.
    void ForceOverlapChecking();
};
struct SVehicle final : kelvo::api::SActor<KelvoVehicle, SVehicle>
{
    // Left-out arguments take the documented defaults of each setup.
    void SetEngineSetup(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                        std::optional<float> d, std::optional<float> e);
    void SetVehicleSetup(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                         std::optional<float> d, std::optional<float> e, std::optional<float> f,
                         std::optional<float> g, std::optional<float> h, std::optional<float> i);
    void SetDifferentialSetup(std::optional<int32_t> type, std::optional<float> a, std::optional<float> b,
                              std::optional<float> c, std::optional<float> d, std::optional<float> e,
                              std::optional<float> f);
    void SetTransmissionSetup(std::optional<bool> flag, std::optional<float> a, std::optional<float> b,
                              std::optional<float> c, std::optional<float> d);
    void SetSteeringWheelSetup(const Vector& location, float radius);
    void SetHeadlightsSetup(const Vector& location, std::optional<Color> color);
    void SetTaillightsSetup(const Vector& location);
    void SetWheel(int32_t index, const std::string& name, std::optional<float> v1, std::optional<float> v2,
                  std::optional<float> v3, std::optional<float> v4, std::optional<float> v5,
                  std::optional<float> v6, std::optional<float> v7, std::optional<float> v8,
                  std::optional<float> v9, std::optional<float> v10, std::optional<float> v11,
                  std::optional<float> v12, std::optional<float> v13, std::optional<float> v14,
                  std::optional<float> v15, std::optional<bool> flag, std::optional<Vector> offset);
    void SetDoor(int32_t index, const Vector& first, const Vector& second, const Rotator& rotation, float a,
                 float b);
    void SetHornSound(const std::string& reference);
    void Horn(bool on);
    void RecreatePhysics();
    void SetEngineStarted(bool on);
    void SetAutoStartEngine(bool on);
    float GetRPM();
    int32_t GetGear();
    std::optional<kelvo::scripting::ScriptValue> GetPassenger(int32_t seat);
    std::vector<kelvo::scripting::ScriptValue> GetPassengers();
    std::string GetAssetName();
};
struct SGrenade final : kelvo::api::SPickable<KelvoGrenade, SGrenade>
{
    // Five deprecated properties (each access logs its text) and two plain ones.
    float GetBaseDamageProperty();
    void SetBaseDamageProperty(float value);
    float GetMinimumDamageProperty();
    void SetMinimumDamageProperty(float value);
    float GetDamageInnerRadiusProperty();
    void SetDamageInnerRadiusProperty(float value);
    float GetDamageOuterRadiusProperty();
    void SetDamageOuterRadiusProperty(float value);
    float GetDamageFalloffProperty();
    void SetDamageFalloffProperty(float value);

    void Explode();
    void SetDamage(std::optional<float> baseDamage, std::optional<float> minimumDamage,
                   std::optional<float> innerRadius, std::optional<float> outerRadius, std::optional<float> falloff);
    void SetTimeToExplode(float seconds);
    void SetThrowForce(float force);
    float GetBaseDamage();
    float GetMinimumDamage();
    float GetDamageInnerRadius();
    float GetDamageOuterRadius();
    float GetDamageFalloff();
    float GetTimeToExplode();
    float GetThrowForce();
};
struct SMelee final : kelvo::api::SPickable<KelvoMelee, SMelee>
{
    void SetAnimationCharacterUse(const std::string& reference);
    void SetSoundUse(const std::string& reference);
    void SetBaseDamage(float value);
    void SetDamageSettings(float first, float second);
    void SetCooldown(float seconds);
    std::string GetAnimationCharacterUse();
    std::string GetSoundUse();
    float GetBaseDamage();
    float GetCooldown();
};
struct SWeapon final : kelvo::api::SPickable<KelvoWeapon, SWeapon>
{
    // The four deprecated properties: each access logs its text first.
    int32_t GetClipCapacityProperty();
    void SetClipCapacityProperty(int32_t value);
    int32_t GetBaseDamageProperty();
    void SetBaseDamageProperty(int32_t value);
    float GetSpreadProperty();
    void SetSpreadProperty(float value);
    float GetCadenceProperty();
    void SetCadenceProperty(float value);

    void SetClipCapacity(int32_t value);
    void SetDamage(int32_t value);
    void SetSpread(float value);
    void SetRecoil(float value);
    void SetWallbangSettings(float maxDistance, float damageMultiplier);
    void SetSightFOVMultiplier(float value);
    void SetCadence(float value);
    void SetAmmoClip(int32_t value);
    void SetAmmoBag(int32_t value);
    void SetSightTransform(const Vector& location, const Rotator& rotation);
    void SetLeftHandTransform(const Vector& location, const Rotator& rotation);
    void SetBulletColor(const Color& color);
    void SetRightHandOffset(const Vector& offset);
    void SetParticlesBulletTrail(const std::string& reference);
    void SetParticlesBarrel(const std::string& reference);
    void SetParticlesShells(const std::string& reference);
    void SetSoundDry(const std::string& reference);
    void SetSoundLoad(const std::string& reference);
    void SetSoundUnload(const std::string& reference);
    void SetSoundZooming(const std::string& reference);
    void SetSoundAim(const std::string& reference);
    void SetSoundFireLastBullets(const std::string& reference, std::optional<int32_t> lastBullets);
    void SetSoundFire(const std::string& reference);
    void SetAnimationReload(const std::string& reference, std::optional<float> playRate);
    void SetAnimationFire(const std::string& reference);
    void SetAnimationCharacterFire(const std::string& reference);
    void SetMagazineMesh(const std::string& reference);
    void SetHandlingMode(int32_t mode);
    void SetUsageSettings(bool canHoldUse, bool holdReleaseUse);
    void SetBulletSettings(uint32_t count, float second, uint32_t third, const Color& color);
    void SetAmmoSettings(uint32_t clip, uint32_t bag, std::optional<uint32_t> toReload,
                         std::optional<uint32_t> capacity);
    void Reload();

    int32_t GetClipCapacity();
    int32_t GetDamage();
    float GetSpread();
    float GetRecoil();
    float GetWallbangMaxDistance();
    float GetWallbangDamageMultiplier();
    float GetSightFOVMultiplier();
    float GetCadence();
    int32_t GetAmmoClip();
    int32_t GetAmmoBag();
    int32_t GetAmmoToReload();
    Color GetBulletColor();
    Vector GetLeftHandLocation();
    Rotator GetLeftHandRotation();
    Vector GetSightLocation();
    Rotator GetSightRotation();
    Vector GetRightHandOffset();
    int32_t GetHandlingMode();
    std::string GetAnimationCharacterFire();
    std::string GetAnimationFire();
    std::string GetMagazineMesh();
    std::string GetParticlesBulletTrail();
    std::string GetParticlesBarrel();
    std::string GetParticlesShells();
    std::string GetSoundDry();
    std::string GetSoundLoad();
    std::string GetSoundUnload();
    std::string GetSoundZooming();
    std::string GetSoundAim();
    std::string GetSoundFire();
    bool GetCanHoldUse();
    bool GetHoldReleaseUse();
    int32_t GetBulletCount();
};

namespace kelvo::api
{
enum class SharedTable : uint8_t
{
    Entity,
    Actor,
    Pickable,
};

// One row per entity wrapper type: what registration, construction and the spawn-without-wrapper
// path need to know of it.
#define KELVO_SCRIPT_ENTITY_TRAITS(SX, KelvoX, Name, Shared, SharedLast)                           \
    template <>                                                                                     \
    struct ScriptEntityTraits<SX>                                                                   \
    {                                                                                               \
        using Entity = KelvoX;                                                                      \
        static constexpr const char* kName = Name;                                                  \
        static constexpr SharedTable kShared = SharedTable::Shared;                                 \
        static constexpr bool kSharedLast = SharedLast;                                             \
    }
KELVO_SCRIPT_ENTITY_TRAITS(SCable, KelvoCable, "Cable", Entity, false);
KELVO_SCRIPT_ENTITY_TRAITS(SCharacter, KelvoCharacter, "Character", Actor, true);
KELVO_SCRIPT_ENTITY_TRAITS(SGrenade, KelvoGrenade, "Grenade", Pickable, false);
KELVO_SCRIPT_ENTITY_TRAITS(SMelee, KelvoMelee, "Melee", Pickable, false);
KELVO_SCRIPT_ENTITY_TRAITS(SLight, KelvoLight, "Light", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(SParticle, KelvoParticle, "Particle", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(SPlayer, KelvoPlayerController, "Player", Entity, true);
KELVO_SCRIPT_ENTITY_TRAITS(SProp, KelvoProp, "Prop", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(SStaticMesh, KelvoStaticMesh, "StaticMesh", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(STextRender, KelvoTextRender, "TextRender", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(STrigger, KelvoTrigger, "Trigger", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(SVehicle, KelvoVehicle, "Vehicle", Actor, false);
KELVO_SCRIPT_ENTITY_TRAITS(SWeapon, KelvoWeapon, "Weapon", Pickable, false);
#undef KELVO_SCRIPT_ENTITY_TRAITS

// Calls f.template operator()<SX>() for each of the thirteen wrapper types, in the order of the
// engine's classes.
template <class F>
void ForEachEntityWrapperType(F&& f)
{
    f.template operator()<SCable>();
    f.template operator()<SCharacter>();
    f.template operator()<SGrenade>();
    f.template operator()<SMelee>();
    f.template operator()<SLight>();
    f.template operator()<SParticle>();
    f.template operator()<SPlayer>();
    f.template operator()<SProp>();
    f.template operator()<SStaticMesh>();
    f.template operator()<STextRender>();
    f.template operator()<STrigger>();
    f.template operator()<SVehicle>();
    f.template operator()<SWeapon>();
}

// The script object of an entity as the wrapper type SX, or nothing (no entity, no object, or an
// object of another class).
template <class SX>
std::optional<SX*> WrapperOf(const KelvoEntity* entity)
{
    const UserdataPair object = entity != nullptr ? entity->GetScriptObject() : UserdataPair{};
    if (object.pointer == nullptr || object.typeId != kelvo::scripting::type_hash<SX>())
        return std::nullopt;
    return static_cast<SX*>(object.pointer);
}

// The wrapper behind a userdata of any entity type (or the common entity type), else null.
KelvoScriptingEntityBase* AsScriptingEntity(const UserdataPair& object);

// ---- spawn and release ----

// Announces a new wrapper to every engine that holds its class and fires "Spawn" (after replaying
// the entity's stored values as "ValueChange_I").
template <class SX>
void OnScriptingEntitySpawned(SX* wrapper)
{
    ScriptObjects<SX>().push_back(wrapper);
    const kelvo::scripting::PackageClassList& packages = kelvo::scripting::ClassesByPackage::Of<SX>();
    wrapper->AddReferences(static_cast<int32_t>(packages.size()));
    const UserdataPair object = wrapper->AsUserdata();
    for (const kelvo::scripting::PackageClass& entry : packages)
    {
        auto* cls = static_cast<kelvo::scripting::ClassBase*>(entry.cls);
        if (Engine* engine = cls != nullptr ? cls->GetEngine() : nullptr)
            engine->OnEntityCreated(object);
    }
    if (g_SuppressSpawnEvents)
        return;
    if (KelvoEntity* entity = wrapper->GetLiveEntity())
        kelvo::entities::ReplayEntityValues(*entity, [&packages](kelvo::scripting::ScriptArguments args) {
            kelvo::scripting::CallEventInPackages(packages, "ValueChange_I", args);
        });
    kelvo::scripting::CallEventInPackages(packages, "Spawn", {ScriptValue::Userdata(object)});
}

// Every engine's share of a wrapper's end (skipped while stopping): handlers on the object, the
// engine's live-object list, timers bound to it.
void ReleaseFromEngines(const UserdataPair& object, const kelvo::scripting::PackageClassList& packages);

template <class KelvoX, class SX>
void KelvoScriptingEntity<KelvoX, SX>::ReleaseScriptEntity()
{
    // A wrapper is announced once, so it stands in the list at most once.
    ScriptObjects<SX>().Remove(static_cast<SX*>(this));
    if (!IsStopping())
        ReleaseFromEngines(AsUserdata(), kelvo::scripting::ClassesByPackage::Of<SX>());
    if (KelvoEntity* entity = GetLiveEntity())
        entity->SetScriptObject(UserdataPair{});
    entity_ = nullptr;
    entityBase_ = nullptr;
    Release();
}

// Script "SetValue" on a live entity: refuses functions, stores (or erases with nil) the shared
// form, fires "ValueChange" with the value as given, and with sync keeps and broadcasts it.
void StoreEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value, bool sync);

template <class KelvoX, class SX>
void KelvoScriptingEntity<KelvoX, SX>::SetValue(const std::string& key, const ScriptValue& value,
                                                std::optional<bool> sync)
{
    // Synced values go out only from the server.
    StoreEntityValue(GetEntity(), key, value, sync.value_or(false) && IsServerSide());
}

// Reads a stored value (entity ids resolved) or the fallback.
ScriptValue ReadEntityValue(const KelvoEntity& entity, const std::string& key,
                            const std::optional<ScriptValue>& fallback);

template <class KelvoX, class SX>
ScriptValue KelvoScriptingEntity<KelvoX, SX>::GetValue(const std::string& key, std::optional<ScriptValue> fallback)
{
    return ReadEntityValue(GetEntity(), key, fallback);
}

template <class KelvoX, class SX>
void KelvoScriptingEntity<KelvoX, SX>::Destroy()
{
    KelvoX& entity = GetEntity();
    if (!entity.IsSpawnedHere())
        throw std::runtime_error(kDestroyNotSpawnedHere);
    DestroyEntityFromScript(entity);
}

// The engines' release of a wrapper (a script state finalised its value of the object).
template <class SX>
void ReleaseFromScriptState(SX* wrapper)
{
    if (wrapper != nullptr)
        wrapper->Release();
}

// Makes the wrapper of an entity spawned without one (a player's controller) and announces it.
template <class SX>
SX* CreateWrapperForEntity(typename ScriptEntityTraits<SX>::Entity& entity)
{
    auto* wrapper = new SX();
    wrapper->Attach(&entity);
    entity.SetScriptObject(wrapper->AsUserdata());
    OnScriptingEntitySpawned(wrapper);
    return wrapper;
}
} // namespace kelvo::api
