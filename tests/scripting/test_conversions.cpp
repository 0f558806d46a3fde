// Conversions from ScriptValue to native parameter types: results, exact error texts, optionals,
// the running argument reader and the variadic tail.
#include "scripting/ScriptValue.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace kelvo::scripting;
using fakes::ErrorOf;
using kelvo::structs::Color;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;
using kelvo::structs::Vector2D;

namespace
{
const double kNaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

TEST(Conversions, OrdinalSuffixes)
{
    const struct
    {
        int position;
        const char* text;
    } cases[] = {{0, "0th"},   {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},    {11, "11th"},
                 {12, "12th"}, {13, "13th"}, {21, "21th"}, {22, "22th"}, {101, "101th"}, {-1, "-1th"}};
    for (const auto& c : cases)
        EXPECT_EQ(OrdinalPosition(c.position), c.text) << c.position;
}

TEST(Conversions, NumberRulesAreRangeChecked)
{
    // Each row gives one input and the int32, uint32 and uint8 it converts to at position 1.
    // Integers wrap to the target width, so 2^32+5 gives 5 and 300 gives 44 as a uint8. Numbers
    // are truncated toward zero first, so -2.9 gives -2, 4294967294 and 254. 1e10 and NaN give the
    // int32 minimum, and 1e10 wraps to 1410065408 as a uint32.
    const struct
    {
        ScriptValue in;
        std::int32_t i32;
        std::uint32_t u32;
        std::uint8_t u8;
    } cases[] = {
        {ScriptValue::Integer((1LL << 32) + 5), 5, 5u, 5},
        {ScriptValue::Integer(300), 300, 300u, 44},
        {ScriptValue::Integer(-1), -1, 4294967295u, 255},
        {ScriptValue::Number(-2.9), -2, 4294967294u, 254},
        {ScriptValue::Number(1e10), std::numeric_limits<std::int32_t>::min(), 1410065408u, 0},
        {ScriptValue::Number(kNaN), std::numeric_limits<std::int32_t>::min(), 0u, 0},
        {ScriptValue::Number(-1.0), -1, 4294967295u, 255},
        {ScriptValue::Number(3e9 + 0.5), std::numeric_limits<std::int32_t>::min(), 3000000000u, 0},
        {ScriptValue::Number(1e300), std::numeric_limits<std::int32_t>::min(), 0u, 0},
        {ScriptValue::Number(-1e300), std::numeric_limits<std::int32_t>::min(), 0u, 0},
        {ScriptValue::Number(2147483647.9), 2147483647, 2147483647u, 255},
        {ScriptValue::Number(-2147483648.9), std::numeric_limits<std::int32_t>::min(), 2147483648u, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.in.As<std::int32_t>(1), c.i32) << c.in.KindName();
        EXPECT_EQ(c.in.As<std::uint32_t>(1), c.u32);
        EXPECT_EQ(c.in.As<std::uint8_t>(1), c.u8);
    }
    // 16777217 has no float representation and rounds to 16777216.0f, since a float keeps 24
    // significant bits.
    EXPECT_EQ(ScriptValue::Integer((1 << 24) + 1).As<float>(1), 16777216.0f);
    // Wider native numbers keep the value: no rounding to single precision, no flush to zero.
    EXPECT_EQ(ScriptValue::Number(0.1).As<double>(1), 0.1);
    // A subnormal double survives a double target unchanged.
    EXPECT_EQ(ScriptValue::Number(1e-310).As<double>(1), 1e-310);
    EXPECT_EQ(ScriptValue::Integer(1LL << 40).As<std::int64_t>(1), 1LL << 40);
    // NaN converted to int64 gives the int64 minimum.
    EXPECT_EQ(ScriptValue::Number(kNaN).As<std::int64_t>(1), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ScriptValue::Number(0.1).As<float>(1), 0.1f);
    // Out of float range gives infinity, NaN stays NaN, and 3.4028235e38 lands on float's maximum.
    EXPECT_TRUE(std::isinf(ScriptValue::Number(1e300).As<float>(1)));
    EXPECT_TRUE(std::isnan(ScriptValue::Number(kNaN).As<float>(1)));
    EXPECT_EQ(ScriptValue::Number(3.4028235e38).As<float>(1), std::numeric_limits<float>::max());
}

TEST(Conversions, FailureTextsNameTheTypeTheKindAndThePosition)
{
    auto fn = ScriptValue::Function(fakes::MakeFake());
    auto* character = reinterpret_cast<SCharacter*>(0x20);
    const ScriptValue userChar = ScriptValue::From(character);
    const ScriptValue map = ScriptValue::NewMap();
    const struct
    {
        std::function<void()> convert;
        const char* text;
    } cases[] = {
        {[] { ScriptValue::String("x").As<std::int32_t>(2); }, "Expected 'number', got 'string' in the 2nd parameter."},
        {[] { ScriptValue().As<SCharacter*>(0); }, "Expected 'Character', got 'nil' in the 0th parameter."},
        {[] { ScriptValue::Boolean(true).As<ScriptMap>(12); }, "Expected 'table', got 'boolean' in the 12th parameter."},
        {[] { ScriptValue::String("x").As<std::uint8_t>(1); }, "Expected 'unknown', got 'string' in the 1st parameter."},
        {[] { ScriptValue::Integer(1).As<bool>(1); }, "Expected 'boolean', got 'number' in the 1st parameter."},
        {[] { ScriptValue::Number(1).As<std::string>(3); }, "Expected 'string', got 'number' in the 3rd parameter."},
        {[] { ScriptValue::From(Rotator{}).As<Vector>(1); }, "Expected 'Vector', got 'Rotator' in the 1st parameter."},
        {[] { ScriptValue::From(Vector{}).As<Color>(3); }, "Expected 'Color', got 'Vector' in the 3rd parameter."},
        {[] { ScriptValue::From(Vector2D{}).As<Rotator>(2); }, "Expected 'Rotator', got 'Vector2D' in the 2nd parameter."},
        {[] { ScriptValue::String("s").As<Vector>(3); }, "Expected 'number', got 'string' in the 3rd parameter."},
        {[map] { map.As<Vector>(1); }, "Expected 'number', got 'map' in the 1st parameter."},
        {[] { ScriptValue().As<ScriptMap>(4); }, "Expected 'table', got 'nil' in the 4th parameter."},
        {[map] { map.As<std::vector<ScriptValue>>(5); }, "Expected 'table', got 'map' in the 5th parameter."},
        {[userChar] { userChar.As<SPlayer*>(1); }, "Expected 'Player', got 'userdata' in the 1st parameter."},
        {[] { ScriptValue().As<SFile*>(2); }, "Expected 'class SFile', got 'nil' in the 2nd parameter."},
        {[] { ScriptValue::Userdata(type_hash<KelvoScriptingEntityBase>(), nullptr).As<SProp*>(1); },
         "Expected 'Prop', got 'userdata' in the 1st parameter."},
        {[] { ScriptValue::Integer(1).As<UserdataPair>(1); }, "Expected 'object', got 'number' in the 1st parameter."},
        {[] { ScriptValue().As<ScriptFunctionRef>(2); }, "Expected 'function', got 'nil' in the 2nd parameter."},
        {[] { ScriptValue::Deferred(1).As<float>(-1); }, "Expected 'number', got 'EntityDeferred' in the -1th parameter."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.convert), c.text);
    // A userdata of the matching class yields the very pointer it was made from.
    EXPECT_EQ(userChar.As<SCharacter*>(1), character);
    EXPECT_EQ(fn.As<ScriptFunctionRef>(1), fn.GetFunction());
}

TEST(Conversions, VectorLikeTargetsTakeASingleNumber)
{
    // A lone number fills the first component and zeroes the rest.
    EXPECT_EQ(ScriptValue::Number(5).As<Vector>(1), (Vector{5, 0, 0}));
    EXPECT_EQ(ScriptValue::Integer(7).As<Vector>(1), (Vector{7, 0, 0}));
    EXPECT_EQ(ScriptValue::Number(1).As<Color>(1), (Color{1, 0, 0, 0}));
    EXPECT_EQ(ScriptValue::Number(2).As<Rotator>(1), (Rotator{2, 0, 0}));
    EXPECT_EQ(ScriptValue::Number(3).As<Vector2D>(1), (Vector2D{3, 0}));
    EXPECT_EQ(ScriptValue::From(Color{1, 2, 3, 4}).As<Color>(1), (Color{1, 2, 3, 4}));
}

TEST(Conversions, TablesBecomeMaps)
{
    ScriptValue array = ScriptValue::NewArray();
    for (const char* s : {"a", "b", "c"})
        array.GetArray()->push_back(ScriptValue::String(s));
    // An array becomes a map keyed by 0-based index strings, so "0" maps to a and "2" to c.
    const ScriptMap m = array.As<ScriptMap>(1);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(ScriptValue::String("0")).GetString(), "a");
    EXPECT_EQ(m.at(ScriptValue::String("2")).GetString(), "c");
    const auto strings = array.As<std::unordered_map<std::string, std::string>>(1);
    EXPECT_EQ(strings.at("1"), "b");

