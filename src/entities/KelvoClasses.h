// The thirteen concrete entity classes, the only ones ever instantiated. Each has its class
// name and class hash and registers its own network methods after those of its parts.
// The bodies here do nothing: the behaviour of each method comes with its class.
#pragma once

#include "entities/ConstructionRecords.h"
#include "entities/KelvoMixins.h"
#include "entities/TriggerOverlaps.h"

#include <map>
#include <unordered_set>

#define KELVO_CABLE_NETWORK_METHODS(X)                                                                       \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(AttachCableTo, 1, Default, Exact)                                                                      \
    X(DetachCable, 1, Default, Exact)                                                                        \
    X(SetRenderingSettings, 1, Default, Exact)                                                               \
    X(SetForces, 1, Default, Exact)                                                                          \
    X(SetCableSettings, 1, Default, Exact)                                                                   \
    X(SetLinearLimits, 1, Default, Exact)                                                                    \
    X(SetAngularLimits, 1, Default, Exact)
class KelvoCable : public virtual KelvoActor, public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoCable, "Cable")
    KELVO_NETWORK_PART(KELVO_CABLE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataCable&, const IntStringMap&,
                                const StringFloatMap&, const StringColorMap&, const StringStringMap&,
                                const std::string&, const StringValueMap&);
    // Attaches the start (start true) or the end to an actor at a bone; the last two vectors
    // are the clients' and are replaced by the server's own. False when refused, or when
    // loosening that end first destroyed the cable.
    virtual bool AttachCableTo(KelvoNetworkEntity target, const std::string& bone, const Vector& relative,
                               bool start, const Vector&, const Vector&);
    // Loosens one end; an end that comes loose ends the cable.
    virtual void DetachCable(bool start);
    virtual void SetRenderingSettings(float first, uint32_t second, float third);
    virtual void SetForces(const Vector& force, float value);
    virtual void SetCableSettings(float first, uint32_t second, uint32_t third);
    virtual void SetLinearLimits(KelvoConstraintMotion x, KelvoConstraintMotion y, KelvoConstraintMotion z,
                                 float limit, float second, bool flag, float third, float fourth);
    virtual void SetAngularLimits(KelvoConstraintMotion x, KelvoConstraintMotion y, KelvoConstraintMotion z,
                                  float first, float second, float third);

    // A cable's ends replace the actor's own attachment: AttachTo attaches the start (the rule and
    // the life span do not apply), Detach loosens the start.
    bool AttachTo(KelvoNetworkEntity target, AttachmentRule rule, const std::string& socket,
                  float lifeSpan) override;
    void Detach() override;
    void OnDetached(KelvoActor* from) override;
    void ApplyConstructionState() override;
    void OnDestroy() override;

    // The actors holding the ends (null when loose); the start's is the cable's parent.
    KelvoActor* GetStartActor() const { return GetAttachParent(); }
    KelvoActor* GetEndActor() const { return m_EndActor; }

    // Construction state: the record as the cable holds it (sent unchanged).
    kelvo::entities::ConstructionDataCable Record;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;

  private:
    KelvoActor* m_EndActor = nullptr;
};

