// The load tool's bots: plain ENet hosts (one per bot), one thread, epoll over their sockets.
// A bot decodes what it receives only while it joins; once it plays it counts bytes and messages.
#include "tools/testclient/BotSwarm.h"

#include "foundation/Utils.h"
#include "platform/steam/Frames.h"
#include "tools/testclient/PlayerCommands.h"

#include <enet/enet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>

namespace kelvo::testclient
{
namespace
{
using Clock = std::chrono::steady_clock;
namespace frames = kelvo::steam::frames;

constexpr uint8_t kReliableChannel = 0;
constexpr uint8_t kUnreliableChannel = 1;
constexpr size_t kChannels = 2;
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;

uint32_t BytesU32At(const uint8_t* data, size_t size, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= size)
        std::memcpy(&v, data + at, 4);
    return v;
}

bool BytesStartWith(const uint8_t* data, size_t size, std::initializer_list<uint8_t> prefix)
{
    return size >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data);
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendF32(std::vector<uint8_t>& out, float f)
{
    uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    AppendU32(out, v);
}

// The messages of a frame without looking into them: a bundle's entries are walked by their
// lengths (stopping at the first that would leave the frame), anything else is one message.
uint64_t CountMessages(const uint8_t* data, size_t size)
{
    if (size == 0 || data[0] != static_cast<uint8_t>(frames::Kind::Bundle))
        return 1;
    uint64_t count = 0;
    size_t at = frames::kHeaderSize;
    while (at + frames::kBundledHeaderSize <= size)
    {
        const size_t length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += frames::kBundledHeaderSize + length;
        if (at > size)
            break;
        ++count;
    }
    return count;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}
} // namespace

enum class Step
{
    Waiting,          // not started, or between attempts
    Connecting,       // ENet's handshake
    AwaitAccept,      // hello sent
    AwaitRequest,     // the server's identify request
    AwaitInfo,        // identified; the server information
    AwaitController,  // loaded; the spawn of its own controller
    AwaitPossess,     // ready; the controller's call that hands it a character
    Joined,
    Failed,           // attempts used up
    Lost,             // closed while playing
};

const char* StepName(Step step)
{
    switch (step)
    {
    case Step::Waiting: return "waiting";
    case Step::Connecting: return "the transport's handshake";
    case Step::AwaitAccept: return "the accept of its hello";
    case Step::AwaitRequest: return "the identify request";
    case Step::AwaitInfo: return "the server information";
    case Step::AwaitController: return "the spawn of its controller";
    case Step::AwaitPossess: return "the character to possess";
    case Step::Joined: return "playing";
    case Step::Failed: return "failed";
    case Step::Lost: return "lost";
    }
    return "?";
}

struct BotSwarm::Bot
{
    int index = 0;
    uint64_t steamId = 0;
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    Step step = Step::Waiting;
    Clock::time_point attemptStart;
    uint32_t handle = 0;
    uint32_t entity = 0;
    uint32_t character = 0;
    uint64_t sent = 0;   // call sets sent while playing (all windows)
    bool readable = false;   // its socket has datagrams waiting (this frame)
};

BotSwarm::BotSwarm(SwarmOptions options) : m_Options(std::move(options))
{
    enet_initialize();
    m_Poll = ::epoll_create1(EPOLL_CLOEXEC);
    m_Results.resize(static_cast<size_t>(std::max(0, m_Options.count)));
    for (int i = 0; i < m_Options.count; ++i)
    {
        auto bot = std::make_unique<Bot>();
        bot->index = i;
        bot->steamId = m_Options.firstSteamId + static_cast<uint64_t>(i);
        m_Bots.push_back(std::move(bot));
    }
}

BotSwarm::~BotSwarm()
{
    for (auto& bot : m_Bots)
        if (bot->host != nullptr)
            enet_host_destroy(bot->host);
    if (m_Poll >= 0)
        ::close(m_Poll);
}

