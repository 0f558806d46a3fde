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

ServerHooks MakeDefaults()
{
    ServerHooks hooks;
    SetStandIns(hooks);
    hooks.EntityIdOfUserdata = DefaultEntityIdOfUserdata;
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

std::vector<std::string> UnprovidedHooks(ProgramRole role)
{
    std::vector<std::string> names;
    ForEachHookWithRoles(g_Hooks, [&](uint8_t roles, auto& hook, const char* name, auto...) {
        if ((roles & static_cast<uint8_t>(role)) != 0 && IsHookMissing(hook))
            names.emplace_back(name);
    });
    return names;
}

} // namespace kelvo::network
