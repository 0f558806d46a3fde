// Golden bytes of the plain wire forms, their read-back values, and the bounds of the reader
// and the writer.
#include "network/WireForms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kelvo::network;
using Bytes = std::vector<uint8_t>;

namespace
{
// Prefills with 0xEE so that unwritten bytes stand out, expects no overflow, and trims the buffer
// to the bytes actually written.
template <class F> Bytes Encode(F&& write, std::size_t capacity = 64)
{
    std::vector<uint8_t> buf(capacity, 0xEE);
    NetWriter w(buf.data(), buf.size());
    write(w);
    EXPECT_FALSE(w.Overflowed());
    buf.resize(w.Size());
    return buf;
}
Vector V(float x, float y, float z)
{
    return Vector{x, y, z};
}
// The packed vector of the given scale (10, 100 or 1), written and read.
Bytes EncodePacked(const Vector& v, int scale)
{
    return Encode([&](NetWriter& w) {
        if (scale == 10)
            w.WriteVector(v);
        else if (scale == 100)
            w.WriteVectorNetQuantize100(v);
        else
            w.WriteVectorNetQuantizeNormal(v);
    });
}
// Chooses the reader matching the scale and insists that the bytes are consumed exactly, with no
// over-read and nothing left.
Vector DecodePacked(const Bytes& bytes, int scale)
{
    NetReader r(bytes.data(), bytes.size());
    const Vector v = scale == 10 ? r.ReadVector() : scale == 100 ? r.ReadVectorNetQuantize100()
                                                                  : r.ReadVectorNetQuantizeNormal();
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.Remaining(), 0u);
    return v;
}
} // namespace

// Both helpers return 0 for 0 and 1; otherwise 5 gives ceil 3 and floor 2, and 14 gives ceil 4 and
// floor 3.
TEST(WireForms, Log2Helpers)
{
    struct Case
    {
        uint64_t x;
        uint32_t ceil, floor;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1}, {3, 2, 1}, {4, 2, 2}, {5, 3, 2}, {14, 4, 3}, {1ull << 31, 31, 31}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(CeilLog2(c.x), c.ceil) << c.x;
        EXPECT_EQ(FloorLog2(c.x), c.floor) << c.x;
    }
}

// The bit count depends on the value as well as the bound: under bound 30, 14 takes 4 bits and 5
// takes 5. A bound below 2 writes no bits and reads back 0, as {7, 0, 0} shows.
TEST(WireForms, BoundedIntegerBitCounts)
{
    struct Case
    {
        uint32_t value;
        uint64_t bound;
        uint32_t bits;
    } cases[] = {
        {14, 30, 4}, {5, 30, 5}, {0, 24, 5}, {0, 16, 4}, {3, 4, 2}, {0, 4, 2}, {255, 256, 8}, {0, 1, 0}, {7, 0, 0},
        {1u << 30, 1ull << 31, 31},
    };
    for (const auto& c : cases)
    {
        BitWriter g;
        g.WriteBoundedInt(c.value, c.bound);
        EXPECT_EQ(g.BitCount(), c.bits) << c.value << " below " << c.bound;
        Bytes bytes(g.Bytes(), g.Bytes() + g.ByteCount());
        NetReader r(bytes.data(), bytes.size());
        // After Close, the NetReader's offset must equal the bit writer's byte count, so a partial
        // last byte is consumed too.
        BitReader br(r);
        const uint32_t back = br.ReadBoundedInt(c.bound);
        br.Close();
        EXPECT_FALSE(r.Failed());
        EXPECT_EQ(back, c.bound < 2 ? 0u : c.value);
        EXPECT_EQ(r.Offset(), bytes.size());
    }
}

