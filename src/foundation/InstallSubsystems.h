// The composition root: connects every subsystem's hooks before the server starts.
#pragma once

// Sets the hooks through which the host, the entities, the packages, the content services and
// the script API reach each other. Does nothing in a build without the network host.
void InstallSubsystems();
