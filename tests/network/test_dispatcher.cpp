// The packet dispatcher: every message kind, its refusals, bounds and the hand-over to hooks.
#include "LogCapture.h"
#include "network/KelvoNetworkBase.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;
using Bytes = std::vector<uint8_t>;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace dispatcher_tests
{
// A server-role network base that keeps each signal it receives, with its type byte and the
// payload bytes left after it, so tests can check what the dispatcher handed over.
struct ServerSide : KelvoNetworkBase
{
    // Reporting the server role is what draws the "on the Server" refusals for kinds 1 and 6 in
    // InvalidAndRefusedKinds.
    bool IsServer() const override { return true; }
    std::vector<std::pair<uint8_t, Bytes>> signals;
    void HandleSignal(uint32_t, uint8_t type, NetReader& payload) override
    {
        // Copies from the reader's current position to its end, so an entry holds only what the
        // dispatcher left after the kind and type bytes.
        Bytes rest(payload.Current(), payload.Current() + payload.Remaining());
        signals.push_back({type, rest});
    }
};

struct DispatcherTest : ::testing::Test
{
    // Declared before net, so the console printer is captured before the network object is built
    // and released only after it is destroyed.
    LogCapture log;
    ServerSide net;
    // Clears every hook a test installed, so a handler that captured that test's locals cannot run
    // in a later test.
    void TearDown() override { ResetHooks(); }
    // Every message comes from connection 17; the checks on the caller and on "from connection 17"
    // rely on this number.
    void Send(const Bytes& b) { net.HandlePacket(17, b.data(), static_cast<uint32_t>(b.size())); }
};
} // namespace dispatcher_tests
using namespace dispatcher_tests;

// Each case must draw exactly one "[error]" line: kinds 0, 7, 255 and the empty message are
// invalid, kinds 1 and 6 are refused on a server, kind 4 reaches the base's file handler, and
// kinds 2 and 3 are too short for their headers at 3 bytes and 1 byte.
TEST_F(DispatcherTest, InvalidAndRefusedKinds)
{
    struct Case
    {
        Bytes message;
        const char* line;
    } cases[] = {
        {{0}, "Invalid Packet received!"},
        {{7, 1, 2, 3}, "Invalid Packet received!"},
        {{255}, "Invalid Packet received!"},
        {{}, "Invalid Packet received!"},
        {{1}, "A client tried to instantiate a new entity on the Server. Was it supposed to happen?"},
        {{6, 1, 0, 0, 0, 0, 0, 0, 0, 7}, "A client tried to sync an Entity Value on the Server. Is it possible?"},
        {{4, 1, 0, 0}, "Handling new File! Oops! This should be overriden on KelvoClient!"},
        {{2, 0, 0}, "Dropped a network message of kind 2 (3 bytes) from connection 17"},
        {{3}, "Dropped a network message of kind 3 (1 bytes)"},
    };
    for (const auto& c : cases)
    {
        // Empties the capture first, so the lines taken next hold only what this message logged.
        log.Take();
        Send(c.message);
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
    }
}

// In a kind 2 message the entity is the little-endian u32 at bytes 4 to 7, the method is byte 8
// and the arguments start at byte 12; the caller is the connection, 17, and the 9s in bytes 1 to 3
// and 9 to 11 reach the hook nowhere.
TEST_F(DispatcherTest, MethodCallReachesTheEntityWithItsArguments)
{
    struct Call
    {
        uint32_t caller, entity;
        uint8_t method;
        Bytes args;
    };
    std::vector<Call> calls;
    Hooks().InvokeEntityMethod = [&](uint32_t caller, uint32_t entity, uint8_t method, NetReader& args) {
        // A false answer for an unknown entity must stay silent: the log size is still 0 at the
        // end.
        if (entity != 5)
            return false;
        calls.push_back({caller, entity, method, Bytes(args.Current(), args.Current() + args.Remaining())});
        return true;
    };
    Send({2, 9, 9, 9, 5, 0, 0, 0, 3, 9, 9, 9, 0xAB, 0xCD});
    Send({2, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 1}); // unknown entity: silent
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller, 17u);
    EXPECT_EQ(calls[0].method, 3);
    EXPECT_EQ(calls[0].args, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(log.Size(), 0u);
}

TEST_F(DispatcherTest, HandlerOverReadIsReportedOnceAndExceptionsAreCaught)
{
    Hooks().InvokeEntityMethod = [](uint32_t, uint32_t, uint8_t, NetReader& args) {
        // The reader holds a single argument byte, so this read runs past its end; the dispatcher
        // reports that as one dropped line giving the whole message size, 13 bytes.
        args.ReadU32(); // only one byte is there
        return true;
    };
    Send({2, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 1});
    EXPECT_EQ(log.Count("Dropped a network message of kind 2 (13 bytes)"), 1);

    // The exception is caught by the dispatcher and logged as "A network error occurred: "
    // followed by its text.
    Hooks().InvokeEntityMethod = [](uint32_t, uint32_t, uint8_t, NetReader&) -> bool {
        throw std::runtime_error("Unknown method!");
    };
    Send({2, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0});
    EXPECT_EQ(log.Count("A network error occurred: Unknown method!", "[error]"), 1);
}

