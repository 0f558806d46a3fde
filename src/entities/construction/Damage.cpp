// Health and damage: the damageable part's setters, the damage with its bone multipliers, death
// and the health part of a respawn, and the character's own reactions (the "TakeDamage", "Death"
// and "Respawn" events, letting go of what it holds).
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/Senders.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
using kelvo::entities::RunningAsServer;
using kelvo::entities::SendToClients;

// A wide result narrowed to the 32-bit range the wire carries; NaN counts as 0.
int32_t ClampToInt32(double value)
{
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// An entity that events may name: registered, initialised and not on its way out.
KelvoEntity* LiveEntity(uint32_t id)
{
    KelvoEntity* entity = id != 0 ? kelvo::entities::FindEntityByNetworkId(id) : nullptr;
    return entity != nullptr && entity->IsInitialised() && !entity->IsBeingDestroyed() ? entity : nullptr;
}

// The Player script object of the controller with that entity id, or none.
kelvo::scripting::UserdataPair InstigatorObject(uint32_t id)
{
    auto* controller = dynamic_cast<KelvoPlayerController*>(LiveEntity(id));
    return controller != nullptr ? controller->GetScriptObject() : kelvo::scripting::UserdataPair{};
}
} // namespace

// ---- the damageable part ----

const StringFloatMap& kelvo::entities::DefaultBoneDamageMultipliers()
{
    // Bones that take more (head, neck, chest) or less (hips and legs) than the plain hit.
    static const StringFloatMap map{
        {"head", 2.0f},
        {"neck_01", 2.0f},
        {"spine_01", 1.25f},
        {"spine_02", 1.25f},
        {"pelvis", 0.75f},
        {"thigh_l", 0.75f},
        {"thigh_twist_01_l", 0.75f},
        {"calf_l", 0.75f},
        {"calf_twist_01_l", 0.75f},
        {"foot_l", 0.75f},
        {"ball_l", 0.75f},
        {"thigh_r", 0.75f},
        {"thigh_twist_01_r", 0.75f},
        {"calf_r", 0.75f},
        {"calf_twist_01_r", 0.75f},
        {"foot_r", 0.75f},
        {"ball_r", 0.75f},
    };
    return map;
}

float KelvoDamageable::GetDamageMultiplier(const std::string& bone) const
{
    auto it = BoneDamageMultipliers.find(bone);
    return it != BoneDamageMultipliers.end() ? it->second : 1.0f;
}

void KelvoDamageable::SetTeam(int32_t team)
{
    Team = team;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetTeam), team);
}

void KelvoDamageable::SetIsInvulnerable(bool invulnerable)
{
    Invulnerable = invulnerable;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetIsInvulnerable), invulnerable);
}

void KelvoDamageable::SetMaxHealth(int32_t maxHealth)
{
    MaxHealth = maxHealth;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetMaxHealth), maxHealth);
}

void KelvoDamageable::SetHealth(int32_t health)
{
    Health = health < 0 ? 0 : health;
    if (!IsSpawnedHere()) return;
    if (Health > 0 && Dead)
    {
        Health = 0;
        Log(KelvoLog::Warning, "You can't set Health if this entity is dead! Please `:Respawn()` it first!");
        return;
    }
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetHealth), Health);
    if (Health == 0 && !Dead) OnDeath();
}

void KelvoDamageable::OnDeath()
{
    Dead = true;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::OnDeath));
}

