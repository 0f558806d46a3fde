// Stop requests from outside: signals and the closing of the terminal stop the server when one runs,
// else end the tool's prompt loop. A script's os.exit stops the server too, and keeps its status.
#include "foundation/FileWriter.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Shutdown.h"
#include "foundation/StartServer.h"

#include <atomic>
#include <optional>
#include <stdexcept>

namespace
{
std::atomic<StopServerFunction> s_StopServer{nullptr};
// A graceful stop asked for before the server's run began (while the settings are read, or in the
// moment before its run clears the stop flag of a previous run): the run takes it as it starts, so
// a stop signal during a slow start is not lost.
std::atomic<bool> s_StopBeforeRun{false};
std::atomic<ScriptStopFunction> s_ScriptStop{nullptr};
// Scripts run on the main thread, which also reads this once its run has ended.
std::optional<int> s_ExitStatus;
} // namespace

void SetScriptStopFunction(ScriptStopFunction stop)
{
    s_ScriptStop.store(stop);
}

void ExitFromScript(int status)
{
    const ScriptStopFunction stop = s_ScriptStop.load();
    if (stop == nullptr)
        throw std::runtime_error("There is no server running.");
    if (!s_ExitStatus)
        s_ExitStatus = status;
    stop();
}

int ExitStatusAfterStop()
{
    return s_ExitStatus.value_or(0);
}

void SetStopServerFunction(StopServerFunction stop)
{
    s_StopServer.store(stop);
}

bool TakeStopRequestedBeforeRun()
{
    return s_StopBeforeRun.exchange(false);
}

void RequestShutdown(bool force)
{
    if (!force)
        s_StopBeforeRun = true;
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
    // The process ends with the signal right after this: saves still queued go out first, for a
    // bounded time (a disk that hangs must not keep a closing terminal's process alive).
    kelvo::WaitForFileWrites({}, std::chrono::seconds(5));
}