void BotSwarm::SendData(Bot& bot, const void* data, size_t size, bool reliable)
{
    if (bot.peer == nullptr)
        return;
    ENetPacket* packet = enet_packet_create(nullptr, frames::kHeaderSize + size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr)
        return;
    packet->data[0] = static_cast<uint8_t>(frames::Kind::Data);
    std::memcpy(packet->data + frames::kHeaderSize, data, size);
    if (enet_peer_send(bot.peer, reliable ? kReliableChannel : kUnreliableChannel, packet) != 0)
        enet_packet_destroy(packet);
}

// A fresh socket per attempt: the server sees a new peer, as it would from a client that restarted.
void BotSwarm::StartAttempt(Bot& bot)
{
    JoinResult& result = m_Results[static_cast<size_t>(bot.index)];
    ++result.attempts;
    bot.attemptStart = Clock::now();
    ENetAddress address{};
    const std::string& text = m_Options.address;
    const size_t colon = text.rfind(':');
    // The port is the whole rest, digits only and not 0: a word there names no server.
    const std::optional<uint16_t> port =
        colon == std::string::npos ? std::nullopt : WholeNumber<uint16_t>(std::string_view(text).substr(colon + 1));
    if (!port || *port == 0 || enet_address_set_host_ip(&address, text.substr(0, colon).c_str()) != 0)
    {
        bot.step = Step::Connecting;
        Fail(bot, "the address '" + text + "' is not ip:port");
        return;
    }
    address.port = *port;
    bot.host = enet_host_create(nullptr, 1, kChannels, 0, 0);
    if (bot.host == nullptr)
    {
        bot.step = Step::Connecting;
        Fail(bot, "no socket for it (out of file descriptors?)");
        return;
    }
    // Room for a few hundred passes of relays while the thread serves the other bots: with ENet's
    // own 256 KB a bot that waited for its core lost datagrams, and each loss of a reliable one held
    // back everything behind it until its resend (the kernel caps the size asked).
    enet_socket_set_option(bot.host->socket, ENET_SOCKOPT_RCVBUF, kSocketBufferBytes);
    enet_socket_set_option(bot.host->socket, ENET_SOCKOPT_SNDBUF, kSocketBufferBytes);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(bot.index);
    ::epoll_ctl(m_Poll, EPOLL_CTL_ADD, bot.host->socket, &event);
    bot.peer = enet_host_connect(bot.host, &address, kChannels, frames::kConnectMagic);
    bot.step = Step::Connecting;
    if (bot.peer == nullptr)
        Fail(bot, "ENet gave it no peer");
}

// Ends the attempt: the connection goes (the server hears of it), the bot waits for its next
// attempt or, with none left, is failed.
void BotSwarm::Fail(Bot& bot, const std::string& why)
{
    JoinResult& result = m_Results[static_cast<size_t>(bot.index)];
    const Step at = bot.step;
    if (at == Step::Joined)
    {
        bot.step = Step::Lost;
        ++m_Counts.lostWhilePlaying;
    }
    else
    {
        result.failure = "attempt " + std::to_string(result.attempts) + " at " + StepName(at) + " after " +
                         std::to_string(static_cast<int>(Seconds(Clock::now() - bot.attemptStart) * 1000)) +
                         " ms: " + why;
        bot.step = result.attempts < m_Options.joinAttempts ? Step::Waiting : Step::Failed;
    }
    if (bot.host != nullptr)
    {
        ::epoll_ctl(m_Poll, EPOLL_CTL_DEL, bot.host->socket, nullptr);
        if (bot.peer != nullptr && bot.peer->state != ENET_PEER_STATE_DISCONNECTED)
            enet_peer_disconnect_now(bot.peer, 0);
        enet_host_destroy(bot.host);
    }
    bot.host = nullptr;
    bot.peer = nullptr;
}

