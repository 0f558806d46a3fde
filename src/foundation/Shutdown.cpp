// Stop requests from outside: signals and the closing of the terminal stop the server when one runs,
// else end the tool's prompt loop.
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Shutdown.h"
#include "foundation/StartServer.h"

#include <atomic>

namespace
{
std::atomic<StopServerFunction> s_StopServer{nullptr};
} // namespace

void SetStopServerFunction(StopServerFunction stop)
{
    s_StopServer.store(stop);
}

void RequestShutdown(bool force)
{
    if (StopServerFunction stop = s_StopServer.load())
        stop(force);
    else
        g_CliStopping = true;
}

void OnSignal(int signal)
{
    Log(KelvoLog::Verbose, "Received Signal %d", signal);
    RequestShutdown(false);
}

void OnConsoleCtrl(int)
{
    Log(KelvoLog::Verbose, "Received Ctrl-Close event");
    RequestShutdown(true);
}
