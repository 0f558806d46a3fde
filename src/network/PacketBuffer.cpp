// The shared outgoing buffer, its send lock and the message sink.
#include "network/PacketBuffer.h"

#include "foundation/Log.h"
#include "network/MessageKinds.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_map>

namespace kelvo::network
{
namespace
{
alignas(64) uint8_t g_PacketBuffer[kPacketBufferSize];
std::mutex g_SendMutex;
std::atomic<MessageSink*> g_Sink{nullptr};
thread_local bool t_Building = false;
} // namespace

void SetMessageSink(MessageSink* sink)
{
    g_Sink.store(sink);
}
MessageSink* GetMessageSink()
{
    return g_Sink.load();
}
uint8_t* PacketBuffer()
{
    return g_PacketBuffer;
}

OutgoingMessage::OutgoingMessage() : m_Writer(g_PacketBuffer, kPacketBufferSize)
{
    if (t_Building)
        throw std::logic_error("A network message is already being built on this thread.");
    m_Lock = std::unique_lock<std::mutex>(g_SendMutex);
    t_Building = true;
}

OutgoingMessage::~OutgoingMessage()
{
    t_Building = false;
}

bool OutgoingMessage::Fits()
{
    if (!m_Writer.Overflowed())
        return true;
    if (!m_Reported)
    {
        m_Reported = true;
        Log(KelvoLog::Error,
            "Network message does not fit the outgoing buffer of %u bytes! It was not sent. Was it supposed to happen?",
            static_cast<unsigned>(kPacketBufferSize));
    }
    return false;
}

bool OutgoingMessage::Broadcast(int32_t flags)
{
    if (!Fits())
        return false;
    if (MessageSink* sink = g_Sink.load())
        sink->Broadcast(Data(), Size(), flags);
    return true;
}

int32_t OutgoingMessage::SendTo(uint32_t connection, int32_t flags)
{
    if (!Fits())
        return 0;
    if (MessageSink* sink = g_Sink.load())
        return sink->SendToClient(connection, Data(), Size(), flags);
    return 0;
}

bool OutgoingMessage::Send(uint32_t target, int32_t flags)
{
    if (target == 0)
        return Broadcast(flags);
    return SendTo(target, flags) != 0;
}

std::vector<uint8_t> OutgoingMessage::Copy() const
{
    return std::vector<uint8_t>(Data(), Data() + Size());
}

namespace
{
// Relays held for coalescing, guarded by the send lock. Entries keep the order in which their keys
// were first held; each entity's live entries are chained (first to last) so that sending one
// entity's costs only its own entries. A sent entry is marked dead and the list is cleared at
// each flush.
constexpr uint32_t kNoEntry = UINT32_MAX;
struct HeldRelay
{
    uint32_t EntityId;
    uint8_t MethodId;
    int32_t Flags;
    std::vector<uint8_t> Bytes;
    bool Live;
    uint32_t NextOfEntity; // the entity's next live entry, kNoEntry at its end
};
struct EntityChain
{
    uint32_t First;
    uint32_t Last;
};
std::atomic<bool> g_Coalescing{false};
std::vector<HeldRelay> g_Held;
std::unordered_map<uint64_t, uint32_t> g_HeldIndex;        // key → index in g_Held
std::unordered_map<uint32_t, EntityChain> g_HeldPerEntity; // the live entries of each entity

// Connections that were not sent an entity's spawn message, per entity (guarded by the send lock):
// a player is never sent anything about an entity it does not have.
std::unordered_map<uint32_t, std::vector<uint32_t>> g_Withheld;

uint64_t RelayKey(uint32_t entityId, uint8_t methodId, int32_t flags)
{
    return (static_cast<uint64_t>(entityId) << 32) | (static_cast<uint64_t>(methodId) << 8) |
           ((flags & kSendReliable) != 0 ? 1u : 0u);
}

// The send lock for a caller that may or may not be building a message on this thread already (a
// message being built holds it).
std::unique_lock<std::mutex> SendLockUnlessHeld()
{
    return t_Building ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(g_SendMutex);
}

// The connections an entity's messages must not reach; null for none (the usual case). Send lock held.
const std::vector<uint32_t>* WithheldFrom(uint32_t entityId)
{
    if (g_Withheld.empty())
        return nullptr;
    auto it = g_Withheld.find(entityId);
    return it == g_Withheld.end() ? nullptr : &it->second;
}

bool Contains(const std::vector<uint32_t>* list, uint32_t connection)
{
    return list != nullptr && std::find(list->begin(), list->end(), connection) != list->end();
}

void Emit(uint32_t entityId, uint32_t target, const uint8_t* data, uint32_t size, int32_t flags)
{
    MessageSink* sink = g_Sink.load();
    if (!sink)
        return;
    const std::vector<uint32_t>* withheld = WithheldFrom(entityId);
    if (target != 0)
    {
        if (!Contains(withheld, target))
            sink->SendToClient(target, data, size, flags);
    }
    else if (withheld != nullptr)
        sink->BroadcastExcept(data, size, flags, withheld->data(), withheld->size());
    else
        sink->Broadcast(data, size, flags);
}

// Sends the live held relays of one entity, in the order they were first held. Send lock held.
void EmitHeld(uint32_t entityId)
{
    auto chain = g_HeldPerEntity.find(entityId);
    if (chain == g_HeldPerEntity.end())
        return;
    for (uint32_t i = chain->second.First; i != kNoEntry; i = g_Held[i].NextOfEntity)
    {
        HeldRelay& held = g_Held[i];
        held.Live = false;
        g_HeldIndex.erase(RelayKey(held.EntityId, held.MethodId, held.Flags));
        Emit(entityId, 0, held.Bytes.data(), static_cast<uint32_t>(held.Bytes.size()), held.Flags);
    }
    g_HeldPerEntity.erase(chain);
}

void ClearHeld()
{
    g_Held.clear();
    g_HeldIndex.clear();
    g_HeldPerEntity.clear();
}
} // namespace

void SendEntityMessage(uint32_t entityId, uint8_t methodId, const uint8_t* data, uint32_t size, uint32_t target,
                       int32_t flags)
{
    const bool latestOnly = (flags & kSendLatestOnly) != 0;
    flags &= ~kSendLatestOnly;
    if (latestOnly && target == 0 && g_Coalescing.load(std::memory_order_relaxed))
    {
        const uint64_t key = RelayKey(entityId, methodId, flags);
        auto [it, added] = g_HeldIndex.try_emplace(key, static_cast<uint32_t>(g_Held.size()));
        if (!added)
        {
            g_Held[it->second].Bytes.assign(data, data + size);
            return;
        }
        const uint32_t index = it->second;
        g_Held.push_back(
            HeldRelay{entityId, methodId, flags, std::vector<uint8_t>(data, data + size), true, kNoEntry});
        auto [chain, first] = g_HeldPerEntity.try_emplace(entityId, EntityChain{index, index});
        if (!first)
        {
            g_Held[chain->second.Last].NextOfEntity = index;
            chain->second.Last = index;
        }
        return;
    }
    // Anything else about an entity goes after what is held for it.
    if (!g_HeldPerEntity.empty())
        EmitHeld(entityId);
    Emit(entityId, target, data, size, flags);
}

void SendHeldStateOf(uint32_t entityId)
{
    auto lock = SendLockUnlessHeld();
    if (!g_HeldPerEntity.empty())
        EmitHeld(entityId);
}

void WithholdEntity(uint32_t entityId, uint32_t connection)
{
    auto lock = SendLockUnlessHeld();
    std::vector<uint32_t>& list = g_Withheld[entityId];
    if (std::find(list.begin(), list.end(), connection) == list.end())
        list.push_back(connection);
}

void ForgetWithheldEntity(uint32_t entityId)
{
    auto lock = SendLockUnlessHeld();
    g_Withheld.erase(entityId);
}

void ForgetWithheldEntities()
{
    auto lock = SendLockUnlessHeld();
    g_Withheld.clear();
}

void ForgetWithheldConnection(uint32_t connection)
{
    auto lock = SendLockUnlessHeld();
    for (auto it = g_Withheld.begin(); it != g_Withheld.end();)
    {
        std::erase(it->second, connection);
        it = it->second.empty() ? g_Withheld.erase(it) : std::next(it);
    }
}

bool IsEntityWithheld(uint32_t entityId, uint32_t connection)
{
    auto lock = SendLockUnlessHeld();
    return Contains(WithheldFrom(entityId), connection);
}

void MessageSink::BroadcastExcept(const uint8_t*, uint32_t size, int32_t, const uint32_t*, size_t)
{
    Log(KelvoLog::Error,
        "A message of %u bytes for every player but some was not sent: this side cannot leave players out "
        "of a broadcast. Was it supposed to happen?",
        static_cast<unsigned>(size));
}

void SetRelayCoalescing(bool on)
{
    g_Coalescing.store(on);
}

void FlushCoalescedRelays()
{
    if (t_Building)
        throw std::logic_error("Held relays cannot be sent while a network message is being built on this thread.");
    std::lock_guard<std::mutex> lock(g_SendMutex);
    if (g_Held.empty())
        return;
    // Every player gets the same relays: they go to the sink as one list, so the transport builds
    // them once for all instead of once per player. The relays of an entity that some players were
    // never sent go on their own after the list (each entity's own order is kept).
    MessageSink* sink = g_Sink.load();
    thread_local std::vector<MessageSink::Message> messages;
    thread_local std::vector<const HeldRelay*> apart;
    messages.clear();
    apart.clear();
    for (const HeldRelay& held : g_Held)
    {
        if (!held.Live)
            continue;
        if (WithheldFrom(held.EntityId) != nullptr)
            apart.push_back(&held);
        else
            messages.push_back({held.Bytes.data(), static_cast<uint32_t>(held.Bytes.size()), held.Flags});
    }
    if (sink != nullptr && !messages.empty())
        sink->BroadcastAll(messages.data(), messages.size());
    for (const HeldRelay* held : apart)
        Emit(held->EntityId, 0, held->Bytes.data(), static_cast<uint32_t>(held->Bytes.size()), held->Flags);
    ClearHeld();
}

} // namespace kelvo::network
