// Entity values: storing, replicating and replaying them.
#include "entities/EntityValues.h"

#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoEntity.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/ScriptWire.h"

#include <stdexcept>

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
    StoreOrRemove(entity.Values(), key, value);
    FireEntityEvent(entity, "ValueChange", MakeEventArguments(entity.GetScriptObject(), key, value));
    if (sync)
    {
        StoreOrRemove(entity.SyncedValues(), key, value);
        BroadcastEntityValue(entity.GetId(), key, value);
    }
}

ScriptValue GetEntityValue(const KelvoEntity& entity, const std::string& key, const ScriptValue& fallback)
{
    auto it = entity.Values().find(key);
    return it == entity.Values().end() ? fallback : it->second;
}

void BroadcastEntityValue(uint32_t entityId, const std::string& key, const ScriptValue& value)
{
    kelvo::network::OutgoingMessage message;
    kelvo::network::NetWriter& w = message.Writer();
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::SetValue));
    w.WriteU32(entityId);
    w.WriteString(key);
    kelvo::network::WriteScriptValue(w, value);
    message.Broadcast(kelvo::network::kSendReliable);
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
