// Remote method calls (message kind 2): the 12-byte header, a generic sender over any argument
// list, and the four typed senders that replicated setters use (int, float, Vector, bool).
#pragma once

#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/WireForms.h"

#include <cstdint>

namespace kelvo::network
{

// What a sender needs to know of the calling entity.
struct RemoteCaller
{
    uint32_t EntityId = 0;
    bool SpawnedHere = false;  // the entity was spawned on this side
    bool HasAuthority = false; // this side holds the entity's network authority
    const char* ClassName = "";
    // False while an entity made on this side has not been announced by its spawn message yet.
    bool Announced = true;
};

// Byte 0 kind 2, bytes 1-3 zero, 4-7 entity id, 8 method id, 9-11 zero.
inline void WriteMethodCallHeader(NetWriter& w, uint32_t entityId, uint8_t methodId)
{
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::Method));
    w.WriteZeros(3);
    w.WriteU32(entityId);
    w.WriteU8(methodId);
    w.WriteZeros(3);
}

// While this side applies a call that the entity's owning side sent (a client applying the
// server's change), nothing about that entity is sent back: the owner made the change and has told
// everyone who needs it. The scope is opened where received calls are carried out, for every
// method alike; scopes nest (a call may apply another entity's).
class AppliedCallScope
{
public:
    explicit AppliedCallScope(uint32_t entityId);
    ~AppliedCallScope();
    AppliedCallScope(const AppliedCallScope&) = delete;
    AppliedCallScope& operator=(const AppliedCallScope&) = delete;

private:
    friend bool IsApplyingReceivedCall(uint32_t entityId);
    AppliedCallScope* m_Outer;
    uint32_t m_EntityId;
};
// True while a received call about the entity is being applied on this thread.
bool IsApplyingReceivedCall(uint32_t entityId);

// False (with the Warning naming the class) when this side may not call the entity's methods.
// Also false, silently, while the entity has not been announced: a peer drops calls for entities
// it does not know, and the spawn message carries whatever state such a call would set. And
// false, silently, while a call about the entity that its owner sent is being applied here.
bool MayCallRemote(const RemoteCaller& caller);

// Builds kind 2 with the arguments in their wire forms and sends it to target (0: every in-game
// player on the server). Throws what a writer throws (a non-entity userdata: "Invalid Entity!"),
// with nothing sent. Returns false when nothing was sent (also while a received call about the
// entity is being applied).
template <class... Args>
bool SendMethodCall(uint32_t entityId, uint8_t methodId, uint32_t target, int32_t flags, const Args&... args)
{
    if (IsApplyingReceivedCall(entityId))
        return false;
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    WriteMethodCallHeader(w, entityId, methodId);
    (w.WriteValue(args), ...);
    if (!msg.Fits())
        return false;
    SendEntityMessage(entityId, methodId, msg.Data(), msg.Size(), target, flags);
    return true;
}

// The typed senders behind KelvoEntity::CallRemote: the authority check, then the message to
// every in-game player (server) or to the server (client).
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, int32_t value);
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, float value);
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, bool value);
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, const Vector& value);

} // namespace kelvo::network
