// TOML text forms of script values: the written texts and the values they read back as.
#include "foundation/TomlText.h"
#include "foundation/TomlValue.h"
#include "scripting/ScriptValue.h"

#include <gtest/gtest.h>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;
namespace structs = kelvo::structs;

namespace
{
// Reads the value text back the way the persistent-data reader does: as the value of a key.
ScriptValue ReadBack(const std::string& valueText)
{
    std::map<std::string, ScriptValue> values;
    std::string error;
    EXPECT_TRUE(ParseTomlScriptValues("key = " + valueText + "\n", "test", values, error))
        << valueText << error;
    return values["key"];
}

ScriptValue ArrayOf(std::initializer_list<ScriptValue> items)
{
    ScriptValue array = ScriptValue::NewArray();
    for (const ScriptValue& item : items)
        array.GetArray()->push_back(item);
    return array;
}
} // namespace

TEST(TomlText, WrittenForms)
{
    ScriptValue map = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*map.GetMap(), "score", ScriptValue::Integer(5));
    ScriptValue oddKey = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*oddKey.GetMap(), "a b", ScriptValue::String("x\"y"));

    const std::pair<ScriptValue, std::string> cases[] = {
        {ScriptValue::Boolean(true), "true"},
        {ScriptValue::Boolean(false), "false"},
        {ScriptValue::Integer(-42), "-42"},
        {ScriptValue::Number(2.5), "2.500000"},
        {ScriptValue::Number(0.0000001), "0.000000"},
        {ScriptValue::String("plain"), "\"plain\""},
        {ScriptValue::String("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\""},
        {ScriptValue::From(structs::Vector{1, 2, 3}), "\"Vector(1.000000, 2.000000, 3.000000)\""},
        {ScriptValue::From(structs::Rotator{0, 90, -45}), "\"Rotator(0.000000, 90.000000, -45.000000)\""},
        {ScriptValue::From(structs::Color{1, 0, 0, 1}), "\"Color(1.000000, 0.000000, 0.000000, 1.000000)\""},
        {ScriptValue::From(structs::Vector2D{1, 2}), "\"Vector2D(1.000000, 2.000000)\""},
        {ArrayOf({ScriptValue::Integer(1), ScriptValue::Integer(2)}), "[1, 2]"},
        {ScriptValue::NewArray(), "[]"},
        {ScriptValue::NewMap(), "{}"},
        {map, "{score = 5}"},
        {oddKey, "{\"a b\" = \"x\\\"y\"}"},
        // No text form: nothing at the top, left out inside containers.
        {ScriptValue::Nil(), ""},
        {ScriptValue::Opaque(nullptr), ""},
        {ArrayOf({ScriptValue::Integer(1), ScriptValue::Nil(), ScriptValue::Integer(3)}), "[1, 3]"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(ScriptValueToTomlText(value), text);
    EXPECT_FALSE(HasTomlTextForm(ScriptValue::Nil()));
    EXPECT_TRUE(HasTomlTextForm(ScriptValue::NewMap()));
}

TEST(TomlText, MapKeysMustBeTexts)
{
    ScriptValue map = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*map.GetMap(), ScriptValue::Integer(1), ScriptValue::Integer(2));
    EXPECT_THROW(ScriptValueToTomlText(map), std::runtime_error);
}

TEST(TomlText, SelfContainingValueIsAnErrorNotACrash)
{
    ScriptValue array = ScriptValue::NewArray();
    array.GetArray()->push_back(array);
    EXPECT_THROW(ScriptValueToTomlText(array), std::runtime_error);
    array.GetArray()->clear(); // break the cycle so the list is freed
}

TEST(TomlText, RoundTrips)
{
    ScriptValue nested = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*nested.GetMap(), "list",
                                ArrayOf({ScriptValue::Integer(1), ScriptValue::String("two")}));
    kelvo::scripting::MapInsert(*nested.GetMap(), "weird key", ScriptValue::String("tab\there"));
    kelvo::scripting::MapInsert(*nested.GetMap(), "pos", ScriptValue::From(structs::Vector{1.5f, -2, 3}));

    const ScriptValue values[] = {
        ScriptValue::Boolean(true),
        ScriptValue::Integer(-7),
        ScriptValue::Number(2.5),
        ScriptValue::String("quote \" backslash \\ newline \n bell \x07"),
        ScriptValue::From(structs::Vector{1, 2, 3}),
        ScriptValue::From(structs::Vector2D{1, 2}), // stays a Vector2D, not a Vector
        ScriptValue::From(structs::Rotator{10, -20, 30}),
        ScriptValue::From(structs::Color{0.5f, 0.25f, 1, 1}),
        ArrayOf({ScriptValue::Integer(1), ScriptValue::Integer(2)}),
        ScriptValue::NewArray(),
        nested,
    };
    for (const ScriptValue& value : values)
    {
        const std::string text = ScriptValueToTomlText(value);
        ScriptValue back = ReadBack(text);
        EXPECT_EQ(back.Kind(), value.Kind()) << text;
        EXPECT_EQ(ScriptValueToTomlText(back), text);
    }
}

TEST(TomlText, ReadingRules)
{
    struct Case
    {
        std::string text;
        ScriptValue expected;
    };
    const Case cases[] = {
        {"4294967296", ScriptValue::Integer(0)}, // low 32 bits, signed
        {"2147483648", ScriptValue::Integer(-2147483648LL)},
        {"0.1", ScriptValue::Number(static_cast<double>(0.1f))}, // single precision
        {"0.000000", ScriptValue::Number(0.0)},
        {"\"Colorful\"", ScriptValue::From(structs::Color{0, 0, 0, 0})},
        {"\"Vector\"", ScriptValue::From(structs::Vector{0, 0, 0})},
        {"\"Vector(1.0, oops)\"", ScriptValue::From(structs::Vector{1, 0, 0})},
        {"\"Rotator(1, 2, 3)\"", ScriptValue::From(structs::Rotator{1, 2, 3})},
        {"\"other\"", ScriptValue::String("other")},
        {"1979-05-27", ScriptValue::Nil()},
    };
    for (const Case& c : cases)
    {
        ScriptValue back = ReadBack(c.text);
        EXPECT_EQ(back.Kind(), c.expected.Kind()) << c.text;
        EXPECT_TRUE(back == c.expected) << c.text << " -> " << ScriptValueToTomlText(back);
    }
    ScriptValue table = ReadBack("{ a = 1, b = [true] }");
    ASSERT_EQ(table.Kind(), ScriptValueKind::Map);
    EXPECT_EQ(table.GetMap()->size(), 2u);

    std::map<std::string, ScriptValue> values;
    std::string error;
    EXPECT_FALSE(ParseTomlScriptValues("key = [", "broken", values, error));
    EXPECT_FALSE(error.empty());
}

TEST(TomlText, SmallHelpers)
{
    EXPECT_EQ(FormatFloat(1.0f), "1.000000");
    EXPECT_EQ(FormatFloat(-123456789.5), "-123456789.500000");
    EXPECT_TRUE(EndsWithToml("a.toml"));
    EXPECT_TRUE(EndsWithToml(".toml"));
    EXPECT_FALSE(EndsWithToml("toml"));
    EXPECT_FALSE(EndsWithToml("a.toml.bak"));
}
