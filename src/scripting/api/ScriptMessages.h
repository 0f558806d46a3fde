// The messages scripts send to game clients (chat lines, remote events): written into the shared
// outgoing buffer and sent at once, to one player or to every player in game. A message that does
// not fit the buffer is a script error, never a cut or silently dropped message.
#pragma once

#include <cstdint>
#include <functional>

struct SPlayer;

namespace kelvo::network
{
class NetWriter;
}

namespace kelvo::api
{
// The connection of the player's controller; the destroyed-entity script error for a player who
// has left.
std::uint32_t PlayerConnection(SPlayer* player);

// Builds one message with write and sends it reliably: to the player's connection when player is
// set, else to every in-game connection (or, in a process without a server, to the server).
// Throws std::runtime_error when the message does not fit, when there is nowhere to send it, or
// when the player's connection is gone.
void SendScriptMessage(SPlayer* player, const std::function<void(kelvo::network::NetWriter&)>& write);
} // namespace kelvo::api
