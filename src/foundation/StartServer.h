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
