// Golden bytes of the ScriptValue wire form, its conversions on the way and its refusals.
#include "network/ScriptWire.h"
#include "network/Seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace kelvo::network;
using kelvo::scripting::ScriptValueKind;
using Bytes = std::vector<uint8_t>;

namespace
{
// Writes one value into a fresh 256-byte buffer and trims it to the written size, so every value a
// test encodes must fit in 256 bytes, or the overflow expectation fails and the bytes returned are
// partial.
Bytes EncodeValue(const ScriptValue& v)
{
    std::vector<uint8_t> buf(256);
    NetWriter w(buf.data(), buf.size());
    WriteScriptValue(w, v);
    EXPECT_FALSE(w.Overflowed());
    buf.resize(w.Size());
    return buf;
}
// Reads a single value and fails the test if the reader ran past the end; pass expectAllRead as
// false only when trailing bytes after the value are allowed.
ScriptValue DecodeValue(const Bytes& b, bool expectAllRead = true)
{
    NetReader r(b.data(), b.size());
    ScriptValue v = ReadScriptValue(r);
    EXPECT_FALSE(r.Failed());
    if (expectAllRead)
    {
        EXPECT_EQ(r.Remaining(), 0u);
    }
    return v;
}
// Resets the hooks on scope exit, including the early return of a failed ASSERT, so hooks one test
// installs never leak into the next.
struct HooksReset
{
    ~HooksReset() { ResetHooks(); }
};
} // namespace

