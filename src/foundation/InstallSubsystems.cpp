// The composition root of the programs: each subsystem exposes one install function that sets the
// hooks it provides; this file calls them in the order their dependencies need. The client program
// adds its own providers after these.
#include "foundation/InstallSubsystems.h"

#include "content/ContentLoading.h"
#include "entities/EntityHooks.h"
#include "foundation/MissingHook.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "scripting/ScriptingHooks.h"
#include "scripting/api/PackageHTTP.h"
#include "scripting/api/ScriptApiHooks.h"

void InstallSubsystems()
{
    kelvo::entities::InstallEntityHooks();
    kelvo::scripting::InstallScriptingHooks();
    InstallPackageHooks();
    // Content wraps the package tick so the main thread rebuilds the requirement lists: after packages.
    InstallContentHooks();
    // The script API replaces entity and package services set above with the script-aware ones.
    kelvo::api::InstallScriptApiHooks();
    kelvo::api::InstallServiceNativeHooks();
}

std::vector<std::string> CheckSubsystemHooks(kelvo::network::ProgramRole role)
{
    std::vector<std::string> missing;
    for (const auto& names : {kelvo::network::UnprovidedHooks(role), kelvo::entities::UnprovidedEntityHooks(),
                              UnprovidedPackageServices(), UnprovidedContentSeams()})
        for (const std::string& name : names)
        {
            ReportMissingHook(name.c_str());
            missing.push_back(name);
        }
    return missing;
}
