// Values that scripts attach to entities, their replication to clients (message kind 6; the
// host's dispatcher refuses that kind from clients) and the replay of stored values into a newly
// registered script object.
#pragma once

#include "network/Senders.h"
#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstddef>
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
// and any other value replaces it; "ValueChange" fires. With sync the change goes through
// SyncEntityValue first, so a value that cannot reach the clients changes nothing.
void SetEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value, bool sync);
// Script GetValue: the stored value, or fallback when the key is not set.
ScriptValue GetEntityValue(const KelvoEntity& entity, const std::string& key, const ScriptValue& fallback);

// Replicates one change of a synced value: message kind 6 (6, the entity id, the key, the value)
// to every in-game player, built once and checked (the value can be written, the message fits the
// outgoing buffer, and so does the spawn message the entity would then have for players who join
// later), then sent; only then is the change recorded in the synced values. Anything that cannot be sent throws (std::runtime_error and its
// kinds, with a text for the script) with nothing sent and nothing changed.
void SyncEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value);

// The bytes the synced values take as the last argument of the spawn message (their count
// included). Kept up to date by SyncEntityValue; measured again, without building anything, after
// any other change. Throws what the value writer throws for a value that cannot travel.
std::size_t SyncedValuesWireSize(const KelvoEntity& entity);
// Writes the synced values as the last argument of a spawn message; a measuring writer is only
// advanced by their size.
void WriteSyncedValues(kelvo::network::NetWriter& out, const KelvoEntity& entity);
// The size the entity's spawn message would have now, counted without building it.
std::size_t MeasureSpawnMessage(const KelvoEntity& entity);
// Throws std::length_error, naming the entity, when its spawn message, less `removed` bytes and
// plus `added` bytes, would not fit the outgoing buffer.
void RequireSpawnMessageFits(const KelvoEntity& entity, std::size_t removed, std::size_t added);

// Whether this side writes the entity's spawn message for players (the server's own entities).
bool SendsSpawnMessages(const KelvoEntity& entity);
// The one check of every change that makes an entity's spawn message bigger (a value, a collection
// entry, a text): the change replaces `removed` bytes of the message by `added` bytes. Where this
// side sends the entity's spawn message and the message grows, throws what RequireSpawnMessageFits
// throws when it would no longer fit, so the caller changes nothing and the script is told. A
// change that does not grow the message is never measured.
void RequireSpawnGrowthFits(const KelvoEntity& entity, std::size_t removed, std::size_t added);
// The bytes the parts take in their wire forms, back to back (a collection entry's key and value,
// a text).
template <class... Parts> std::size_t WireSizeOf(const Parts&... parts)
{
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(SIZE_MAX / 4);
    (w.WriteValue(parts), ...);
    return w.Size();
}

// The one check of a network call whose arguments the entity does not keep (an animation to play, a
// text relayed beside what is stored): throws std::length_error, naming the entity, when the call
// with these arguments would not fit the outgoing buffer, so the caller changes and sends nothing
// and the script is told instead of the message being dropped after the fact.
void RequireMessageFits(const KelvoEntity& entity, std::size_t size);
template <class... Args> void RequireCallFits(const KelvoEntity& entity, const Args&... args)
{
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(SIZE_MAX / 4);
    kelvo::network::WriteMethodCallHeader(w, 0, 0); // the head's size, whatever its ids
    (w.WriteValue(args), ...);
    RequireMessageFits(entity, w.Size());
}

// RequireSpawnGrowthFits for map[key] := value in a collection the spawn message carries: the
// entry's new wire size against the one it replaces (none for a new key).
template <class Map>
void RequireEntryFits(const KelvoEntity& entity, const Map& map, const typename Map::key_type& key,
                      const typename Map::mapped_type& value)
{
    const auto old = map.find(key);
    RequireSpawnGrowthFits(entity, old == map.end() ? 0 : WireSizeOf(key, old->second), WireSizeOf(key, value));
}

// Hands fire the argument list of one "ValueChange_I" (object, key, value) for every stored value
// of the entity (deferred entities resolved; one that is gone is skipped with a warning and stays
// stored). The caller delivers it: the replay is a class event, which handlers subscribed on one
// object never receive.
void ReplayEntityValues(const KelvoEntity& entity, const std::function<void(kelvo::scripting::ScriptArguments args)>& fire);
} // namespace kelvo::entities
