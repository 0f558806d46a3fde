// ScriptValue: kinds, the From table, sharing, equality, hashing and the map it keys.
#include "scripting/ScriptValue.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelvo::scripting;
using kelvo::structs::Color;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;
using kelvo::structs::Vector2D;
using K = ScriptValueKind;

TEST(ScriptValue, KindsAreNumberedInTheirFixedOrderWithTheirNames)
{
    auto fn = fakes::MakeFake();
    int object = 0;
    const struct
    {
        ScriptValue value;
        int kind;
        const char* name;
    } cases[] = {
        {ScriptValue::Boolean(true), 0, "boolean"},
        {ScriptValue::Integer(1), 1, "number"},
        {ScriptValue::Number(1.5), 2, "number"},
        {ScriptValue::String("x"), 3, "string"},
        {ScriptValue::Userdata(7, &object), 4, "userdata"},
        {ScriptValue::NewArray(), 5, "array"},
        {ScriptValue::NewMap(), 6, "map"},
        {ScriptValue(), 7, "nil"},
        {ScriptValue::Opaque(&object), 8, "opaque"},
        {ScriptValue::Function(fn), 9, "function"},
        {ScriptValue::From(Vector{1, 2, 3}), 10, "Vector"},
        {ScriptValue::From(Rotator{1, 2, 3}), 11, "Rotator"},
        {ScriptValue::From(Color{1, 2, 3, 4}), 12, "Color"},
        {ScriptValue::From(Vector2D{1, 2}), 13, "Vector2D"},
        {ScriptValue::Deferred(42), 14, "EntityDeferred"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(static_cast<int>(c.value.Kind()), c.kind);
        EXPECT_STREQ(c.value.KindName(), c.name);
    }
    EXPECT_STREQ(GetScriptValueKindName(15), "unknown");
    EXPECT_STREQ(GetScriptValueKindName(255), "unknown");
}

TEST(ScriptValue, FromNativeValues)
{
    EXPECT_TRUE(ScriptValue::From(nullptr).IsNil());
    EXPECT_EQ(ScriptValue::From(std::uint8_t{200}).GetInteger(), 200);
    EXPECT_EQ(ScriptValue::From(-5).GetInteger(), -5);
    EXPECT_EQ(ScriptValue::From(0xFFFFFFFFu).GetInteger(), 4294967295LL);
    EXPECT_EQ(ScriptValue::From(true).Kind(), K::Boolean);
    // A float widens exactly; a double keeps every bit (no rounding to single precision, no
    // flush of small values).
    EXPECT_EQ(ScriptValue::From(0.1f).GetNumber(), static_cast<double>(0.1f));
    EXPECT_EQ(ScriptValue::From(0.1).GetNumber(), 0.1);
    EXPECT_EQ(ScriptValue::From(1e-300).GetNumber(), 1e-300);
    EXPECT_EQ(ScriptValue::From(std::string("t")).GetString(), "t");
    EXPECT_EQ(ScriptValue::From("lit").GetString(), "lit");

    // Object pointers: Userdata of the type's id; null stays a null pointer, an empty optional is Nil.
    auto* character = reinterpret_cast<SCharacter*>(0x10);
    const ScriptValue u = ScriptValue::From(character);
    EXPECT_EQ(u.GetUserdata().typeId, type_hash<SCharacter>());
    EXPECT_EQ(u.GetUserdata().pointer, character);
    SPlayer* none = nullptr;
    EXPECT_EQ(ScriptValue::From(none).Kind(), K::Userdata);
    EXPECT_EQ(ScriptValue::From(none).GetUserdata().pointer, nullptr);
    EXPECT_TRUE(ScriptValue::From(std::optional<SPlayer*>{}).IsNil());
    EXPECT_EQ(ScriptValue::From(std::optional<SPlayer*>{nullptr}).Kind(), K::Userdata);
    EXPECT_TRUE(ScriptValue::From(std::optional<ScriptValue>{}).IsNil());
    EXPECT_EQ(ScriptValue::From(std::optional<ScriptValue>{ScriptValue::Integer(3)}).GetInteger(), 3);

    // Containers.
    const ScriptValue strings = ScriptValue::From(std::vector<std::string>{"a", "b"});
    ASSERT_EQ(strings.GetArray()->size(), 2u);
    EXPECT_EQ((*strings.GetArray())[1].GetString(), "b");
    const ScriptValue chars = ScriptValue::From(std::vector<SCharacter*>{character});
    EXPECT_EQ((*chars.GetArray())[0].GetUserdata().typeId, type_hash<SCharacter>());
    const ScriptValue floats = ScriptValue::From(std::unordered_map<std::string, float>{{"k", 1.5f}});
    EXPECT_EQ(floats.GetMap()->at(ScriptValue::String("k")).GetNumber(), 1.5);
    const ScriptValue nested = ScriptValue::From(
        std::vector<std::unordered_map<std::string, std::string>>{{{"a", "b"}}});
    EXPECT_EQ((*nested.GetArray())[0].GetMap()->at(ScriptValue::String("a")).GetString(), "b");
}

TEST(ScriptValue, CopiesShareContainersAndFunctionsOneLevelDeep)
{
    ScriptValue a = ScriptValue::NewArray();
    ScriptValue b = a;
    b.GetArray()->push_back(ScriptValue::Integer(1));
    EXPECT_EQ(a.GetArray()->size(), 1u);

    // From of a list of Arrays: a new outer list whose elements share the inner lists.
    const std::vector<ScriptValue> outer{a};
    const ScriptValue made = ScriptValue::From(outer);
    EXPECT_NE(made.GetArray().get(), a.GetArray().get());
    EXPECT_EQ((*made.GetArray())[0].GetArray().get(), a.GetArray().get());
}

TEST(ScriptValue, EqualityAndHashFollowTheKindRules)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(ScriptValue::Integer(1), ScriptValue::Number(1.0));
    EXPECT_NE(ScriptValue::Number(nan), ScriptValue::Number(nan));
    EXPECT_EQ(ScriptValue::Number(0.0), ScriptValue::Number(-0.0));
    EXPECT_EQ(ScriptValue::Number(0.0).Hash(), ScriptValue::Number(-0.0).Hash());
    EXPECT_EQ(ScriptValue().Hash(), 1729u);
    EXPECT_EQ(ScriptValue(), ScriptValue());

    const ScriptValue v0 = ScriptValue::From(Vector{0, 0, 0});
    const ScriptValue vm0 = ScriptValue::From(Vector{-0.0f, 0, 0});
    EXPECT_EQ(v0, vm0);
    EXPECT_EQ(v0.Hash(), vm0.Hash());
    const ScriptValue v123 = ScriptValue::From(Vector{1, 2, 3});
    const ScriptValue v321 = ScriptValue::From(Vector{3, 2, 1});
    EXPECT_EQ(v123.Hash(), v321.Hash());
    EXPECT_NE(v123, v321);

    // Equal contents in separate storage are different values.
    EXPECT_NE(ScriptValue::NewArray(), ScriptValue::NewArray());
    const ScriptValue arr = ScriptValue::NewArray();
    EXPECT_EQ(arr, ScriptValue(arr));

    int x = 0;
    EXPECT_EQ(ScriptValue::Userdata(1, &x), ScriptValue::Userdata(1, &x));
    EXPECT_NE(ScriptValue::Userdata(1, &x), ScriptValue::Userdata(2, &x));
    EXPECT_EQ(ScriptValue::Deferred(5), ScriptValue::Deferred(5));
    EXPECT_NE(ScriptValue::Deferred(5), ScriptValue::Deferred(6));

    // The byte images are those of the documented FNV-1a: a string hashes its bytes only.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : std::string("ab"))
    {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    EXPECT_EQ(ScriptValue::String("ab").Hash(), h);
}

TEST(ScriptValue, MapKeysFollowEqualityAndTheFirstInsertionStays)
{
    ScriptMap map;
    MapInsert(map, ScriptValue::Integer(1), ScriptValue::String("int"));
    MapInsert(map, ScriptValue::Number(1.0), ScriptValue::String("num"));
    MapInsert(map, ScriptValue::Number(0.0), ScriptValue::String("zero"));
    MapInsert(map, ScriptValue::Number(-0.0), ScriptValue::String("negzero"));
    MapInsert(map, ScriptValue::From(Vector{1, 2, 3}), ScriptValue::String("v123"));
    MapInsert(map, ScriptValue::From(Vector{3, 2, 1}), ScriptValue::String("v321"));
    MapInsert(map, "k", ScriptValue::String("first"));
    MapInsert(map, "k", ScriptValue::String("second"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MapInsert(map, ScriptValue::Number(nan), ScriptValue::String("nan"));

    EXPECT_EQ(map.size(), 7u);
    EXPECT_EQ(map.at(ScriptValue::Integer(1)).GetString(), "int");
    EXPECT_EQ(map.at(ScriptValue::Number(-0.0)).GetString(), "zero");
    EXPECT_EQ(map.at(ScriptValue::String("k")).GetString(), "first");
    EXPECT_EQ(map.count(ScriptValue::Number(nan)), 0u); // inserted, never found again
}

TEST(ScriptValue, FunctionsAtAnyDepthMakeAValueUnshareable)
{
    auto fn = ScriptValue::Function(fakes::MakeFake());
    EXPECT_TRUE(ContainsFunction(fn));
    EXPECT_FALSE(ContainsFunction(ScriptValue::Integer(1)));

    ScriptValue deep = ScriptValue::NewArray();
    ScriptValue inner = ScriptValue::NewMap();
    deep.GetArray()->push_back(inner);
    EXPECT_FALSE(ContainsFunction(deep));
    MapInsert(*inner.GetMap(), "f", fn);
    EXPECT_TRUE(ContainsFunction(deep));

    ScriptValue keyed = ScriptValue::NewMap();
    MapInsert(*keyed.GetMap(), fn, ScriptValue::Integer(1));
    EXPECT_TRUE(ContainsFunction(keyed));

    // A list that contains itself is refused instead of looping forever.
    ScriptValue self = ScriptValue::NewArray();
    self.GetArray()->push_back(self);
    EXPECT_TRUE(ContainsFunction(self));
    self.GetArray()->clear(); // break the cycle so the list is freed
}
