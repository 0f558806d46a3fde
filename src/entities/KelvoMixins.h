// The mix-in parts of the entity classes: each adds one capability with its network methods.
// Every edge of the class tree is virtual, so a class that reaches a part along several paths
// holds it once, and the parts are built (and number their methods) depth first, left to right.
// The bodies here do nothing: the behaviour of each method comes with its capability.
#pragma once

#include "entities/KelvoEntity.h"
#include "entities/remote/ArgumentDecoder.h"

class KelvoPlayerController;

using kelvo::entities::ByteList;
using kelvo::entities::DoorList;
using kelvo::entities::IntStringMap;
using kelvo::entities::StringBoolMap;
using kelvo::entities::StringColorMap;
using kelvo::entities::StringFloatMap;
using kelvo::entities::StringIntMap;
using kelvo::entities::StringList;
using kelvo::entities::StringMeshMap;
using kelvo::entities::StringStringMap;
using kelvo::entities::StringValueMap;
using kelvo::entities::StringVectorMap;

// The members every part of the class tree has: the positions of its methods (in registration
// order), the id a sender of that part writes, its static block of delegates, and the first id
// its entity gave the block.
#define KELVO_NETWORK_PART(List)                                                                             \
  public:                                                                                                    \
    enum class Method : uint8_t                                                                              \
    {                                                                                                        \
        List(KELVO_NETWORK_METHOD_POSITION)                                                                  \
    };                                                                                                       \
    uint8_t IdOf(Method m) const                                                                             \
    {                                                                                                        \
        return static_cast<uint8_t>(m_FirstMethodId + static_cast<uint8_t>(m));                              \
    }                                                                                                        \
    static const kelvo::entities::MethodBlock& NetworkMethods();                                             \
                                                                                                             \
  private:                                                                                                   \
    uint8_t m_FirstMethodId = 0;                                                                             \
                                                                                                             \
  public:

// The identity of a concrete class: its name, its class hash (Hash31 of the name) and the
// constructor that takes the entity id.
#define KELVO_ENTITY_CLASS(Class, Name)                                                                      \
  public:                                                                                                    \
    static constexpr const char* kClassName = Name;                                                          \
    static constexpr uint32_t kClassHash = Hash31Const(Name);                                                \
    explicit Class(uint32_t id = 0);                                                                         \
    uint32_t GetClassHash() const override                                                                   \
    {                                                                                                        \
        return kClassHash;                                                                                   \
    }                                                                                                        \
    const char* GetClassName() const override                                                                \
    {                                                                                                        \
        return kClassName;                                                                                   \
    }

#define KELVO_ACTOR_NETWORK_METHODS(X)                                                                       \
    X(Respawn, 1, Default, Exact)                                                                            \
    X(TranslateTo, 1, Default, Exact)                                                                        \
    X(RotateTo, 1, Default, Exact)                                                                           \
    X(SetRelativeLocation, 1, Default, Exact)                                                                \
    X(AddImpulse, 1, Default, Exact)                                                                         \
    X(SetForce, 1, Default, Exact)                                                                           \
    X(SetRelativeRotation, 1, Default, Exact)                                                                \
    X(SetScale, 1, Default, Exact)                                                                           \
    X(SetLocation, 1, Default, Exact)                                                                        \
    X(SetRotation, 1, Default, Exact)                                                                        \
    X(OnHit, 1, Default, Exact)                                                                              \
    X(OnTakeDamage, 0, Default, Exact)                                                                       \
    X(SetSleeping, 0, NeedsAuthority, Exact)                                                                 \
    X(SetVisibility, 0, NeedsAuthority, Exact)                                                               \
    X(SetCollision, 1, Default, Exact)                                                                       \
    X(SetGravityEnabled, 1, Default, Exact)                                                                  \
    X(AttachTo, 1, Default, Exact)                                                                           \
    X(Detach, 1, Default, Exact)                                                                             \
    X(SetIsInWater, 1, Default, Exact)