void BotSwarm::OnMessage(Bot& bot, const uint8_t* data, size_t size)
{
    switch (bot.step)
    {
    case Step::AwaitRequest:
        if (BytesStartWith(data, size, {3, 10}))
        {
            const std::string name = "bot" + std::to_string(m_Options.firstName + bot.index);
            const auto identify = IdentifyMessage("1.3.0", name, "acc-" + name, std::to_string(bot.steamId), "", 0);
            SendData(bot, identify.data(), identify.size(), true);
            bot.step = Step::AwaitInfo;
        }
        break;
    case Step::AwaitInfo:
        if (BytesStartWith(data, size, {3, 2}))
        {
            bot.handle = BytesU32At(data, size, 2);
            const auto loaded = LoadedMessage();
            SendData(bot, loaded.data(), loaded.size(), true);
            bot.step = Step::AwaitController;
        }
        break;
    case Step::AwaitController:
        if (size >= 16 && data[0] == 1 && BytesU32At(data, size, 8) == m_Options.playerClassHash && BytesU32At(data, size, 12) == bot.handle)
        {
            bot.entity = BytesU32At(data, size, 4);
            const auto ready = ReadyMessage();
            SendData(bot, ready.data(), ready.size(), true);
            bot.step = m_Options.possessMethod >= 0 ? Step::AwaitPossess : Step::Joined;
        }
        break;
    case Step::AwaitPossess:
        if (size >= 16 && BytesStartWith(data, size, {2, 0, 0, 0}) && BytesU32At(data, size, 4) == bot.entity &&
            data[8] == static_cast<uint8_t>(m_Options.possessMethod))
        {
            bot.character = BytesU32At(data, size, 12);
            bot.step = Step::Joined;
        }
        break;
    default:
        break;
    }
    if (bot.step == Step::Joined)
    {
        JoinResult& result = m_Results[static_cast<size_t>(bot.index)];
        result.joined = true;
        result.ms = Seconds(Clock::now() - bot.attemptStart) * 1000;
    }
}

void BotSwarm::OnReceive(Bot& bot, const uint8_t* data, size_t size, bool counting)
{
    if (size == 0)
        return;
    const auto kind = static_cast<frames::Kind>(data[0]);
    if (bot.step == Step::Joined && kind != frames::Kind::Close)
    {
        // A playing bot keeps nothing: what arrives is counted (while the window is open), not read.
        if (counting)
        {
            m_Counts.bytesReceived += size;
            m_Counts.messagesReceived += CountMessages(data, size);
        }
        return;
    }
    const std::optional<frames::Frame> frame = frames::Decode(data, size);
    if (!frame)
    {
        Fail(bot, "a malformed frame (" + std::to_string(size) + " bytes) from the server");
        return;
    }
    switch (frame->kind)
    {
    case frames::Kind::Accept:
        if (bot.step == Step::AwaitAccept)
            bot.step = Step::AwaitRequest;
        break;
    case frames::Kind::Close:
        Fail(bot, "closed by the server (" + std::to_string(frame->code) + " '" + frame->text + "')");
        break;
    case frames::Kind::Data:
        OnMessage(bot, frame->payload, frame->payloadSize);
        break;
    case frames::Kind::Bundle:
        frames::ForEachBundled(frame->payload, frame->payloadSize,
                               [&](const uint8_t* message, size_t length) { OnMessage(bot, message, length); });
        break;
    case frames::Kind::Hello:
        break;
    }
}

// Takes in what the bot's socket holds, answers it (ENet's acknowledgements go out in the same
// call) and sends what is queued.
void BotSwarm::Service(Bot& bot)
{
    ENetEvent event;
    // Bounded: ENet takes at most 256 datagrams per call; a flooded bot yields to the others.
    for (int guard = 0; guard < 1024 && bot.host != nullptr && enet_host_service(bot.host, &event, 0) > 0; ++guard)
    {
        switch (event.type)
        {
        case ENET_EVENT_TYPE_CONNECT: {
            // A bot's unreliable input is not thrown away by ENet when round trips jitter with
            // the machine's load (the server does the same for its side).
            bot.peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
            bot.peer->packetThrottleAcceleration = 0;
            bot.peer->packetThrottleDeceleration = 0;
            uint8_t hello[frames::kHelloSize];
            frames::WriteHello(hello, bot.steamId);
            ENetPacket* packet = enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE);
            if (packet != nullptr && enet_peer_send(bot.peer, kReliableChannel, packet) != 0)
                enet_packet_destroy(packet);
            bot.step = Step::AwaitAccept;
            break;
        }
        case ENET_EVENT_TYPE_RECEIVE:
            OnReceive(bot, event.packet->data, event.packet->dataLength, m_Counting);
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            bot.peer = nullptr;   // ENet has let it go already
            Fail(bot, "the connection closed (ENet data " + std::to_string(event.data) + ")");
            break;
        default:
            break;
        }
    }
}

