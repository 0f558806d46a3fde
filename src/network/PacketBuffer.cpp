// The shared outgoing buffer, its send lock and the message sink.
#include "network/PacketBuffer.h"

#include "foundation/Log.h"

#include <atomic>
#include <stdexcept>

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

void SendEntityMessage(uint32_t /*entityId*/, uint8_t /*methodId*/, const uint8_t* data, uint32_t size,
                       uint32_t target, int32_t flags)
{
    MessageSink* sink = g_Sink.load();
    if (!sink)
        return;
    if (target == 0)
        sink->Broadcast(data, size, flags);
    else
        sink->SendToClient(target, data, size, flags);
}

} // namespace kelvo::network
