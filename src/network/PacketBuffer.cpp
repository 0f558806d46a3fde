// The shared outgoing buffer, its send lock and the message sink.
#include "network/PacketBuffer.h"

#include "foundation/Log.h"
#include "network/MessageKinds.h"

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
// were first held; a sent entry is marked dead and the list is cleared at each flush.
struct HeldRelay
{
    uint32_t EntityId;
    int32_t Flags;
    std::vector<uint8_t> Bytes;
    bool Live;
};
std::atomic<bool> g_Coalescing{false};
std::vector<HeldRelay> g_Held;
std::unordered_map<uint64_t, size_t> g_HeldIndex;       // key → index in g_Held
std::unordered_map<uint32_t, uint32_t> g_HeldPerEntity;  // live entries per entity

uint64_t RelayKey(uint32_t entityId, uint8_t methodId, int32_t flags)
{
    return (static_cast<uint64_t>(entityId) << 32) | (static_cast<uint64_t>(methodId) << 8) |
           ((flags & kSendReliable) != 0 ? 1u : 0u);
}

void Emit(uint32_t target, const uint8_t* data, uint32_t size, int32_t flags)
{
    MessageSink* sink = g_Sink.load();
    if (!sink)
        return;
    if (target == 0)
        sink->Broadcast(data, size, flags);
    else
        sink->SendToClient(target, data, size, flags);
}

// Sends the live held relays of one entity (all of them for entityId 0 with all set). Send lock held.
void EmitHeld(uint32_t entityId, bool all)
{
    for (HeldRelay& held : g_Held)
    {
        if (!held.Live || (!all && held.EntityId != entityId))
            continue;
        held.Live = false;
        Emit(0, held.Bytes.data(), static_cast<uint32_t>(held.Bytes.size()), held.Flags);
    }
    if (all)
    {
        g_Held.clear();
        g_HeldIndex.clear();
        g_HeldPerEntity.clear();
        return;
    }
    g_HeldPerEntity.erase(entityId);
    for (auto it = g_HeldIndex.begin(); it != g_HeldIndex.end();)
        it = static_cast<uint32_t>(it->first >> 32) == entityId ? g_HeldIndex.erase(it) : std::next(it);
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
        auto [it, added] = g_HeldIndex.try_emplace(key, g_Held.size());
        if (added)
        {
            g_Held.push_back(HeldRelay{entityId, flags, std::vector<uint8_t>(data, data + size), true});
            ++g_HeldPerEntity[entityId];
        }
        else
        {
            g_Held[it->second].Bytes.assign(data, data + size);
        }
        return;
    }
    // Anything else about an entity goes after what is held for it.
    if (!g_HeldPerEntity.empty() && g_HeldPerEntity.count(entityId) != 0)
        EmitHeld(entityId, false);
    Emit(target, data, size, flags);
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
    // them once for all instead of once per player.
    MessageSink* sink = g_Sink.load();
    thread_local std::vector<MessageSink::Message> messages;
    messages.clear();
    for (const HeldRelay& held : g_Held)
        if (held.Live)
            messages.push_back({held.Bytes.data(), static_cast<uint32_t>(held.Bytes.size()), held.Flags});
    if (sink != nullptr && !messages.empty())
        sink->BroadcastAll(messages.data(), messages.size());
    g_Held.clear();
    g_HeldIndex.clear();
    g_HeldPerEntity.clear();
}

} // namespace kelvo::network
