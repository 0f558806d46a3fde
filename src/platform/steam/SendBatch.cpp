// Batched datagram sends (see SendBatch.h) and the program's definition of ENet's socket send.
#include "platform/steam/SendBatch.h"

#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "platform/steam/NetUtils.h"

// ENet hands its buffers in its own form; on this platform it has the layout of the kernel's.
static_assert(sizeof(ENetBuffer) == sizeof(iovec));
static_assert(offsetof(ENetBuffer, data) == offsetof(iovec, iov_base));
static_assert(offsetof(ENetBuffer, dataLength) == offsetof(iovec, iov_len));

namespace kelvo::steam::sendbatch
{
namespace
{

// Datagrams per sendmmsg call (its vectors live on the stack), and queued before the queue is sent
// without waiting for the scope's end: a full server's flush writes thousands, and their copies stay
// in the cache when they leave a few hundred at a time.
constexpr size_t kVector = 64;
constexpr size_t kQueueLimit = 256;
// The bytes a queue holds before it is sent, and all it ever reserves: every network thread keeps
// its queue for its life, and a queue sized for kQueueLimit datagrams of a full MTU (350 KB) kept
// all of it resident after one busy moment. This much still makes the system call a small part of
// a batch's cost (over twenty datagrams of a full MTU a call, a full vector of the small ones a
// server mostly sends) and stays in the cache.
constexpr size_t kQueueBytes = 32 * 1024;

std::atomic<bool> g_Enabled{[] {
    const char* value = std::getenv("KELVO_SEND_BATCH");
    return value == nullptr || (std::strcmp(value, "0") != 0 && std::strcmp(value, "off") != 0);
}()};

std::atomic<uint64_t> g_Direct{0};
std::atomic<uint64_t> g_Batched{0};
std::atomic<uint64_t> g_Calls{0};
std::atomic<uint64_t> g_Refused{0};
std::atomic<int64_t> g_LastWarningNs{INT64_MIN / 2};
std::atomic<uint64_t> g_RefusedUnreported{0};

struct Datagram
{
    size_t offset;   // in Queue::bytes
    size_t size;
    sockaddr_in to;
    bool addressed;
};

// This thread's queue, for the socket of its innermost scope.
struct Queue
{
    int socket = -1;   // -1: no scope
    std::vector<uint8_t> bytes;
    std::vector<Datagram> datagrams;
};

thread_local Queue t_Queue;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A few lines a second at most: a socket that refuses everything must not flood the log.
void ReportRefused(uint64_t count, int error)
{
    g_Refused.fetch_add(count, std::memory_order_relaxed);
    g_RefusedUnreported.fetch_add(count, std::memory_order_relaxed);
    const int64_t now = NowNs();
    int64_t last = g_LastWarningNs.load(std::memory_order_relaxed);
    if (now - last < 1'000'000'000LL || !g_LastWarningNs.compare_exchange_strong(last, now))
        return;
    const uint64_t unreported = g_RefusedUnreported.exchange(0, std::memory_order_relaxed);
    const std::string why = std::generic_category().message(error);
    NetDebug(DebugLevel::Warning, "the system refused %llu outgoing datagrams; they are lost (the last: %s)",
             static_cast<unsigned long long>(unreported), why.c_str());
}

sockaddr_in ToSockaddr(const ENetAddress& address)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = ENET_HOST_TO_NET_16(address.port);
    out.sin_addr.s_addr = address.host;
    return out;
}

// Sends the queue in order, kVector datagrams a call. A datagram the kernel refuses is lost, like
// one a full buffer loses when sent alone, and the ones after it still go: a call that fails sent
// nothing from where it began (or it reports how many it sent), so each call either sends at least
// one datagram or gives up exactly one.
void SendQueue(Queue& queue)
{
    const size_t count = queue.datagrams.size();
    if (count == 0)
        return;
    // Counted per batch: the service threads would otherwise share a counter's cache line per datagram.
    g_Batched.fetch_add(count, std::memory_order_relaxed);
    mmsghdr messages[kVector];
    iovec pieces[kVector];
    uint64_t refused = 0;
    uint64_t calls = 0;
    int lastError = 0;
    size_t done = 0;
    while (done < count)
    {
        const size_t n = std::min(kVector, count - done);
        for (size_t i = 0; i < n; ++i)
        {
            Datagram& datagram = queue.datagrams[done + i];
            pieces[i] = {queue.bytes.data() + datagram.offset, datagram.size};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (datagram.addressed)
            {
                messages[i].msg_hdr.msg_name = &datagram.to;
                messages[i].msg_hdr.msg_namelen = sizeof(datagram.to);
            }
        }
        ++calls;
        const int sent = ::sendmmsg(queue.socket, messages, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (sent > 0)
        {
            done += static_cast<size_t>(sent);
            continue;
        }
        lastError = sent < 0 ? errno : EIO;
        ++refused;
        ++done;
    }
    g_Calls.fetch_add(calls, std::memory_order_relaxed);
    queue.datagrams.clear();
    queue.bytes.clear();
    if (refused > 0)
        ReportRefused(refused, lastError);
}

msghdr MessageOf(const ENetBuffer* buffers, size_t bufferCount, sockaddr_in& to, const ENetAddress* address)
{
    msghdr message{};
    if (address != nullptr)
    {
        to = ToSockaddr(*address);
        message.msg_name = &to;
        message.msg_namelen = sizeof(to);
    }
    message.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(buffers));
    message.msg_iovlen = bufferCount;
    return message;
}

// A datagram larger than a queue holds, inside a scope (the queue was sent just before it, so the
// order stays): it leaves at once but counts as a queued one does, sent or refused and lost.
int SendAlone(int socket, const ENetAddress* address, const ENetBuffer* buffers, size_t bufferCount, size_t size)
{
    g_Batched.fetch_add(1, std::memory_order_relaxed);
    g_Calls.fetch_add(1, std::memory_order_relaxed);
    sockaddr_in to{};
    const msghdr message = MessageOf(buffers, bufferCount, to, address);
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0)
        ReportRefused(1, errno);
    return static_cast<int>(size);
}

} // namespace

