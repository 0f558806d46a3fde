// The entity hooks and their hand-over to the host.
#include "entities/EntityHooks.h"

#include "entities/EntityRegistry.h"
#include "foundation/MissingHook.h"
#include "network/Seams.h"
#include "network/Server.h"

namespace kelvo::entities
{
namespace
{
EntityHooks g_EntityHooks;
} // namespace

bool DefaultIsStopping()
{
    return g_IsStopping.load();
}

EntityHooks::EntityHooks()
{
    SetStandIns(*this);
}

std::vector<std::string> UnprovidedEntityHooks()
{
    return UnprovidedHooksIn(g_EntityHooks);
}

EntityHooks& GetEntityHooks()
{
    return g_EntityHooks;
}

void ResetEntityHooks()
{
    g_EntityHooks = EntityHooks{};
    ForgetReportedHooks();
}

void InstallEntityHooks()
{
    kelvo::network::ServerHooks& hooks = kelvo::network::Hooks();
    hooks.EntityTick = [](float seconds) { EntityTick(seconds); };
    hooks.InvokeEntityMethod =
        [](uint32_t caller, uint32_t entityId, uint8_t methodId, kelvo::network::NetReader& args)
    { return HandleMethodCall(caller, entityId, methodId, args); };
    hooks.ResolveEntity = [](uint32_t entityId) -> std::optional<ScriptValue>
    {
        KelvoEntity* entity = FindEntityByNetworkId(entityId);
        if (entity == nullptr) return std::nullopt;
        const kelvo::scripting::UserdataPair object = entity->GetScriptObject();
        if (object.pointer == nullptr)
        {
            // One still being spawned (its own spawn message names it among its values) gets its
            // object right after: like an entity not received yet, it stays an id and resolves
            // when it is read. Any other has none to come.
            if (!entity->IsInitialised() && !entity->IsBeingDestroyed()) return std::nullopt;
            return ScriptValue();
        }
        // Known only as an entity: tagged with the common entity script type.
        return ScriptValue::Userdata(kelvo::scripting::type_hash<KelvoScriptingEntityBase>(), object.pointer);
    };
}

} // namespace kelvo::entities
