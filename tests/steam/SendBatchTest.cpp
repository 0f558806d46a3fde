// Batched datagram sends: ENet's sends go through the program's own send function, a batch scope
// delays them to its end without changing a byte or the order, and a datagram the kernel refuses
// is lost alone.
#include <gtest/gtest.h>
#include <enet/enet.h>
#include <elf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/steam/SendBatch.h"
#include "tests/steam/UdpSocket.h"

namespace kelvo::steam
{
namespace
{

// A plain UDP socket on loopback that records what arrives.
struct RawReceiver
{
    int fd = -1;
    uint16_t port = 0;

    RawReceiver()
    {
        fd = testing::BindUdp(port);
        const int bytes = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    ~RawReceiver() { ::close(fd); }

    ENetAddress Address() const
    {
        ENetAddress address{};
        address.host = htonl(INADDR_LOOPBACK);
        address.port = port;
        return address;
    }

    // Everything that arrives until `count` datagrams came or nothing came for a while.
    std::vector<std::string> Take(size_t count, int quietMs = 2000)
    {
        std::vector<std::string> got;
        std::vector<char> buffer(70000);
        while (got.size() < count)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0)
                got.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
        return got;
    }
    bool Empty() const
    {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }
};

// An unbound UDP socket to send from, as ENet's hosts have.
struct RawSender
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~RawSender() { ::close(fd); }
};

// Sends one datagram the way ENet does: its bytes in several buffers.
int SendInPieces(int fd, const ENetAddress* to, const std::string& bytes, size_t pieces)
{
    std::vector<ENetBuffer> buffers;
    const size_t step = bytes.size() / pieces + 1;
    for (size_t at = 0; at < bytes.size(); at += step)
        buffers.push_back({const_cast<char*>(bytes.data()) + at, std::min(step, bytes.size() - at)});
    return enet_socket_send(fd, to, buffers.data(), buffers.size());
}

class SendBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        enet_initialize();
        sendbatch::SetEnabled(true);
    }
    void TearDown() override { sendbatch::SetEnabled(true); }
};

// libenet's own sends land in this program's send function: a scope holds the datagram of a
// connect back until it ends, and outside one it leaves at once.
TEST_F(SendBatchTest, EnetSendsThroughTheProgramsFunction)
{
    RawReceiver receiver;
    ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(host, nullptr);
    const ENetAddress to = receiver.Address();
    ASSERT_NE(enet_host_connect(host, &to, 2, 0), nullptr);
    const sendbatch::Totals before = sendbatch::Read();
    {
        sendbatch::Scope batch(host->socket);
        enet_host_flush(host);
        EXPECT_TRUE(receiver.Empty());
    }
    const sendbatch::Totals after = sendbatch::Read();
    EXPECT_EQ(after.batched - before.batched, 1u);
    EXPECT_EQ(after.calls - before.calls, 1u);
    EXPECT_EQ(receiver.Take(1).size(), 1u);

    // Outside a scope (and inside one for another socket) a send goes at once, one call each.
    ENetHost* other = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(enet_host_connect(other, &to, 2, 0), nullptr);
    {
        sendbatch::Scope batch(host->socket);
        enet_host_flush(other);
        EXPECT_EQ(receiver.Take(1).size(), 1u);
    }
    EXPECT_EQ(sendbatch::Read().direct - after.direct, 1u);
    enet_host_destroy(other);
    enet_host_destroy(host);
}

