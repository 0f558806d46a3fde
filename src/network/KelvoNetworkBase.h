// The network role of a side: the packet dispatcher that takes one received message to its
// handler, the remote-event dispatch and the script type tests of the wire.
#pragma once

#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::network
{

class KelvoNetworkBase
{
public:
    KelvoNetworkBase() = default;
    virtual ~KelvoNetworkBase();
    KelvoNetworkBase(const KelvoNetworkBase&) = delete;
    KelvoNetworkBase& operator=(const KelvoNetworkBase&) = delete;

    // Writes the line and a line break to standard output (the logger's console output).
    virtual void PrintConsole(const std::string& line, int level, bool flag);
    virtual bool IsServer() const { return false; }
    // Script wrapper types of actors (11), of every entity (those and SCable, SPlayer), and the
    // types whose userdata values travel as entity ids.
    virtual bool IsActorScriptType(uint64_t typeId) const;
    virtual bool IsEntityScriptType(uint64_t typeId) const;
    virtual bool IsNetworkEntityType(uint64_t typeId) const { return IsEntityScriptType(typeId); }

    // Whether `connection` may send a message of this kind in its current state (checked after
    // the kind is known to be valid, before anything else is read). A refusal must log its own
    // line. The base accepts everything; the server's connection states narrow it.
    virtual bool AcceptsMessage(uint32_t /*connection*/, uint8_t /*kind*/) { return true; }
    // The Player script object of the connection that sent the remote event `name` (the server
    // side); nullopt, after the line "Player not found for RemoteEvent '<name>' ..." that names the
    // event, when the connection has no player yet.
    virtual std::optional<kelvo::scripting::ScriptValue> RemoteEventPlayer(uint32_t connection, const std::string& name);

    // Handles one received message from `connection`. Every field is read within the message;
    // a message that ends early is logged once and dropped; nothing is ever sent back.
    virtual void HandlePacket(uint32_t connection, const uint8_t* data, uint32_t size);
    // Fires the user event `name` on the "Events" class in every package with the arguments.
    virtual void DispatchRemoteEvent(const std::string& name, const std::vector<kelvo::scripting::ScriptValue>& args);
    virtual void HandleNewClass(uint32_t classHash, uint32_t entityId, NetReader& payload);
    // The payload starts at byte 2 of the signal and runs to the end of the message.
    virtual void HandleSignal(uint32_t connection, uint8_t signalType, NetReader& payload);
    virtual void HandleFile(uint32_t connection, uint8_t fileType, NetReader& payload);
    // The entity tick (the server's Tick runs it first).
    virtual void Tick(float seconds);
};

// The network side of one role (the server's instance is KelvoNetwork<KelvoServer>).
template <class T> class KelvoNetwork : public KelvoNetworkBase
{
};

} // namespace kelvo::network

// The running side's network role; null before the server exists.
extern kelvo::network::KelvoNetworkBase* g_Network;
