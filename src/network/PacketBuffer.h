// The shared 1 MiB outgoing message buffer, the send lock that serialises its use, and the
// sink through which finished messages leave (the server's connections, or a test's recorder).
//
// Lock order: the send lock is the innermost lock of the server. An OutgoingMessage holds it
// from the first byte written until the connection layer has taken the message; nothing that
// takes another server lock (players, triggers, actors, console, requirements) may run while a
// message is being built. Only the logger's own queue locks may be taken under it.
#pragma once

#include "network/WireForms.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvo::network
{

// Where finished messages go. The server installs itself; without a sink nothing is sent.
class MessageSink
{
public:
    virtual ~MessageSink() = default;
    // To every in-game connection.
    virtual void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) = 0;
    // Several messages to every in-game connection, in this order (a pass's held relays). A sink
    // that can hands them over as one piece; this one sends them one by one.
    struct Message
    {
        const uint8_t* data;
        uint32_t size;
        int32_t flags;
    };
    virtual void BroadcastAll(const Message* messages, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            Broadcast(messages[i].data, messages[i].size, messages[i].flags);
    }
    // To one connection: the transport's result (1 sent, 3 no connection) or 0 after a logged failure.
    virtual int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) = 0;
    // To every in-game connection but the listed ones (those that do not have the entity the
    // message is about). A sink that cannot leave players out keeps this one: it sends nothing and
    // logs an Error.
    virtual void BroadcastExcept(const uint8_t* data, uint32_t size, int32_t flags, const uint32_t* except,
                                 size_t exceptCount);
};
void SetMessageSink(MessageSink* sink);
MessageSink* GetMessageSink();

// The buffer itself (1048576 bytes, zero-filled at start-up, never resized).
uint8_t* PacketBuffer();

// Builds one message in the shared buffer under the send lock. Usage:
//   OutgoingMessage msg;
//   msg.Writer().WriteU8(3); ...
//   msg.Broadcast(kSendReliable);
// A message that overflowed the buffer is refused with an Error line and not sent. Building a
// second message on the same thread while one is open is an internal error (std::logic_error),
// since it would overwrite the first.
class OutgoingMessage
{
public:
    OutgoingMessage();
    ~OutgoingMessage();
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    NetWriter& Writer() { return m_Writer; }
    uint32_t Size() const { return static_cast<uint32_t>(m_Writer.Size()); }
    const uint8_t* Data() const { return m_Writer.Data(); }
    // False (with the Error line, logged once) when the message did not fit.
    bool Fits();

    // Hands the message to every in-game connection; false when refused.
    bool Broadcast(int32_t flags);
    // Hands it to one connection; the transport's result, or 0 when refused or unsent.
    int32_t SendTo(uint32_t connection, int32_t flags);
    // Target 0: every in-game player; else that player's connection.
    bool Send(uint32_t target, int32_t flags);
    // A copy of the bytes written so far (prepared messages such as the server information).
    std::vector<uint8_t> Copy() const;

private:
    std::unique_lock<std::mutex> m_Lock;
    NetWriter m_Writer;
    bool m_Reported = false;
};

// The entry point of entity-level senders: target 0 is every in-game player, any other target
// one player's connection. Call it while the OutgoingMessage that built `data` is still open (it
// holds the send lock).
// While relay coalescing is on, a broadcast with kSendLatestOnly is held instead of sent, keyed by
// entity, method and reliability: a later one with the same key replaces the held bytes in place,
// so each recipient gets only the latest value per pass. Held relays leave at the pass's end
// (FlushCoalescedRelays), or earlier when any other message of the same entity is sent (a method
// call, a destroy, a synced value: every message about one entity goes through here), so each
// client sees one entity's changes in the order they were made. Sending one entity's held relays
// costs only that entity's entries.
void SendEntityMessage(uint32_t entityId, uint8_t methodId, const uint8_t* data, uint32_t size, uint32_t target,
                       int32_t flags);

// Sends what is held for one entity now, before a message that refers to the entity without being
// about it (another entity's method naming it as parent, vehicle or pawn; a remote event or a value
// carrying it; NetWriter::WriteEntity calls it for each): its receivers then read the entity as the
// script had left it. Order holds per pass across entities, not only per entity. Takes the send
// lock unless this thread is building a message.
void SendHeldStateOf(uint32_t entityId);

// A player who was not sent an entity's spawn message (it did not fit, or the transport refused
// it) gets nothing else about that entity either: SendEntityMessage leaves that connection out of
// the entity's broadcasts and drops what is addressed to it alone. The record goes with the entity
// (ForgetWithheldEntity when it leaves the world) or with the connection (ForgetWithheldConnection
// before a joiner is sent the world, since connection handles may come again). Each takes the send
// lock unless this thread is building a message (and so holds it already).
void WithholdEntity(uint32_t entityId, uint32_t connection);
void ForgetWithheldEntity(uint32_t entityId);
void ForgetWithheldEntities(); // the whole world goes
void ForgetWithheldConnection(uint32_t connection);
bool IsEntityWithheld(uint32_t entityId, uint32_t connection);

// Relay coalescing is on while a main loop flushes at the end of every pass (off by default, so a
// sender without a loop sends at once).
void SetRelayCoalescing(bool on);
// Sends the held relays, in the order their keys were first held. Takes the send lock: never call
// it while an OutgoingMessage is open on this thread.
void FlushCoalescedRelays();

} // namespace kelvo::network