// The same datagrams, byte for byte and in the same order, to each receiver whether batched or
// not: many more than one call's vector and than the queue holds, in several buffers each, to two
// addresses taking turns, and one without an address on a connected socket.
TEST_F(SendBatchTest, BatchedAndUnbatchedSendsArriveAlike)
{
    RawReceiver first, second;
    const ENetAddress a = first.Address(), b = second.Address();
    std::vector<std::string> datagrams;
    for (size_t i = 0; i < 300; ++i)
    {
        std::string bytes = std::to_string(i) + ":";
        bytes.resize(1 + (i * 37) % 300 + (i % 50 == 0 ? 1100 : 0), static_cast<char>('a' + i % 26));
        datagrams.push_back(bytes);
    }
    auto run = [&](bool batched) {
        sendbatch::SetEnabled(batched);
        RawSender sender;
        const sendbatch::Totals before = sendbatch::Read();
        {
            sendbatch::Scope batch(sender.fd);
            for (size_t i = 0; i < datagrams.size(); ++i)
                EXPECT_EQ(SendInPieces(sender.fd, i % 3 == 0 ? &b : &a, datagrams[i], 1 + i % 4),
                          static_cast<int>(datagrams[i].size()));
        }
        const sendbatch::Totals after = sendbatch::Read();
        EXPECT_EQ(after.batched - before.batched, batched ? datagrams.size() : 0u);
        EXPECT_EQ(after.direct - before.direct, batched ? 0u : datagrams.size());
        if (batched)
        {
            EXPECT_LT(after.calls - before.calls, datagrams.size() / 10);
        }
        const std::vector<std::string> toA = first.Take(200), toB = second.Take(100);
        std::vector<std::string> got;
        for (size_t i = 0, ia = 0, ib = 0; i < datagrams.size(); ++i)
        {
            const std::vector<std::string>& from = i % 3 == 0 ? toB : toA;
            size_t& at = i % 3 == 0 ? ib : ia;
            got.push_back(at < from.size() ? from[at++] : std::string("<missing>"));
        }
        return got;
    };
    EXPECT_EQ(run(true), datagrams);
    EXPECT_EQ(run(false), datagrams);

    // No address: the socket's own peer, as a connected socket sends.
    RawSender connected;
    const sockaddr_in peer{AF_INET, htons(first.port), {htonl(INADDR_LOOPBACK)}, {}};
    ASSERT_EQ(::connect(connected.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)), 0);
    {
        sendbatch::Scope batch(connected.fd);
        EXPECT_EQ(SendInPieces(connected.fd, nullptr, "hello", 2), 5);
    }
    EXPECT_EQ(first.Take(1), std::vector<std::string>{"hello"});
}