TEST_F(DispatcherTest, SignalPayloadStartsAtByteTwo)
{
    // Byte 1 is the signal type and the payload starts at byte 2, so {3, 9} gives type 9 with an
    // empty payload, while {3} alone is dropped.
    Send({3, 8, 1, 2, 3});
    Send({3, 9});
    ASSERT_EQ(net.signals.size(), 2u);
    EXPECT_EQ(net.signals[0].first, 8);
    EXPECT_EQ(net.signals[0].second, (Bytes{1, 2, 3}));
    EXPECT_EQ(net.signals[1].first, 9);
    EXPECT_TRUE(net.signals[1].second.empty());
}

TEST_F(DispatcherTest, RemoteEventGetsTheSendersPlayerInFront)
{
    // Static so that the captureless provider lambda below can take its address; that address must
    // come back as the player's userdata pointer.
    static int playerObject = 0;
    std::string firedName;
    std::vector<ScriptValue> firedArgs;
    int fired = 0;
    Hooks().DispatchRemoteEvent = [&](const std::string& name, const std::vector<ScriptValue>& args) {
        ++fired;
        firedName = name;
        firedArgs = args;
    };
    // No player yet: the error line with the event name, nothing fired.
    const Bytes message{5, 1, 0, 0, 0, 'N', 2, 0, 0, 0, 1, 1, 0, 0, 0, 3, 1, 0, 0, 0, 's'};
    // Event 'N' with the integer 1 and the string "s", as the checks after the player is provided
    // confirm.
    Send(message);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(log.Count("Player not found for RemoteEvent 'N'. Maybe it was called too early?", "[error]"), 1);
    // Nobody installed the player lookup: that is said too, once.
    EXPECT_EQ(log.Count("No provider for the hook 'PlayerScriptObject'", "[error]"), 1);
    // The sender is checked before the arguments are decoded: an absurd argument list from a
    // connection without a player costs nothing and draws only the player line.
    Send({5, 1, 0, 0, 0, 'N', 0xFF, 0xFF, 0xFF, 0xFF});
    // Only the player line grew, and no network error was logged, so the argument count of
    // 0xFFFFFFFF was never decoded.
    EXPECT_EQ(log.Count("Player not found for RemoteEvent 'N'."), 2);
    EXPECT_EQ(log.Count("A network error occurred: "), 0);
    EXPECT_EQ(log.Count("No provider for the hook 'PlayerScriptObject'"), 1);

    // Answers only for connection 17, the one Send uses, with userdata typed as SPlayer.
    Hooks().PlayerScriptObject = [](uint32_t connection) -> std::optional<ScriptValue> {
        if (connection == 17)
            return ScriptValue::Userdata(kelvo::scripting::type_hash<SPlayer>(), &playerObject);
        return std::nullopt;
    };
    Send(message);
    ASSERT_EQ(fired, 1);
    EXPECT_EQ(firedName, "N");
    // The sender's player goes in front of the two decoded arguments, making three.
    ASSERT_EQ(firedArgs.size(), 3u);
    EXPECT_EQ(firedArgs[0].GetUserdata().typeId, kelvo::scripting::type_hash<SPlayer>());
    EXPECT_EQ(firedArgs[0].GetUserdata().pointer, &playerObject);
    EXPECT_EQ(firedArgs[1].GetInteger(), 1);
    EXPECT_EQ(firedArgs[2].GetString(), "s");

    // Cut short or absurd: dropped with one line, nothing fired.
    Send(Bytes(message.begin(), message.end() - 2));
    Send({5, 1, 0, 0, 0, 'N', 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(log.Count("Dropped a network message of kind 5"), 2);
    // With a player present, an argument count of 0xFFFFFFFF is logged as a network error rather
    // than as a dropped message.
    Send({5, 1, 0, 0, 0, 'N', 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(log.Count("A network error occurred: "), 1);
}

TEST_F(DispatcherTest, ConnectionStateFilterRunsBeforeTheHandler)
{
    struct Filtering : ServerSide
    {
        // Refuses kind 5 only, logging "refused" at Warning; every other kind goes on to its
        // handler.
        bool AcceptsMessage(uint32_t, uint8_t kind) override
        {
            if (kind == 5)
                Log(KelvoLog::Warning, "refused");
            return kind != 5;
        }
    } net2;
    int fired = 0;
    Hooks().DispatchRemoteEvent = [&](const std::string&, const std::vector<ScriptValue>&) { ++fired; };
    const Bytes message{5, 1, 0, 0, 0, 'N', 0, 0, 0, 0};
    net2.HandlePacket(1, message.data(), static_cast<uint32_t>(message.size()));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(log.Count("refused"), 1);
    // No "Player not found" line, though net2 has no player provider, shows the remote-event
    // handler never ran: the filter decides first.
    EXPECT_EQ(log.Count("Player not found"), 0);
}
