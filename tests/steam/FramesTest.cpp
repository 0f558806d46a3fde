// The layer's frames: each kind decodes only at its exact size, and encoding round-trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/steam/Frames.h"

namespace kelvo::steam::frames
{
namespace
{

TEST(SteamFrames, DecodeChecksKindAndSizeFirst)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"data, no payload", {0}, true},
        {"data", {0, 1, 2, 3}, true},
        {"hello", {1, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {"hello cut short", {1, 1, 2, 3, 4, 5, 6, 7}, false},
        {"hello too long", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"accept", {2}, true},
        {"accept with a tail", {2, 0}, false},
        {"close, no text", {3, 0xEA, 3, 0, 0, 0}, true},
        {"close with text", {3, 1, 0, 0, 0, 2, 'h', 'i'}, true},
        {"close text longer than said", {3, 1, 0, 0, 0, 1, 'h', 'i'}, false},
        {"close text shorter than said", {3, 1, 0, 0, 0, 3, 'h', 'i'}, false},
        {"close header cut", {3, 1, 0, 0}, false},
        {"bundle of one", {4, 2, 0, 'h', 'i'}, true},
        {"bundle of two", {4, 1, 0, 'a', 2, 0, 'b', 'c'}, true},
        {"bundle, nothing in it", {4}, false},
        {"bundle entry longer than the frame", {4, 3, 0, 'h', 'i'}, false},
        {"bundle entry of zero bytes", {4, 0, 0}, false},
        {"bundle length cut", {4, 1, 0, 'a', 1}, false},
        {"bundle entry above the bundled limit", {4, 0x01, 0x02}, false},
        {"unknown kind", {5}, false},
        {"unknown kind 255", {255, 0, 0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.bytes.data(), c.bytes.size()).has_value(), c.ok);
    }
    EXPECT_FALSE(Decode(nullptr, 4).has_value());
}

TEST(SteamFrames, BundledMessagesComeBackInOrder)
{
    std::string bundle;
    const std::vector<std::string> messages{"a", std::string(kMaxBundled, 'x'), "third"};
    for (const std::string& m : messages)
        AppendBundled(bundle, m.data(), m.size());
    auto frame = Decode(reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, Kind::Bundle);
    std::vector<std::string> got;
    ForEachBundled(frame->payload, frame->payloadSize,
                   [&](const uint8_t* bytes, size_t size) { got.emplace_back(reinterpret_cast<const char*>(bytes), size); });
    EXPECT_EQ(got, messages);
}

TEST(SteamFrames, EncodingRoundTrips)
{
    uint8_t hello[kHelloSize];
    WriteHello(hello, 0x0110000100ABCDEFull);
    auto h = Decode(hello, sizeof(hello));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->kind, Kind::Hello);
    EXPECT_EQ(h->steamId, 0x0110000100ABCDEFull);

    std::vector<uint8_t> close(kCloseHeaderSize + 9);
    WriteClose(close.data(), -7, "Kicked: x", 9);
    auto c = Decode(close.data(), close.size());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Kind::Close);
    EXPECT_EQ(c->code, -7);
    EXPECT_EQ(c->text, "Kicked: x");

    uint8_t accept[kAcceptSize];
    WriteAccept(accept);
    EXPECT_EQ(Decode(accept, sizeof(accept))->kind, Kind::Accept);

    const uint8_t data[] = {0, 9, 8};
    auto d = Decode(data, sizeof(data));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->payload, data + 1);
    EXPECT_EQ(d->payloadSize, 2u);
}

} // namespace
} // namespace kelvo::steam::frames