#define KELVO_CHARACTER_NETWORK_METHODS(X)                                                                   \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetMesh, 1, Default, Exact)                                                                            \
    X(SetDeathSound, 1, Default, Exact)                                                                      \
    X(SetPainSound, 1, Default, Exact)                                                                       \
    X(SetParachuteTexture, 1, Default, Exact)                                                                \
    X(PickUp, 1, Default, Exact)                                                                             \
    X(Drop, 1, Default, Exact)                                                                               \
    X(Grab, 1, Default, Exact)                                                                               \
    X(UnGrab, 1, Default, Exact)                                                                             \
    X(EnterVehicle, 1, Default, Exact)                                                                       \
    X(LeaveVehicle, 1, Default, Exact)                                                                       \
    X(OnHighlight, 1, Default, Exact)                                                                        \
    X(MoveForward, 1, Default, Exact)                                                                        \
    X(MoveRight, 1, Default, Exact)                                                                          \
    X(SetAxisTurn, 1, Default, Exact)                                                                        \
    X(SetFallingMode, 1, Default, Exact)                                                                     \
    X(SetGaitMode, 1, Default, Exact)                                                                        \
    X(SetRagdollMode, 1, Default, Exact)                                                                     \
    X(SetMovementEnabled, 1, Default, Exact)                                                                 \
    X(SetStanceMode, 1, Default, Exact)                                                                      \
    X(SetSwimmingMode, 1, Default, Exact)                                                                    \
    X(SetViewMode, 1, Default, Exact)                                                                        \
    X(SetWeaponAimMode, 1, Default, Exact)                                                                   \
    X(SetSpeedMultiplier, 1, Default, Exact)                                                                 \
    X(SetFlyingMode, 1, Default, Exact)                                                                      \
    X(SetGravityScale, 1, Default, Exact)                                                                    \
    X(SetBrakingSettings, 1, Default, Exact)                                                                 \
    X(SetAccelerationSettings, 1, Default, Exact)                                                            \
    X(SetCameraMode, 1, Default, Exact)                                                                      \
    X(SetCanDrop, 1, Default, Exact)                                                                         \
    X(SetCanPunch, 1, Default, Exact)                                                                        \
    X(SetCanAim, 1, Default, Exact)                                                                          \
    X(SetCanCrouch, 1, Default, Exact)                                                                       \
    X(SetCanDeployParachute, 1, Default, Exact)                                                              \
    X(SetCanSprint, 1, Default, Exact)                                                                       \
    X(SetCanGrabProps, 1, Default, Exact)                                                                    \
    X(SetCanPickupPickables, 1, Default, Exact)                                                              \
    X(SetPunchDamage, 1, Default, Exact)                                                                     \
    X(SetFallDamageTaken, 1, Default, Exact)                                                                 \
    X(SetImpactDamageTaken, 1, Default, Exact)                                                               \
    X(SetFOVMultiplier, 1, Default, Exact)                                                                   \
    X(SetJumpZVelocity, 1, Default, Exact)                                                                   \
    X(SetCameraOffset, 1, Default, Exact)                                                                    \
    X(SetCapsuleSize, 1, Default, Exact)                                                                     \
    X(Punch, 1, Default, Exact)                                                                              \
    X(Jump, 1, Default, Exact)                                                                               \
    X(SetMorphTarget, 1, Default, Exact)                                                                     \
    X(SetAimingAt, 1, Default, Exact)                                                                        \
    X(PlayAnimation, 1, Default, Exact)                                                                      \
    X(StopAnimation, 1, Default, Exact)