size_t QueueBytesReserved()
{
    return t_Queue.bytes.capacity();
}

Scope::Scope(int socket) : m_Previous(t_Queue.socket)
{
    if (m_Previous != socket)
        SendQueue(t_Queue);
    t_Queue.socket = socket;
}

Scope::~Scope()
{
    SendQueue(t_Queue);
    t_Queue.socket = m_Previous;
}

void SetEnabled(bool enabled)
{
    g_Enabled.store(enabled, std::memory_order_relaxed);
}

bool Enabled()
{
    return g_Enabled.load(std::memory_order_relaxed);
}

Totals Read()
{
    Totals totals;
    totals.direct = g_Direct.load(std::memory_order_relaxed);
    totals.batched = g_Batched.load(std::memory_order_relaxed);
    totals.calls = g_Calls.load(std::memory_order_relaxed);
    totals.refused = g_Refused.load(std::memory_order_relaxed);
    return totals;
}

} // namespace kelvo::steam::sendbatch

using namespace kelvo::steam::sendbatch;

// ENet's socket send, for ENet and for everyone else in the program: the number of bytes sent, 0 when
// the socket's buffer is full (the datagram is lost), -1 on another error. Inside a batch scope on
// the socket the datagram is queued and counts as sent; the scope sends it.
extern "C" int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                size_t bufferCount)
{
    Queue& queue = t_Queue;
    if (queue.socket == socket && socket >= 0 && g_Enabled.load(std::memory_order_relaxed))
    {
        size_t size = 0;
        for (size_t i = 0; i < bufferCount; ++i)
            size += buffers[i].dataLength;
        if (size <= INT_MAX)
        {
            if (queue.bytes.capacity() == 0)
                queue.bytes.reserve(kQueueBytes);
            // The queue never grows: what it holds leaves first when this one does not fit.
            if (queue.bytes.size() + size > queue.bytes.capacity())
                SendQueue(queue);
            if (size > queue.bytes.capacity())
                return SendAlone(socket, address, buffers, bufferCount, size);
            Datagram datagram{queue.bytes.size(), size, {}, address != nullptr};
            if (address != nullptr)
                datagram.to = ToSockaddr(*address);
            // Appended piece by piece: a resize first would zero every byte before the copy.
            for (size_t i = 0; i < bufferCount; ++i)
            {
                const auto* piece = static_cast<const uint8_t*>(buffers[i].data);
                queue.bytes.insert(queue.bytes.end(), piece, piece + buffers[i].dataLength);
            }
            queue.datagrams.push_back(datagram);
            if (queue.datagrams.size() >= kQueueLimit)
                SendQueue(queue);
            return static_cast<int>(size);
        }
    }
    g_Direct.fetch_add(1, std::memory_order_relaxed);
    sockaddr_in to{};
    const msghdr message = MessageOf(buffers, bufferCount, to, address);
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0)
        return errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(sent);
}
