// The handlers the signal thread calls (never from inside an asynchronous signal handler).
#pragma once

// SIGINT / SIGTERM: logs "Received Signal %d" at Verbose and asks for a graceful stop.
void OnSignal(int signal);
// SIGHUP (the terminal went away): logs "Received Ctrl-Close event" at Verbose and forces the stop;
// the process ends with the signal afterwards.
void OnConsoleCtrl(int signal);