int32_t KelvoDamageable::TakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                                    const Vector& from, KelvoNetworkEntity instigator,
                                    KelvoNetworkEntity causer)
{
    if (Dead) return 0;
    // The bone is the caller's text and the relay carries it: damage that cannot be told to the
    // clients is refused before anyone hears of it.
    if (IsSpawnedHere() && RunningAsServer())
        kelvo::entities::RequireCallFits(*this, damage, bone, type, from, instigator, causer);
    if (IsSpawnedHere())
    {
        // In double and rounded half away from zero, then narrowed: a huge multiplier saturates
        // instead of wrapping round to a heal.
        damage = Invulnerable ? 0
                              : ClampToInt32(std::round(static_cast<double>(damage) *
                                                        static_cast<double>(GetDamageMultiplier(bone))));
    }
    if (!OnTakeDamage(damage, bone, type, Vector_NetQuantizeNormal{from}, instigator, causer)) return 0;
    LastCauser = causer.Id;
    LastInstigator = instigator.Id;
    LastBone = bone;
    LastDamageType = type;
    LastHitDirection = from;
    LastDamage = damage;
    if (IsSpawnedHere())
    {
        if (RunningAsServer())
            SendToClients(*this, IdOf(Method::TakeDamage), damage, bone, type, from, instigator, causer);
        SetHealth(ClampToInt32(static_cast<double>(Health) - static_cast<double>(damage)));
    }
    return damage;
}

void KelvoDamageable::ApplyConstructionHealth(int32_t health, int32_t maxHealth, int32_t team)
{
    if (IsSpawnedHere())
        Health = health;
    else
        SetHealth(health);
    MaxHealth = maxHealth;
    Team = team;
}

void KelvoDamageable::RestoreForRespawn(const Vector& location, const Rotator& rotation)
{
    Dead = false;
    Health = MaxHealth;
    LastInstigator = 0;
    LastCauser = 0;
    LastBone.clear();
    LastDamageType = KelvoDamageType::Unknown;
    LastDamage = 0;
    LastHitDirection = Vector{};
    if (RunningAsServer())
        SendActorMethod(KelvoActor::Method::Respawn, kelvo::network::kSendReliable, location, rotation);
}

bool kelvo::entities::ClientArgumentCheck<&KelvoDamageable::TakeDamage>::Admit(
    uint32_t callerId, const KelvoDamageable&, int32_t damage, const std::string&, KelvoDamageType,
    const Vector&, KelvoNetworkEntity& instigator, KelvoNetworkEntity causer)
{
    if (damage < 0) return false;
    if (const uint32_t thrower = KelvoGrenade::InstigatorOfExplosion(causer.Id); thrower != 0)
    {
        instigator.Id = thrower;
        return true;
    }
    if (instigator.Id == 0) return true;
    const KelvoPlayerController* own = FindPlayerByConnection(callerId);
    return own != nullptr && own->GetId() == instigator.Id;
}

// ---- the character's reactions ----

bool KelvoCharacter::OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                                  const Vector_NetQuantizeNormal& from, KelvoNetworkEntity instigator,
                                  KelvoNetworkEntity causer)
{
    return kelvo::entities::FireTakeDamageEvent(*this, damage, bone, static_cast<uint8_t>(type), from.V,
                                                instigator.Id, causer.Id);
}

void KelvoCharacter::OnDeath()
{
    if (IsSpawnedHere())
    {
        Drop(false);
        UnGrab(Vector{});
        LeaveVehicle(true);
        Detach();
    }
    KelvoDamageable::OnDeath();
    if (GetScriptObject().pointer != nullptr)
        kelvo::entities::FireDeathEvent(GetScriptObject(), LastDamage, LastBone,
                                        static_cast<uint8_t>(LastDamageType), LastHitDirection,
                                        InstigatorObject(LastInstigator), LiveEntity(LastCauser));
}

void KelvoCharacter::Respawn(const Vector& location, const Rotator& rotation)
{
    Drop(false);
    UnGrab(Vector{});
    LeaveVehicle(true);
    Detach();
    // Out of ragdoll without a message: the respawn itself tells the clients.
    Record.Ragdoll = false;
    kelvo::entities::FireEntityEvent(*this, "Respawn",
                                     kelvo::entities::MakeEventArguments(GetScriptObject()));
    RestoreForRespawn(location, rotation);
    KelvoActor::Respawn(location, rotation);
}