class KelvoActor : public virtual KelvoEntity
{
  public:
    KelvoActor();
    KELVO_NETWORK_PART(KELVO_ACTOR_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void Respawn(const Vector& location, const Rotator& rotation);
    virtual bool TranslateTo(const Vector& target, float duration, float exponent);
    virtual bool RotateTo(const Rotator& target, float duration, float exponent);
    virtual void SetRelativeLocation(const Vector_NetQuantize100& location);
    virtual void AddImpulse(const Vector& impulse, bool flag);
    virtual void SetForce(const Vector& force, bool isLocal);
    virtual void SetRelativeRotation(const Rotator& rotation);
    virtual void SetScale(const Vector_NetQuantize100& scale);
    virtual void SetLocation(const Vector& location, bool send);
    virtual void SetRotation(const Rotator& rotation, bool send);
    virtual void OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b);
    virtual bool OnTakeDamage(int32_t, const std::string&, KelvoDamageType, const Vector_NetQuantizeNormal&,
                              KelvoNetworkEntity, KelvoNetworkEntity)
    {
        return true;
    }
    virtual void SetSleeping(bool sleeping);
    virtual void SetVisibility(bool visible);
    virtual void SetCollision(CollisionType type);
    virtual void SetGravityEnabled(bool enabled);
    virtual bool AttachTo(KelvoNetworkEntity parent, AttachmentRule rule, const std::string& socket,
                          float detachLifeSpan);
    virtual void Detach();
    virtual void SetIsInWater(bool inWater);

    // ---- attachment (the parent relation is a forest: AttachTo refuses a cycle) ----
    // Runs once the parent is recorded, before anything is sent: classes that must change when
    // they ride on another actor (a character stops walking) override it. The plain actor has
    // nothing to change.
    virtual void OnAttached() {}
    // The end of an attachment, from Detach or from the destruction of `from`: an actor whose
    // parent is `from` is free again and its detach life span applies (0 destroys it, a positive
    // value starts counting). Classes bound to actors in other ways (cables) override it.
    virtual void OnDetached(KelvoActor* from);
    void AddAttachedChild(KelvoActor* child);
    void RemoveAttachedChild(KelvoActor* child);

    // Placement as the actor's behaviour stores it (the spawn log line reads it).
    virtual Vector GetLocation() const { return m_Location; }
    virtual Rotator GetRotation() const { return m_Rotation; }
    virtual Vector GetScale() const { return m_Scale; }
    // The mesh asset the spawn line names; null for classes whose line has no mesh.
    virtual const char* GetLoggedMesh() const { return nullptr; }
    // "Spawning '<class>' #<id> - L(x, y, z) - R(p, y, r)." with the mesh after the id when the
    // class names one.
    void LogSpawn() override;

    // The outline highlight a side that draws the world shows (index 0 to 2); the server keeps the
    // last one asked for.
    virtual void SetHighlightEnabled(bool enabled, uint8_t index)
    {
        m_Highlighted = enabled;
        m_HighlightIndex = index;
    }
    bool IsHighlighted() const { return m_Highlighted; }
    uint8_t GetHighlightIndex() const { return m_HighlightIndex; }

    // Queries with fixed answers on the server.
    virtual Vector GetVelocity() const { return Vector{}; }
    virtual Vector GetBoundsOrigin() const { return Vector{}; }
    virtual Vector GetBoundsBoxExtent() const { return Vector{}; }
    virtual float GetBoundsSphereRadius() const { return 0.0f; }

