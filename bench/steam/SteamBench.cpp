// Loopback figures of the steam layer beside the same figures for plain ENet in this program, so the
// layer's overhead is a ratio: delivered messages per second (reliable and unreliable, 32 B and
// 1 KiB, one receiver and a relay to 32 receivers) and the reliable round-trip time.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/steam/Callbacks.h"
#include "platform/steam/Frames.h"
#include "platform/steam/NetSockets.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace steam = kelvo::steam;

constexpr int kBatch = 1000;
constexpr auto kQuiet = 20ms;   // an unreliable batch is over when nothing arrived for this long

// Busy waiting, like the plain ENet loops: yielding would hand the core to any other busy process
// for a whole scheduler slice and measure the machine instead of the transport.
inline void Relax()
{
    __builtin_ia32_pause();
}

enum class Mode
{
    Reliable,
    Unreliable,
};

// Waits until `count` reaches target, or (unreliable) until it stops moving.
void WaitDelivered(const std::atomic<uint64_t>& count, uint64_t target, Mode mode, const std::function<void()>& pump)
{
    uint64_t last = count.load();
    auto lastMove = Clock::now();
    auto giveUp = Clock::now() + 30s;
    while (count.load() < target && Clock::now() < giveUp)
    {
        if (pump)
            pump();
        else
            Relax();
        uint64_t now = count.load();
        if (now != last)
        {
            last = now;
            lastMove = Clock::now();
        }
        else if (mode == Mode::Unreliable && Clock::now() - lastMove > kQuiet)
        {
            break;
        }
    }
}

// Runs body() over and over on a thread of its own until destroyed.
class Background
{
public:
    explicit Background(std::function<void()> body)
        : m_Thread([this, body = std::move(body)] {
              while (!m_Stop.load(std::memory_order_relaxed))
                  body();
          })
    {
    }
    ~Background()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The timed loop of every delivery figure: each iteration sends one batch (sendBatch) and waits until
// `perBatch` more messages were counted (or, unreliable, until counting stops).
void RunBatches(benchmark::State& state, const std::atomic<uint64_t>& received, uint64_t perBatch, Mode mode,
                const std::function<void()>& sendBatch, const std::function<void()>& pump)
{
    uint64_t delivered = 0;
    double sendMs = 0;
    for (auto _ : state)
    {
        uint64_t before = received.load();
        auto start = Clock::now();
        sendBatch();
        sendMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        WaitDelivered(received, before + perBatch, mode, pump);
        delivered += received.load() - before;
    }
    double batches = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.counters["delivered%"] = 100.0 * static_cast<double>(delivered) / (batches * static_cast<double>(perBatch));
    state.counters["send_ms"] = sendMs / batches;
}

// The round-trip figure: median and 99th percentile of the samples, in microseconds.
void ReportRoundTrips(benchmark::State& state, std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
        return;
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

// ---------------------------------------------------------------- plain ENet

struct EnetSide
{
    ENetHost* host = nullptr;
    std::vector<ENetPeer*> peers;
};

// A server host and `clients` client hosts, all connected.
struct EnetNet
{
    explicit EnetNet(int clients)
    {
        static bool initialised = (enet_initialize(), true);
        (void)initialised;
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        server.host = enet_host_create(&address, static_cast<size_t>(clients) + 1, 2, 0, 0);
        ENetAddress bound{};
        enet_socket_get_address(server.host->socket, &bound);
        bound.host = address.host;
        for (int i = 0; i < clients; ++i)
        {
            EnetSide side;
            side.host = enet_host_create(nullptr, 1, 2, 0, 0);
            side.peers.push_back(enet_host_connect(side.host, &bound, 2, 0));
            this->clients.push_back(side);
        }
        ENetEvent event;
        auto end = Clock::now() + 5s;
        while (server.peers.size() < static_cast<size_t>(clients) && Clock::now() < end)
        {
            for (auto& c : this->clients)
                enet_host_service(c.host, &event, 0);
            while (enet_host_service(server.host, &event, 1) > 0)
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                    server.peers.push_back(event.peer);
        }
        for (auto& c : this->clients)
            enet_host_service(c.host, &event, 0);
    }
    ~EnetNet()
    {
        for (auto& c : clients)
            enet_host_destroy(c.host);
        enet_host_destroy(server.host);
    }
    EnetSide server;
    std::vector<EnetSide> clients;
};

constexpr int kRelayPeers = 32;
constexpr int kRelayBatch = 100;   // messages of one batch (a pass), each to every peer
// Batches of every relay run: ~1.3 M messages delivered per run, so a run is long beside the scheduler's noise.
constexpr int kRelayRunBatches = 400;
// The layer's bundle size (a bundle is closed once it holds this much or more).
constexpr size_t kBundleBytes = 1200;

// Services a host until it has nothing more; the number of messages received (and freed).
uint64_t DrainEnet(ENetHost* host)
{
    uint64_t count = 0;
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0)
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            enet_packet_destroy(event.packet);
            ++count;
        }
    return count;
}