// A datagram the kernel refuses is lost and counted, and the ones queued after it still go; sent
// at once, the same datagram is an error (-1), as ENet's own send reports it. A socket that refuses
// everything loses each datagram once: the batch ends, no retry loop.
TEST_F(SendBatchTest, RefusedDatagramsAreLostAlone)
{
    RawReceiver receiver;
    const ENetAddress good = receiver.Address();
    ENetAddress portZero = good;
    portZero.port = 0;                                       // EINVAL
    const std::string tooLarge(70000, 'x');                  // EMSGSIZE
    RawSender sender;
    struct Case
    {
        const char* name;
        std::vector<int> kinds;   // 0 good, 1 port zero, 2 too large
    };
    const Case cases[] = {
        {"refused in the middle", {0, 1, 0, 2, 0}},
        {"refused first", {1, 0, 0}},
        {"refused last", {0, 0, 2}},
        {"refused in a row", {0, 1, 2, 1, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        const sendbatch::Totals before = sendbatch::Read();
        uint64_t refusals = 0;
        {
            sendbatch::Scope batch(sender.fd);
            for (size_t i = 0; i < c.kinds.size(); ++i)
            {
                const std::string bytes = c.kinds[i] == 2 ? tooLarge : "datagram " + std::to_string(i);
                EXPECT_EQ(SendInPieces(sender.fd, c.kinds[i] == 1 ? &portZero : &good, bytes, 2),
                          static_cast<int>(bytes.size()));
                if (c.kinds[i] == 0)
                    expected.push_back(bytes);
                else
                    ++refusals;
            }
        }
        EXPECT_EQ(sendbatch::Read().refused - before.refused, refusals);
        EXPECT_EQ(receiver.Take(expected.size()), expected);
    }
    EXPECT_EQ(SendInPieces(sender.fd, &portZero, "x", 1), -1);
    EXPECT_EQ(SendInPieces(sender.fd, &good, tooLarge, 3), -1);

    // A closed socket: every queued datagram is refused, once.
    const int closed = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::close(closed);
    const sendbatch::Totals before = sendbatch::Read();
    {
        sendbatch::Scope batch(closed);
        for (int i = 0; i < 100; ++i)
            SendInPieces(closed, &good, "lost", 1);
    }
    EXPECT_EQ(sendbatch::Read().refused - before.refused, 100u);
    EXPECT_EQ(SendInPieces(closed, &good, "lost", 1), -1);
}

// A thread's queue is kept for the thread's life, so what it reserves is bounded whatever passed
// through it: many datagrams of a full MTU, and ones that fill a queue alone (what waits leaves
// before them, so the order stays). Each case runs on a thread of its own, with a queue of its own.
TEST_F(SendBatchTest, QueueReservesBoundedBytes)
{
    constexpr size_t kBound = 64 * 1024;
    struct Case
    {
        const char* name;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"300 datagrams of a full MTU", std::vector<size_t>(300, 1400)},
        {"small ones between ones that fill a queue alone", {100, 200, 65000, 300, 40000, 400}},
        {"256 datagrams of 4 KB", std::vector<size_t>(256, 4096)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawReceiver receiver;
        const ENetAddress to = receiver.Address();
        std::vector<std::string> sent;
        size_t reserved = 0;
        std::thread([&] {
            RawSender sender;
            {
                sendbatch::Scope batch(sender.fd);
                for (size_t i = 0; i < c.sizes.size(); ++i)
                {
                    std::string bytes = std::to_string(i) + ":";
                    bytes.resize(c.sizes[i], static_cast<char>('a' + i % 26));
                    EXPECT_EQ(SendInPieces(sender.fd, &to, bytes, 2), static_cast<int>(bytes.size()));
                    sent.push_back(std::move(bytes));
                }
            }
            reserved = sendbatch::QueueBytesReserved();
        }).join();
        EXPECT_GT(reserved, 0u);
        EXPECT_LE(reserved, kBound);
        // Compared whole, not printed: the datagrams are long.
        EXPECT_TRUE(receiver.Take(sent.size()) == sent);
    }
}

// With batching off, a scope queues nothing: every send leaves at once.
TEST_F(SendBatchTest, OffSendsAtOnce)
{
    sendbatch::SetEnabled(false);
    RawReceiver receiver;
    const ENetAddress to = receiver.Address();
    RawSender sender;
    sendbatch::Scope batch(sender.fd);
    EXPECT_EQ(SendInPieces(sender.fd, &to, "now", 1), 3);
    EXPECT_EQ(receiver.Take(1), std::vector<std::string>{"now"});
}

// Whether the program's dynamic symbol table defines the function: then the dynamic linker binds
// libenet's calls of it to the program's definition instead of the library's own.
bool ExportsFunction(const std::string& path, const std::string& name)
{
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr))
        return false;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + static_cast<uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr) > image.size())
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& section : sections)
    {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size())
            continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_offset + section.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
            return false;
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym))
        {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + at, sizeof(symbol));
            if (symbol.st_name >= strings.sh_size || symbol.st_shndx == SHN_UNDEF ||
                ELF64_ST_TYPE(symbol.st_info) != STT_FUNC)
                continue;
            const char* text = image.data() + strings.sh_offset + symbol.st_name;
            if (std::strncmp(text, name.c_str(), strings.sh_size - symbol.st_name) == 0)
                return true;
        }
    }
    return false;
}

TEST(SendBatchPrograms, ServerAndClientsDefineEnetsSend)
{
    for (const char* program : {"KelvoWorldServer", "KelvoClient", "KelvoTestClient"})
    {
        SCOPED_TRACE(program);
        EXPECT_TRUE(ExportsFunction(std::string(KELVO_BINARY_DIR) + "/" + program, "enet_socket_send"));
    }
    // The check itself: a program that only calls the function does not define it.
    EXPECT_FALSE(ExportsFunction("/bin/sh", "enet_socket_send"));
}

} // namespace
} // namespace kelvo::steam