    // ---- the transform, physics and life-span state every actor stores ----
    // Takes the actor part of a construction record: the live placement, and on the server the
    // collision type and gravity flag without messages; the block is kept for the spawn message.
    void OnConstruction(const kelvo::entities::ConstructionDataActor& data);
    // Zeroes both interpolation durations.
    void StopInterpolation();
    // The actors registry entry (and, on the server, the network authority) of a spawned actor.
    void OnSpawned() override;
    // Leaves the actors registry, detaches, lets the children go.
    void OnDestroy() override;
    // Re-applies the block's attachment and scale (a construction received from elsewhere).
    void ApplyConstructionState() override;
    // Counts the life span down; destroys the actor in the tick that takes it to 0 or below.
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return m_LifeSpan != 0.0f; }
    // Copies the live actor state into the block: location, rotation, scale, collision, parent,
    // relative transform, socket, force, force-is-local, gravity, visibility; the sleeping flag
    // too when liveSleeping (the block otherwise keeps the one it was constructed with).
    void RefreshConstructionBlock(kelvo::entities::ConstructionDataActor& block, bool liveSleeping) const;

    bool IsAttached() const { return m_Parent != nullptr; }
    KelvoActor* GetAttachParent() const { return m_Parent; }
    // Sets the parent without the attachment's messages: tests, and a cable's start end.
    void SetAttachParent(KelvoActor* parent) { m_Parent = parent; }
    const std::string& GetAttachSocket() const { return m_AttachSocket; }
    void SetAttachSocket(const std::string& socket) { m_AttachSocket = socket; }
    const std::unordered_map<uint32_t, KelvoActor*>& Children() const { return m_Children; }
    Vector GetRelativeLocation() const { return m_RelativeLocation; }
    Rotator GetRelativeRotation() const { return m_RelativeRotation; }
    float GetLifeSpan() const { return m_LifeSpan; }
    void SetLifeSpan(float seconds)
    {
        m_LifeSpan = seconds;
        if (seconds != 0.0f) WakeTicks();
    }
    float GetDetachLifeSpan() const { return m_DetachLifeSpan; }
    void SetDetachLifeSpan(float seconds) { m_DetachLifeSpan = seconds; }
    Vector GetInitialLocation() const { return m_InitialLocation; }
    void SetInitialLocation(const Vector& location) { m_InitialLocation = location; }
    Vector GetTranslateTarget() const { return m_TranslateTarget; }
    float GetTranslateDuration() const { return m_TranslateDuration; }
    float GetTranslateExponent() const { return m_TranslateExponent; }
    Rotator GetRotateTarget() const { return m_RotateTarget; }
    float GetRotateDuration() const { return m_RotateDuration; }
    float GetRotateExponent() const { return m_RotateExponent; }
    Vector GetForce() const { return m_Force; }
    bool IsForceLocal() const { return m_ForceIsLocal; }
    int32_t GetCollisionType() const { return m_CollisionType; }
    bool IsInWater() const { return m_IsInWater; }
    bool IsGravityEnabled() const { return m_GravityEnabled; }
    bool IsSleeping() const { return m_Sleeping; }
    bool IsVisible() const { return m_Visible; }
    const kelvo::entities::ConstructionDataActor& GetActorConstructionBlock() const { return m_ConstructionBlock; }

  protected:
    // The gravity switch without its message, for a class whose own setter carries the change
    // (a character's gravity scale): the getter, the physics refusals and the spawn message all
    // read this one flag.
    void KeepGravityEnabled(bool enabled) { m_GravityEnabled = enabled; }
    // Sends one actor network method to every in-game player after the authority check.
    template <class... Args> void SendActorMethod(Method method, int32_t flags, const Args&... args) const
    {
        if (!kelvo::network::MayCallRemote(AsRemoteCaller())) return;
        kelvo::network::SendMethodCall(GetId(), IdOf(method), 0, flags, args...);
    }

  private:
    Vector m_Location;
    Vector m_RelativeLocation;
    Rotator m_Rotation;
    Rotator m_RelativeRotation;
    float m_DetachLifeSpan = -1.0f;
    Vector m_Scale{1.0f, 1.0f, 1.0f};
    float m_LifeSpan = 0.0f;
    Vector m_TranslateTarget;
    float m_TranslateDuration = 0.0f;
    float m_TranslateExponent = 1.0f;
    Rotator m_RotateTarget;
    float m_RotateDuration = 0.0f;
    float m_RotateExponent = 1.0f;
    Vector m_InitialLocation;
    Vector m_Force;
    bool m_ForceIsLocal = false;
    KelvoActor* m_Parent = nullptr;
    std::unordered_map<uint32_t, KelvoActor*> m_Children;
    std::string m_AttachSocket;
    int32_t m_CollisionType = 0;
    bool m_IsInWater = false;
    bool m_GravityEnabled = true;
    bool m_Sleeping = false;
    bool m_Visible = true;
    bool m_Highlighted = false;
    uint8_t m_HighlightIndex = 0;
    kelvo::entities::ConstructionDataActor m_ConstructionBlock;
};

