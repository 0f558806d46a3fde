// The packet dispatcher: one received message, checked against the message-kind catalogue and
// read within its length, to its handler.
#include "network/KelvoNetworkBase.h"

#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"
#include "scripting/TypeId.h"

#include <cstdio>
#include <exception>

// The KelvoServer constructor sets this pointer. The destructor clears it only if it still points
// at the instance being destroyed.
kelvo::network::KelvoNetworkBase* g_Network = nullptr;

namespace kelvo::network
{
using kelvo::scripting::type_hash;

KelvoNetworkBase::~KelvoNetworkBase()
{
    Log(KelvoLog::Verbose, "Destroying KelvoNetworkBase ~");
    // The guard keeps the destruction of a different instance from clearing the pointer to the one
    // that replaced it.
    if (g_Network == this)
        g_Network = nullptr;
}

// The level and flag are ignored. Flushing after each line makes it appear at once even when
// standard output is buffered.
void KelvoNetworkBase::PrintConsole(const std::string& line, int, bool)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool KelvoNetworkBase::IsActorScriptType(uint64_t id) const
{
    return kelvo::scripting::IsActorScriptType(id);
}

bool KelvoNetworkBase::IsEntityScriptType(uint64_t id) const
{
    return kelvo::scripting::IsEntityScriptType(id);
}

// The base fallbacks log and leave the payload unread. A message that reached them is not reported
// as truncated, because nothing read past its end.
void KelvoNetworkBase::HandleNewClass(uint32_t, uint32_t, NetReader&)
{
    Log(KelvoLog::Error, "Handling new class! Oops! This should be overriden on KelvoClient and KelvoServer");
}

void KelvoNetworkBase::HandleSignal(uint32_t, uint8_t, NetReader&)
{
    Log(KelvoLog::Error, "Handling new Signal! Oops! This should be overriden on KelvoClient and KelvoServer");
}

void KelvoNetworkBase::HandleFile(uint32_t, uint8_t, NetReader&)
{
    Log(KelvoLog::Error, "Handling new File! Oops! This should be overriden on KelvoClient!");
}

void KelvoNetworkBase::Tick(float seconds)
{
    Hooks().EntityTick(seconds);
}

void KelvoNetworkBase::DispatchRemoteEvent(const std::string& name, const std::vector<kelvo::scripting::ScriptValue>& args)
{
    const std::vector<kelvo::scripting::ScriptValue> copy = args;
    Hooks().DispatchRemoteEvent(name, copy);
}

namespace
{
void LogTruncated(uint8_t kind, uint32_t size, uint32_t connection)
{
    Log(KelvoLog::Error,
        "Dropped a network message of kind %d (%u bytes) from connection %u: it ends before its fields do. Was it "
        "supposed to happen?",
        static_cast<int>(kind), static_cast<unsigned>(size), static_cast<unsigned>(connection));
}
} // namespace

std::optional<kelvo::scripting::ScriptValue> KelvoNetworkBase::RemoteEventPlayer(uint32_t connection,
                                                                                  const std::string& name)
{
    // An empty result means the connection has no player object yet. The error names the event
    // through LogText.
    std::optional<kelvo::scripting::ScriptValue> player = Hooks().PlayerScriptObject(connection);
    if (!player)
        Log(KelvoLog::Error, "Player not found for RemoteEvent '%s'. Maybe it was called too early?",
            LogText(name).c_str());
    return player;
}

void KelvoNetworkBase::HandlePacket(uint32_t connection, const uint8_t* data, uint32_t size)
{
    try
    {
        // A null or empty message has no kind byte. Otherwise its first byte is the kind, and a
        // kind missing from the catalogue is dropped as invalid.
        const MessageKindInfo* info = (data && size > 0) ? FindMessageKind(data[0]) : nullptr;
        if (!info)
        {
            Log(KelvoLog::Error, "Invalid Packet received!");
            return;
        }
        const uint8_t kind = data[0];
        // Kinds only the server sends are refused from clients before anything else is read.
        if (IsServer() && kind == static_cast<uint8_t>(KelvoPacketType::NewEntity))
        {
            Log(KelvoLog::Error, "A client tried to instantiate a new entity on the Server. Was it supposed to happen?");
            return;
        }
        if (IsServer() && kind == static_cast<uint8_t>(KelvoPacketType::SetValue))
        {
            Log(KelvoLog::Error, "A client tried to sync an Entity Value on the Server. Is it possible?");
            return;
        }
        if (!AcceptsMessage(connection, kind))
            return;
        // Only the fixed header length of the kind is checked up front. Reads beyond it are caught
        // by the reader's failure flag.
        if (size < info->HeaderSize)
        {
            LogTruncated(kind, size, connection);
            return;
        }

        NetReader reader(data, size);
        switch (static_cast<KelvoPacketType>(kind))
        {
        case KelvoPacketType::NewEntity:
        {
            // The reader starts at byte 0, so this skips the kind byte and three more. The entity
            // id is at bytes 4-7, the class hash at 8-11, and the payload starts at 12.
            reader.Skip(4);
            const uint32_t entityId = reader.ReadU32();
            const uint32_t classHash = reader.ReadU32();
            HandleNewClass(classHash, entityId, reader);
            break;
        }
        case KelvoPacketType::Method:
        {
            // The entity id is at bytes 4-7 and the method id at byte 8. Bytes 9-11 are skipped,
            // and the method's arguments start at 12.
            reader.Skip(4);
            const uint32_t entityId = reader.ReadU32();
            const uint8_t methodId = reader.ReadU8();
            reader.Skip(3);
            // An id that is not in the registry: dropped without a line.
            if (!Hooks().InvokeEntityMethod(connection, entityId, methodId, reader))
                return;
            break;
        }
        case KelvoPacketType::Signal:
        {
            // The kind byte is skipped, the signal type is at byte 1, and the handler gets the
            // rest.
            reader.Skip(1);
            const uint8_t signalType = reader.ReadU8();
            HandleSignal(connection, signalType, reader);
            break;
        }
        case KelvoPacketType::File:
        {
            reader.Skip(1);
            const uint8_t fileType = reader.ReadU8();
            HandleFile(connection, fileType, reader);
            break;
        }
        case KelvoPacketType::RemoteEvent:
        {
            reader.Skip(1);
            const std::string name = reader.ReadString();
            // A name that runs past the end breaks out to the single truncation line below.
            if (reader.Failed())
                break;
            // The sender is checked before its arguments are decoded: decoding is the costly part,
            // and a sender without a player gets nothing for it.
            std::optional<kelvo::scripting::ScriptValue> player;
            // On the server the sender's player becomes the first argument. For example, sent
            // arguments [a, b] arrive as [player, a, b]. The client role adds nothing.
            if (IsServer())
            {
                player = RemoteEventPlayer(connection, name);
                if (!player)
                    return;
            }
            std::vector<kelvo::scripting::ScriptValue> args = ReadArguments(reader);
            if (reader.Failed())
                break;
            if (player)
                args.insert(args.begin(), std::move(*player));
            DispatchRemoteEvent(name, args);
            break;
        }
        case KelvoPacketType::SetValue:
            // Only the client role gets here (the server refused the kind above).
            reader.Skip(1);
            Hooks().ApplyEntityValue(reader);
            break;
        }
        // One truncation line covers every case whose reads ran past the end, including reads made
        // inside handlers.
        if (reader.Failed())
            LogTruncated(kind, size, connection);
    }
    catch (const std::exception& e)
    {
        // Any exception escaping a handler drops only this message. The server keeps running after
        // logging it.
        Log(KelvoLog::Error, "A network error occurred: %s", e.what());
    }
}

} // namespace kelvo::network
