// The entity-happening operations, the entity event seam and the actors' spawn log lines.
#include "entities/EntityEvents.h"

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "foundation/Log.h"

namespace kelvo::entities
{

// Returns true when there is no script object, so a script-less entity never reads as cancelled.
// Otherwise the hook's answer decides.
bool FireEntityEvent(const char* className, const UserdataPair& object, const std::string& name,
                     kelvo::scripting::ScriptArguments args)
{
    // Events of entities fire only when the entity has a script object.
    if (object.pointer == nullptr) return true;
    return GetEntityHooks().FireEntityEvent(className, object, name, args);
}

// Takes the class name and script object from the entity itself. An entity without a script object
// therefore fires nothing and yields true.
bool FireEntityEvent(const KelvoEntity& entity, const std::string& name, kelvo::scripting::ScriptArguments args)
{
    return FireEntityEvent(entity.GetClassName(), entity.GetScriptObject(), name, args);
}

// Absent entities and entities without scripts both become nil, so handlers cannot tell them
// apart.
ScriptValue EntityAsEventValue(const KelvoEntity* entity)
{
    const UserdataPair object = GetScriptingEntity(entity);
    if (object.pointer == nullptr) return ScriptValue();
    // Tagged with the common entity base type, unlike ToEventValue of a UserdataPair, which keeps
    // the object's own wrapper type id.
    return ScriptValue::Userdata(kelvo::scripting::type_hash<KelvoScriptingEntityBase>(), object.pointer);
}

bool FireTakeDamageEvent(const KelvoEntity& target, int32_t damage, const std::string& bone, uint8_t type,
                         const Vector& direction, uint32_t instigatorId, uint32_t causerId)
{
    // Unlike FireEntityEvent, this returns false for a target without a script object, so callers
    // treat "nobody told" like a cancel.
    if (target.GetScriptObject().pointer == nullptr) return false;
    // Resolves a network id to an entity only while it is initialised and not being destroyed. Id
    // 0 skips the lookup and yields none.
    const auto live = [](uint32_t id) -> KelvoEntity* {
        KelvoEntity* e = id != 0 ? FindEntityByNetworkId(id) : nullptr;
        return e != nullptr && e->IsInitialised() && !e->IsBeingDestroyed() ? e : nullptr;
    };
    // The instigator counts only as a player; the causer as any entity.
    const auto* player = dynamic_cast<const KelvoPlayerController*>(live(instigatorId));
    // A non-player instigator, or an unknown one, becomes an empty pair, which ToEventValue turns
    // into nil.
    const UserdataPair instigator = player != nullptr ? player->GetScriptObject() : UserdataPair{};
    // Seven values in order: target, damage, bone, type, direction, instigator, causer. For
    // example, a causer id of a live prop with a script object gives that object in the last place
    // and nil as instigator.
    return FireEntityEvent(target, "TakeDamage",
                           MakeEventArguments(target.GetScriptObject(), damage, bone, type, direction, instigator,
                                              EntityAsEventValue(live(causerId))));
}

bool FireAttemptReloadEvent(const UserdataPair& character, const UserdataPair& weapon)
{
    // False when a handler cancelled the reload attempt; callers can use this to stop the reload.
    return FireEntityEvent("Character", character, "AttemptReload", MakeEventArguments(character, weapon));
}

// The cancel result of the Death event is ignored.
void FireDeathEvent(const UserdataPair& character, int32_t damage, const std::string& bone,
                    uint8_t damageType, const Vector& direction, const UserdataPair& instigator,
                    const KelvoEntity* causer)
{
    // Always seven values, nil in place of an absent instigator or causer, so handlers find the
    // causer at the same position every time.
    FireEntityEvent("Character", character, "Death",
                    MakeEventArguments(character, damage, bone, damageType, direction, instigator,
                                       EntityAsEventValue(causer)));
}

// The character's event fires before the weapon's, each with its own object first. Neither result
// is checked, so a cancel on the first does not stop the second.
void FireWeaponFiredEvents(const UserdataPair& character, const UserdataPair& weapon)
{
    FireEntityEvent("Character", character, "Fire", MakeEventArguments(character, weapon));
    FireEntityEvent("Weapon", weapon, "Fire", MakeEventArguments(weapon, character));
}

// A null entity reaches handlers as nil in the third place.
void FireHighlightEvent(const UserdataPair& character, bool highlighted, const KelvoEntity* entity)
{
    FireEntityEvent("Character", character, "Highlight",
                    MakeEventArguments(character, highlighted, EntityAsEventValue(entity)));
}

void FirePossessEvents(const UserdataPair& player, const UserdataPair& character)
{
    // The player's Possess fires before the character's Possessed.
    FireEntityEvent("Player", player, "Possess", MakeEventArguments(player, character));
    FireEntityEvent("Character", character, "Possessed", MakeEventArguments(character, player));
}

void FireUnPossessEvents(const UserdataPair& player, const UserdataPair& character)
{
    // Same order as possession: player first, then character.
    FireEntityEvent("Player", player, "UnPossess", MakeEventArguments(player, character));
    FireEntityEvent("Character", character, "UnPossessed", MakeEventArguments(character, player));
}

void FireReloadEvents(const UserdataPair& weapon, const UserdataPair& character, int32_t amount)
{
    // Without a character object only the weapon hears Reload, with nil in the character's place
    // so the amount stays third.
    if (character.pointer != nullptr)
    {
        FireEntityEvent("Weapon", weapon, "Reload", MakeEventArguments(weapon, character, amount));
        FireEntityEvent("Character", character, "Reload", MakeEventArguments(character, weapon, amount));
    }
    else
        FireEntityEvent("Weapon", weapon, "Reload", MakeEventArguments(weapon, nullptr, amount));
}

} // namespace kelvo::entities

// ---- spawn log lines ----

void KelvoActor::LogSpawn()
{
    const Vector l = GetLocation();
    const Rotator r = GetRotation();
    // The mesh appears only when GetLoggedMesh gives a non-null text. The values are cast to
    // double and unsigned long so the varargs match %f and %lu.
    if (const char* mesh = GetLoggedMesh())
        Log(KelvoLog::Debug, "Spawning '%s' #%lu - (%s) - L(%.1f, %.1f, %.1f) - R(%.1f, %.1f, %.1f).",
            GetClassName(), static_cast<unsigned long>(GetId()), mesh, static_cast<double>(l.X),
            static_cast<double>(l.Y), static_cast<double>(l.Z), static_cast<double>(r.Pitch),
            static_cast<double>(r.Yaw), static_cast<double>(r.Roll));
    else
        Log(KelvoLog::Debug, "Spawning '%s' #%lu - L(%.1f, %.1f, %.1f) - R(%.1f, %.1f, %.1f).",
            GetClassName(), static_cast<unsigned long>(GetId()), static_cast<double>(l.X),
            static_cast<double>(l.Y), static_cast<double>(l.Z), static_cast<double>(r.Pitch),
            static_cast<double>(r.Yaw), static_cast<double>(r.Roll));
}
