// The static functions of the script class "Events".
#include "scripting/api/SEvents.h"

#include "network/MessageKinds.h"
#include "network/ScriptWire.h"
#include "scripting/Events.h"
#include "scripting/api/ScriptMessages.h"

using kelvo::scripting::ScriptValue;

namespace kelvo::api
{
void WriteRemoteEvent(kelvo::network::NetWriter& w, const std::string& name,
                      const std::vector<ScriptValue>& values)
{
    // The layout is one packet-type byte, then the event name, then the value array, which is
    // written by the shared script-value writer.
    w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::RemoteEvent));
    w.WriteString(name);
    kelvo::network::WriteScriptValueArray(w, values);
}
} // namespace kelvo::api

void SEvents::BroadcastRemote(const std::string& name, const Rest& values)
{
    // Per the header, the null target means every player in game, or the server when the process
    // has none.
    kelvo::api::SendScriptMessage(nullptr, [&](kelvo::network::NetWriter& w)
                                  { kelvo::api::WriteRemoteEvent(w, name, values.values); });
}

void SEvents::CallRemote(const std::string& name, SPlayer* player, const Rest& values)
{
    // A null player is rejected with the dead-entity error before any message is written.
    if (player == nullptr) throw std::runtime_error(kelvo::api::kDeadEntityError);
    kelvo::api::SendScriptMessage(player, [&](kelvo::network::NetWriter& w)
                                  { kelvo::api::WriteRemoteEvent(w, name, values.values); });
}

bool SEvents::Call(const std::string& name, const Rest& values)
{
    // The bool returned here is whatever CallEventInPackages reports for the values passed to
    // every package.
    return kelvo::scripting::CallEventInPackages<SEvents>(name, values.values);
}