    // A map of texts holding a number fails at the map's own position with the text word.
    ScriptValue bad = ScriptValue::NewMap();
    MapInsert(*bad.GetMap(), "k", ScriptValue::Number(1));
    // The failing value inside the map is reported at the map's own position, 4.
    EXPECT_EQ(ErrorOf([&] { bad.As<std::unordered_map<std::string, std::string>>(4); }),
              "Expected 'string', got 'number' in the 4th parameter.");
    ScriptValue badKey = ScriptValue::NewMap();
    // A non-string key fails with the same text as a non-string value.
    MapInsert(*badKey.GetMap(), ScriptValue::Integer(1), ScriptValue::String("v"));
    EXPECT_EQ(ErrorOf([&] { badKey.As<std::unordered_map<std::string, std::string>>(2); }),
              "Expected 'string', got 'number' in the 2nd parameter.");

    // A map copy shares nested containers with the source.
    ScriptValue src = ScriptValue::NewMap();
    const ScriptValue inner = ScriptValue::NewArray();
    MapInsert(*src.GetMap(), "inner", inner);
    const ScriptMap copy = src.As<ScriptMap>(1);
    // The copy is shallow, so the nested array in the copy is the same object as in the source.
    EXPECT_EQ(copy.at(ScriptValue::String("inner")).GetArray().get(), inner.GetArray().get());
}