class KelvoProp;
class KelvoVehicle;
class KelvoCharacter : public virtual KelvoPawn,
                       public virtual KelvoDamageable,
                       public virtual KelvoAttachable,
                       public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoCharacter, "Character")
    KELVO_NETWORK_PART(KELVO_CHARACTER_NETWORK_METHODS)
    const char* GetLoggedMesh() const override { return Mesh.c_str(); }

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataCharacter&, const std::string&,
                                const StringMeshMap&, const StringStringMap&, const StringList&,
                                const IntStringMap&, const StringFloatMap&, const StringColorMap&,
                                const StringStringMap&, const std::string&, const StringFloatMap&,
                                const std::string&, const std::string&, const std::string&,
                                const StringValueMap&);
    // Asset references are resolved (the mesh empties the hidden bones first), then stored and sent.
    virtual void SetMesh(const std::string& mesh);
    virtual void SetDeathSound(const std::string& sound);
    virtual void SetPainSound(const std::string& sound);
    virtual void SetParachuteTexture(const std::string& texture);
    // Holding one item, grabbing one prop, sitting in one seat. A request (the flag of PickUp and
    // Grab true) runs the "Interact" veto first; a forced entry or departure skips the attempt
    // events, and a forced entry makes the seat's passenger leave. Each relation change is sent,
    // then the other side is told (it hands its authority to this character's player).
    virtual void PickUp(KelvoNetworkEntity item, bool requested);
    // A requested drop respects the can-drop flag.
    virtual void Drop(bool requested);
    virtual void Grab(KelvoNetworkEntity prop, bool requested);
    // The impulse is only relayed.
    virtual void UnGrab(const Vector& impulse);
    virtual void EnterVehicle(KelvoNetworkEntity vehicle, int32_t seat, bool forced);
    virtual void LeaveVehicle(bool forced);
    virtual void OnHighlight(bool highlighted, KelvoNetworkEntity entity);
    // Movement input, stored and relayed (the turn unreliably).
    virtual void MoveForward(float input);
    virtual void MoveRight(float input);
    virtual void SetAxisTurn(float input);
    // Mode setters: the change event (character, old, new) fires first and cannot cancel; then the
    // mode is stored and sent. The flag is only relayed.
    virtual void SetFallingMode(uint8_t mode);
    virtual void SetGaitMode(uint8_t mode, bool flag);
    virtual void SetRagdollMode(bool ragdoll, bool flag);
    virtual void SetMovementEnabled(bool enabled);
    virtual void SetStanceMode(uint8_t mode, bool flag);
    virtual void SetSwimmingMode(uint8_t mode);
    virtual void SetViewMode(uint8_t mode, bool flag);
    virtual void SetWeaponAimMode(uint8_t mode, bool flag);
    virtual void SetSpeedMultiplier(float multiplier);
    virtual void SetFlyingMode(bool flying);
    virtual void SetGravityScale(float scale);
    virtual void SetBrakingSettings(float a, float b, float c, float d, float e, float f);
    virtual void SetAccelerationSettings(float a, float b, float c, float d, float e, float f, float g);
    virtual void SetCameraMode(uint8_t);
    virtual void SetCanDrop(bool);
    virtual void SetCanPunch(bool);
    virtual void SetCanAim(bool);
    virtual void SetCanCrouch(bool);
    virtual void SetCanDeployParachute(bool);
    virtual void SetCanSprint(bool);
    virtual void SetCanGrabProps(bool);
    virtual void SetCanPickupPickables(bool);
    virtual void SetPunchDamage(float);
    virtual void SetFallDamageTaken(float);
    virtual void SetImpactDamageTaken(float);
    virtual void SetFOVMultiplier(float);
    virtual void SetJumpZVelocity(float);
    // The camera offset is a client's own setting: the server keeps nothing and relays nothing.
    virtual void SetCameraOffset(const Vector& offset);
    virtual void SetCapsuleSize(float radius, float halfHeight);
    virtual void Punch(uint8_t type);
    virtual void Jump(bool flag);
    virtual void SetMorphTarget(const std::string& name, float weight);
    // Reliable when the flag is set, unreliable otherwise.
    virtual void SetAimingAt(const Vector& location, bool flag);
    virtual void PlayAnimation(const std::string& animation, int32_t slot, bool loop, float blendIn, float blendOut,
                               float playRate, bool stopAll);
    virtual void StopAnimation(const std::string& animation);

    // Gravity of a character is its gravity scale: 1.0 on, 0.0 off; the actor's own switch
    // and its network method are not used.
    void SetGravityEnabled(bool enabled) override { SetGravityScale(enabled ? 1.0f : 0.0f); }

    // Orders only reach a character that walks by itself (no player possesses it, movement on, no
    // ragdoll); a completed move fires "MoveCompleted" and reaches every client.
    void MoveTo(const Vector& target, float acceptanceRadius) override;
    bool OnMoveCompleted(const Vector_Uncompressed& location, bool succeeded) override;
    // ---- overrides of the parts' operations ----
    // Whoever controls the character also simulates what it holds, and the vehicle it drives.
    void SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs) override;
    void SetLocation(const Vector& location, bool send) override;
    void Respawn(const Vector& location, const Rotator& rotation) override;
    // Fires "TakeDamage"; a character without a script object takes no damage.
    bool OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                      const Vector_NetQuantizeNormal& from, KelvoNetworkEntity instigator,
                      KelvoNetworkEntity causer) override;
    void OnDeath() override;
    void OnUnPossessed() override;
    void OnDestroy() override;
    // A character riding on another actor does not walk; it walks again once it is let go.
    void OnAttached() override;
    void OnDetached(KelvoActor* from) override;
    // A copy rebuilt from its settings takes up its item, prop and seat again.
    void ApplyConstructionState() override;

    // The other side of a relation ends it (an item attached elsewhere or destroyed, a prop
    // likewise, a vehicle destroyed): the character forgets it without messages or events.
    void ClearPickable();
    void ClearGrabbedProp();
    void ClearVehicle();
    // What the character holds, grabs and rides (null when nothing, or when it is going).
    KelvoPickable* GetPicked() const;
    KelvoProp* GetGrabbedProp() const;
    KelvoVehicle* GetVehicle() const;
    int32_t GetVehicleSeat() const { return Record.VehicleSeat; }

    // Construction state: the settings copy (refreshed by the spawn message) and the texts.
    mutable kelvo::entities::ConstructionDataCharacter Record;
    std::string Mesh;
    std::string DeathSound;
    std::string PainSound;
    std::string ParachuteTexture;
    StringFloatMap MorphTargets;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

// A player asks; it never orders. Its pick-up and grab always run the "Interact" veto, its drop
// respects the can-drop flag, and its entry or departure is never forced (the attempt events run,
// a seated passenger stays seated): the flag a client sends is brought into that form before the
// call runs.
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoCharacter::PickUp> : kelvo::entities::ClientFlagIs<true>
{
};
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoCharacter::Drop> : kelvo::entities::ClientFlagIs<true>
{
};
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoCharacter::Grab> : kelvo::entities::ClientFlagIs<true>
{
};
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoCharacter::EnterVehicle> : kelvo::entities::ClientFlagIs<false>
{
};
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoCharacter::LeaveVehicle> : kelvo::entities::ClientFlagIs<false>
{
};

