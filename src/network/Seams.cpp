// The process-wide hooks and their defaults.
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
}

} // namespace kelvo::network
