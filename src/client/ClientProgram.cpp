// The set-up of the client program. Built into KelvoClient beside the composition root (and into
// the test that checks it), not into the client library that the server-side tests link.
#include "client/ClientProgram.h"

#include "client/ClientHooks.h"
#include "content/AssetPack.h"
#include "foundation/Globals.h"
#include "foundation/InstallSubsystems.h"
#include "packages/PackageList.h"

namespace kelvo::client
{
std::vector<std::string> SetUpClientProgram()
{
    InstallSubsystems();
    InstallClientHooks();
    // This process is a client: nothing it loads is served to anyone.
    g_IsServerSide = false;
    SetContentServerPresent(false);
    PackageServices().server_exists = [] { return false; };
    return CheckSubsystemHooks(kelvo::network::ProgramRole::Client);
}
} // namespace kelvo::client