#define KELVO_GRENADE_NETWORK_METHODS(X)                                                                     \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetDamage, 1, Default, Exact)                                                                          \
    X(Explode, 1, Default, Exact)                                                                            \
    X(SetTimeToExplode, 1, Default, Exact)                                                                   \
    X(SetThrowForce, 1, Default, Exact)                                                                      \
    X(SetBaseDamage, 1, Default, Exact)                                                                      \
    X(SetMinimumDamage, 1, Default, Exact)                                                                   \
    X(SetDamageInnerRadius, 1, Default, Exact)                                                               \
    X(SetDamageOuterRadius, 1, Default, Exact)                                                               \
    X(SetDamageFalloff, 1, Default, Exact)
class KelvoGrenade : public virtual KelvoPickable
{
    KELVO_ENTITY_CLASS(KelvoGrenade, "Grenade")
    KELVO_NETWORK_PART(KELVO_GRENADE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataGrenade&, const std::string&,
                                const std::string&, const std::string&, const std::string&,
                                const std::string&, const StringMeshMap&, const StringStringMap&,
                                const StringList&, const IntStringMap&, const StringFloatMap&,
                                const StringColorMap&, const StringStringMap&, const std::string&,
                                const StringValueMap&);
    virtual void SetDamage(float baseDamage, float minimumDamage, float innerRadius, float outerRadius,
                           float falloff);
    // Disarms, tells the clients, fires "Explode" and destroys the grenade.
    virtual void Explode();
    virtual void SetTimeToExplode(float);
    virtual void SetThrowForce(float);
    virtual void SetBaseDamage(float);
    virtual void SetMinimumDamage(float);
    virtual void SetDamageInnerRadius(float);
    virtual void SetDamageOuterRadius(float);
    virtual void SetDamageFalloff(float);

    kelvo::entities::ConstructionDataPickable& PickableBlock() override { return Settings.Item; }
    // Released by its holder the first time, the grenade is thrown: dropped and armed.
    void ReleaseUse(bool flag) override;
    // Remembers the player of the character that took it last.
    void OnPickUp(KelvoCharacter& character) override;
    // Counts an armed fuse down; at 0 the grenade explodes.
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return KelvoPickable::NeedsTick() || CountingDown; }

    // Construction state: the seven settings (in record order; the item part of this copy is
    // never sent), the particle and sound assets and the countdown.
    kelvo::entities::ConstructionDataGrenade Settings;
    std::string Particle;
    std::string Sound;
    float Countdown = 0.0f;
    bool CountingDown = false;
    // The entity id of the player controller whose character picked the grenade up last (0: none);
    // a client's report of its explosion damage names this player as the instigator.
    uint32_t LastHolderPlayer = 0;
    // The player who answers for the explosion of the grenade with that id: its last holder's
    // player, kept for the latest explosions since the damage they cause is reported after the
    // grenade is gone. 0 when unknown.
    static uint32_t InstigatorOfExplosion(uint32_t grenadeId);
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

#define KELVO_LIGHT_NETWORK_METHODS(X)                                                                       \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetColor, 1, Default, Exact)                                                                           \
    X(SetTextureLightProfile, 1, Default, Exact)
class KelvoLight : public virtual KelvoActor, public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoLight, "Light")
    KELVO_NETWORK_PART(KELVO_LIGHT_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataLight&, const IntStringMap&,
                                const StringFloatMap&, const StringColorMap&, const StringStringMap&,
                                const std::string&, const StringValueMap&);
    virtual void SetColor(const Color& color);
    virtual void SetTextureLightProfile(KelvoLightProfile profile);

    // Construction state: the record copy, refreshed by the spawn message.
    mutable kelvo::entities::ConstructionDataLight Record;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

#define KELVO_MELEE_NETWORK_METHODS(X)                                                                       \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetAnimationCharacterUse, 1, Default, Exact)                                                           \
    X(SetSoundUse, 1, Default, Exact)                                                                        \
    X(SetDamageSettings, 1, Default, Exact)                                                                  \
    X(SetBaseDamage, 1, Default, Exact)                                                                      \
    X(SetCooldown, 1, Default, Exact)
class KelvoMelee : public virtual KelvoPickable
{
    KELVO_ENTITY_CLASS(KelvoMelee, "Melee")
    KELVO_NETWORK_PART(KELVO_MELEE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataMelee&, const std::string&,
                                const std::string&, const std::string&, const std::string&,
                                const std::string&, const StringMeshMap&, const StringStringMap&,
                                const StringList&, const IntStringMap&, const StringFloatMap&,
                                const StringColorMap&, const StringStringMap&, const std::string&,
                                const StringValueMap&);
    virtual void SetAnimationCharacterUse(const std::string& reference);
    virtual void SetSoundUse(const std::string& reference);
    virtual void SetDamageSettings(float first, float second);
    virtual void SetBaseDamage(float);
    virtual void SetCooldown(float);

    kelvo::entities::ConstructionDataPickable& PickableBlock() override { return Record.Item; }