void BotSwarm::ServiceReadable(int timeoutMs)
{
    epoll_event events[256];
    const int n = ::epoll_wait(m_Poll, events, 256, std::max(0, timeoutMs));
    for (int i = 0; i < n; ++i)
    {
        const uint32_t index = events[i].data.u32;
        if (index < m_Bots.size())
            Service(*m_Bots[index]);
    }
}

// Room for every bot's socket: one call finds all that are readable.
void BotSwarm::MarkReadable()
{
    m_Ready.resize(std::max<size_t>(1, m_Bots.size()));
    const int n = ::epoll_wait(m_Poll, m_Ready.data(), static_cast<int>(m_Ready.size()), 0);
    for (int i = 0; i < n; ++i)
        if (m_Ready[static_cast<size_t>(i)].data.u32 < m_Bots.size())
            m_Bots[m_Ready[static_cast<size_t>(i)].data.u32]->readable = true;
}

void BotSwarm::JoinAll(const std::atomic<bool>& stop)
{
    std::deque<Bot*> queue;
    for (auto& bot : m_Bots)
        queue.push_back(bot.get());
    const auto limit = std::chrono::seconds(m_Options.joinSeconds);
    for (;;)
    {
        if (stop)
            return;
        int inFlight = 0;
        bool pending = !queue.empty();
        const auto now = Clock::now();
        for (auto& bot : m_Bots)
        {
            if (bot->step == Step::Joined || bot->step == Step::Failed || bot->step == Step::Lost)
                continue;
            if (bot->step == Step::Waiting)
            {
                // A bot whose attempt failed goes to the back of the queue.
                if (std::find(queue.begin(), queue.end(), bot.get()) == queue.end())
                    queue.push_back(bot.get());
                pending = true;
                continue;
            }
            pending = true;
            ++inFlight;
            if (now - bot->attemptStart > limit)
                Fail(*bot, "no answer within " + std::to_string(m_Options.joinSeconds) + " s");
        }
        if (!pending)
            return;
        while (inFlight < m_Options.joinsAtOnce && !queue.empty())
        {
            Bot* bot = queue.front();
            queue.pop_front();
            StartAttempt(*bot);
            ++inFlight;
        }
        // The joined bots are serviced too: their acknowledgements keep the server sending.
        for (auto& bot : m_Bots)
            if (bot->host != nullptr)
                Service(*bot);
        ServiceReadable(5);
    }
}

// One set of calls of a playing bot: its camera, or with a character its movement input.
void BotSwarm::SendCalls(Bot& bot, std::vector<uint8_t>& call)
{
    if (m_Options.possessMethod >= 0)
    {
        const float step = static_cast<float>(bot.sent % 100);
        call.assign({2, 0, 0, 0});
        AppendU32(call, bot.character);
        call.insert(call.end(), {m_Options.moveForward, 0, 0, 0});
        AppendF32(call, 1.0f);
        SendData(bot, call.data(), call.size(), true);
        call.resize(8);
        call.insert(call.end(), {m_Options.setAxisTurn, 0, 0, 0});
        AppendF32(call, 0.25f);
        SendData(bot, call.data(), call.size(), false);
        call.resize(8);
        call.insert(call.end(), {m_Options.setLocation, 0, 0, 0});
        AppendF32(call, step);
        AppendF32(call, 0.0f);
        AppendF32(call, 100.0f);
        call.push_back(0);   // not swept
        SendData(bot, call.data(), call.size(), false);
    }
    else
    {
        // Camera rotation on its own controller: header, a compressed rotator (3 bytes), 2 floats.
        call.assign({2, 0, 0, 0});
        AppendU32(call, bot.entity);
        call.insert(call.end(), {m_Options.cameraMethod, 0, 0, 0, 0x40, 0x20, 0x10, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f});
        SendData(bot, call.data(), call.size(), true);
    }
    ++bot.sent;
}

