// The hooks only the client program provides: what the host calls on the client role and that the
// subsystems shared with the server do not answer.
#pragma once

#include "network/WireForms.h"

namespace kelvo::client
{
// A value message from the server (kind 6; the reader stands after the kind byte): the entity id,
// the key and the value. An unknown id is a warning; an entity with a script object takes the value
// as its script's SetValue without sync does (stored, a nil value removes the key, "ValueChange"
// fires in the client's scripts).
void ApplyEntityValue(kelvo::network::NetReader& message);

// Sets the client role's own hooks (after InstallSubsystems): the value messages above, and the
// joined server's name and map for the scripts' "Server" class.
void InstallClientHooks();
} // namespace kelvo::client