// Each encoding starts with its kind byte, and multi-byte numbers are little-endian: Integer(-1)
// gives four 0xFF bytes after kind 1, and INT32_MIN ends in 0x80.
TEST(ScriptWire, GoldenBytesOfEveryKind)
{
    struct Case
    {
        const char* what;
        ScriptValue value;
        Bytes bytes;
    } cases[] = {
        {"boolean", ScriptValue::Boolean(true), {0, 1}},
        {"integer", ScriptValue::Integer(-1), {1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"integer at the 32-bit limits", ScriptValue::Integer(INT32_MIN), {1, 0, 0, 0, 0x80}},
        {"double narrowed", ScriptValue::Number(1.0), {2, 0, 0, 0x80, 0x3F}},
        {"string", ScriptValue::String("ab"), {3, 2, 0, 0, 0, 'a', 'b'}},
        {"nil", ScriptValue(), {7}},
        {"vector", ScriptValue::From(kelvo::structs::Vector{0, 0, 0}), {10, 0x40, 0x05}},
        {"rotator", ScriptValue::From(kelvo::structs::Rotator{90, 0, 0}), {11, 0x81, 0x00}},
        {"color", ScriptValue::From(kelvo::structs::Color{0, 0, 0, 1}), {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
        {"vector2d", ScriptValue::From(kelvo::structs::Vector2D{1, 0}), {13, 0, 0, 0x80, 0x3F, 0, 0, 0, 0}},
        {"opaque", ScriptValue::Opaque(nullptr), {8}},
        {"function", ScriptValue::Function(nullptr), {9}},
        // A stored entity reference (kept by id) travels as the entity reference it stands for.
        {"deferred entity", ScriptValue::Deferred(4), {4, 4, 0, 0, 0}},
    };
    // The case label is streamed on failure so a mismatch names its kind.
    for (const auto& c : cases)
        EXPECT_EQ(EncodeValue(c.value), c.bytes) << c.what;

    // An array is kind 5, a 32-bit element count (2 here), then each element with its own kind
    // byte: false as {0, 0}, then nil as {7}.
    auto list = ScriptValue::NewArray();
    list.GetArray()->push_back(ScriptValue::Boolean(false));
    list.GetArray()->push_back(ScriptValue());
    EXPECT_EQ(EncodeValue(list), (Bytes{5, 2, 0, 0, 0, 0, 0, 7}));

    // A map is kind 6 and a pair count, then each key and value as a full tagged value: Integer(1)
    // as {1, 1, 0, 0, 0}, then String("x") as {3, 1, 0, 0, 0, 'x'}.
    auto map = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*map.GetMap(), ScriptValue::Integer(1), ScriptValue::String("x"));
    EXPECT_EQ(EncodeValue(map), (Bytes{6, 1, 0, 0, 0, 1, 1, 0, 0, 0, 3, 1, 0, 0, 0, 'x'}));
}

// An integer the wire's 32-bit form would change is refused, nested or not, and the writer's
// caller sends nothing; the doubles' narrowing to single precision stays the protocol's.
TEST(ScriptWire, IntegersOutside32BitsAreRefused)
{
    // The first element fits, but 1 << 40 does not, so the refusal must reach inside arrays and
    // not only top-level integers.
    auto list = ScriptValue::NewArray();
    list.GetArray()->push_back(ScriptValue::Integer(1));
    list.GetArray()->push_back(ScriptValue::Integer(int64_t(1) << 40));
    // 3000000000 lies above INT32_MAX and INT32_MIN - 1 lies below INT32_MIN, so each bound is
    // crossed by exactly one.
    const ScriptValue cases[] = {ScriptValue::Integer(3000000000LL), ScriptValue::Integer(int64_t(INT32_MIN) - 1),
                                 ScriptValue::Integer(12345678901234567LL), list};
    for (const ScriptValue& v : cases)
    {
        std::vector<uint8_t> buf(64);
        NetWriter w(buf.data(), buf.size());
        try
        {
            WriteScriptValue(w, v);
            // Reached only when WriteScriptValue returned without throwing.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::range_error& e)
        {
            // Only a fragment of the message is matched, so the rest of its wording can change
            // freely.
            EXPECT_NE(std::string(e.what()).find("outside the 32-bit range"), std::string::npos) << e.what();
        }
    }
}

TEST(ScriptWire, ValuesAsTheyArrive)
{
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::Integer(INT32_MAX))).GetInteger(), INT32_MAX);
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::Integer(-1))).GetInteger(), -1);
    // 0.1 comes back as 0.1 narrowed to float and widened again, not as the original double.
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::Number(0.1))).GetNumber(), static_cast<double>(0.1f));
    EXPECT_EQ(DecodeValue(Bytes{0, 7}).GetBoolean(), true); // any non-zero byte is true
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::String("hey"))).GetString(), "hey");
    // A negative angle reads back as its positive equivalent: -90 arrives as 270.
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::From(kelvo::structs::Rotator{-90, 0, 0}))).GetRotator(),
              (kelvo::structs::Rotator{270, 0, 0}));
    EXPECT_EQ(DecodeValue(EncodeValue(ScriptValue::From(kelvo::structs::Vector{1.25f, -2, 3}))).GetVector(),
              (kelvo::structs::Vector{1.25f, -2, 3}));
    // A function is written as its kind byte alone (see the golden table) and reads back as nil.
    EXPECT_TRUE(DecodeValue(EncodeValue(ScriptValue::Function(nullptr))).IsNil());
    // Kinds that cannot travel and unknown kinds read as nil and consume nothing after the kind.
    for (uint8_t kind : {8, 9, 14, 15, 200, 255})
    {
        // The trailing 0x42 checks that the reader stops right after the kind byte, leaving the
        // offset at 1.
        Bytes b{kind, 0x42};
        NetReader r(b.data(), b.size());
        EXPECT_TRUE(ReadScriptValue(r).IsNil());
        EXPECT_EQ(r.Offset(), 1u) << int(kind);
    }
    // Nested containers come back whole.
    Bytes nested{5, 2, 0, 0, 0, 5, 1, 0, 0, 0, 3, 1, 0, 0, 0, 'q', 6, 0, 0, 0, 0};
    // Traced: kind 5 with count 2; the first element is kind 5 with count 1 holding String "q";
    // the second is kind 6 with count 0, an empty map. All 21 bytes are consumed.
    ScriptValue v = DecodeValue(nested);
    ASSERT_TRUE(v.Is(ScriptValueKind::Array));
    ASSERT_EQ(v.GetArray()->size(), 2u);
    EXPECT_EQ((*(*v.GetArray())[0].GetArray())[0].GetString(), "q");
    EXPECT_TRUE((*v.GetArray())[1].Is(ScriptValueKind::Map));
}

TEST(ScriptWire, MapKeepsFirstOfEqualKeys)
{
    // Two pairs share the key Integer(1), first with "a" and then with "b"; the decoded map must
    // hold one entry.
    Bytes b{6, 2, 0, 0, 0, 1, 1, 0, 0, 0, 3, 1, 0, 0, 0, 'a', 1, 1, 0, 0, 0, 3, 1, 0, 0, 0, 'b'};
    ScriptValue v = DecodeValue(b);
    ASSERT_EQ(v.GetMap()->size(), 1u);
    EXPECT_EQ(v.GetMap()->at(ScriptValue::Integer(1)).GetString(), "a");
}