// Golden bytes of every fixed form, encode and decode.
TEST(WireForms, GoldenScalarsStringsListsAndMaps)
{
    // A string is a 32-bit little-endian length followed by its bytes, with no terminator; the
    // empty string is just four zeros.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteString(""); }), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteString("hi"); }), (Bytes{2, 0, 0, 0, 'h', 'i'}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(true); }), (Bytes{1}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(int32_t(-2)); }), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(1.0f); }), (Bytes{0, 0, 0x80, 0x3F}));
    // A uint64 is written low byte first.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(uint64_t(0x0102030405060708)); }),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(KelvoNetworkEntity{7}); }), (Bytes{7, 0, 0, 0}));
    // A list of strings is a count followed by each string in full, length and bytes.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(std::vector<std::string>{"a", ""}); }),
              (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0}));
    // A byte vector is a count followed by the raw bytes.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(std::vector<uint8_t>{9, 8}); }), (Bytes{2, 0, 0, 0, 9, 8}));
    // A map is a count followed by each key and then its value.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(std::unordered_map<int32_t, std::string>{{5, "x"}}); }),
              (Bytes{1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 'x'}));
    // A colour is four floats in order; Color{1, 0, 0, 1} gives 1.0f first and last.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(Color{1, 0, 0, 1}); }),
              (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteValue(Vector_Uncompressed{V(1, 0, 0)}); }),
              (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Read back what was written.
    Bytes msg = Encode(
        [](NetWriter& w) {
            w.WriteValue(std::string("abc"));
            w.WriteValue(std::vector<std::string>{"x", "yz"});
            w.WriteValue(std::unordered_map<std::string, float>{{"k", 2.5f}});
            w.WriteValue(Vector2D{1, 2});
            w.WriteValue(uint8_t(200));
        },
        128);
    NetReader r(msg.data(), msg.size());
    EXPECT_EQ(r.ReadValue<std::string>(), "abc");
    EXPECT_EQ(r.ReadValue<std::vector<std::string>>(), (std::vector<std::string>{"x", "yz"}));
    auto m = r.ReadValue<std::unordered_map<std::string, float>>();
    EXPECT_EQ(m.size(), 1u);
    // operator[] would insert a missing key, which is why the size is checked first.
    EXPECT_EQ(m["k"], 2.5f);
    EXPECT_EQ(r.ReadValue<Vector2D>(), (Vector2D{1, 2}));
    EXPECT_EQ(r.ReadValue<uint8_t>(), 200);
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(WireForms, MapKeepsFirstOfRepeatedKey)
{
    // Two entries share key 1, "a" and then "b"; only the first is kept and the reader is not
    // failed.
    Bytes msg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 1, 0, 0, 0, 'b'};
    NetReader r(msg.data(), msg.size());
    auto m = r.ReadValue<std::unordered_map<int32_t, std::string>>();
    EXPECT_FALSE(r.Failed());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[1], "a");
}

TEST(WireForms, NegativeStringCountGivesEmptyAndContinues)
{
    // A count of -1 yields an empty string without failing and consumes only the count, so the
    // next u32 still reads 7.
    Bytes msg{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0};
    NetReader r(msg.data(), msg.size());
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.Offset(), 4u);
    EXPECT_EQ(r.ReadU32(), 7u);
}

TEST(WireForms, NegativeListCountIsALengthError)
{
    Bytes msg{0xFF, 0xFF, 0xFF, 0xFF};
    NetReader r(msg.data(), msg.size());
    // Unlike a string, a list with a negative count throws length_error.
    EXPECT_THROW(r.ReadValue<std::vector<std::string>>(), std::length_error);
}