#define KELVO_AI_NETWORK_METHODS(X)                                                                          \
    X(MoveTo, 1, Default, Exact)                                                                             \
    X(OnMoveCompleted, 0, Default, Exact)                                                                    \
    X(StopMovement, 1, Default, Exact)
class KelvoAI : public virtual KelvoActor
{
  public:
    KelvoAI();
    KELVO_NETWORK_PART(KELVO_AI_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void MoveTo(const Vector& target, float acceptanceRadius);
    virtual bool OnMoveCompleted(const Vector_Uncompressed& location, bool succeeded);
    virtual void StopMovement();

    // Keeps walking to another actor: a new order whenever it is farther than twice the radius,
    // checked every interval seconds.
    virtual void Follow(uint32_t entityId, float radius, bool stopOnSuccess, bool stopOnFailure, float interval);
    // One follow check; true when it gave a new order.
    virtual bool UpdateFollow();

    // The actor's life span first, then the follow timer.
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return KelvoActor::NeedsTick() || m_Followed != 0; }
    // A side that takes over the authority of a moving actor it did not spawn carries the move on.
    void SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs) override;

    Vector GetMoveTarget() const { return m_Target; }
    float GetAcceptanceRadius() const { return m_AcceptanceRadius; }
    bool IsMoving() const { return m_Moving; }
    uint32_t GetFollowed() const { return m_Followed; }
    // A new walking order from a script replaces any following.
    void EndFollowing() { m_Followed = 0; }
    float GetFollowInterval() const { return m_FollowInterval; }
    float GetFollowTimer() const { return m_FollowTimer; }

  private:
    Vector m_Target;
    float m_AcceptanceRadius = 0.0f;
    bool m_Moving = false;
    uint32_t m_Followed = 0;
    float m_FollowInterval = 0.0f;
    float m_FollowTimer = 0.0f;
    bool m_StopOnSuccess = false;
    bool m_StopOnFailure = false;
};

#define KELVO_PAWN_NETWORK_METHODS(X) X(SetControlRotation, 1, Default, Exact)
class KelvoPawn : public virtual KelvoAI
{
  public:
    KelvoPawn();
    KELVO_NETWORK_PART(KELVO_PAWN_NETWORK_METHODS)

    // Network methods, in registration order.
    // Stores the rotation the controlling side reports and relays it.
    virtual void SetControlRotation(const Rotator& rotation);

    // ---- possession (the controller side is KelvoPlayerController) ----
    // A possessed pawn records its controller and leaves the authority balancer's hands.
    virtual void OnPossessed(KelvoPlayerController* controller);
    virtual void OnUnPossessed();
    KelvoPlayerController* GetController() const { return m_Controller; }
    Rotator GetControlRotation() const { return m_ControlRotation; }
    // A pawn destroyed while possessed is un-possessed before it goes, so no controller keeps a
    // pointer to it (the authority balancer reads that pointer every second).
    void OnDestroy() override;

  private:
    Rotator m_ControlRotation;
    KelvoPlayerController* m_Controller = nullptr;
};

namespace kelvo::entities
{
// The seventeen bone multipliers every damageable starts with.
const StringFloatMap& DefaultBoneDamageMultipliers();
} // namespace kelvo::entities

#define KELVO_DAMAGEABLE_NETWORK_METHODS(X)                                                                  \
    X(SetTeam, 1, Default, Exact)                                                                            \
    X(SetIsInvulnerable, 1, Default, Exact)                                                                  \
    X(SetHealth, 1, Default, Exact)                                                                          \
    X(SetMaxHealth, 1, Default, Exact)                                                                       \
    X(OnDeath, 1, Default, Exact)                                                                            \
    X(TakeDamage, 0, Default, Exact)
class KelvoDamageable : public virtual KelvoActor
{
  public:
    KelvoDamageable();
    KELVO_NETWORK_PART(KELVO_DAMAGEABLE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void SetTeam(int32_t team);
    virtual void SetIsInvulnerable(bool invulnerable);
    // Never below 0; a positive value for a dead entity is refused; 0 on a living one kills it.
    virtual void SetHealth(int32_t health);
    // Stored as given: the current health is not touched.
    virtual void SetMaxHealth(int32_t maxHealth);
    virtual void OnDeath();
    // Returns the damage applied: after the bone multiplier (or 0 when invulnerable), 0 when the
    // entity is dead or the hit was cancelled.
    virtual int32_t TakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type, const Vector& from,
                               KelvoNetworkEntity instigator, KelvoNetworkEntity causer);