TEST(ScriptWire, EntityReferences)
{
    HooksReset reset;
    // A static local, so the captureless lambdas can take its address and the pointer stays valid
    // after this scope.
    static int wrapper = 0;
    // Only id 9 resolves, to a userdata; every other id gets nullopt and so takes the deferred
    // path.
    Hooks().ResolveEntity = [](uint32_t id) -> std::optional<ScriptValue> {
        if (id == 9)
            return ScriptValue::Userdata(kelvo::scripting::type_hash<SCharacter>(), &wrapper);
        return std::nullopt;
    };
    EXPECT_EQ(DecodeValue(Bytes{4, 9, 0, 0, 0}).GetUserdata().pointer, &wrapper);
    // Unknown ids, 0 included, become deferred entities holding the id.
    for (uint32_t id : {0u, 5u})
    {
        // The uint8_t cast is exact because both ids are below 256.
        ScriptValue v = DecodeValue(Bytes{4, uint8_t(id), 0, 0, 0});
        ASSERT_TRUE(v.Is(ScriptValueKind::EntityDeferred));
        EXPECT_EQ(v.GetDeferredEntity(), int32_t(id));
    }

    // Only SProp userdata maps to an entity id (33); any other type gets nullopt.
    Hooks().EntityIdOfUserdata = [](const kelvo::scripting::UserdataPair& u) -> std::optional<uint32_t> {
        if (u.typeId == kelvo::scripting::type_hash<SProp>())
            return 33u;
        return std::nullopt;
    };
    // A userdata with an id is written as an entity reference, kind 4 followed by the 32-bit id.
    EXPECT_EQ(EncodeValue(ScriptValue::Userdata(kelvo::scripting::type_hash<SProp>(), &wrapper)), (Bytes{4, 33, 0, 0, 0}));
    std::vector<uint8_t> buf(64);
    NetWriter w(buf.data(), buf.size());
    try
    {
        // SHTTP gets nullopt from the hook, so the writer throws instead of writing anything.
        WriteScriptValue(w, ScriptValue::Userdata(kelvo::scripting::type_hash<SHTTP>(), &wrapper));
        FAIL() << "a non-entity userdata must not be written";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Invalid Entity!");
    }
}

TEST(ScriptWire, HostileInputIsRefused)
{
    // A count of values far beyond the bytes: nothing reserved, over-read flag set.
    Bytes huge{5, 0xFF, 0xFF, 0xFF, 0x7F};
    // The count 0x7FFFFFFF is followed by no bytes at all; the reader must flag the over-read
    // instead of reserving room for that many values.
    NetReader r1(huge.data(), huge.size());
    ReadScriptValue(r1);
    EXPECT_TRUE(r1.Failed());
    // A negative count is a length error for the dispatcher to report.
    Bytes negative{6, 0xFF, 0xFF, 0xFF, 0xFF};
    NetReader r2(negative.data(), negative.size());
    EXPECT_THROW(ReadScriptValue(r2), std::length_error);
    // Nesting beyond the limit is refused instead of recursing without bound.
    Bytes deep;
    // Ten thousand arrays, each of count 1, wrap a single nil at the core, so the depth limit is
    // hit long before the bytes run out.
    for (int i = 0; i < 10000; ++i)
        deep.insert(deep.end(), {5, 1, 0, 0, 0});
    deep.push_back(7);
    NetReader r3(deep.data(), deep.size());
    // The refusal is a length_error, the same kind as a negative count, not a stack overflow.
    EXPECT_THROW(ReadScriptValue(r3), std::length_error);
    // A truncated string inside an array.
    Bytes cut{5, 1, 0, 0, 0, 3, 9, 0, 0, 0, 'a'};
    NetReader r4(cut.data(), cut.size());
    ReadScriptValue(r4);
    EXPECT_TRUE(r4.Failed());
}

TEST(ScriptWire, SelfContainingValueIsRefusedOnWrite)
{
    // The array holds itself. The 4096-byte buffer is large, so the expected outcome is a thrown
    // length_error rather than a writer left marked as overflowed.
    auto list = ScriptValue::NewArray();
    list.GetArray()->push_back(list);
    std::vector<uint8_t> buf(4096);
    NetWriter w(buf.data(), buf.size());
    EXPECT_THROW(WriteScriptValue(w, list), std::length_error);
    list.GetArray()->clear(); // break the cycle
}

TEST(ScriptWire, ArgumentListsThroughTheGenericForms)
{
    std::vector<ScriptValue> args{ScriptValue::Integer(1), ScriptValue::String("s")};
    std::vector<uint8_t> buf(64);
    NetWriter w(buf.data(), buf.size());
    // The argument vector goes through the generic WriteValue, and ReadArguments reads it back;
    // the reader is bounded by the written size, not by the buffer's 64 bytes.
    w.WriteValue(args);
    NetReader r(buf.data(), w.Size());
    auto back = ReadArguments(r);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].GetInteger(), 1);
    EXPECT_EQ(back[1].GetString(), "s");
}