// Messages from the (only) client to the server. Flush per message ("one by one") or per batch.
void EnetThroughput(benchmark::State& state, Mode mode, size_t size, bool batched)
{
    EnetNet net(1);
    std::atomic<uint64_t> received{0};
    Background receiver([&] {
        ENetEvent event;
        while (enet_host_service(net.server.host, &event, 1) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                received.fetch_add(1, std::memory_order_relaxed);
                enet_packet_destroy(event.packet);
            }
    });
    std::vector<uint8_t> payload(size, 0x42);
    ENetHost* host = net.clients[0].host;
    ENetPeer* peer = net.clients[0].peers[0];
    RunBatches(
        state, received, kBatch, mode,
        [&] {
            for (int i = 0; i < kBatch; ++i)
            {
                enet_peer_send(peer, mode == Mode::Reliable ? 0 : 1,
                               enet_packet_create(payload.data(), size,
                                                  mode == Mode::Reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
                if (!batched)
                    enet_host_flush(host);
            }
            enet_host_flush(host);
        },
        [&] { DrainEnet(host); });
}

// Services a host until it has nothing more; the number of messages received in bundle or data
// frames (split as the layer's receivers split them) and freed.
uint64_t DrainEnetFrames(ENetHost* host)
{
    uint64_t count = 0;
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0)
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            if (auto frame = steam::frames::Decode(event.packet->data, event.packet->dataLength))
            {
                if (frame->kind == steam::frames::Kind::Bundle)
                    steam::frames::ForEachBundled(frame->payload, frame->payloadSize,
                                                  [&](const uint8_t*, size_t) { ++count; });
                else if (frame->kind == steam::frames::Kind::Data)
                    ++count;
            }
            enet_packet_destroy(event.packet);
        }
    return count;
}

