// The composition root: connects every subsystem's hooks before a program starts, and the check
// that nothing the program's role needs was left without a provider.
#pragma once

#include "network/ProgramRole.h"

#include <string>
#include <vector>

// Sets the hooks through which the host, the entities, the packages, the content services and
// the script API reach each other.
void InstallSubsystems();

// Every hook that the role calls and that still has no provider, each reported at Error by name
// (once). The host's own table is filtered by role; the subsystems' tables serve both programs and
// are checked whole. Each program refuses to start when the list for its role is not empty.
std::vector<std::string> CheckSubsystemHooks(kelvo::network::ProgramRole role);
