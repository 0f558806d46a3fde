// Entity values: storing, replicating and replaying them.
#include "entities/EntityValues.h"

#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoEntity.h"
#include "foundation/Log.h"
#include "network/KelvoNetworkBase.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/ScriptWire.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvo::entities
{
namespace
{
void StoreOrRemove(std::unordered_map<std::string, ScriptValue>& map, const std::string& key,
                   const ScriptValue& value)
{
    if (value.IsNil())
        map.erase(key);
    else
        map[key] = value;
}
} // namespace

void SetEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value, bool sync)
{
    // Values are shared between packages: a function belongs to one package's state.
    if (kelvo::scripting::ContainsFunction(value)) throw std::invalid_argument(kStoreFunctionError);
    // What cannot reach the clients is refused before anything changes here.
    if (sync) SyncEntityValue(entity, key, value);
    StoreOrRemove(entity.Values(), key, value);
    FireEntityEvent(entity, "ValueChange", MakeEventArguments(entity.GetScriptObject(), key, value));
}

namespace
{
constexpr std::size_t kBufferSize = kelvo::network::kPacketBufferSize;
// Room enough that a measuring writer never stops short of the true size.
constexpr std::size_t kMeasureLimit = SIZE_MAX / 4;

std::size_t EntryWireSize(const std::string& key, const ScriptValue& value)
{
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(kMeasureLimit);
    w.WriteString(key);
    kelvo::network::WriteScriptValue(w, value);
    return w.Size();
}
} // namespace

std::size_t SyncedValuesWireSize(const KelvoEntity& entity)
{
    if (entity.KeptSyncedWireSize() != KelvoEntity::kWireSizeUnknown) return entity.KeptSyncedWireSize();
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(kMeasureLimit);
    w.WriteValue(entity.SyncedValues());
    entity.KeepSyncedWireSize(w.Size());
    return w.Size();
}

void WriteSyncedValues(kelvo::network::NetWriter& out, const KelvoEntity& entity)
{
    if (out.IsMeasuring())
        out.WriteZeros(SyncedValuesWireSize(entity));
    else
        out.WriteValue(entity.SyncedValues());
}

std::size_t MeasureSpawnMessage(const KelvoEntity& entity)
{
    SyncedValuesWireSize(entity); // measured here, so that a value that cannot travel throws here
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(kMeasureLimit);
    entity.WriteSpawnMessage(w);
    return w.Size();
}

bool SendsSpawnMessages(const KelvoEntity& entity)
{
    return entity.IsSpawnedHere() && (g_Network == nullptr || g_Network->IsServer());
}

void RequireSpawnGrowthFits(const KelvoEntity& entity, std::size_t removed, std::size_t added)
{
    // What does not grow the message cannot take it past the buffer: measured only when it grows.
    if (added <= removed || !SendsSpawnMessages(entity)) return;
    RequireSpawnMessageFits(entity, removed, added);
}

void RequireSpawnMessageFits(const KelvoEntity& entity, std::size_t removed, std::size_t added)
{
    const std::size_t size = MeasureSpawnMessage(entity) - removed + added;
    if (size <= kBufferSize) return;
    throw std::length_error(std::string("Entity '") + entity.GetClassName() + "' #" +
                            std::to_string(entity.GetId()) +
                            " cannot be sent to the clients: its spawn message would take " + std::to_string(size) +
                            " bytes, which does not fit the outgoing network buffer of " +
                            std::to_string(kBufferSize) + " bytes. Nothing was changed.");
}

void RequireMessageFits(const KelvoEntity& entity, std::size_t size)
{
    if (size <= kBufferSize) return;
    throw std::length_error(std::string("Entity '") + entity.GetClassName() + "' #" +
                            std::to_string(entity.GetId()) + " cannot send this call: its message would take " +
                            std::to_string(size) + " bytes, which does not fit the outgoing network buffer of " +
                            std::to_string(kBufferSize) + " bytes. Nothing was changed.");
}

void SyncEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value)
{
    const KelvoEntity& view = entity;
    const std::size_t before = SyncedValuesWireSize(view);
    const auto old = view.SyncedValues().find(key);
    const std::size_t removed = old == view.SyncedValues().end() ? 0 : EntryWireSize(key, old->second);
    std::size_t added = 0;
    {
        // Built once: checked, then sent from the same bytes.
        kelvo::network::OutgoingMessage message;
        kelvo::network::NetWriter& w = message.Writer();
        w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::SetValue));
        w.WriteU32(entity.GetId());
        const std::size_t entryStart = w.Size();
        w.WriteString(key);
        kelvo::network::WriteScriptValue(w, value); // throws for a value that cannot be written
        if (w.Overflowed())
            throw std::length_error("The value '" + key +
                                    "' cannot be sent to the clients: its message does not fit the outgoing network "
                                    "buffer of " +
                                    std::to_string(kBufferSize) + " bytes. Nothing was changed.");
        // A removal leaves no entry in the spawn message.
        added = value.IsNil() ? 0 : w.Size() - entryStart;
        RequireSpawnMessageFits(entity, removed, added);
        // As a message about the entity: whatever is held of its state leaves first, so a client
        // that reads the entity when the value arrives sees the changes made before it.
        kelvo::network::SendEntityMessage(entity.GetId(), 0, message.Data(), message.Size(), 0,
                                          kelvo::network::kSendReliable);
    }
    StoreOrRemove(entity.SyncedValues(), key, value);
    entity.KeepSyncedWireSize(before - removed + added);
}

ScriptValue GetEntityValue(const KelvoEntity& entity, const std::string& key, const ScriptValue& fallback)
{
    auto it = entity.Values().find(key);
    return it == entity.Values().end() ? fallback : it->second;
}

void ReplayEntityValues(const KelvoEntity& entity, const std::function<void(kelvo::scripting::ScriptArguments args)>& fire)
{
    const kelvo::scripting::UserdataPair self = entity.GetScriptObject();
    for (const auto& [key, value] : entity.Values())
    {
        if (!value.Is(kelvo::scripting::ScriptValueKind::EntityDeferred))
        {
            fire(MakeEventArguments(self, key, value));
            continue;
        }
        const KelvoEntity* found = FindEntityByNetworkId(static_cast<uint32_t>(value.GetDeferredEntity()));
        if (found == nullptr)
        {
            Log(KelvoLog::Warning, "Failed to retrieve Deferred Entity! Was it supposed to happen?");
            continue;
        }
        // The stored value stays deferred; handlers get the entity itself.
        fire(MakeEventArguments(self, key, EntityAsEventValue(found)));
    }
}

} // namespace kelvo::entities