void EnetRoundTrip(benchmark::State& state)
{
    EnetNet net(1);
    Background echo([&] {
        ENetEvent event;
        while (enet_host_service(net.server.host, &event, 0) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                enet_peer_send(event.peer, 0, event.packet);   // the same packet goes back
                enet_host_flush(net.server.host);
            }
    });
    ENetHost* host = net.clients[0].host;
    ENetPeer* peer = net.clients[0].peers[0];
    std::vector<uint8_t> payload(32, 0x42);
    std::vector<double> samples;
    for (auto _ : state)
    {
        auto start = Clock::now();
        enet_peer_send(peer, 0, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
        while (DrainEnet(host) == 0)
        {
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportRoundTrips(state, samples);
}

// ---------------------------------------------------------------- the layer

// The server half: a listen socket taking up to `clients` connections into one poll group.
struct LayerServer
{
    explicit LayerServer(int clients) : sockets(callbacks)
    {
        steam::NetAddress address;
        address.ParseString("127.0.0.1:0");
        // Every client of the bench comes from this machine. The host has as many peer slots as plain
        // ENet's (ENet walks every slot on each flush and pump), as a server's host is sized from its
        // player limit; none of the bench's peers is ever made room for.
        const steam::ConfigValue options[] = {{steam::ConfigKey::MaxConnectionsPerAddress, clients + 1},
                                              {steam::ConfigKey::MaxConnections, clients + 1},
                                              {steam::ConfigKey::MaxPendingConnections, clients + 1}};
        listen = sockets.CreateListenSocketIP(address, static_cast<int>(std::size(options)), options);
        group = sockets.CreatePollGroup();
        port = sockets.GetListenPort(listen);
    }
    void OnStatus(steam::ConnectionStatusChanged* change)
    {
        if (change->info.state == steam::ConnectionState::Connecting)
        {
            sockets.AcceptConnection(change->connection);
            sockets.SetConnectionPollGroup(change->connection, group);
            handles.push_back(change->connection);
        }
    }

    steam::CallbackDispatcher callbacks;
    steam::NetSockets sockets;
    steam::CallbackMember<LayerServer, steam::ConnectionStatusChanged> callback{this, &LayerServer::OnStatus, callbacks};
    steam::ListenSocketHandle listen = 0;
    steam::PollGroupHandle group = 0;
    uint16_t port = 0;
    std::vector<steam::ConnectionHandle> handles;
};

// The clients half: `clients` connections to a port of this machine, made from one client-side object.
struct LayerClients
{
    LayerClients(uint16_t port, int clients) : sockets(callbacks)
    {
        steam::NetAddress address;
        address.ParseString("127.0.0.1:0");
        address.port = port;
        for (int i = 0; i < clients; ++i)
            handles.push_back(sockets.ConnectByIPAddress(address, 0, nullptr));
    }
    void OnStatus(steam::ConnectionStatusChanged* change)
    {
        if (change->info.state == steam::ConnectionState::Connected)
            ++connected;
    }

    steam::CallbackDispatcher callbacks;
    steam::NetSockets sockets;
    steam::CallbackMember<LayerClients, steam::ConnectionStatusChanged> callback{this, &LayerClients::OnStatus, callbacks};
    std::vector<steam::ConnectionHandle> handles;
    int connected = 0;
};

// A server side with `clients` connections made from one client-side object, all connected.
struct LayerNet
{
    explicit LayerNet(int clients)
        : server(clients), client(server.port, clients), serverSockets(server.sockets), clientSockets(client.sockets),
          group(server.group), clientHandles(client.handles), serverHandles(server.handles)
    {
        auto end = Clock::now() + 5s;
        while ((serverHandles.size() < static_cast<size_t>(clients) || client.connected < clients) && Clock::now() < end)
        {
            server.callbacks.RunCallbacks();
            client.callbacks.RunCallbacks();
            std::this_thread::sleep_for(1ms);
        }
    }

    LayerServer server;
    LayerClients client;
    steam::NetSockets& serverSockets;
    steam::NetSockets& clientSockets;
    steam::PollGroupHandle group;
    std::vector<steam::ConnectionHandle>& clientHandles;
    std::vector<steam::ConnectionHandle>& serverHandles;
};

// Takes and releases every waiting message of one connection (or of the group); the count.
uint64_t DrainLayer(steam::NetSockets& sockets, steam::ConnectionHandle connection, steam::PollGroupHandle group)
{
    steam::NetMessage* messages[256];
    int n = group != steam::kNoPollGroup ? sockets.ReceiveMessagesOnPollGroup(group, messages, 256)
                                         : sockets.ReceiveMessagesOnConnection(connection, messages, 256);
    for (int i = 0; i < n; ++i)
        messages[i]->Release();
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void LayerThroughput(benchmark::State& state, Mode mode, size_t size)
{
    LayerNet net(1);
    std::atomic<uint64_t> received{0};
    Background receiver([&] {
        received.fetch_add(DrainLayer(net.serverSockets, steam::kNoConnection, net.group), std::memory_order_relaxed);
    });
    std::vector<uint8_t> payload(size, 0x42);
    int flags = mode == Mode::Reliable ? steam::kSendReliable : steam::kSendUnreliable;
    RunBatches(
        state, received, kBatch, mode,
        [&] {
            for (int i = 0; i < kBatch; ++i)
                net.clientSockets.SendMessageToConnection(net.clientHandles[0], payload.data(),
                                                          static_cast<uint32_t>(size), flags, nullptr);
            net.clientSockets.FlushMessagesOnConnection(net.clientHandles[0]);
        },
        // The sender keeps receiving while it waits, as the plain ENet sender keeps servicing.
        [&] { DrainLayer(net.clientSockets, net.clientHandles[0], steam::kNoPollGroup); });
}

void LayerRoundTrip(benchmark::State& state)
{
    LayerNet net(1);
    Background echo([&] {
        steam::NetMessage* message = nullptr;
        if (net.serverSockets.ReceiveMessagesOnPollGroup(net.group, &message, 1) == 1)
        {
            net.serverSockets.SendMessageToConnection(message->connection, message->data, message->size,
                                                      steam::kSendReliable | steam::kSendNoNagle, nullptr);
            message->Release();
        }
    });
    std::vector<uint8_t> payload(32, 0x42);
    std::vector<double> samples;
    for (auto _ : state)
    {
        auto start = Clock::now();
        net.clientSockets.SendMessageToConnection(net.clientHandles[0], payload.data(), 32,
                                                  steam::kSendReliable | steam::kSendNoNagle, nullptr);
        while (DrainLayer(net.clientSockets, net.clientHandles[0], steam::kNoPollGroup) == 0)
        {
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportRoundTrips(state, samples);
}

// ---------------------------------------------------------------- relay: the server's CPU per message

// What the relaying process and its receivers' process share (an anonymous shared mapping).
struct RelayShared
{
    std::atomic<uint32_t> port{0};       // the server's, once it listens
    std::atomic<int> connected{0};       // the receivers' connections that are up
    std::atomic<uint64_t> received{0};   // messages the receivers took in
    std::atomic<bool> stop{false};
};

// The 32 receivers run in a process of their own, forked before the relaying side makes any thread,
// so this process's CPU time is the relay's cost alone: the sends, the bundles, ENet's packets and
// datagrams, and the acknowledgements coming back. Wall time on a machine shared with other builds
// measures the scheduler more than the relay: the figure is messages delivered per CPU-second of
// the relaying process.
class RelayReceivers
{
public:
    explicit RelayReceivers(void (*body)(RelayShared&))
    {
        void* memory = ::mmap(nullptr, sizeof(RelayShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            std::abort();
        m_Shared = new (memory) RelayShared;
        m_Child = ::fork();
        if (m_Child == 0)
        {
            body(*m_Shared);
            std::_Exit(0);
        }
    }
    ~RelayReceivers()
    {
        m_Shared->stop = true;
        if (m_Child > 0)
            ::waitpid(m_Child, nullptr, 0);
        m_Shared->~RelayShared();
        ::munmap(m_Shared, sizeof(RelayShared));
    }
    RelayShared& Shared() { return *m_Shared; }
    bool Started() const { return m_Child > 0; }

private:
    RelayShared* m_Shared = nullptr;
    pid_t m_Child = -1;
};

uint16_t WaitForPort(const RelayShared& shared)
{
    while (shared.port.load() == 0 && !shared.stop.load())
        std::this_thread::sleep_for(1ms);
    return static_cast<uint16_t>(shared.port.load());
}

// The child's loop: takes in what arrives on every receiver until told to stop. When a round over
// all of them found nothing it waits (its CPU is not measured, but it shares the machine).
template <class Take, class Wait>
void ReceiveUntilStopped(RelayShared& shared, Take&& take, Wait&& wait)
{
    while (!shared.stop.load(std::memory_order_relaxed))
    {
        const uint64_t got = take();
        if (got > 0)
            shared.received.fetch_add(got, std::memory_order_relaxed);
        else
            wait();
    }
}

// The receivers of both sides are the same program: 32 plain ENet hosts, each connected to the
// relaying side, introducing itself as the layer's clients do (the connect magic and a hello; plain
// ENet's side takes and drops the hello), and counting the messages of the bundle and data frames
// that arrive. So both sides see the same peers: the same acknowledgements at the same moments, the
// same wake-ups, the same load beside them on the machine.
void Receivers(RelayShared& shared)
{
    ENetAddress server{};
    enet_address_set_host(&server, "127.0.0.1");
    server.port = WaitForPort(shared);
    std::vector<ENetHost*> hosts;
    for (int i = 0; i < kRelayPeers && server.port != 0; ++i)
    {
        hosts.push_back(enet_host_create(nullptr, 1, 2, 0, 0));
        enet_host_connect(hosts.back(), &server, 2, steam::frames::kConnectMagic);
    }
    std::vector<bool> introduced(hosts.size(), false);
    // Idle, the receivers wait on their sockets, as a client does: a datagram wakes them, and the
    // relaying side pays for that wake-up on both sides alike. (A nap instead would let datagrams
    // arrive with no one to wake, and the peers acknowledge several at once.)
    std::vector<pollfd> fds;
    for (ENetHost* host : hosts)
        fds.push_back({host->socket, POLLIN, 0});
    ReceiveUntilStopped(
        shared,
        [&] {
            uint64_t got = 0;
            int up = 0;
            for (size_t i = 0; i < hosts.size(); ++i)
            {
                got += DrainEnetFrames(hosts[i]);
                ENetPeer& peer = hosts[i]->peers[0];
                if (peer.state != ENET_PEER_STATE_CONNECTED)
                    continue;
                ++up;
                if (!introduced[i])
                {
                    uint8_t hello[steam::frames::kHelloSize];
                    steam::frames::WriteHello(hello, 76561198000000000ull + i);
                    enet_peer_send(&peer, 0, enet_packet_create(hello, sizeof(hello), ENET_PACKET_FLAG_RELIABLE));
                    enet_host_flush(hosts[i]);
                    introduced[i] = true;
                }
            }
            shared.connected = up;
            return got;
        },
        [&] { ::poll(fds.data(), fds.size(), 1); });
    for (ENetHost* host : hosts)
        enet_host_destroy(host);
}

// CPU time of one thread of this process (by its kernel id), in seconds.
double ThreadCpuSeconds(pid_t tid)
{
    // The kernel's clock id of a thread's CPU time: its id, inverted and shifted, with the per-thread
    // scheduler-clock bits.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The kernel ids of this process's threads whose name starts with the prefix.
std::vector<pid_t> ThreadsNamed(const std::string& prefix)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line.rfind(prefix, 0) == 0)
            out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return out;
}

// Which way the layer is handed a relay to every player.
enum class RelayPath
{
    // The pass's messages in one call for every recipient (SendMessagesToConnections, what the
    // server's held relays use at the end of a pass).
    Shared,
    // Each message in a call of its own to the list of players (SendMessageToConnections, the
    // server's other relays).
    PerMessage,
};

// Plain ENet's relay: the batch's messages packed as the layer packs them (bundle frames of up to the
// layer's bundle size), each bundle one packet shared by every peer, as ENet's own broadcast does
// (and as the layer does on both of its paths: the bench checks both sides made as many frames),
// one flush; so the ratio measures the layer's own work, not a difference in packets. While it
// waits for delivery the host is serviced as datagrams (the acknowledgements) arrive.
struct EnetRelaySide
{
    explicit EnetRelaySide(Mode mode) : reliable(mode == Mode::Reliable)
    {
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        host = enet_host_create(&address, kRelayPeers + 1, 2, 0, 0);
        ENetAddress bound{};
        enet_socket_get_address(host->socket, &bound);
        port = bound.port;
    }
    ~EnetRelaySide() { enet_host_destroy(host); }
    bool Connected()
    {
        Service(0);
        return peers.size() == static_cast<size_t>(kRelayPeers);
    }
    void Service(enet_uint32 waitMs)
    {
        ENetEvent event;
        int got = enet_host_service(host, &event, waitMs);
        while (got > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                peers.push_back(event.peer);
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
            got = enet_host_service(host, &event, 0);
        }
    }
    void SendBatch(const std::vector<uint8_t>& payload)
    {
        bundles.clear();
        bundles.emplace_back();
        // The layer's rule: a bundle is closed once it holds kBundleBytes or more.
        for (int i = 0; i < kRelayBatch; ++i)
        {
            if (bundles.back().size() >= kBundleBytes)
                bundles.emplace_back();
            steam::frames::AppendBundled(bundles.back(), payload.data(), payload.size());
        }
        const enet_uint32 flags = reliable ? ENET_PACKET_FLAG_RELIABLE : 0;
        const enet_uint8 channel = reliable ? 0 : 1;
        // ENet's broadcast, over the peers of the run: one packet per bundle, counted by reference.
        for (const std::string& bundle : bundles)
        {
            ENetPacket* packet = enet_packet_create(bundle.data(), bundle.size(), flags);
            for (ENetPeer* peer : peers)
                enet_peer_send(peer, channel, packet);
        }
        frames += bundles.size();
        enet_host_flush(host);
    }
    void Pump() { Service(1); }

    const bool reliable;
    uint64_t frames = 0;   // bundle packets made
    ENetHost* host = nullptr;
    uint16_t port = 0;
    std::vector<ENetPeer*> peers;
    std::vector<std::string> bundles;
};

// The layer as the server relays: the pass's messages handed to every connection (in one call, or
// one call per message), the pass's bundles handed to the transport's thread at its end. While it
// waits for delivery the bench takes in what arrived and naps, as a main loop between passes; the
// transport's thread does the rest.
struct LayerRelaySide
{
    LayerRelaySide(Mode mode, RelayPath path)
        : server(kRelayPeers), flags(mode == Mode::Reliable ? steam::kSendReliable : steam::kSendUnreliable),
          shared(path == RelayPath::Shared)
    {
    }
    bool Connected()
    {
        server.callbacks.RunCallbacks();
        results.resize(server.handles.size());
        return server.handles.size() == static_cast<size_t>(kRelayPeers);
    }
    void SendBatch(const std::vector<uint8_t>& payload)
    {
        if (shared)
        {
            // As the server's end of a pass: its relays to every player, listed as they were queued.
            outgoing.assign(kRelayBatch, {payload.data(), static_cast<uint32_t>(payload.size()), flags});
            server.sockets.SendMessagesToConnections(server.handles.data(), static_cast<int>(server.handles.size()),
                                                     outgoing.data(), static_cast<int>(outgoing.size()),
                                                     results.data());
        }
        else
        {
            for (int i = 0; i < kRelayBatch; ++i)
                server.sockets.SendMessageToConnections(server.handles.data(), static_cast<int>(server.handles.size()),
                                                        payload.data(), static_cast<uint32_t>(payload.size()), flags,
                                                        results.data());
        }
        server.sockets.HandOffPendingMessages();
    }
    void Pump()
    {
        DrainLayer(server.sockets, steam::kNoConnection, server.group);
        std::this_thread::sleep_for(1ms);
    }

    LayerServer server;
    const int flags;
    const bool shared;
    std::vector<steam::Result> results;
    std::vector<steam::NetSockets::Outgoing> outgoing;
};

// Sends one batch on a side and waits until its receivers counted it (or, unreliable, stopped
// counting); the messages delivered.
template <class Side>
uint64_t RelayOneBatch(Side& side, const std::atomic<uint64_t>& received, Mode mode, const std::vector<uint8_t>& payload)
{
    const uint64_t before = received.load();
    side.SendBatch(payload);
    WaitDelivered(received, before + static_cast<uint64_t>(kRelayBatch) * kRelayPeers, mode, [&] { side.Pump(); });
    return received.load() - before;
}

// The relay to 32 players, the layer and plain ENet side by side: their batches take turns, so a
// busy spell of the machine falls on both alike, and each side's CPU is taken per thread: the bench
// thread while it relays that side's batch, and for the layer also everything its transport thread
// did during the run (its part in the other side's turns included). The receivers of each side run in
// processes of their own, so none of their work counts. Reports messages per CPU-second of each side
// and their ratio (layer / plain ENet).
void RelayBothWays(benchmark::State& state, Mode mode, RelayPath path)
{
    RelayReceivers layerReceivers(Receivers);
    RelayReceivers enetReceivers(Receivers);
    if (!layerReceivers.Started() || !enetReceivers.Started())
        return state.SkipWithError("fork failed");
    EnetRelaySide enet(mode);
    LayerRelaySide layer(mode, path);
    enetReceivers.Shared().port = enet.port;
    layerReceivers.Shared().port = layer.server.port;
    const auto end = Clock::now() + 10s;
    while (!(enet.Connected() && layer.Connected() && enetReceivers.Shared().connected.load() == kRelayPeers &&
             layerReceivers.Shared().connected.load() == kRelayPeers))
    {
        if (Clock::now() > end)
            return state.SkipWithError("the receivers did not all connect");
        std::this_thread::sleep_for(1ms);
    }
    // Every service thread of the layer's transport (one per shard) is charged to it.
    const std::vector<pid_t> transport = ThreadsNamed("kelvo-net");
    if (transport.empty())
        return state.SkipWithError("found no service thread of the layer's transport");
    auto transportSeconds = [&] {
        double sum = 0;
        for (pid_t tid : transport)
            sum += ThreadCpuSeconds(tid);
        return sum;
    };
    const pid_t self = static_cast<pid_t>(::gettid());
    const std::vector<uint8_t> payload(32, 0x42);
    uint64_t layerDelivered = 0, enetDelivered = 0;
    double layerCpu = 0, enetCpu = 0;
    const double transportBefore = transportSeconds();
    const uint64_t layerFramesBefore = layer.server.sockets.BundleFramesBuilt();
    bool layerFirst = true;
    for (auto _ : state)
    {
        // Which side goes first alternates, so neither always runs just after the other (whose
        // threads may still be winding down).
        for (int turn = 0; turn < 2; ++turn)
        {
            const double t0 = ThreadCpuSeconds(self);
            if ((turn == 0) == layerFirst)
            {
                layerDelivered += RelayOneBatch(layer, layerReceivers.Shared().received, mode, payload);
                layerCpu += ThreadCpuSeconds(self) - t0;
            }
            else
            {
                enetDelivered += RelayOneBatch(enet, enetReceivers.Shared().received, mode, payload);
                enetCpu += ThreadCpuSeconds(self) - t0;
            }
        }
        layerFirst = !layerFirst;
    }
    const double transportCpu = transportSeconds() - transportBefore;
    // Both sides must have packed the messages alike: the bundle frames each made per batch.
    state.counters["layer_frames_per_batch"] =
        static_cast<double>(layer.server.sockets.BundleFramesBuilt() - layerFramesBefore) /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["enet_frames_per_batch"] =
        static_cast<double>(enet.frames) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    layerCpu += transportCpu;
    // How the layer's CPU splits: the relaying thread per message, its transport thread per message.
    state.counters["layer_relaying_us"] = 1e6 * (layerCpu - transportCpu) / std::max<double>(1, layerDelivered);
    state.counters["layer_transport_us"] = 1e6 * transportCpu / std::max<double>(1, layerDelivered);
    state.counters["enet_relaying_us"] = 1e6 * enetCpu / std::max<double>(1, enetDelivered);
    const double expected = static_cast<double>(state.iterations()) * kRelayBatch * kRelayPeers;
    state.counters["layer_msg_per_cpu_s"] = layerCpu > 0 ? static_cast<double>(layerDelivered) / layerCpu : 0;
    state.counters["enet_msg_per_cpu_s"] = enetCpu > 0 ? static_cast<double>(enetDelivered) / enetCpu : 0;
    state.counters["layer_delivered%"] = 100.0 * static_cast<double>(layerDelivered) / expected;
    state.counters["enet_delivered%"] = 100.0 * static_cast<double>(enetDelivered) / expected;
    state.counters["ratio"] = state.counters["enet_msg_per_cpu_s"] > 0
                                  ? state.counters["layer_msg_per_cpu_s"] / state.counters["enet_msg_per_cpu_s"]
                                  : 0;
}

// Each figure: the layer, then plain ENet one by one, then plain ENet batched.
#define KELVO_THROUGHPUT(name, mode, size)                                                                   \
    BENCHMARK_CAPTURE(LayerThroughput, name, mode, size)->UseRealTime()->Unit(benchmark::kMillisecond);      \
    BENCHMARK_CAPTURE(EnetThroughput, name##_one_by_one, mode, size, false)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(EnetThroughput, name##_batched, mode, size, true)->UseRealTime()->Unit(benchmark::kMillisecond)

KELVO_THROUGHPUT(reliable_32B, Mode::Reliable, 32);
KELVO_THROUGHPUT(unreliable_32B, Mode::Unreliable, 32);
KELVO_THROUGHPUT(reliable_1KiB, Mode::Reliable, 1024);
KELVO_THROUGHPUT(unreliable_1KiB, Mode::Unreliable, 1024);

// Repeated: the relay figure must hold in every run, so it reports the ratio's min/median/max. Every
// run relays a fixed number of batches on each side (kRelayRunBatches).
#define KELVO_RELAY(name, mode, path)                                                                       \
    BENCHMARK_CAPTURE(RelayBothWays, name, mode, path)                                                      \
        ->Unit(benchmark::kMillisecond)                                                                     \
        ->UseRealTime()                                                                                     \
        ->Iterations(kRelayRunBatches)                                                                      \
        ->Repetitions(7)

KELVO_RELAY(reliable_32B_to_32_shared, Mode::Reliable, RelayPath::Shared);
KELVO_RELAY(unreliable_32B_to_32_shared, Mode::Unreliable, RelayPath::Shared);
KELVO_RELAY(reliable_32B_to_32_per_message, Mode::Reliable, RelayPath::PerMessage);
KELVO_RELAY(unreliable_32B_to_32_per_message, Mode::Unreliable, RelayPath::PerMessage);

BENCHMARK(LayerRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(EnetRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Prints, after the usual table, each layer figure over its plain ENet figure.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Iteration)
            {
                auto rate = run.counters.find("items_per_second");
                if (rate != run.counters.end())
                    m_Repetitions[run.run_name.function_name].push_back(rate->second.value);
                for (const char* counter : {"ratio", "layer_msg_per_cpu_s", "enet_msg_per_cpu_s",
                                            "layer_frames_per_batch", "enet_frames_per_batch"})
                {
                    auto it = run.counters.find(counter);
                    if (it != run.counters.end())
                        m_Repetitions[run.run_name.function_name + "#" + counter].push_back(it->second.value);
                }
            }
            // With --benchmark_repetitions the median of the repetitions stands for the figure.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            auto rate = run.counters.find("items_per_second");
            auto median = run.counters.find("median_us");
            if (rate != run.counters.end())
                m_Figures[run.run_name.str()] = rate->second.value;
            else if (median != run.counters.end())
                m_Figures[run.run_name.str()] = median->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nlayer / plain ENet (messages per second: higher is better; round trip: lower is better)\n");
        for (const char* figure : {"reliable_32B", "unreliable_32B", "reliable_1KiB", "unreliable_1KiB"})
        {
            std::string layer = "LayerThroughput/" + std::string(figure) + "/real_time";
            for (const char* way : {"_one_by_one", "_batched"})
                Ratio(figure + std::string(way), layer, "EnetThroughput/" + std::string(figure) + way + "/real_time");
        }
        // The rows `make bench` collects: relay to 32 players, our layer over plain ENet, run by run.
        for (const char* figure : {"reliable", "unreliable"})
        {
            RelayFigure(figure, "_shared",
                        "the pass's messages in one call for every player (the server's held relays)");
            RelayFigure(figure, "_per_message", "one call per message to the list of players (the server's other "
                                                "relays)");
        }
        Ratio("round trip (median)", "LayerRoundTrip/iterations:20000/real_time",
              "EnetRoundTrip/iterations:20000/real_time");
    }

private:
    // One relay row: messages delivered per CPU-second of each side, the ratio run by run.
    void RelayFigure(const std::string& figure, const std::string& path, const char* how)
    {
        const std::string name = "RelayBothWays/" + figure + "_32B_to_32" + path + "#";
        std::vector<double> ratios = m_Repetitions[name + "ratio"];
        std::vector<double> layer = m_Repetitions[name + "layer_msg_per_cpu_s"];
        std::vector<double> plain = m_Repetitions[name + "enet_msg_per_cpu_s"];
        const std::vector<double>& layerFrames = m_Repetitions[name + "layer_frames_per_batch"];
        const std::vector<double>& plainFrames = m_Repetitions[name + "enet_frames_per_batch"];
        const char* what = "messages delivered per CPU-second of the relaying threads";
        if (ratios.empty() || layer.empty() || plain.empty())
        {
            std::printf("figure: relay to 32 players, %s, %s, %s | not measured (no runs) | - | - | goal >= 0.8 in "
                        "every run | not measured (no runs)\n",
                        figure.c_str(), how, what);
            return;
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(layer.begin(), layer.end());
        std::sort(plain.begin(), plain.end());
        // The ratio is only a figure of the layer's own work when both sides sent the same packets.
        bool sameFrames = layerFrames.size() == plainFrames.size();
        for (size_t i = 0; sameFrames && i < layerFrames.size(); ++i)
            sameFrames = layerFrames[i] == plainFrames[i];
        const double framesPerBatch = plainFrames.empty() ? 0 : plainFrames.front();
        std::printf("figure: relay to 32 players, %s, %s / plain ENet, one packet per bundle shared by every peer, %s, "
                    "%s (%.0f frames per batch of %d messages), batches taking turns (min/median/max of %zu runs) | "
                    "%.0f median | %.0f median | %.2f / %.2f / %.2f | goal >= 0.8 in every run | %s\n",
                    figure.c_str(), how, what, sameFrames ? "same bundles" : "BUNDLES DIFFER", framesPerBatch,
                    kRelayBatch, ratios.size(), layer[layer.size() / 2], plain[plain.size() / 2], ratios.front(),
                    ratios[ratios.size() / 2], ratios.back(),
                    !sameFrames                ? "NOT met (the sides packed the messages differently)"
                    : ratios.front() >= 0.8 ? "met"
                                             : "NOT met");
    }

    void Ratio(const std::string& label, const std::string& layer, const std::string& plain)
    {
        auto a = m_Figures.find(layer);
        auto b = m_Figures.find(plain);
        if (a == m_Figures.end() || b == m_Figures.end() || b->second == 0)
            return;
        std::printf("  %-32s %6.2f\n", label.c_str(), a->second / b->second);
    }

    std::map<std::string, double> m_Figures;
    std::map<std::string, std::vector<double>> m_Repetitions;   // rates of each run, by benchmark
};

} // namespace

int main(int argc, char** argv)
{
    // The runs of the layer and of plain ENet take turns (in a random order), so a busy spell of the
    // machine does not fall on one side of a ratio; a command line may say otherwise.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    if (!given)
        args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