    // The health values of a construction; nothing is sent (they travel in the spawn message).
    void ApplyConstructionHealth(int32_t health, int32_t maxHealth, int32_t team);
    // The damageable part of a respawn: alive at full health, the last hit forgotten, and the
    // actor method "Respawn" sent.
    void RestoreForRespawn(const Vector& location, const Rotator& rotation);
    // The multiplier of a bone (1 for a bone without an entry).
    float GetDamageMultiplier(const std::string& bone) const;
    void SetDamageMultiplier(const std::string& bone, float multiplier) { BoneDamageMultipliers[bone] = multiplier; }

    // The live damage state (the spawn message copies the first three into the character's record).
    int32_t Health = 100;
    int32_t MaxHealth = 100;
    int32_t Team = 0;
    bool Dead = false;
    bool Invulnerable = false;
    int32_t LastDamage = 0;
    Vector LastHitDirection;
    KelvoDamageType LastDamageType = KelvoDamageType::Unknown;
    uint32_t LastInstigator = 0;
    uint32_t LastCauser = 0;
    std::string LastBone;
    // Kept on the server only; scripts read and replace entries.
    StringFloatMap BoneDamageMultipliers = kelvo::entities::DefaultBoneDamageMultipliers();
};

// Damage from a client: never a negative amount (that would heal), and never in another
// player's name (the instigator is the caller's own controller, or none). The one exception is the
// explosion of a grenade, which is always the doing of the player who threw it: a report whose
// causer is an exploded grenade names that player, whatever the client wrote.
template <> struct kelvo::entities::ClientArgumentCheck<&KelvoDamageable::TakeDamage>
{
    static constexpr bool kPresent = true;
    static bool Admit(uint32_t callerId, const KelvoDamageable& self, int32_t damage, const std::string& bone,
                      KelvoDamageType type, const Vector& from, KelvoNetworkEntity& instigator,
                      KelvoNetworkEntity causer);
};

#define KELVO_ATTACHABLE_NETWORK_METHODS(X)                                                                  \
    X(AddStaticMeshAttached, 1, Default, Exact)                                                              \
    X(AddSkeletalMeshAttached, 1, Default, Exact)                                                            \
    X(RemoveSkeletalMeshAttached, 1, Default, Exact)                                                         \
    X(RemoveStaticMeshAttached, 1, Default, Exact)                                                           \
    X(HideBone, 1, Default, Exact)                                                                           \
    X(UnHideBone, 1, Default, Exact)
