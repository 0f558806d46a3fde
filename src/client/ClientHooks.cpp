// The client role's own hook providers.
#include "client/ClientHooks.h"

#include "client/ClientState.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoEntity.h"
#include "foundation/Log.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"
#include "scripting/api/ScriptEntity.h"

#include <string>

namespace kelvo::client
{
void ApplyEntityValue(kelvo::network::NetReader& message)
{
    const uint32_t entityId = message.ReadU32();
    const std::string key = message.ReadString();
    const kelvo::scripting::ScriptValue value = kelvo::network::ReadScriptValue(message);
    // A message cut short is reported by the dispatcher once; nothing of it is applied.
    if (message.Failed())
        return;
    KelvoEntity* entity = kelvo::entities::FindEntityByNetworkId(entityId);
    if (entity == nullptr)
    {
        Log(KelvoLog::Warning, "Packet received for a non-existing entity! Maybe it wasn't yet instantiated! (SetValue)");
        return;
    }
    // The value belongs to the entity's script object: an entity without one has no scripts to tell.
    if (entity->GetScriptObject().pointer == nullptr)
        return;
    // Applied as the scripts' own SetValue without sync: a client never sends values back.
    kelvo::api::StoreEntityValue(*entity, key, value, false);
}

void InstallClientHooks()
{
    kelvo::network::Hooks().ApplyEntityValue = ApplyEntityValue;
    kelvo::network::Hooks().JoinedServerInfo = [] {
        return kelvo::network::JoinedServer{g_ServerName, g_ServerMap, g_ServerDescription,
                                            static_cast<std::int32_t>(g_ServerMaxPlayers)};
    };
}
} // namespace kelvo::client
