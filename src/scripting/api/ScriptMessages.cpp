// Sending what scripts address to game clients, with the size and destination checks in one place.
#include "scripting/api/ScriptMessages.h"

#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "scripting/api/ScriptEntity.h"

#include <stdexcept>

namespace kelvo::api
{
std::uint32_t PlayerConnection(SPlayer* player)
{
    if (player == nullptr) throw std::runtime_error(kDeadEntityError);
    return player->GetEntity().GetPlayerId();
}

void SendScriptMessage(SPlayer* player, const std::function<void(kelvo::network::NetWriter&)>& write)
{
    // Resolved before the send lock is taken: the look-up may throw.
    const std::uint32_t connection = player != nullptr ? PlayerConnection(player) : 0;
    kelvo::network::OutgoingMessage message;
    write(message.Writer());
    if (!message.Fits())
        throw std::runtime_error("The message does not fit the outgoing network buffer of " +
                                 std::to_string(kelvo::network::kPacketBufferSize) +
                                 " bytes and was not sent.");
    if (kelvo::network::GetMessageSink() == nullptr)
        throw std::runtime_error("There is no network connection to send the message on.");
    if (connection == 0)
    {
        message.Broadcast(kelvo::network::kSendReliable);
        return;
    }
    // 3: the transport has no such connection (the player is on the way out).
    if (message.SendTo(connection, kelvo::network::kSendReliable) == 3)
        throw std::runtime_error("This player is not connected any more.");
}
} // namespace kelvo::api