class KelvoAttachable : public virtual KelvoEntity
{
  public:
    KelvoAttachable();
    KELVO_NETWORK_PART(KELVO_ATTACHABLE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual bool AddStaticMeshAttached(const std::string& id, const std::string& mesh, const std::string& socket,
                                       const Vector_NetQuantize100& location, const Rotator_Short& rotation);
    virtual bool AddSkeletalMeshAttached(const std::string& id, const std::string& mesh);
    virtual bool RemoveSkeletalMeshAttached(const std::string& id);
    virtual bool RemoveStaticMeshAttached(const std::string& id);
    virtual void HideBone(const std::string& bone);
    virtual void UnHideBone(const std::string& bone);
    // Exact byte comparison against the hidden-bone list.
    virtual bool IsBoneHidden(const std::string& bone) const;

    // The attachment state the spawn message carries (bounded: see construction/Construction.h).
    bool StaticMeshAttachmentsAllowed = true;
    bool SkeletalMeshAttachmentsAllowed = true;
    StringMeshMap AttachedStaticMeshes;
    StringStringMap AttachedSkeletalMeshes;
    StringList HiddenBones;
};

#define KELVO_MATERIALABLE_NETWORK_METHODS(X)                                                                \
    X(SetMaterialTextureParameter, 1, Default, Exact)                                                        \
    X(SetMaterialVectorParameter, 1, Default, Exact)                                                         \
    X(SetMaterialScalarParameter, 1, Default, Exact)                                                         \
    X(SetMaterial, 1, Default, Exact)                                                                        \
    X(SetPhysicalMaterial, 1, Default, Exact)                                                                \
    X(ResetMaterial, 1, Default, Exact)
class KelvoMaterialable : public virtual KelvoEntity
{
  public:
    KelvoMaterialable();
    KELVO_NETWORK_PART(KELVO_MATERIALABLE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void SetMaterialTextureParameter(const std::string& parameter, const std::string& texture);
    virtual void SetMaterialVectorParameter(const std::string& parameter, const Color& color);
    virtual void SetMaterialScalarParameter(const std::string& parameter, float value);
    virtual void SetMaterial(const std::string& material, int32_t index);
    virtual void SetPhysicalMaterial(const std::string& material);
    virtual void ResetMaterial(int32_t index);
    // Deprecated: one of the three built-in materials on every slot, by material type (2
    // translucent, 3 translucent with depth, anything else masked).
    void SetDefaultMaterial(int32_t materialType);

    // The material state the spawn message carries (bounded: see construction/Construction.h).
    IntStringMap Materials;
    StringFloatMap ScalarParameters;
    StringColorMap VectorParameters;
    StringStringMap TextureParameters;
    std::string PhysicalMaterial;
};

#define KELVO_PICKABLE_NETWORK_METHODS(X)                                                                    \
    X(SetAttachmentSettings, 1, Default, Exact)                                                              \
    X(SetPickable, 1, Default, Exact)                                                                        \
    X(DoAction, 1, Default, Exact)                                                                           \
    X(PullUse, 1, Default, Exact)                                                                            \
    X(ReleaseUse, 1, Default, Exact)                                                                         \
    X(SetCrosshairMaterial, 1, Default, Exact)
class KelvoCharacter;
class KelvoPickable : public virtual KelvoActor,
                      public virtual KelvoAttachable,
                      public virtual KelvoMaterialable
{
  public:
    KelvoPickable();
    KELVO_NETWORK_PART(KELVO_PICKABLE_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void SetAttachmentSettings(const Vector& location, const Rotator& rotation, const std::string& socket);
    virtual void SetPickable(bool pickable);
    virtual void DoAction(KelvoUsableAction action);
    // Starts a use of a held item; releaseAfter seconds later it ends by itself (-1: no limit).
    virtual void PullUse(bool flag, float releaseAfter);
    virtual void ReleaseUse(bool flag);
    virtual void SetCrosshairMaterial(const std::string& material);

    // The hand-over from and to a character: the holder's player simulates a held item; the
    // events fire after the state changed.
    virtual void OnPickUp(KelvoCharacter& character);
    virtual void OnDrop(bool flag);
    // The holding character (null when the item lies free or its holder is gone).
    KelvoCharacter* GetHolder() const;

    // A held item follows its holder: movement of its own is refused.
    bool TranslateTo(const Vector& target, float duration, float exponent) override;
    bool RotateTo(const Rotator& target, float duration, float exponent) override;
    void SetLocation(const Vector& location, bool send) override;
    void SetRotation(const Rotator& rotation, bool send) override;
    void OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b) override;
    // Attached elsewhere by a script, the item leaves its holder's hands.
    void OnAttached() override;
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return KelvoActor::NeedsTick() || (InUse && UseValue != -1.0f); }
    void OnDestroy() override;

    // The pickable part of the class's construction record.
    virtual kelvo::entities::ConstructionDataPickable& PickableBlock() = 0;

    const char* GetLoggedMesh() const override { return ItemMesh.c_str(); }

    // The item state the spawn message carries: mesh, crosshair material, attachment socket.
    std::string ItemMesh;
    std::string CrosshairMaterial;
    std::string ItemSocket;
    bool InUse = false;
    float UseValue = -1.0f; // seconds until the use ends by itself; -1 while unlimited or idle

  private:
    // The holder is kept by id, so a holder destroyed first leaves nothing dangling.
    uint32_t m_HolderId = 0;
};
