// Stop requests from outside the process, taken on a dedicated thread (sigwait) so that nothing runs
// inside an asynchronous signal handler: SIGINT and SIGTERM ask for a graceful stop, SIGHUP (the
// terminal went away) for the forced stop, after which the process ends with SIGHUP.
#pragma once

namespace kelvo::platform::os
{
// Called on the signal thread with the signal's Linux number.
using SignalHandler = void (*)(int signal);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it creates later)
// and starts the signal thread. Call from main before any other thread exists. graceful receives
// SIGINT and SIGTERM; forced receives SIGHUP and returns before the process ends with that signal.
bool StartSignalThread(SignalHandler graceful, SignalHandler forced);
// Ends the process the way the forced stop does: by SIGHUP with its default action (after the caller
// has written its last lines). Does not return.
[[noreturn]] void EndProcessAsForcedStop();
// Ends and joins the signal thread and unblocks the signals again (default handling from then on).
void StopSignalThread();
} // namespace kelvo::platform::os
