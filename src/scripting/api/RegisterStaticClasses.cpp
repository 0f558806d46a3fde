// The registrars of the static classes "File", "Server", "Assets" and "Events".
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/SAssets.h"
#include "scripting/api/SEvents.h"
#include "scripting/api/SFile.h"
#include "scripting/api/SServer.h"

namespace kelvo::api
{
// Server, Assets and Events all go through the shared RegisterStaticClass, each under its script
// name.
void RegisterServerClass(KelvoPackage& package)
{
    registrars::RegisterStaticClass<SServer>(package, "Server");
}
void RegisterAssetsClass(KelvoPackage& package)
{
    registrars::RegisterStaticClass<SAssets>(package, "Assets");
}
void RegisterEventsClass(KelvoPackage& package)
{
    registrars::RegisterStaticClass<SEvents>(package, "Events");
}
void RegisterFileClass(KelvoPackage& package)
{
    // File is registered directly on the package's root class, and AddFileBindings adds its
    // natives and spawn hooks.
    AddFileBindings(*registrars::RootOf(package).RegisterClass<SFile>("File"));
}

// Explicit instantiations, for File's three siblings only, so other sources can use these sizes
// without compiling the templates themselves.
template ListSizes StaticBuiltSizes<SServer>();
template ListSizes StaticBuiltSizes<SAssets>();
template ListSizes StaticBuiltSizes<SEvents>();
} // namespace kelvo::api
