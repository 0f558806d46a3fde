// The server start and the stop request the entry point uses. StartServer is defined by the network
// host (kelvo_network); a do-nothing stand-in is linked while no host library exists.
#pragma once

// Runs the server until it has shut down: true after a normal stop, false when the game server could
// not be initialised or the run could not complete its start (its map could not be loaded, or the
// game or HTTP port could not be bound; logged, and the run shut down). It does not pause: the
// caller pauses once before the exit that reports the failure.
bool StartServer();

// Stops a running server: force true performs the whole shutdown on the calling thread. The host
// installs it while its server object exists and clears it (nullptr) afterwards.
using StopServerFunction = void (*)(bool force);
void SetStopServerFunction(StopServerFunction stop);

// A stop request from outside (signal, closing of the terminal): stops the server when one exists,
// else sets g_CliStopping so the tool's prompt loop ends after its current line. Either way it is
// also kept for a server run that has not begun yet.
void RequestShutdown(bool force);
// Whether a stop was requested since the last call (a server run asks as it starts and as it ends,
// so only a request made before the run began reaches the next one).
bool TakeStopRequestedBeforeRun();

// A server script's way out of the process (os.exit): the running server stops as a script's
// Server.Stop() stops it (at the end of the tick, its "Stop" handlers run, its data is saved, its
// clients are told) and the process then ends with the status given. The host installs how such a
// stop is asked for while its server object exists.
using ScriptStopFunction = void (*)();
void SetScriptStopFunction(ScriptStopFunction stop);
// Keeps status for the end of the process and asks for the stop; throws std::runtime_error when no
// server runs. The first status asked for is kept: it is the one that began the stop, and a
// handler of that stop that calls os.exit again (a shared "quit" helper) does not change it.
void ExitFromScript(int status);
// What the process ends with after a server run that stopped normally: the status a script's
// os.exit gave, else 0.
int ExitStatusAfterStop();