    // Construction state: the record copy (refreshed by the spawn message) and the texts.
    mutable kelvo::entities::ConstructionDataMelee Record;
    std::string AnimationCharacterUse;
    std::string SoundUse;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

#define KELVO_PARTICLE_NETWORK_METHODS(X)                                                                    \
    X(Reset, 1, Default, Exact)                                                                              \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetParameterFloat, 1, Default, Exact)                                                                  \
    X(SetParameterInt, 1, Default, Exact)                                                                    \
    X(SetParameterBool, 1, Default, Exact)                                                                   \
    X(SetParameterVector, 1, Default, Exact)                                                                 \
    X(SetParameterColor, 1, Default, Exact)
class KelvoParticle : public virtual KelvoActor
{
    KELVO_ENTITY_CLASS(KelvoParticle, "Particle")
    KELVO_NETWORK_PART(KELVO_PARTICLE_NETWORK_METHODS)

    // Network methods, in registration order.
    // Tells the clients to restart the effect; nothing is kept.
    virtual void Reset();
    virtual void OnConstruction(const kelvo::entities::ConstructionDataParticle&, const std::string&,
                                const StringColorMap&, const StringVectorMap&, const StringFloatMap&,
                                const StringIntMap&, const StringBoolMap&, const StringValueMap&);
    virtual void SetParameterFloat(const std::string& name, float value);
    virtual void SetParameterInt(const std::string& name, int32_t value);
    virtual void SetParameterBool(const std::string& name, bool value);
    virtual void SetParameterVector(const std::string& name, const Vector& value);
    virtual void SetParameterColor(const std::string& name, const Color& value);

    // Construction state: the two flags (in the record), the asset and the parameter maps.
    kelvo::entities::ConstructionDataParticle Record;
    std::string Asset;
    StringColorMap ColorParameters;
    StringVectorMap VectorParameters;
    StringFloatMap FloatParameters;
    StringIntMap IntParameters;
    StringBoolMap BoolParameters;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

// The player controller is declared in its own header (its behaviour is the players' road).
#include "entities/KelvoPlayerController.h"

#define KELVO_PROP_NETWORK_METHODS(X)                                                                        \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetGrabbable, 1, Default, Exact)                                                                       \
    X(SetDamping, 1, Default, Exact)
class KelvoProp : public virtual KelvoActor, public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoProp, "Prop")
    KELVO_NETWORK_PART(KELVO_PROP_NETWORK_METHODS)
    const char* GetLoggedMesh() const override { return Mesh.c_str(); }

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataProp&, const std::string&,
                                const IntStringMap&, const StringFloatMap&, const StringColorMap&,
                                const StringStringMap&, const std::string&, const StringValueMap&);
    // Both are kept in the record and relayed from the side that spawned the prop.
    virtual void SetGrabbable(bool grabbable);
    virtual void SetDamping(float linear, float angular);

    // The hand-over to and from a grabbing character: its player simulates a grabbed prop.
    virtual void OnGrab(KelvoCharacter& character);
    virtual void OnUnGrab(bool flag);
    // The grabbing character (null when free or its grabber is gone).
    KelvoCharacter* GetGrabber() const;

    // A grabbed prop follows its grabber: movement of its own is refused.
    bool TranslateTo(const Vector& target, float duration, float exponent) override;
    bool RotateTo(const Rotator& target, float duration, float exponent) override;
    void SetLocation(const Vector& location, bool send) override;
    void SetRotation(const Rotator& rotation, bool send) override;
    void OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b) override;
    // A prop has no health: a damage report is only its "TakeDamage" event (false when cancelled or
    // when there is no script object to tell).
    bool OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                      const Vector_NetQuantizeNormal& direction, KelvoNetworkEntity instigator,
                      KelvoNetworkEntity causer) override;
    void OnAttached() override;
    void OnDestroy() override;

    // Construction state: the record copy (refreshed by the spawn message) and the mesh.
    mutable kelvo::entities::ConstructionDataProp Record;
    std::string Mesh;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;

  private:
    // Kept by id, so a grabber destroyed first leaves nothing dangling.
    uint32_t m_GrabberId = 0;
};

#define KELVO_STATIC_MESH_NETWORK_METHODS(X) X(OnConstruction, 1, ServerOnly, Exact)
class KelvoStaticMesh : public virtual KelvoActor, public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoStaticMesh, "StaticMesh")
    KELVO_NETWORK_PART(KELVO_STATIC_MESH_NETWORK_METHODS)
    const char* GetLoggedMesh() const override { return Mesh.c_str(); }

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataStaticMesh&, const std::string&,
                                const IntStringMap&, const StringFloatMap&, const StringColorMap&,
                                const StringStringMap&, const std::string&, const StringValueMap&);
    // A static mesh has no health: a damage report is only its "TakeDamage" event (false when a
    // handler cancelled it, or when there is no script object to tell).
    bool OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                      const Vector_NetQuantizeNormal& direction, KelvoNetworkEntity instigator,
                      KelvoNetworkEntity causer) override;

    // Construction state: the record copy (refreshed by the spawn message) and the mesh.
    mutable kelvo::entities::ConstructionDataStaticMesh Record;
    std::string Mesh;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

