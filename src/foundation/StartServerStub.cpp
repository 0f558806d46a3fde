// Stand-in for the server start while no network host is built: logs the start and returns.
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/InstallSubsystems.h"
#include "foundation/StartServer.h"

bool StartServer()
{
    Log(KelvoLog::Display, "Starting kelvo world server %s on port %d (no network host in this build).",
        kServerVersionText, static_cast<int>(ServerConfig.port));
    return true;
}

void InstallSubsystems() {}