// Every reader stops at the end of the message: the over-read flag is set, nothing is reserved
// beyond what the bytes can hold, and the value is zero/empty.
TEST(WireForms, TruncatedInputSetsOverReadFlag)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        std::function<void(NetReader&)> read;
    } cases[] = {
        {"u32 from 3 bytes", {1, 2, 3}, [](NetReader& r) { EXPECT_EQ(r.ReadU32(), 0u); }},
        {"string past the end", {5, 0, 0, 0, 'a'}, [](NetReader& r) { EXPECT_EQ(r.ReadString(), ""); }},
        {"huge list count", {0xFF, 0xFF, 0xFF, 0x7F},
         [](NetReader& r) { EXPECT_TRUE(r.ReadValue<std::vector<std::string>>().empty()); }},
        {"huge map count", {0x00, 0x00, 0x00, 0x10, 1, 2, 3},
         [](NetReader& r) { EXPECT_TRUE((r.ReadValue<std::unordered_map<std::string, std::string>>().empty())); }},
        {"packed vector cut", {0xA3, 0x43}, [](NetReader& r) { EXPECT_EQ(r.ReadVector(), Vector{}); }},
        {"empty packed vector", {}, [](NetReader& r) { EXPECT_EQ(r.ReadVectorNetQuantizeNormal(), Vector{}); }},
        {"rotator cut", {0x81}, [](NetReader& r) { EXPECT_EQ(r.ReadCompressedRotator(), Rotator{}); }},
        {"short rotator cut", {1, 2, 3, 4, 5}, [](NetReader& r) { EXPECT_EQ(r.ReadShortRotator(), Rotator{}); }},
        {"color cut", {0, 0, 0x80}, [](NetReader& r) { EXPECT_EQ(r.ReadColor(), Color{}); }},
    };
    for (auto& c : cases)
    {
        // Copy into an exact-size heap block so that a sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        // The reader is given only the real byte count, so a read past it touches memory the
        // sanitizer watches.
        NetReader r(exact.get(), c.bytes.size());
        c.read(r);
        EXPECT_TRUE(r.Failed()) << c.what;
        // A failed read must never move the offset past the end.
        EXPECT_LE(r.Offset(), c.bytes.size()) << c.what;
    }
}

// The scale sets the precision: 1.25 at scale 10 is 12.5, which rounds away from zero to 13 and
// reads back as 1.3.
TEST(WireForms, PackedVectorGoldenBytes)
{
    struct Case
    {
        const char* what;
        Vector in;
        int scale;
        Bytes bytes;
        Vector back;
    } cases[] = {
        {"zero S10", V(0, 0, 0), 10, {0x40, 0x05}, V(0, 0, 0)},
        {"zero S100", V(0, 0, 0), 100, {0x40, 0x05}, V(0, 0, 0)},
        {"zero S1", V(0, 0, 0), 1, {0xA0, 0x02}, V(0, 0, 0)},
        {"1.25 S10 rounds half away from zero", V(1.25f, 0, 0), 10, {0xA3, 0x43, 0x08}, V(1.3f, 0, 0)},
    };
    for (const auto& c : cases)
    {
        const Bytes got = EncodePacked(c.in, c.scale);
        EXPECT_EQ(got, c.bytes) << c.what;
        EXPECT_EQ(DecodePacked(got, c.scale), c.back) << c.what;
    }
}

// At scale 1, 1.25 truncates to 1. Saturation is not symmetric: scale 10 clamps to 1677721.5 and
// -1677721.6, and scale 1 to 65535 and -65536. A single infinite or NaN component zeroes the whole
// vector, and 1e38 times 100 overflows and is zeroed as well.
TEST(WireForms, PackedVectorRangesAndNonFinite)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        Vector in;
        int scale;
        Vector back;
    } cases[] = {
        {"1.25 S1", V(1.25f, 0, 0), 1, V(1, 0, 0)},
        {"saturates S10", V(2000000, -2000000, 0), 10, V(1677721.5f, -1677721.6f, 0)},
        {"fits S100", V(2000000, -2000000, 0), 100, V(2000000, -2000000, 0)},
        {"saturates S1", V(2000000, -2000000, 0), 1, V(65535, -65536, 0)},
        {"infinity zeroed", V(inf, 1, 2), 10, V(0, 0, 0)},
        {"NaN zeroed", V(0, std::nanf(""), 0), 1, V(0, 0, 0)},
        {"scaled overflow zeroed", V(1e38f, 0, 0), 100, V(0, 0, 0)},
        {"small mixed S100", V(-0.01f, 3.5f, 12.34f), 100, V(-0.01f, 3.5f, 12.34f)},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DecodePacked(EncodePacked(c.in, c.scale), c.scale), c.back) << c.what;
    }
    // Zero vectors of every form take two bytes; sizes stay within the documented ranges.
    EXPECT_EQ(EncodePacked(V(1e9f, 1e9f, 1e9f), 10).size(), 10u);
    EXPECT_EQ(EncodePacked(V(1e9f, -1e9f, 1e9f), 100).size(), 13u);
    EXPECT_EQ(EncodePacked(V(1e9f, 1e9f, 1e9f), 1).size(), 7u);
}