#define KELVO_TEXT_RENDER_NETWORK_METHODS(X)                                                                 \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetColor, 1, Default, Exact)                                                                           \
    X(SetText, 1, Default, Exact)                                                                            \
    X(SetFont, 1, Default, Exact)                                                                            \
    X(SetMaxSize, 1, Default, LastBoolOptional)                                                              \
    X(SetGlyphSettings, 1, Default, LastBoolOptional)                                                        \
    X(SetTextSettings, 1, Default, LastBoolOptional)
class KelvoTextRender : public virtual KelvoActor, public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoTextRender, "TextRender")
    KELVO_NETWORK_PART(KELVO_TEXT_RENDER_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataTextRender&, const std::string&,
                                const IntStringMap&, const StringFloatMap&, const StringColorMap&,
                                const StringStringMap&, const std::string&, const StringValueMap&);
    // Deprecated: the colour is the material parameter "Tint".
    virtual void SetColor(const Color& color);
    virtual void SetText(const std::string& text);
    // Font types past the last one become the first.
    virtual void SetFont(uint32_t font);
    // The last flag of these three is neither kept nor sent (clients take a missing flag as false).
    virtual void SetMaxSize(float width, float height, bool flag, bool);
    virtual void SetGlyphSettings(float first, float second, int32_t third, uint32_t fourth, bool flag, bool);
    virtual void SetTextSettings(float first, float second, float third, uint32_t horizontal,
                                 uint32_t vertical, bool);

    // Construction state: the record copy (refreshed by the spawn message) and the text.
    mutable kelvo::entities::ConstructionDataTextRender Record;
    std::string Text;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};

#define KELVO_TRIGGER_NETWORK_METHODS(X)                                                                     \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetExtent, 1, Default, Exact)                                                                          \
    X(OnBeginOverlap, 1, Default, Exact)                                                                     \
    X(OnEndOverlap, 1, Default, Exact)
class KelvoTrigger : public virtual KelvoActor
{
    KELVO_ENTITY_CLASS(KelvoTrigger, "Trigger")
    KELVO_NETWORK_PART(KELVO_TRIGGER_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataTrigger&, const StringValueMap&);
    virtual void SetExtent(const Vector&);
    // A client reports an overlap it saw: the event fires at once; the server's own overlap set
    // does not change.
    void OnBeginOverlap(KelvoNetworkEntity actor);
    void OnEndOverlap(KelvoNetworkEntity actor);

    // Attached, a trigger sits at its parent's location plus its relative location, turned by the
    // parent's rotation plus its relative rotation (component by component).
    Vector GetLocation() const override;
    Rotator GetRotation() const override;
    // The volume as the overlap test reads it now (the box turns by the stored rotation).
    kelvo::entities::TriggerVolume GetVolume() const;
    // Tests every live actor at once and fires what changed before returning (main thread).
    void CheckOverlaps();
    // Delivers at most one queued overlap event, then the actor's tick.
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return true; }
    void OnDestroy() override;

    // Whether this trigger's script has heard the actor enter and not yet leave.
    bool HasReportedInside(uint32_t actorId) const { return m_ReportedInside.count(actorId) != 0; }
    // The actor is being destroyed while inside: "EndOverlap" fires now.
    void ReportLeavingActor(KelvoActor& actor);

    // Construction state: the record copy (refreshed by the spawn message).
    mutable kelvo::entities::ConstructionDataTrigger Record;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;

  private:
    // Fires the event for an actor still alive (else the Verbose line) and keeps what the script
    // has been told.
    void Deliver(const kelvo::entities::OverlapEvent& event);
    void FireOverlap(bool begin, const KelvoEntity& actor);
    std::unordered_set<uint32_t> m_ReportedInside;
};

#define KELVO_VEHICLE_NETWORK_METHODS(X)                                                                     \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(SetWheel, 1, Default, Exact)                                                                           \
    X(RecreatePhysics, 1, Default, Exact)                                                                    \
    X(SetDoor, 1, Default, Exact)                                                                            \
    X(SetHandbrakeInput, 1, Default, Exact)                                                                  \
    X(SetHornSound, 1, Default, Exact)                                                                       \
    X(SetSteeringWheelSetup, 1, Default, Exact)                                                              \
    X(SetHeadlightsSetup, 1, Default, Exact)                                                                 \
    X(SetTaillightsSetup, 1, Default, Exact)                                                                 \
    X(SetEngineSetup, 1, Default, Exact)                                                                     \
    X(SetDifferentialSetup, 1, Default, Exact)                                                               \
    X(SetTransmissionSetup, 1, Default, Exact)                                                               \
    X(SetVehicleSetup, 1, Default, Exact)                                                                    \
    X(Horn, 1, Default, Exact)                                                                               \
    X(SetEngineStarted, 1, Default, Exact)                                                                   \
    X(SetbAutoStartEngine, 1, Default, Exact)
