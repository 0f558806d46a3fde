// Batched datagram sends. ENet writes every datagram with a system call of its own; a full server's
// flush writes thousands of them, and the call's entry and exit cost as much as the datagram. This
// file defines ENet's socket send function for the whole program (the library calls it through its
// procedure linkage table, so the program's definition takes its place): inside a batch scope the
// datagrams of the scope's socket are copied into a queue and leave several to a call (sendmmsg),
// in the order ENet wrote them, at the latest when the scope ends. Everywhere else a send leaves at
// once, as ENet's own does.
//
// A scope's owner must end it before anything may depend on its datagrams having left (before it
// lets go of the lock that keeps other threads off the socket, before it sleeps).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::steam::sendbatch
{

// While alive, datagrams this thread sends on `socket` are queued and sent in batches; they all
// have left when it ends. A scope on another socket sends this one's queue first (a socket's
// datagrams never overtake each other). Nothing is queued while batching is off (SetEnabled).
class Scope
{
public:
    explicit Scope(int socket);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    int m_Previous;
};

// Batching on or off for the whole process (on unless KELVO_SEND_BATCH is 0 or "off"). Off, a
// scope queues nothing. Changed only while no scope is alive.
void SetEnabled(bool enabled);
bool Enabled();

// Counts since the process started, every thread together.
struct Totals
{
    uint64_t direct = 0;     // datagrams sent at once, one call each
    uint64_t batched = 0;    // datagrams queued in a scope
    uint64_t calls = 0;      // sendmmsg calls made for them
    uint64_t refused = 0;    // queued datagrams the kernel refused (lost, as a full buffer loses one)
};
Totals Read();

// The bytes this thread's queue has reserved (it keeps them for the thread's life; bounded).
size_t QueueBytesReserved();

} // namespace kelvo::steam::sendbatch