TEST(Conversions, OptionalsTellLeftOutFromExplicitNil)
{
    // Nil passes as "left out" only for ScriptValue and object pointers.
    EXPECT_FALSE(ScriptValue().As<std::optional<ScriptValue>>(1).has_value());
    EXPECT_EQ(ScriptValue::Integer(4).As<std::optional<ScriptValue>>(1)->GetInteger(), 4);
    EXPECT_FALSE(ScriptValue().As<std::optional<SPlayer*>>(1).has_value());
    SPlayer* nullPlayer = nullptr;
    // A null typed player pointer also counts as empty.
    EXPECT_FALSE(ScriptValue::From(nullPlayer).As<std::optional<SPlayer*>>(1).has_value());
    auto* player = reinterpret_cast<SPlayer*>(0x30);
    EXPECT_EQ(*ScriptValue::From(player).As<std::optional<SPlayer*>>(1), player);
    // A null function value gives an empty function optional.
    EXPECT_FALSE(ScriptValue::Function(nullptr).As<std::optional<ScriptFunctionRef>>(1).has_value());
    EXPECT_EQ(ScriptValue::Integer(3).As<std::optional<std::int32_t>>(1), 3);

    const struct
    {
        std::function<void()> convert;
        const char* text;
    } cases[] = {
        {[] { ScriptValue().As<std::optional<float>>(2); }, "Expected 'number', got 'nil' in the 2nd parameter."},
        {[] { ScriptValue::String("x").As<std::optional<std::int32_t>>(2); },
         "Expected 'number', got 'string' in the 2nd parameter."},
        {[] { ScriptValue().As<std::optional<std::string>>(2); }, "Expected 'string', got 'nil' in the 2nd parameter."},
        {[] { ScriptValue().As<std::optional<bool>>(1); }, "Expected 'boolean', got 'nil' in the 1st parameter."},
        {[] { ScriptValue().As<std::optional<Vector>>(1); }, "Expected 'number', got 'nil' in the 1st parameter."},
        {[] { ScriptValue().As<std::optional<ScriptFunctionRef>>(3); },
         "Expected 'function', got 'nil' in the 3rd parameter."},
        {[] { ScriptValue::Integer(1).As<std::optional<SPlayer*>>(1); },
         "Expected 'Player', got 'number' in the 1st parameter."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.convert), c.text);
}