class KelvoVehicle : public virtual KelvoActor,
                     public virtual KelvoAttachable,
                     public virtual KelvoMaterialable
{
    KELVO_ENTITY_CLASS(KelvoVehicle, "Vehicle")
    KELVO_NETWORK_PART(KELVO_VEHICLE_NETWORK_METHODS)
    const char* GetLoggedMesh() const override { return Mesh.c_str(); }

    // Network methods, in registration order.
    virtual void OnConstruction(const kelvo::entities::ConstructionDataVehicle&, const std::string&,
                                const DoorList&, const StringMeshMap&, const StringStringMap&,
                                const StringList&, const IntStringMap&, const StringFloatMap&,
                                const StringColorMap&, const StringStringMap&, const std::string&,
                                const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&, const StringValueMap&);
    // Wheels 0 to 3 only; any other index is refused with an Error.
    virtual void SetWheel(int32_t index, const KelvoVehicleWheelData& wheel);
    virtual void RecreatePhysics();
    virtual void SetDoor(int32_t index, const Vector& first, const Vector& second, const Rotator& rotation,
                         float a, float b);
    virtual void SetHandbrakeInput(bool on);
    virtual void SetHornSound(const std::string& reference);
    virtual void SetSteeringWheelSetup(const Vector& location, float radius);
    virtual void SetHeadlightsSetup(const Vector& location, const Color& color);
    virtual void SetTaillightsSetup(const Vector& location);
    virtual void SetEngineSetup(float a, float b, float c, float d, float e);
    virtual void SetDifferentialSetup(int32_t type, float a, float b, float c, float d, float e, float f);
    virtual void SetTransmissionSetup(bool flag, float a, float b, float c, float d);
    virtual void SetVehicleSetup(float a, float b, float c, float d, float e, float f, float g, float h, float i);
    virtual void Horn(bool on);
    virtual void SetEngineStarted(bool on);
    virtual void SetbAutoStartEngine(bool);

    // A character took or left a seat (seat 0 drives: its player simulates the vehicle).
    void CharacterEntered(KelvoCharacter& character, int32_t seat);
    void CharacterLeft(KelvoCharacter& character, int32_t seat);
    // The character in a seat (null when empty or gone).
    KelvoCharacter* GetPassenger(int32_t seat) const;
    const std::map<int32_t, uint32_t>& Passengers() const { return m_Passengers; }

    void OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b) override;
    void OnDestroy() override;

    // Queries with fixed answers on the server.
    virtual float GetRPM() const { return 0.0f; }
    virtual int32_t GetGear() const { return 0; }

    // Construction state: the setup copy (refreshed by the spawn message), mesh, doors, sounds.
    mutable kelvo::entities::ConstructionDataVehicle Record;
    std::string Mesh;
    DoorList Doors;
    std::string HornSound;
    std::string BrakeSound;
    std::string EngineSound;
    std::string EngineStartSound;
    std::string DoorSound;
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;

  private:
    // Seat to character id, in seat order; ids so a passenger destroyed first leaves nothing dangling.
    std::map<int32_t, uint32_t> m_Passengers;
};

