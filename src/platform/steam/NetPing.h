// The server ping of a server browser over the game transport itself: the transport's connect is
// answered by the server's listen socket and dropped at once, before the hello that would make it
// a player's connection, so the server neither counts nor reports it.
#pragma once

#include "platform/steam/SteamTypes.h"

#include <cstdint>

namespace kelvo::steam
{

// The round trip of the transport's handshake with the server at `address`, in milliseconds; -1
// when the address is not an IPv4 address with a port or nothing answered within timeoutMs.
// Blocks the calling thread for at most timeoutMs.
int32_t PingServer(const NetAddress& address, int32_t timeoutMs);

} // namespace kelvo::steam
