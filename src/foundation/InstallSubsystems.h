// The composition root: connects every subsystem's hooks before the server starts, and the check
// that nothing the server program needs was left without a provider.
#pragma once

#include <string>
#include <vector>

// Sets the hooks through which the host, the entities, the packages, the content services and
// the script API reach each other.
void InstallSubsystems();

// Every hook of every table that still has no provider, each reported at Error by name (once).
// The server program refuses to start when the list is not empty.
std::vector<std::string> CheckSubsystemHooks();