#define KELVO_WEAPON_NETWORK_METHODS(X)                                                                      \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(Fire, 1, Default, Exact)                                                                               \
    X(SetAmmoClip, 1, Default, Exact)                                                                        \
    X(SetSightTransform, 1, Default, Exact)                                                                  \
    X(SetBulletSettings, 1, Default, Exact)                                                                  \
    X(SetUsageSettings, 1, Default, Exact)                                                                   \
    X(SetAmmoSettings, 1, Default, Exact)                                                                    \
    X(SetWallbangSettings, 1, Default, Exact)                                                                \
    X(SetLeftHandTransform, 1, Default, Exact)                                                               \
    X(OnReload, 1, Default, Exact)                                                                           \
    X(SetParticlesBulletTrail, 1, Default, Exact)                                                            \
    X(SetParticlesBarrel, 1, Default, Exact)                                                                 \
    X(SetParticlesShells, 1, Default, Exact)                                                                 \
    X(SetSoundDry, 1, Default, Exact)                                                                        \
    X(SetSoundLoad, 1, Default, Exact)                                                                       \
    X(SetSoundUnload, 1, Default, Exact)                                                                     \
    X(SetSoundZooming, 1, Default, Exact)                                                                    \
    X(SetSoundAim, 1, Default, Exact)                                                                        \
    X(SetSoundFire, 1, Default, Exact)                                                                       \
    X(SetSoundFireLastBullets, 1, Default, Exact)                                                            \
    X(SetAnimationReload, 1, Default, Exact)                                                                 \
    X(SetAnimationFire, 1, Default, Exact)                                                                   \
    X(SetAnimationCharacterFire, 1, Default, Exact)                                                          \
    X(SetMagazineMesh, 1, Default, Exact)                                                                    \
    X(SetAmmoBag, 1, Default, Exact)                                                                         \
    X(SetBaseDamage, 1, Default, Exact)                                                                      \
    X(SetBaseSpread, 1, Default, Exact)                                                                      \
    X(SetRecoil, 1, Default, Exact)                                                                          \
    X(SetBulletCount, 1, Default, Exact)                                                                     \
    X(SetBulletColor, 1, Default, Exact)                                                                     \
    X(SetSightFOVMultiplier, 1, Default, Exact)                                                              \
    X(SetRightHandOffset, 1, Default, Exact)                                                                 \
    X(SetCadenceUsage, 1, Default, Exact)                                                                    \
    X(SetAnimationReloadPlayRate, 1, Default, Exact)                                                         \
    X(SetHandlingMode, 1, Default, Exact)                                                                    \
    X(SetClipCapacity, 1, Default, Exact)
class KelvoWeapon : public virtual KelvoPickable
{
    KELVO_ENTITY_CLASS(KelvoWeapon, "Weapon")
    KELVO_NETWORK_PART(KELVO_WEAPON_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void
    OnConstruction(const kelvo::entities::ConstructionDataWeapon&, const std::string&, const std::string&,
                   const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const std::string&, const std::string&, const StringMeshMap&,
                   const StringStringMap&, const StringList&, const IntStringMap&, const StringFloatMap&,
                   const StringColorMap&, const StringStringMap&, const std::string&, const StringValueMap&);
    // The holder's client reports a shot with the clip count left (never more than the clip held).
    virtual void Fire(int32_t ammoInClip);
    virtual void SetAmmoClip(int32_t ammo, bool flag);
    virtual void SetSightTransform(const Vector& location, const Rotator_Short& rotation);
    virtual void SetBulletSettings(uint32_t first, float second, uint32_t third, const Color& color);
    virtual void SetUsageSettings(bool canHoldUse, bool holdReleaseUse);
    virtual void SetAmmoSettings(uint32_t clip, uint32_t bag, uint32_t toReload, uint32_t capacity);
    virtual void SetWallbangSettings(float maxDistance, float damageMultiplier);
    virtual void SetLeftHandTransform(const Vector& location, const Rotator& rotation);
    // The holder's client reports a reload: the amount moves from bag to clip (no more than the
    // bag holds and the clip takes).
    virtual void OnReload(int32_t amount);
    virtual void SetParticlesBulletTrail(const std::string& reference);
    virtual void SetParticlesBarrel(const std::string& reference);
    virtual void SetParticlesShells(const std::string& reference);
    virtual void SetSoundDry(const std::string& reference);
    virtual void SetSoundLoad(const std::string& reference);
    virtual void SetSoundUnload(const std::string& reference);
    virtual void SetSoundZooming(const std::string& reference);
    virtual void SetSoundAim(const std::string& reference);
    virtual void SetSoundFire(const std::string& reference);
    virtual void SetSoundFireLastBullets(const std::string& reference, int32_t lastBullets);
    virtual void SetAnimationReload(const std::string& reference, float playRate);
    virtual void SetAnimationFire(const std::string& reference);
    virtual void SetAnimationCharacterFire(const std::string& reference);
    virtual void SetMagazineMesh(const std::string& reference);
    virtual void SetAmmoBag(int32_t);
    virtual void SetBaseDamage(int32_t);
    virtual void SetBaseSpread(float);
    virtual void SetRecoil(float);
    virtual void SetBulletCount(int32_t);
    virtual void SetBulletColor(const Color&);
    virtual void SetSightFOVMultiplier(float);
    virtual void SetRightHandOffset(const Vector&);
    virtual void SetCadenceUsage(float);
    virtual void SetAnimationReloadPlayRate(float);
    virtual void SetHandlingMode(int32_t);
    virtual void SetClipCapacity(int32_t);

    // Reload (action 0) first asks the holder's "AttemptReload".
    void DoAction(KelvoUsableAction action) override;
    kelvo::entities::ConstructionDataPickable& PickableBlock() override { return Record.Item; }

    // Construction state: the record copy (refreshed by the spawn message) and the fourteen
    // asset texts in the order of their setters (kelvo::entities::WeaponText).
    mutable kelvo::entities::ConstructionDataWeapon Record;
    std::string Texts[14];
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
};