// Each bot is pumped once a frame, as a game client pumps its connection: what arrived since is
// taken in and acknowledged in one datagram (a bot woken by every datagram answered each alone,
// and at 999 players the server's sockets overflowed with acknowledgements).
PlayCounts BotSwarm::Play(const std::atomic<bool>& stop, const std::atomic<bool>& window)
{
    const int rate = std::max(1, m_Options.callsPerSecond);
    const auto callPeriod = std::chrono::nanoseconds(1'000'000'000LL / rate);
    const auto framePeriod = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, m_Options.framesPerSecond));
    auto nextCall = Clock::now();
    auto nextFrame = nextCall;
    Clock::time_point windowStart;
    bool open = false;
    PlayCounts last;
    const auto close = [&] {
        m_Counting = false;
        m_Counts.seconds = Seconds(Clock::now() - windowStart);
        m_Counts.callsAsked =
            static_cast<uint64_t>(static_cast<double>(m_Counts.joined) * m_Counts.seconds * rate + 0.5);
        last = m_Counts;
        open = false;
    };
    std::vector<uint8_t> call;
    while (!stop)
    {
        if (window && !open)
        {
            m_Counts = PlayCounts{};
            m_Counts.joined = static_cast<int>(
                std::count_if(m_Bots.begin(), m_Bots.end(), [](const auto& b) { return b->step == Step::Joined; }));
            windowStart = Clock::now();
            open = true;
            m_Counting = true;
        }
        else if (!window && open)
            close();
        auto now = Clock::now();
        const bool callsDue = now >= nextCall;
        if (callsDue)
        {
            if (now - nextCall > callPeriod && m_Counting)
                ++m_Counts.lateTicks;
            nextCall += callPeriod;
            // A loop that fell behind does not send the missed calls in a burst: they are missed.
            if (now - nextCall > callPeriod)
                nextCall = now;
        }
        // Between the frames that send, only the bots with datagrams waiting are pumped: a pump of
        // an empty socket is a system call for nothing (the sending frames pump every bot, which
        // keeps ENet's resends and time-outs going).
        if (!callsDue)
            MarkReadable();
        for (auto& botPtr : m_Bots)
        {
            Bot& bot = *botPtr;
            if (bot.step != Step::Joined)
                continue;
            if (callsDue)
            {
                SendCalls(bot, call);
                if (m_Counting)
                    ++m_Counts.callsSent;
            }
            // Sends what is queued, takes in what waits, and lets ENet resend and time out.
            if (callsDue || bot.readable)
                Service(bot);
            bot.readable = false;
        }
        nextFrame += framePeriod;
        now = Clock::now();
        if (now - nextFrame > framePeriod)
            nextFrame = now;
        std::this_thread::sleep_until(std::min(nextFrame, nextCall));
    }
    if (open)
        close();
    return last;
}

void BotSwarm::LeaveAll()
{
    uint8_t bye[frames::kCloseHeaderSize];
    frames::WriteClose(bye, 0, "", 0);
    for (auto& bot : m_Bots)
        if (bot->peer != nullptr && bot->step == Step::Joined)
        {
            ENetPacket* packet = enet_packet_create(bye, sizeof bye, ENET_PACKET_FLAG_RELIABLE);
            if (packet != nullptr && enet_peer_send(bot->peer, kReliableChannel, packet) != 0)
                enet_packet_destroy(packet);
            enet_peer_disconnect_later(bot->peer, 0);
        }
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end)
    {
        bool any = false;
        for (auto& bot : m_Bots)
            if (bot->host != nullptr)
            {
                ENetEvent event;
                while (bot->host != nullptr && enet_host_service(bot->host, &event, 0) > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE)
                        enet_packet_destroy(event.packet);
                    else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                        bot->peer = nullptr;
                }
                if (bot->peer == nullptr)
                {
                    ::epoll_ctl(m_Poll, EPOLL_CTL_DEL, bot->host->socket, nullptr);
                    enet_host_destroy(bot->host);
                    bot->host = nullptr;
                }
                else
                    any = true;
            }
        if (!any)
            break;
        ServiceReadable(5);
    }
}

