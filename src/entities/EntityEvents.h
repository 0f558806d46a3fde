// Script events of entities: the argument lists (native values to script values, the same way
// for every event) and the operations that turn an entity happening into the events of the
// classes involved. Everything goes through the one event seam (EntityHooks::FireEntityEvent).
#pragma once

#include "entities/EntityTypes.h"
#include "scripting/ScriptValue.h"
#include "scripting/TypeId.h"

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class KelvoEntity;

namespace kelvo::entities
{
using kelvo::scripting::ScriptValue;
using kelvo::scripting::UserdataPair;

namespace detail
{
inline ScriptValue ToEventValue(const UserdataPair& object)
{
    // A missing object is nil; a present one keeps its own wrapper's type id.
    return object.pointer == nullptr ? ScriptValue() : ScriptValue::Userdata(object);
}
inline ScriptValue ToEventValue(std::nullptr_t)
{
    return ScriptValue();
}
inline ScriptValue ToEventValue(const std::string& text)
{
    return ScriptValue::String(text);
}
inline ScriptValue ToEventValue(const char* text)
{
    return ScriptValue::String(text ? text : "");
}
inline ScriptValue ToEventValue(bool flag)
{
    return ScriptValue::Boolean(flag);
}
inline ScriptValue ToEventValue(float number)
{
    return ScriptValue::Number(static_cast<double>(number));
}
inline ScriptValue ToEventValue(const Vector& v)
{
    return ScriptValue::From(v);
}
inline ScriptValue ToEventValue(const ScriptValue& value)
{
    return value;
}
// Integers widen with their sign; one-byte enums (and other unsigned bytes) are zero-extended.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) ScriptValue ToEventValue(T v)
{
    return ScriptValue::Integer(static_cast<int64_t>(v));
}
template <class T>
requires std::is_enum_v<T> ScriptValue ToEventValue(T v)
{
    return ScriptValue::Integer(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(v)));
}
} // namespace detail

// The argument list of an event: each native value converted in order (first position 0). An
// array, so that firing an event allocates no list.
template <class... A> std::array<ScriptValue, sizeof...(A)> MakeEventArguments(const A&... values)
{
    return {detail::ToEventValue(values)...};
}

// Fires an event on an entity's script object (nothing when it has none); false when a handler
// cancelled it.
bool FireEntityEvent(const char* className, const UserdataPair& object, const std::string& name,
                     kelvo::scripting::ScriptArguments args);
bool FireEntityEvent(const KelvoEntity& entity, const std::string& name, kelvo::scripting::ScriptArguments args);

// An entity known only as an entity (the causer of damage, a highlighted entity): its script
// object tagged with the common entity script type, or nil when absent.
ScriptValue EntityAsEventValue(const KelvoEntity* entity);

// The "TakeDamage" event of an entity that was hit: (entity, damage, bone, type, direction, the
// instigating player's object or nil, the causer's object or nil). False when a handler cancelled
// it or when the entity has no script object to tell.
bool FireTakeDamageEvent(const KelvoEntity& target, int32_t damage, const std::string& bone, uint8_t type,
                         const Vector& direction, uint32_t instigatorId, uint32_t causerId);

// The entity-happening operations. Character, weapon and player arguments are script objects.
bool FireAttemptReloadEvent(const UserdataPair& character, const UserdataPair& weapon);
void FireDeathEvent(const UserdataPair& character, int32_t damage, const std::string& bone,
                    uint8_t damageType, const Vector& direction, const UserdataPair& instigator,
                    const KelvoEntity* causer);
void FireWeaponFiredEvents(const UserdataPair& character, const UserdataPair& weapon);
void FireHighlightEvent(const UserdataPair& character, bool highlighted, const KelvoEntity* entity);
void FirePossessEvents(const UserdataPair& player, const UserdataPair& character);
void FireUnPossessEvents(const UserdataPair& player, const UserdataPair& character);
void FireReloadEvents(const UserdataPair& weapon, const UserdataPair& character, int32_t amount);
} // namespace kelvo::entities
