// The process-wide hooks, their stand-ins (which report that no provider was installed) and the
// check that lists the hooks still without one.
#include "network/Seams.h"

#include "scripting/TypeId.h"


namespace kelvo::network
{
namespace
{
std::optional<uint32_t> DefaultEntityIdOfUserdata(const kelvo::scripting::UserdataPair& userdata)
{
    if (!kelvo::scripting::IsEntityScriptType(userdata.typeId))
        return std::nullopt;
    return 0u; // no wrapper can be asked without the entity subsystem: a detached entity
}

// Every hook the server program needs, with its name: one list for the stand-ins and the check.
// (EntityIdOfUserdata works without a provider on the types alone; ForwardLogEntry empty means
// the host's own forwarding; ApplyEntityValue serves the client role only.)
template <class Visit> void ForEachProvidedHook(ServerHooks& h, Visit&& visit)
{
    visit(h.EntityTick, "EntityTick");
    visit(h.InvokeEntityMethod, "InvokeEntityMethod");
    visit(h.ResolveEntity, "ResolveEntity");
    visit(h.PlayerScriptObject, "PlayerScriptObject");
    visit(h.DestroyAllEntities, "DestroyAllEntities");
    visit(h.FireServerEvent, "FireServerEvent");
    visit(h.DispatchRemoteEvent, "DispatchRemoteEvent");
    visit(h.TickPackages, "TickPackages");
    visit(h.LoadPackagesAndAssets, "LoadPackagesAndAssets");
    visit(h.UnloadAllPackages, "UnloadAllPackages");
    visit(h.IsPackageLoaded, "IsPackageLoaded");
    visit(h.LoadPackage, "LoadPackage");
    visit(h.UnloadPackage, "UnloadPackage");
    visit(h.ReloadPackage, "ReloadPackage");
    visit(h.HotReloadPackage, "HotReloadPackage");
    visit(h.ReloadAllPackages, "ReloadAllPackages");
    visit(h.HotReloadAllPackages, "HotReloadAllPackages");
    visit(h.RunPackageScript, "RunPackageScript");
    visit(h.SendScriptingFilesRequirements, "SendScriptingFilesRequirements");
    visit(h.StartHttpServer, "StartHttpServer");
    visit(h.StopHttpServer, "StopHttpServer");
    visit(h.TriggerPass, "TriggerPass");
}

ServerHooks MakeDefaults()
{
    ServerHooks hooks;
    ForEachProvidedHook(hooks, [](auto& hook, const char* name) {
        hook = MissingHook<typename HookSignature<std::remove_reference_t<decltype(hook)>>::type>{name};
    });
    // Without scripts no handler can refuse: an event is allowed.
    hooks.FireServerEvent =
        MissingHook<bool(const std::string&, const std::vector<ScriptValue>&)>{"FireServerEvent", true};
    hooks.EntityIdOfUserdata = DefaultEntityIdOfUserdata;
    hooks.ApplyEntityValue = MissingHook<void(NetReader&)>{"ApplyEntityValue"};
    return hooks;
}

ServerHooks g_Hooks = MakeDefaults();
} // namespace

ServerHooks& Hooks()
{
    return g_Hooks;
}

void ResetHooks()
{
    g_Hooks = MakeDefaults();
    ForgetReportedHooks();
}

std::vector<std::string> UnprovidedHooks()
{
    std::vector<std::string> names;
    ForEachProvidedHook(g_Hooks, [&](auto& hook, const char* name) {
        if (IsHookMissing(hook))
            names.emplace_back(name);
    });
    return names;
}

} // namespace kelvo::network