RateVerdict JudgeRate(const PlayCounts& counts, int playersOnServer, uint64_t callsSentByAll, double passesPerSecond)
{
    char text[256];
    if (counts.joined == 0 || counts.seconds <= 0)
        return {false, "no bot played in the window"};
    if (counts.lostWhilePlaying > 0)
    {
        std::snprintf(text, sizeof text, "%d players lost their connection while playing", counts.lostWhilePlaying);
        return {false, text};
    }
    const double sentShare = counts.callsAsked > 0 ? static_cast<double>(counts.callsSent) / counts.callsAsked : 0;
    if (sentShare < kHeldShare)
    {
        std::snprintf(text, sizeof text, "the bots sent %llu of the %llu calls asked (%.0f%%)",
                      static_cast<unsigned long long>(counts.callsSent),
                      static_cast<unsigned long long>(counts.callsAsked), 100.0 * sentShare);
        return {false, text};
    }
    // Each call is relayed to every other player: a player should receive about the others' calls.
    const double others = playersOnServer > 0 ? static_cast<double>(playersOnServer - 1) / playersOnServer : 0;
    const double byCalls = static_cast<double>(callsSentByAll) * others / counts.seconds;
    const double byPasses = passesPerSecond * (playersOnServer > 0 ? playersOnServer - 1 : 0);
    const bool passBound = passesPerSecond > 0 && byPasses < byCalls;
    const double expected = passBound ? byPasses : byCalls;
    const double perPlayer = static_cast<double>(counts.messagesReceived) / counts.joined / counts.seconds;
    if (expected > 0 && perPlayer < kReceivedShare * expected)
    {
        if (passBound)
            std::snprintf(text, sizeof text,
                          "each player received %.0f messages/s of the %.0f relays/s due at one per other player "
                          "per pass (%.0f%%)",
                          perPlayer, expected, 100.0 * perPlayer / expected);
        else
            std::snprintf(text, sizeof text,
                          "each player received %.0f messages/s of the %.0f relays/s the others' calls make (%.0f%%)",
                          perPlayer, expected, 100.0 * perPlayer / expected);
        return {false, text};
    }
    return {true, ""};
}

std::string FormatCounts(const PlayCounts& c)
{
    char text[320];
    std::snprintf(text, sizeof text,
                  "window seconds=%.3f joined=%d asked=%" PRIu64 " sent=%" PRIu64 " messages=%" PRIu64 " bytes=%" PRIu64
                  " late=%" PRIu64 " lost=%d",
                  c.seconds, c.joined, c.callsAsked, c.callsSent, c.messagesReceived, c.bytesReceived, c.lateTicks,
                  c.lostWhilePlaying);
    return text;
}

bool ParseCounts(const std::string& line, PlayCounts& c)
{
    return std::sscanf(line.c_str(),
                       "window seconds=%lf joined=%d asked=%" SCNu64 " sent=%" SCNu64 " messages=%" SCNu64
                       " bytes=%" SCNu64 " late=%" SCNu64 " lost=%d",
                       &c.seconds, &c.joined, &c.callsAsked, &c.callsSent, &c.messagesReceived, &c.bytesReceived,
                       &c.lateTicks, &c.lostWhilePlaying) == 8;
}

PlayCounts AddCounts(const PlayCounts& a, const PlayCounts& b)
{
    PlayCounts s;
    s.seconds = std::max(a.seconds, b.seconds);
    s.joined = a.joined + b.joined;
    s.callsAsked = a.callsAsked + b.callsAsked;
    s.callsSent = a.callsSent + b.callsSent;
    s.messagesReceived = a.messagesReceived + b.messagesReceived;
    s.bytesReceived = a.bytesReceived + b.bytesReceived;
    s.lateTicks = a.lateTicks + b.lateTicks;
    s.lostWhilePlaying = a.lostWhilePlaying + b.lostWhilePlaying;
    return s;
}

} // namespace kelvo::testclient
