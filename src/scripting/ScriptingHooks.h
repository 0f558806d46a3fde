// Connects the host's scripting hooks to event delivery: server events on the class "Server",
// remote events from clients on the class "Events". Header-only, so the scripting library does not
// depend on the host; start-up calls InstallScriptingHooks() once.
#pragma once

#include "network/Seams.h"
#include "scripting/Events.h"

namespace kelvo::scripting
{
inline void InstallScriptingHooks()
{
    auto& hooks = kelvo::network::Hooks();
    hooks.FireServerEvent = [](const std::string& name, const std::vector<ScriptValue>& args) {
        return CallEventInPackages<SServer>(name, args);
    };
    hooks.DispatchRemoteEvent = [](const std::string& name, const std::vector<ScriptValue>& args) {
        CallEventInPackages<SEvents>(name, args);
    };
}
} // namespace kelvo::scripting
