// The script methods every actor class shares: their side rules (spawned here, server only,
// client only), the defaults of their optional arguments, and the actor operation each one calls.
// What the actor stores, refuses and sends is the entity's business.
#include "scripting/api/ScriptEntity.h"

#include "entities/construction/Construction.h"
#include "foundation/Log.h"

namespace kelvo::api
{
// Fetches the wrapped entity and refuses, with kNotSpawnedHere, any entity whose IsSpawnedHere()
// is false. Every forwarder in the spawned-here section calls it first, so the exception comes
// before any argument reaches the entity.
template <class KelvoX, class SX>
KelvoX& SActor<KelvoX, SX>::SpawnedHereEntity()
{
    KelvoX& entity = this->GetEntity();
    if (!entity.IsSpawnedHere())
        throw std::runtime_error(kNotSpawnedHere);
    return entity;
}

namespace
{
// Throws kServerSideOnly unless IsServerSide() holds. The server-side methods below call it before
// touching the entity, so a refused call changes nothing.
void RequireServerSide()
{
    if (!IsServerSide())
        throw std::runtime_error(kServerSideOnly);
}
// The mirror of RequireServerSide: it throws kClientSideOnly when IsServerSide() is true.
void RequireClientSide()
{
    if (IsServerSide())
        throw std::runtime_error(kClientSideOnly);
}
// Turns an entity pointer into its script object. A null pointer, or an entity without a script
// object, gives an empty ScriptValue, so callers never handle either case themselves.
ScriptValue ScriptObjectOf(const KelvoEntity* entity)
{
    if (entity == nullptr || entity->GetScriptObject().pointer == nullptr)
        return ScriptValue();
    return ScriptValue::Userdata(entity->GetScriptObject());
}
} // namespace

// ---- reads without a rule ----

template <class KelvoX, class SX>
bool SActor<KelvoX, SX>::IsBeingDestroyed()
{
    return this->GetEntity().IsBeingDestroyed();
}
template <class KelvoX, class SX>
bool SActor<KelvoX, SX>::IsNetworkDistributed()
{
    return this->GetEntity().IsNetworkDistributed();
}
template <class KelvoX, class SX>
Vector SActor<KelvoX, SX>::GetScale()
{
    return this->GetEntity().GetScale();
}
template <class KelvoX, class SX>
Vector SActor<KelvoX, SX>::GetLocation()
{
    return this->GetEntity().GetLocation();
}
template <class KelvoX, class SX>
Rotator SActor<KelvoX, SX>::GetRotation()
{
    return this->GetEntity().GetRotation();
}
template <class KelvoX, class SX>
uint32_t SActor<KelvoX, SX>::GetCollision()
{
    return static_cast<uint32_t>(this->GetEntity().GetCollisionType());
}
template <class KelvoX, class SX>
bool SActor<KelvoX, SX>::IsGravityEnabled()
{
    return this->GetEntity().IsGravityEnabled();
}
template <class KelvoX, class SX>
bool SActor<KelvoX, SX>::IsInWater()
{
    return this->GetEntity().IsInWater();
}
template <class KelvoX, class SX>
std::vector<ScriptValue> SActor<KelvoX, SX>::GetAttachedEntities()
{
    std::vector<ScriptValue> children;
    // One entry is pushed per child, including children without a script object, which come out as
    // empty values. The result follows the order in which Children() yields its pairs, and the ids
    // are dropped.
    for (const auto& [id, child] : this->GetEntity().Children())
        children.push_back(ScriptObjectOf(child));
    return children;
}
template <class KelvoX, class SX>
ScriptValue SActor<KelvoX, SX>::GetAttachedTo()
{
    // A null attach parent yields the empty ScriptValue rather than an error.
    return ScriptObjectOf(this->GetEntity().GetAttachParent());
}

// ---- the one setter without a rule ----

template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetVisibility(bool visible)
{
    this->GetEntity().SetVisibility(visible);
}

// ---- forwarders behind the spawned-here rule ----

template <class KelvoX, class SX>
void SActor<KelvoX, SX>::AddImpulse(const Vector& impulse, std::optional<bool> flag)
{
    // A left-out flag is sent as false. SetForce below defaults its flag to true instead, so the
    // two defaults differ.
    SpawnedHereEntity().AddImpulse(impulse, flag.value_or(false));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetForce(const Vector& force, std::optional<bool> isLocal)
{
    SpawnedHereEntity().SetForce(force, isLocal.value_or(true));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetRelativeRotation(const Rotator& rotation)
{
    SpawnedHereEntity().SetRelativeRotation(rotation);
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetRelativeLocation(const Vector& location)
{
    // The location is rebuilt as a Vector_NetQuantize100 before the entity receives it, as
    // SetScale does. SetRelativeRotation and SetLocation pass their argument unchanged.
    SpawnedHereEntity().SetRelativeLocation(Vector_NetQuantize100{location});
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetInitialLocation(const Vector& location)
{
    // Warned on every call, before the side rule.
    Log(KelvoLog::Warning, "Using deprecated ':SetInitialLocation()'! Please now pass the initial location on "
                           "':Respawn(initial_location)' method!");
    SpawnedHereEntity().SetInitialLocation(location);
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetLocation(const Vector& location)
{
    // Scripts cannot choose the second argument: it is fixed to true here, as in SetRotation.
    SpawnedHereEntity().SetLocation(location, true);
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetRotation(const Rotator& rotation)
{
    SpawnedHereEntity().SetRotation(rotation, true);
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetScale(const Vector& scale)
{
    SpawnedHereEntity().SetScale(Vector_NetQuantize100{scale});
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetCollision(uint32_t collision)
{
    // The number is cast to CollisionType without a range check here. GetCollision casts the same
    // enum back to uint32_t, so a value read can be written back unchanged.
    SpawnedHereEntity().SetCollision(static_cast<CollisionType>(collision));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetGravityEnabled(bool enabled)
{
    SpawnedHereEntity().SetGravityEnabled(enabled);
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::TranslateTo(const Vector& location, float time, std::optional<float> exponent)
{
    // A missing exponent becomes 0.0f, while time and location go through as given. RotateTo uses
    // the same default.
    SpawnedHereEntity().TranslateTo(location, time, exponent.value_or(0.0f));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::RotateTo(const Rotator& rotation, float time, std::optional<float> exponent)
{
    SpawnedHereEntity().RotateTo(rotation, time, exponent.value_or(0.0f));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::AttachTo(UserdataPair other, std::optional<uint32_t> rule, std::optional<std::string> socket,
                                  std::optional<float> detachLifeSpan)
{
    // Fetched first, so an entity not spawned here is refused before the other object's class is
    // looked at.
    KelvoX& entity = SpawnedHereEntity();
    // Only an actor's script object names a parent: a cable or a player is refused here.
    if (!kelvo::scripting::IsActorScriptType(other.typeId))
        throw std::runtime_error(kInvalidEntity);
    // The parent travels as its network id, not as a pointer. With every optional left out, the
    // call below sends rule 2, an empty socket name and a detach life span of -1.0f.
    const uint32_t parent = KelvoScriptingEntityBase::GetCheckedNetworkId(other, true);
    // The rule is passed on as given; the entity places nothing for a value it does not know.
    entity.AttachTo(KelvoNetworkEntity{parent}, static_cast<AttachmentRule>(rule.value_or(2)),
                    socket.value_or(std::string()), detachLifeSpan.value_or(-1.0f));
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::Detach()
{
    SpawnedHereEntity().Detach();
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetLifeSpan(float seconds)
{
    SpawnedHereEntity().SetLifeSpan(seconds);
}
template <class KelvoX, class SX>
float SActor<KelvoX, SX>::GetLifeSpan()
{
    // Even this read is behind the spawned-here rule, so the life span of an entity spawned
    // elsewhere cannot be read.
    return SpawnedHereEntity().GetLifeSpan();
}

// ---- server-side methods ----

template <class KelvoX, class SX>
Vector SActor<KelvoX, SX>::GetInitialLocation()
{
    RequireServerSide();
    // Unlike SetInitialLocation, this read makes no spawned-here check.
    return this->GetEntity().GetInitialLocation();
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetNetworkAuthority(std::optional<SPlayer*> player, std::optional<uint32_t> cooldown)
{
    RequireServerSide();
    KelvoX& entity = this->GetEntity();
    // Checked only after the side, so a client caller hears kServerSideOnly even for an entity
    // that is not network distributed.
    if (!entity.IsNetworkDistributed())
        throw std::runtime_error(kNotNetworkDistributed);
    // Without a player the entity is told false with player id 0. For example,
    // SetNetworkAuthority() sends (false, 0, 0). With a player it is told true and that player's
    // id, and a missing cooldown is 0.
    const uint32_t playerId = player.has_value() ? (*player)->GetEntity().GetPlayerId() : 0;
    entity.SetHasNetworkAuthority(player.has_value(), playerId, cooldown.value_or(0));
}

// ---- client-side methods (what a side that draws the world knows) ----

template <class KelvoX, class SX>
bool SActor<KelvoX, SX>::HasNetworkAuthority()
{
    RequireClientSide();
    return this->GetEntity().HasNetworkAuthority();
}
template <class KelvoX, class SX>
void SActor<KelvoX, SX>::SetHighlightEnabled(bool enabled, std::optional<uint32_t> index)
{
    RequireClientSide();
    // The index defaults to 0 and must be 0, 1 or 2; 3 throws kInvalidHighlightIndex. Because the
    // check has passed, the narrowing to uint8_t below cannot lose bits.
    const uint32_t which = index.value_or(0);
    if (which > 2)
        throw std::runtime_error(kInvalidHighlightIndex);
    this->GetEntity().SetHighlightEnabled(enabled, static_cast<uint8_t>(which));
}
template <class KelvoX, class SX>
Vector SActor<KelvoX, SX>::GetVelocity()
{
    RequireClientSide();
    return this->GetEntity().GetVelocity();
}
template <class KelvoX, class SX>
ScriptValue SActor<KelvoX, SX>::GetBounds()
{
    RequireClientSide();
    KelvoX& entity = this->GetEntity();
    // Builds a three-key map of Origin, BoxExtent and SphereRadius, each read from the entity in a
    // separate call.
    return ScriptValue::MapOf({{"Origin", ScriptValue::From(entity.GetBoundsOrigin())},
                               {"BoxExtent", ScriptValue::From(entity.GetBoundsBoxExtent())},
                               {"SphereRadius", ScriptValue::From(entity.GetBoundsSphereRadius())}});
}

// One instance per actor class.
template struct SActor<KelvoCharacter, SCharacter>;
// The member templates are defined only in this file, so these explicit instantiations are what
// give each listed pair compiled methods. A new actor class needs its own line here, or its SActor
// calls will not link.
template struct SActor<KelvoLight, SLight>;
template struct SActor<KelvoParticle, SParticle>;
template struct SActor<KelvoProp, SProp>;
template struct SActor<KelvoStaticMesh, SStaticMesh>;
template struct SActor<KelvoTextRender, STextRender>;
template struct SActor<KelvoTrigger, STrigger>;
template struct SActor<KelvoVehicle, SVehicle>;
template struct SActor<KelvoGrenade, SGrenade>;
template struct SActor<KelvoMelee, SMelee>;
template struct SActor<KelvoWeapon, SWeapon>;
} // namespace kelvo::api
