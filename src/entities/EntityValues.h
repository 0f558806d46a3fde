// Values that scripts attach to entities, their replication to clients (message kind 6; the
// host's dispatcher refuses that kind from clients) and the replay of stored values into a newly
// registered script object.
#pragma once

#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <functional>
#include <string>

class KelvoEntity;

namespace kelvo::entities
{
using kelvo::scripting::ScriptValue;

// The script error text of a value that holds a function.
inline constexpr const char* kStoreFunctionError = "It is not possible to store functions with :SetValue()!";

// Script SetValue: a value holding a function (at any depth) is refused with
// std::invalid_argument(kStoreFunctionError) and nothing changes. Otherwise nil removes the key
// and any other value replaces it; "ValueChange" fires; with sync the synced values change the
// same way and the value is broadcast to every in-game player.
void SetEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value, bool sync);
// Script GetValue: the stored value, or fallback when the key is not set.
ScriptValue GetEntityValue(const KelvoEntity& entity, const std::string& key, const ScriptValue& fallback);

// Message kind 6 to every in-game player: 6, the entity id, the key, the value.
void BroadcastEntityValue(uint32_t entityId, const std::string& key, const ScriptValue& value);

// Hands fire the argument list of one "ValueChange_I" (object, key, value) for every stored value
// of the entity (deferred entities resolved; one that is gone is skipped with a warning and stays
// stored). The caller delivers it: the replay is a class event, which handlers subscribed on one
// object never receive.
void ReplayEntityValues(const KelvoEntity& entity, const std::function<void(kelvo::scripting::ScriptArguments args)>& fire);
} // namespace kelvo::entities
