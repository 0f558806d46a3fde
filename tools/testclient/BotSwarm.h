// Many headless players driven by one thread, for the players load tool: each bot has its own
// socket (so the server spreads them over its service threads as it does real players), speaks
// the transport's frames over plain ENet, and keeps nothing of what arrives while it plays but a
// count of bytes and messages. Joins run side by side, a bounded number at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct epoll_event;

namespace kelvo::testclient
{

struct SwarmOptions
{
    std::string address;            // "ip:port"
    uint64_t firstSteamId = 0;      // bot i has firstSteamId + i
    int firstName = 0;              // bot i is named "bot<firstName + i>"
    int count = 0;
    int joinsAtOnce = 32;           // joins in flight at the same time
    int joinSeconds = 60;           // one attempt's limit, connect to its own controller
    int joinAttempts = 3;           // a join that failed is tried again with a fresh connection
    int callsPerSecond = 30;        // per bot while playing
    int framesPerSecond = 60;       // how often a playing bot pumps its connection
    uint32_t playerClassHash = 0;   // the class hash in the spawn of a player's controller
    uint8_t cameraMethod = 0;       // the controller's camera-rotation method
    // With a method id: each player waits for its controller's call of it (the server handing it a
    // character to possess) and then sends movement input to that character instead.
    int possessMethod = -1;
    uint8_t moveForward = 0, setAxisTurn = 0, setLocation = 0;
};

// What one attempt or the whole join of a bot came to.
struct JoinResult
{
    bool joined = false;
    int attempts = 0;
    double ms = 0;                  // the last attempt's time, connect to its own controller
    std::string failure;            // the last failed attempt's step and reason
};

// The play window's counts of the whole swarm.
struct PlayCounts
{
    double seconds = 0;             // length of the window
    uint64_t callsAsked = 0;        // joined bots × ticks due in the window
    uint64_t callsSent = 0;
    uint64_t messagesReceived = 0;  // every bot's, counted in bundles without decoding them
    uint64_t bytesReceived = 0;
    uint64_t lateTicks = 0;         // ticks that started more than one period late (the loop fell behind)
    int joined = 0;
    int lostWhilePlaying = 0;       // bots whose connection closed in the window
};

class BotSwarm
{
public:
    explicit BotSwarm(SwarmOptions options);
    ~BotSwarm();
    BotSwarm(const BotSwarm&) = delete;
    BotSwarm& operator=(const BotSwarm&) = delete;

    // Joins every bot (the joined ones keep acknowledging what arrives meanwhile); returns once
    // each has joined or used up its attempts, or `stop` is set.
    void JoinAll(const std::atomic<bool>& stop);
    const std::vector<JoinResult>& Joins() const { return m_Results; }

    // Plays until `stop`: every joined bot sends its calls at the rate. While `window` is set the
    // counts run; the counts of the last window are returned.
    PlayCounts Play(const std::atomic<bool>& stop, const std::atomic<bool>& window);

    // Says goodbye on every connection and waits (bounded) for the server to let go.
    void LeaveAll();

private:
    struct Bot;
    void Service(Bot& bot);
    void ServiceReadable(int timeoutMs);
    void MarkReadable();
    void OnReceive(Bot& bot, const uint8_t* data, size_t size, bool counting);
    void OnMessage(Bot& bot, const uint8_t* data, size_t size);
    void Fail(Bot& bot, const std::string& why);
    void StartAttempt(Bot& bot);
    void SendData(Bot& bot, const void* data, size_t size, bool reliable);
    void SendCalls(Bot& bot, std::vector<uint8_t>& call);

    SwarmOptions m_Options;
    std::vector<std::unique_ptr<Bot>> m_Bots;
    std::vector<JoinResult> m_Results;
    int m_Poll = -1;                // epoll over every bot's socket
    std::vector<struct epoll_event> m_Ready;
    PlayCounts m_Counts;
    bool m_Counting = false;
};

// Whether a play window held what it asked: every call sent, and every player received the relays
// of the others' calls (the camera call is relayed to each other player, at most once per pass).
// `why` says what fell short. passesPerSecond (0: not known) caps what a player can be due: the
// server relays one camera call per other player per pass, so at fewer passes a second than calls
// a player's relays are bounded by the passes, not by the calls.
struct RateVerdict
{
    bool held = false;
    std::string why;
};
// The share of the calls asked that must have gone out, and of the others' relays that must have
// arrived (a relay of a later call in the same pass replaces the earlier one, so a few fall away).
inline constexpr double kHeldShare = 0.97;
inline constexpr double kReceivedShare = 0.8;
RateVerdict JudgeRate(const PlayCounts& counts, int playersOnServer, uint64_t callsSentByAll,
                      double passesPerSecond = 0);

// One line of a window's counts ("window seconds=... joined=..."), and back; the load tool sums the
// lines of its client processes. ParseCounts: false when the line is not one.
std::string FormatCounts(const PlayCounts& counts);
bool ParseCounts(const std::string& line, PlayCounts& out);
// The counts of several processes as one swarm: sums, and the longest window.
PlayCounts AddCounts(const PlayCounts& a, const PlayCounts& b);

} // namespace kelvo::testclient