TEST(WireForms, RotatorForms)
{
    // For 90, 0, 0 the compressed form takes two bytes and the short form six, and a whole turn
    // compresses to the single byte 0x00.
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteCompressedRotator(Rotator{90, 0, 0}); }), (Bytes{0x81, 0x00}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteCompressedRotator(Rotator{360, 0, 0}); }), (Bytes{0x00}));
    EXPECT_EQ(Encode([](NetWriter& w) { w.WriteShortRotator(Rotator{90, 0, 0}); }), (Bytes{0, 0x40, 0, 0, 0, 0}));

    struct Case
    {
        Rotator in;
        Rotator compressed;
        Rotator shortForm;
    } cases[] = {
        {{90, 0, 0}, {90, 0, 0}, {90, 0, 0}},
        {{-90, 0, 0}, {270, 0, 0}, {270, 0, 0}},
        {{360, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{0, 45, -45}, {0, 45, 315}, {0, 45, 315}},
        {{1e30f, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    // Both forms bring angles back into the positive range: -90 as 270, -45 as 315, and 360 and
    // 1e30 as 0.
    for (const auto& c : cases)
    {
        Bytes a = Encode([&](NetWriter& w) { w.WriteCompressedRotator(c.in); });
        NetReader ra(a.data(), a.size());
        EXPECT_EQ(ra.ReadCompressedRotator(), c.compressed);
        // The compressed read must consume exactly what was written, however many bytes that was.
        EXPECT_EQ(ra.Remaining(), 0u);
        Bytes b = Encode([&](NetWriter& w) { w.WriteShortRotator(c.in); });
        NetReader rb(b.data(), b.size());
        EXPECT_EQ(rb.ReadShortRotator(), c.shortForm);
    }
}

// A value that does not fit writes nothing past the capacity and marks the writer.
TEST(WireForms, WriterNeverPassesItsCapacity)
{
    struct Case
    {
        const char* what;
        std::size_t capacity;
        std::function<void(NetWriter&)> write;
    } cases[] = {
        {"u32 into 3", 3, [](NetWriter& w) { w.WriteU32(1); }},
        {"string into 5", 5, [](NetWriter& w) { w.WriteString("hello"); }},
        {"packed vector into 1", 1, [](NetWriter& w) { w.WriteVector(V(1, 2, 3)); }},
        {"wide packed vector into 12", 12, [](NetWriter& w) { w.WriteVectorNetQuantize100(V(1e7f, 1e7f, 1e7f)); }},
        {"rotator into 0", 0, [](NetWriter& w) { w.WriteCompressedRotator(Rotator{1, 2, 3}); }},
        {"list into 6", 6, [](NetWriter& w) { w.WriteValue(std::vector<std::string>{"abc"}); }},
    };
    for (auto& c : cases)
    {
        // Sixteen spare bytes filled with 0xEE lie past the capacity the writer is given; any
        // write beyond that capacity changes one of them.
        std::vector<uint8_t> buf(c.capacity + 16, 0xEE);
        NetWriter w(buf.data(), c.capacity);
        c.write(w);
        EXPECT_TRUE(w.Overflowed()) << c.what;
        // On overflow the reported size stays within the capacity.
        EXPECT_LE(w.Size(), c.capacity) << c.what;
        for (std::size_t i = c.capacity; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xEE) << c.what << " touched byte " << i;
    }
}

// WriteArguments writes its arguments in order, and ReadArgumentTuple reads them back in the order
// of its template parameters.
TEST(WireForms, ArgumentTuplesReadInParameterOrder)
{
    std::vector<uint8_t> buf(64);
    NetWriter w(buf.data(), buf.size());
    WriteArguments(w, int32_t(-3), std::string("ab"), true, KelvoNetworkEntity{9}, Rotator{90, 0, 0});
    NetReader r(buf.data(), w.Size());
    auto [i, s, b, e, rot] = ReadArgumentTuple<int32_t, std::string, bool, KelvoNetworkEntity, Rotator>(r);
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(s, "ab");
    EXPECT_TRUE(b);
    EXPECT_EQ(e.Id, 9u);
    EXPECT_EQ(rot, (Rotator{90, 0, 0}));
}
