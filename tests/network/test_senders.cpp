// The typed remote-call senders and the shared buffer's size check, through a recording sink.
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/Senders.h"

#include <gtest/gtest.h>

using namespace kelvo::network;
using Bytes = std::vector<uint8_t>;

namespace
{
// Keeps each message with its destination, a copy of its bytes and its flags, so tests can compare
// exact output and order.
struct RecordingSink : MessageSink
{
    struct Sent
    {
        uint32_t to; // 0 broadcast
        Bytes bytes;
        int32_t flags;
    };
    std::vector<Sent> sent;
    // Broadcasts are recorded with destination 0; client sends keep their client id.
    void Broadcast(const uint8_t* d, uint32_t n, int32_t f) override { sent.push_back({0, Bytes(d, d + n), f}); }
    int32_t SendToClient(uint32_t c, const uint8_t* d, uint32_t n, int32_t f) override
    {
        sent.push_back({c, Bytes(d, d + n), f});
        // Every client send reports 1 to the caller.
        return 1;
    }
};
// Installs the sink for this scope and clears it on destruction, so no sender reaches a sink after
// it is destroyed.
struct SinkScope
{
    RecordingSink sink;
    SinkScope() { SetMessageSink(&sink); }
    ~SinkScope() { SetMessageSink(nullptr); }
};
} // namespace

// Every message is a 4-byte kind (2), the 32-bit entity id (7), the 32-bit method number (3), and
// then the argument in its plain wire form: bool in one byte, int32 and float in four, the zero
// vector as the packed two bytes.
TEST(Senders, TypedCallRemoteGoldenMessages)
{
    SinkScope s;
    RemoteCaller entity{7, true, false, "Character"};
    CallRemote(entity, 3, kSendReliable, true);
    CallRemote(entity, 3, kSendReliable, int32_t(-1));
    CallRemote(entity, 3, kSendReliable, 1.0f);
    CallRemote(entity, 3, kSendReliable, Vector{0, 0, 0});
    ASSERT_EQ(s.sink.sent.size(), 4u);
    EXPECT_EQ(s.sink.sent[0].bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 1}));
    EXPECT_EQ(s.sink.sent[1].bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s.sink.sent[2].bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    EXPECT_EQ(s.sink.sent[3].bytes, (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0x40, 0x05}));
    // Each CallRemote broadcasts, and the flags passed in reach the sink unchanged.
    for (const auto& m : s.sink.sent)
    {
        EXPECT_EQ(m.to, 0u);
        EXPECT_EQ(m.flags, kSendReliable);
    }
}

// With both bool fields false nothing is sent; with only the third field true a message goes out.
TEST(Senders, NoAuthorityNoMessage)
{
    SinkScope s;
    CallRemote(RemoteCaller{7, false, false, "Prop"}, 1, kSendReliable, true);
    EXPECT_TRUE(s.sink.sent.empty());
    CallRemote(RemoteCaller{7, false, true, "Prop"}, 1, kSendReliable, true);
    EXPECT_EQ(s.sink.sent.size(), 1u);
}

TEST(Senders, GenericMethodCallToOnePlayer)
{
    SinkScope s;
    // Destination 42 is a single client. After the header come "a" (count 1 then 'a'), entity 3 as
    // four bytes, and the default Rotator as the single byte 0x00.
    EXPECT_TRUE(SendMethodCall(5, 9, 42, kSendUnreliable, std::string("a"), KelvoNetworkEntity{3}, Rotator{}));
    ASSERT_EQ(s.sink.sent.size(), 1u);
    EXPECT_EQ(s.sink.sent[0].to, 42u);
    EXPECT_EQ(s.sink.sent[0].bytes,
              (Bytes{2, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 'a', 3, 0, 0, 0, 0x00}));
}

TEST(Senders, MessageLargerThanTheBufferIsRefused)
{
    SinkScope s;
    // The payload alone fills the buffer, so the 12-byte header and the 4-byte string count cannot
    // fit.
    std::string big(kPacketBufferSize, 'x'); // with its header it cannot fit
    // A refused send returns false and reaches no sink.
    EXPECT_FALSE(SendMethodCall(1, 1, 0, kSendReliable, big));
    EXPECT_TRUE(s.sink.sent.empty());
    // The buffer is usable again at once.
    EXPECT_TRUE(SendMethodCall(1, 1, 0, kSendReliable, std::string(kPacketBufferSize - 16, 'y')));
    ASSERT_EQ(s.sink.sent.size(), 1u);
    EXPECT_EQ(s.sink.sent[0].bytes.size(), kPacketBufferSize);
}

TEST(Senders, NestedMessageOnOneThreadIsAnInternalError)
{
    OutgoingMessage outer;
    // Constructing a second OutgoingMessage while the first is alive on the same thread throws
    // logic_error.
    EXPECT_THROW(OutgoingMessage inner, std::logic_error);
}