TEST(Conversions, ReadNextArgumentAdvancesAndDefaults)
{
    const std::vector<ScriptValue> args{ScriptValue::Integer(1), ScriptValue::String("x")};
    // The cursor is advanced before each read, so starting at -1 the first read takes index 0 and
    // the cursor ends on the last index read.
    std::int64_t cursor = -1;
    EXPECT_EQ(ReadNextArgument<std::int32_t>(args, cursor), 1);
    EXPECT_EQ(ReadNextArgument<std::string>(args, cursor), "x");
    EXPECT_EQ(cursor, 1);
    // Past the end, each read still advances the cursor and yields an empty optional, a default
    // Vector or nil. After three such reads the cursor is 4.
    EXPECT_FALSE(ReadNextArgument<std::optional<float>>(args, cursor).has_value());
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(ReadNextArgument<Vector>(args, cursor), Vector{});
    EXPECT_TRUE(ReadNextArgument<ScriptValue>(args, cursor).IsNil());
    EXPECT_EQ(cursor, 4);

    // A failure names the running position.
    std::int64_t c2 = 0;
    // Starting at 0, the read takes index 1 ("x") and reports it as the 1st parameter.
    EXPECT_EQ(ErrorOf([&] { ReadNextArgument<bool>(args, c2); }), "Expected 'boolean', got 'string' in the 1st parameter.");
}

TEST(Conversions, VariadicTailCopiesTheRestOfTheList)
{
    ScriptValue shared = ScriptValue::NewArray();
    const std::vector<ScriptValue> args{ScriptValue::String("a"), ScriptValue::Integer(2), shared, ScriptValue()};
    // Converting at index 1 copies args[1] through the end, three values, and the tail's offset is
    // 0.
    const auto tail = args[1].As<ScriptVariadicArray<ScriptValue>>(1, args);
    ASSERT_EQ(tail.Size(), 3u);
    EXPECT_EQ(tail.values[0].GetInteger(), 2);
    EXPECT_EQ(tail.values[1].GetArray().get(), shared.GetArray().get()); // shared, not duplicated
    EXPECT_TRUE(tail.values[2].IsNil());
    EXPECT_EQ(tail.offset, 0);

    // The cursor moves to 4, past the last index, so the tail is empty.
    std::int64_t cursor = 3;
    EXPECT_TRUE(ReadNextArgument<ScriptVariadicArray<ScriptValue>>(args, cursor).Empty());

    // Element i of a made array is reported at position i + 1.
    const ScriptVariadicArray<ScriptValue> made(args);
    // Get(1) reads element 0 of the made array, so it returns args[0] converted. Get(0) fails
    // because "a" is a string, and the error reports that element at position 1.
    EXPECT_EQ(made.Get<std::int32_t>(1), 2);
    EXPECT_EQ(ErrorOf([&] { made.Get<float>(0); }), "Expected 'number', got 'string' in the 1st parameter.");
}