// The relays held over a pass reach the sink as one list (so the transport builds them once for all
// players), in the order they were first held, each with its latest bytes and its own reliability.
TEST(Senders, HeldRelaysLeaveAsOneListAtTheFlush)
{
    struct ListSink : RecordingSink
    {
        std::vector<std::vector<Sent>> lists;
        // Records each batch handed over by a flush as one list; per-message Broadcast calls still
        // land in sent.
        void BroadcastAll(const Message* messages, size_t count) override
        {
            lists.emplace_back();
            for (size_t i = 0; i < count; ++i)
                lists.back().push_back(
                    {0, Bytes(messages[i].data, messages[i].data + messages[i].size), messages[i].flags});
        }
    } sink;
    SetMessageSink(&sink);
    // While coalescing is on, sends flagged kSendLatestOnly are held until FlushCoalescedRelays.
    SetRelayCoalescing(true);
    const uint8_t a1[] = {1, 1};
    const uint8_t b[] = {2};
    const uint8_t a2[] = {1, 2};
    {
        OutgoingMessage msg;
        SendEntityMessage(10, 4, a1, sizeof(a1), 0, kSendReliable | kSendLatestOnly);
    }
    {
        OutgoingMessage msg;
        SendEntityMessage(20, 4, b, sizeof(b), 0, kSendUnreliable | kSendLatestOnly);
    }
    {
        OutgoingMessage msg;
        // The second send for entity 10 replaces the held {1, 1} with {1, 2} but keeps entity 10's
        // first place in the order.
        SendEntityMessage(10, 4, a2, sizeof(a2), 0, kSendReliable | kSendLatestOnly);
    }
    EXPECT_TRUE(sink.sent.empty());
    FlushCoalescedRelays();
    SetRelayCoalescing(false);
    SetMessageSink(nullptr);
    // A held relay sent through Broadcast would appear in sent; it must come only through
    // BroadcastAll.
    EXPECT_TRUE(sink.sent.empty()) << "held relays went one by one";
    ASSERT_EQ(sink.lists.size(), 1u);
    ASSERT_EQ(sink.lists[0].size(), 2u);
    EXPECT_EQ(sink.lists[0][0].bytes, (Bytes{1, 2}));
    // The flags that leave keep only the reliability; kSendLatestOnly is not passed on.
    EXPECT_EQ(sink.lists[0][0].flags, kSendReliable);
    EXPECT_EQ(sink.lists[0][1].bytes, (Bytes{2}));
    EXPECT_EQ(sink.lists[0][1].flags, kSendUnreliable);
}

// A call that names another entity in its arguments goes after what is held for that entity (and
// only that one); a writer that only measures a message sends nothing ahead of it.
TEST(Senders, ANamedEntitysHeldStateGoesAheadOfTheCallThatNamesIt)
{
    SinkScope s;
    SetRelayCoalescing(true);
    const uint8_t named[] = {20};
    const uint8_t other[] = {30};
    {
        OutgoingMessage msg;
        SendEntityMessage(20, 4, named, sizeof(named), 0, kSendReliable | kSendLatestOnly);
    }
    {
        OutgoingMessage msg;
        SendEntityMessage(30, 4, other, sizeof(other), 0, kSendReliable | kSendLatestOnly);
    }
    // A measuring writer only sizes a message, so writing entity 20 through it must not release
    // the state held for that entity.
    NetWriter measuring = NetWriter::Measuring(kPacketBufferSize);
    measuring.WriteValue(KelvoNetworkEntity{20});
    EXPECT_TRUE(s.sink.sent.empty()) << "measuring sent the held state";

    // The call names entity 20, so 20's held state {20} goes out just before the call; entity 30's
    // state stays held.
    EXPECT_TRUE(SendMethodCall(10, 9, 0, kSendReliable, KelvoNetworkEntity{20}, std::string("socket")));
    // Captured before the flush: two messages, the released state of entity 20 and the call.
    const size_t beforeFlush = s.sink.sent.size();
    FlushCoalescedRelays();
    SetRelayCoalescing(false);
    ASSERT_EQ(beforeFlush, 2u);
    EXPECT_EQ(s.sink.sent[0].bytes, (Bytes{20}));
    EXPECT_EQ(s.sink.sent[1].bytes, (Bytes{2, 0, 0, 0, 10, 0, 0, 0, 9, 0, 0, 0, 20, 0, 0, 0, 6, 0, 0, 0, 's', 'o',
                                           'c', 'k', 'e', 't'}));
    // The flush adds only entity 30's held state.
    ASSERT_EQ(s.sink.sent.size(), 3u);
    EXPECT_EQ(s.sink.sent[2].bytes, (Bytes{30})) << "the other entity's state waits for the flush";
}
