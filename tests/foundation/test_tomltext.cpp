// TOML text forms of script values: the written texts and the values they read back as.
#include "foundation/TomlText.h"
#include "foundation/TomlValue.h"
#include "scripting/ScriptValue.h"

#include "foundation/Utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;
namespace structs = kelvo::structs;

namespace
{
// Reads the value text back the way the persistent-data reader does: as the value of a key.
ScriptValue ReadBack(const std::string& valueText)
{
    // Builds a one-line document such as "key = [1, 2]\n". A failed parse is recorded with the
    // text and the error message, but the function still returns whatever "key" holds, so the
    // caller's own checks report as well.
    std::map<std::string, ScriptValue> values;
    std::string error;
    EXPECT_TRUE(ParseTomlScriptValues("key = " + valueText + "\n", "test", values, error))
        << valueText << error;
    return values["key"];
}

// Items are appended in the order given and Nil items are kept as they are, which lets the tests
// build arrays with holes.
ScriptValue ArrayOf(std::initializer_list<ScriptValue> items)
{
    ScriptValue array = ScriptValue::NewArray();
    for (const ScriptValue& item : items)
        array.GetArray()->push_back(item);
    return array;
}
} // namespace

// Each value must write to exactly its text. 5000000000 is past 32 bits and is still written in
// full. 100.0 keeps its ".0", so it stays a double rather than an integer. 0.0000001 turns into
// exponent form, and the infinities and NaN use TOML's inf and nan. Texts are basic strings with
// quote, backslash and newline escaped. The four value types are basic strings holding their name
// and components with six decimals.
TEST(TomlText, WrittenForms)
{
    // One map has a bare key. The other has a key with a blank and a text with a quote, so its key
    // and its value both need quoting inside the inline table.
    ScriptValue map = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*map.GetMap(), "score", ScriptValue::Integer(5));
    ScriptValue oddKey = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*oddKey.GetMap(), "a b", ScriptValue::String("x\"y"));

    const std::pair<ScriptValue, std::string> cases[] = {
        {ScriptValue::Boolean(true), "true"},
        {ScriptValue::Boolean(false), "false"},
        {ScriptValue::Integer(-42), "-42"},
        {ScriptValue::Integer(5000000000), "5000000000"},
        {ScriptValue::Number(2.5), "2.5"},
        {ScriptValue::Number(0.0000001), "1e-07"},
        {ScriptValue::Number(0.1), "0.1"},
        {ScriptValue::Number(100.0), "100.0"},
        {ScriptValue::Number(-1e300), "-1e+300"},
        {ScriptValue::Number(std::numeric_limits<double>::infinity()), "inf"},
        {ScriptValue::Number(-std::numeric_limits<double>::infinity()), "-inf"},
        {ScriptValue::Number(std::numeric_limits<double>::quiet_NaN()), "nan"},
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
    // Nil has no text form while an empty map has one, "{}", so the answer depends on kind, not on
    // emptiness.
    EXPECT_FALSE(HasTomlTextForm(ScriptValue::Nil()));
    EXPECT_TRUE(HasTomlTextForm(ScriptValue::NewMap()));
}

// A map key of integer kind has no TOML key form, so writing must throw std::runtime_error rather
// than drop the entry.
TEST(TomlText, MapKeysMustBeTexts)
{
    ScriptValue map = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*map.GetMap(), ScriptValue::Integer(1), ScriptValue::Integer(2));
    EXPECT_THROW(ScriptValueToTomlText(map), std::runtime_error);
}

// The array holds itself, so a writer that followed elements without a guard would never end; the
// write has to end in std::runtime_error instead.
TEST(TomlText, SelfContainingValueIsAnErrorNotACrash)
{
    ScriptValue array = ScriptValue::NewArray();
    array.GetArray()->push_back(array);
    EXPECT_THROW(ScriptValueToTomlText(array), std::runtime_error);
    array.GetArray()->clear(); // break the cycle so the list is freed
}

// Each value is written, read back, then written again. The kind must survive and the second text
// must equal the first. This checks that the reader restores what the writer put down, including
// the tab in the nested text, the 1.5 in the Vector and the key with a blank.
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

// A table keeps no order: its text is the same however it was filled, so a value read back and
// saved again is the same text (the order of the table's hash, which the text followed, depended on
// the order its keys came in).
TEST(TomlText, ATablesTextDoesNotDependOnTheOrderItWasFilledIn)
{
    // The same 64 keys go in once in ascending order and once in descending order, and the two
    // texts must match.
    constexpr int kKeys = 64;
    const auto filled = [](bool ascending) {
        ScriptValue map = ScriptValue::NewMap();
        for (int i = 0; i < kKeys; ++i)
        {
            const int at = ascending ? i : kKeys - 1 - i;
            kelvo::scripting::MapInsert(*map.GetMap(), "key" + std::to_string(at), ScriptValue::Integer(at));
        }
        return map;
    };
    const std::string text = ScriptValueToTomlText(filled(true));
    EXPECT_EQ(ScriptValueToTomlText(filled(false)), text);
    // Keys are written in character order of their text, not numeric order. "key1" is a prefix of
    // "key10", and "key10" through "key19" sort before "key2", so key10 follows key1 directly.
    // rfind with position 0 tests for the prefix.
    EXPECT_EQ(text.rfind("{key0 = 0, key1 = 1, key10 = 10, ", 0), 0u) << text;
    // Reading the text and writing it again gives the same text, so saving a loaded table does not
    // reorder it.
    EXPECT_EQ(ScriptValueToTomlText(ReadBack(text)), text);
}

// Each text is read as the value of a key and must give the expected kind and an equal value. For
// a value type, the name must match in case with "(" right after it and the count of numbers must
// be exact. Blanks and control characters may come before a number but not between a number and
// its comma, and nothing may follow ")". Failing any of these leaves the text a String.
TEST(TomlText, ReadingRules)
{
    struct Case
    {
        std::string text;
        ScriptValue expected;
    };
    // Numbers follow the C library's float scanning: "0x10" reads as 16, "INF" as infinity, ".5"
    // and "0." as numbers, and "1e39" overflows a float to infinity. "1e" or an empty field keeps
    // the text. The NUL case builds its expected string with an explicit length of 16 so the bytes
    // after the NUL are kept. The last case, a TOML local date, has no script kind and reads as
    // Nil.
    const Case cases[] = {
        // Integers in full.
        {"4294967296", ScriptValue::Integer(4294967296LL)},
        {"5000000000", ScriptValue::Integer(5000000000LL)},
        {"9223372036854775807", ScriptValue::Integer(INT64_MAX)},
        {"-9223372036854775808", ScriptValue::Integer(INT64_MIN)},
        // Doubles in full; files written with six decimals still read.
        {"0.1", ScriptValue::Number(0.1)},
        {"1e-07", ScriptValue::Number(1e-7)},
        {"0.000000", ScriptValue::Number(0.0)},
        {"2.500000", ScriptValue::Number(2.5)},
        // A text that is wholly a value type's form reads as that type, written by the program or
        // by hand (numbers as the C library's "%f" scanning takes them); nothing else does.
        {"\"Vector(1.000000, 2.000000, 3.000000)\"", ScriptValue::From(structs::Vector{1, 2, 3})},
        {"\"Vector2D(-1.500000, 0.250000)\"", ScriptValue::From(structs::Vector2D{-1.5f, 0.25f})},
        {"\"Rotator(0.000000, 90.000000, -45.000000)\"", ScriptValue::From(structs::Rotator{0, 90, -45})},
        {"\"Color(1.000000, 0.500000, 0.000000, 1.000000)\"", ScriptValue::From(structs::Color{1, 0.5f, 0, 1})},
        {"\"Vector(-inf, inf, 0.000000)\"",
         ScriptValue::From(structs::Vector{-std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::infinity(), 0})},
        {"\"Colorful\"", ScriptValue::String("Colorful")},
        {"\"Color\"", ScriptValue::String("Color")},
        {"\"Vector\"", ScriptValue::String("Vector")},
        {"\"Vectors are arrows\"", ScriptValue::String("Vectors are arrows")},
        {"\"Vector(1.0, oops)\"", ScriptValue::String("Vector(1.0, oops)")},
        {"\"Rotator(1, 2, 3)\"", ScriptValue::From(structs::Rotator{1, 2, 3})},
        {"\"Vector(100, 200, 300)\"", ScriptValue::From(structs::Vector{100, 200, 300})},
        {"\"Vector(1.000000,2.000000,3.000000)\"", ScriptValue::From(structs::Vector{1, 2, 3})},
        {"\"Vector(+1.000000, 2.000000, 3.000000)\"", ScriptValue::From(structs::Vector{1, 2, 3})},
        {"\"Vector(-1e2,  2.5E+1,\\t\\n0x10)\"", ScriptValue::From(structs::Vector{-100, 25, 16})},
        {"\"Color( 1, .5, 0., INF)\"",
         ScriptValue::From(structs::Color{1, 0.5f, 0, std::numeric_limits<float>::infinity()})},
        {"\"Vector2D(-0, 1e39)\"", ScriptValue::From(structs::Vector2D{-0.0f, std::numeric_limits<float>::infinity()})},
        {"\"Vector(1.000000, 2.000000)\"", ScriptValue::String("Vector(1.000000, 2.000000)")},
        {"\"Vector(1, 2, 3, 4)\"", ScriptValue::String("Vector(1, 2, 3, 4)")},
        {"\"Vector(1, 2, 3\"", ScriptValue::String("Vector(1, 2, 3")},
        {"\"Vector(1 , 2, 3)\"", ScriptValue::String("Vector(1 , 2, 3)")},
        {"\"Vector (1, 2, 3)\"", ScriptValue::String("Vector (1, 2, 3)")},
        {"\"vector(1, 2, 3)\"", ScriptValue::String("vector(1, 2, 3)")},
        {"\"Vector(1e, 2, 3)\"", ScriptValue::String("Vector(1e, 2, 3)")},
        {"\"Vector(, 2, 3)\"", ScriptValue::String("Vector(, 2, 3)")},
        {"\"Vector(1, 2, 3)x\"", ScriptValue::String("Vector(1, 2, 3)x")},
        {"\"Vector(1, 2, \\u00003)\"", ScriptValue::String(std::string("Vector(1, 2, \0" "3)", 16))},
        {"\"Vector(1.000000, 2.000000, 3.000000) \"", ScriptValue::String("Vector(1.000000, 2.000000, 3.000000) ")},
        {"\"Vector2D(1.000000, 2.000000, 3.000000)\"", ScriptValue::String("Vector2D(1.000000, 2.000000, 3.000000)")},
        {"\"other\"", ScriptValue::String("other")},
        // Only basic strings convert: a literal string is the text it holds (the program writes a
        // script's text that way when it would read as a value), a multi-line one too.
        {"'Vector(1, 2, 3)'", ScriptValue::String("Vector(1, 2, 3)")},
        {"'Vector2D(1.000000, 2.000000)'", ScriptValue::String("Vector2D(1.000000, 2.000000)")},
        {"'''Rotator(1, 2, 3)'''", ScriptValue::String("Rotator(1, 2, 3)")},
        {"\"\"\"Color(1, 2, 3, 4)\"\"\"", ScriptValue::From(structs::Color{1, 2, 3, 4})},
        {"1979-05-27", ScriptValue::Nil()},
    };
    for (const Case& c : cases)
    {
        ScriptValue back = ReadBack(c.text);
        EXPECT_EQ(back.Kind(), c.expected.Kind()) << c.text;
        // == compares the value itself. On failure, the value read back is written out again so
        // the message shows what the text became.
        EXPECT_TRUE(back == c.expected) << c.text << " -> " << ScriptValueToTomlText(back);
    }
    ScriptValue table = ReadBack("{ a = 1, b = [true] }");
    ASSERT_EQ(table.Kind(), ScriptValueKind::Map);
    EXPECT_EQ(table.GetMap()->size(), 2u);

    std::map<std::string, ScriptValue> values;
    std::string error;
    // An unfinished array makes the parse fail, and the failure must come with a non-empty
    // message.
    EXPECT_FALSE(ParseTomlScriptValues("key = [", "broken", values, error));
    EXPECT_FALSE(error.empty());
}

// Values that must come back exactly: written, read by this reader and by an independent one.
static std::string Canonical(const ScriptValue& v);

// These values test exact return. Integers sit just past the 32-bit range (-2147483649 is one
// below INT32_MIN) and at the 64-bit ends. Doubles include ones with no short decimal form such as
// 0.1 + 0.2 and 1.0 / 3.0, the smallest subnormal 5e-324, -0.0 and 100.0. There are texts that
// name or spell a value type yet must stay texts, multibyte UTF-8 and control characters, two
// value types, and a nested table.
static std::vector<ScriptValue> ExactValues()
{
    ScriptValue nested = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*nested.GetMap(), "big", ScriptValue::Integer(76561198000000001LL));
    // A key with a non-ASCII character cannot be a bare TOML key, so it is written quoted. Its
    // value "Colorful" starts like "Color" yet must stay a String.
    kelvo::scripting::MapInsert(*nested.GetMap(), "t\u00e9xt", ScriptValue::String("Colorful"));
    // The list holds a text spelled as a Vector2D form, so the writer must pick the right string
    // form inside a nested array too.
    kelvo::scripting::MapInsert(*nested.GetMap(), "list",
                                ArrayOf({ScriptValue::Number(0.1), ScriptValue::String("Vector"),
                                         ScriptValue::String("Vector2D(1, 2)")}));
    return {
        ScriptValue::Integer(5000000000LL),
        ScriptValue::Integer(-2147483649LL),
        ScriptValue::Integer(INT64_MAX),
        ScriptValue::Integer(INT64_MIN),
        ScriptValue::Number(1e-7),
        ScriptValue::Number(0.1),
        ScriptValue::Number(0.1 + 0.2),
        ScriptValue::Number(1.0 / 3.0),
        ScriptValue::Number(123456789.123456789),
        ScriptValue::Number(1e300),
        ScriptValue::Number(5e-324),
        ScriptValue::Number(-0.0),
        ScriptValue::Number(16777217.0), // not a float
        ScriptValue::Number(100.0),
        ScriptValue::String("Colorful"),
        ScriptValue::String("Rotator"),
        ScriptValue::String("Vector2D(1.000000, 2.000000) "),
        ScriptValue::String("Vector(4, 5, 6)"),
        ScriptValue::String("Rotator(1.000000, 2.000000, 3.000000)"),
        ScriptValue::String("Color(1,\t0, 0, 1)"),
        ScriptValue::String("caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80"),
        ScriptValue::String("tab\t quote\" backslash\\ del\x7F"),
        ScriptValue::From(structs::Vector{1.5f, -2, 3}),
        ScriptValue::From(structs::Color{0.5f, 0.25f, 1, 1}),
        nested,
    };
}

// Every value must first be storable. ASSERT stops the test at the first one that is not. The
// value read back must then match kind for kind and, through Canonical, bit for bit.
TEST(TomlText, ValuesReadBackExactly)
{
    for (const ScriptValue& value : ExactValues())
    {
        ASSERT_TRUE(WhyNotStorable(value).empty()) << ScriptValueToTomlText(value);
        const std::string text = ScriptValueToTomlText(value);
        ScriptValue back = ReadBack(text);
        EXPECT_EQ(back.Kind(), value.Kind()) << text;
        // Doubles by their bits (so -0.0 stays negative), containers element by element.
        EXPECT_EQ(Canonical(back), Canonical(value)) << text << " -> " << ScriptValueToTomlText(back);
    }
}

// A value as Canonical shows it, with the kind of every value in it: a text and the value type its
// text stands for differ here.
static std::string Typed(const ScriptValue& v)
{
    // Every level is prefixed with its kind name. Canonical writes a value type as the hex of its
    // text, so on its own it cannot tell a Vector from a String spelling that Vector; with the
    // prefix the two differ, as in String(s:...) against Vector(s:...). Map entries are gathered
    // in a std::map keyed by the key's text, so the result does not depend on the table's
    // iteration order.
    std::string out = std::string(v.KindName()) + "(";
    if (v.Kind() == ScriptValueKind::Array)
        for (const ScriptValue& item : *v.GetArray())
            out += Typed(item) + ",";
    else if (v.Kind() == ScriptValueKind::Map)
    {
        std::map<std::string, std::string> sorted;
        for (const auto& [key, item] : *v.GetMap())
            sorted[key.GetString()] = Typed(item);
        for (const auto& [key, item] : sorted)
            out += key + "=" + item + ",";
    }
    else
        out += Canonical(v);
    return out + ")";
}

// A script's text comes back as that text and a value as that value, whatever the text says: a
// text that would read as a value type is written as a literal string, everything else as before.
TEST(TomlText, TextsAndValuesComeBackAsStored)
{
    // One table holds a text spelled as a Vector next to a real Vector, so both string forms must
    // appear side by side in one inline table, ordered by key.
    ScriptValue table = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*table.GetMap(), "name", ScriptValue::String("Vector(1, 2, 3)"));
    kelvo::scripting::MapInsert(*table.GetMap(), "at", ScriptValue::From(structs::Vector{1, 2, 3}));
    const std::pair<ScriptValue, std::string> cases[] = {
        // Texts that would read as values, as people type them and as the program writes the values.
        {ScriptValue::String("Vector(4, 5, 6)"), "'Vector(4, 5, 6)'"},
        {ScriptValue::String("Rotator(1, 2, 3)"), "'Rotator(1, 2, 3)'"},
        {ScriptValue::String("Color(1, 0.5, 0, 1)"), "'Color(1, 0.5, 0, 1)'"},
        {ScriptValue::String("Vector2D(-1, 2)"), "'Vector2D(-1, 2)'"},
        {ScriptValue::String(structs::ToString(structs::Vector{1, 2, 3})),
         "'Vector(1.000000, 2.000000, 3.000000)'"},
        {ScriptValue::String(structs::ToString(structs::Rotator{0, 90, -45})),
         "'Rotator(0.000000, 90.000000, -45.000000)'"},
        {ScriptValue::String(structs::ToString(structs::Color{1, 0, 0, 1})),
         "'Color(1.000000, 0.000000, 0.000000, 1.000000)'"},
        {ScriptValue::String(structs::ToString(structs::Vector2D{1, 2})), "'Vector2D(1.000000, 2.000000)'"},
        {ScriptValue::String("Vector(1,\t2, 3)"), "'Vector(1,\t2, 3)'"},
        // Line breaks between the numbers: a multi-line literal string holds them as they are.
        {ScriptValue::String("Vector(1,\n2, 3)"), "'''Vector(1,\n2, 3)'''"},
        {ScriptValue::String("Rotator(1,\r\n2,\t3)"), "'''Rotator(1,\r\n2,\t3)'''"},
        // The values themselves, as they were always written.
        {ScriptValue::From(structs::Vector{4, 5, 6}), "\"Vector(4.000000, 5.000000, 6.000000)\""},
        {ScriptValue::From(structs::Rotator{1, 2, 3}), "\"Rotator(1.000000, 2.000000, 3.000000)\""},
        {ScriptValue::From(structs::Color{1, 0.5f, 0, 1}),
         "\"Color(1.000000, 0.500000, 0.000000, 1.000000)\""},
        {ScriptValue::From(structs::Vector2D{-1, 2}), "\"Vector2D(-1.000000, 2.000000)\""},
        // Texts that read as texts anyway keep their basic strings.
        {ScriptValue::String("Colorful"), "\"Colorful\""},
        {ScriptValue::String("Vector(1, 2, 3) and more"), "\"Vector(1, 2, 3) and more\""},
        {ScriptValue::String("it's"), "\"it's\""},
        // Inside arrays and tables alike.
        {ArrayOf({ScriptValue::String("Vector(1, 2, 3)"), ScriptValue::From(structs::Vector{1, 2, 3})}),
         "['Vector(1, 2, 3)', \"Vector(1.000000, 2.000000, 3.000000)\"]"},
        {table, "{at = \"Vector(1.000000, 2.000000, 3.000000)\", name = 'Vector(1, 2, 3)'}"},
    };
    // The written text must match exactly, and reading it back must give the same kind at every
    // level. A literal string is not converted on reading, which is how a text spelled as a value
    // type returns as a String.
    for (const auto& [value, text] : cases)
    {
        EXPECT_EQ(ScriptValueToTomlText(value), text);
        EXPECT_EQ(Typed(ReadBack(text)), Typed(value)) << text;
    }
    // A form that no literal string can hold is refused rather than written to come back a value.
    for (const char* text : {"Vector(1,\v2, 3)", "Vector(1,\f2, 3)", "Vector(1,\r2, 3)"})
        EXPECT_THROW(ScriptValueToTomlText(ScriptValue::String(text)), std::runtime_error) << text;
    // Files written before, and forms typed by hand, in basic strings read as the values they did.
    EXPECT_EQ(Typed(ReadBack("\"Vector(4, 5, 6)\"")), Typed(ScriptValue::From(structs::Vector{4, 5, 6})));
    // Basic strings inside arrays convert as well, so a list of rotators from an older file reads
    // back as Rotator values.
    EXPECT_EQ(Typed(ReadBack("[\"Rotator(1.000000, 2.000000, 3.000000)\"]")),
              Typed(ArrayOf({ScriptValue::From(structs::Rotator{1, 2, 3})})));
}

// A canonical text of a value, the same form the independent reader prints below: integers in
// decimal, doubles as their bits, texts as the hex of their bytes.
static std::string Canonical(const ScriptValue& v)
{
    // Each byte is printed as two lower-case hex digits, matching Python's bytes.hex(). The loop
    // takes unsigned char so a byte of 0x80 or more prints as two digits, not a sign-extended
    // number. The buffer of 3 holds the two digits and the terminating NUL.
    const auto hex = [](const std::string& bytes)
    {
        std::string out;
        char pair[3];
        for (unsigned char b : bytes)
        {
            std::snprintf(pair, sizeof(pair), "%02x", b);
            out += pair;
        }
        return out;
    };
    switch (v.Kind())
    {
    case ScriptValueKind::Boolean: return v.GetBoolean() ? "b:true" : "b:false";
    case ScriptValueKind::Integer: return "i:" + std::to_string(v.GetInteger());
    case ScriptValueKind::Number:
    {
        // memcpy copies the double's bytes into a 64-bit integer, so the number prints as its bit
        // pattern. 0.0 and -0.0 differ in the sign bit and so print differently, and no decimal
        // rounding takes part.
        std::uint64_t bits = 0;
        const double d = v.GetNumber();
        std::memcpy(&bits, &d, sizeof(bits));
        return "f:" + std::to_string(bits);
    }
    case ScriptValueKind::String: return "s:" + hex(v.GetString());
    // A value type prints as the hex of its own text, the same as a String holding that text,
    // because the independent reader only ever sees that text as a string.
    case ScriptValueKind::Vector: return "s:" + hex(structs::ToString(v.GetVector()));
    case ScriptValueKind::Color: return "s:" + hex(structs::ToString(v.GetColor()));
    case ScriptValueKind::Rotator: return "s:" + hex(structs::ToString(v.GetRotator()));
    case ScriptValueKind::Vector2D: return "s:" + hex(structs::ToString(v.GetVector2D()));
    case ScriptValueKind::Array:
    {
        std::string out = "[";
        for (const ScriptValue& item : *v.GetArray())
            out += Canonical(item) + ",";
        return out + "]";
    }
    case ScriptValueKind::Map:
    {
        // Keys are sorted by the hex of their bytes, the same sort key the Python script uses, so
        // both sides list a table's entries in one order.
        std::map<std::string, std::string> sorted;
        for (const auto& [key, item] : *v.GetMap())
            sorted[hex(key.GetString())] = Canonical(item);
        std::string out = "{";
        for (const auto& [key, item] : sorted)
            out += key + "=" + item + ",";
        return out + "}";
    }
    default: return "?";
    }
}

// The file written here is read by Python's tomllib, and its per-key canonical lines must equal
// the ones built in C++. The test is skipped when a one-line import of tomllib exits with a
// non-zero status.
TEST(TomlText, WrittenFilesParseWithAnIndependentReader)
{
    if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with tomllib is not installed";
    const std::vector<ScriptValue> values = ExactValues();
    std::string file;
    std::string expected;
    std::map<std::string, std::string> lines;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        // Keys like the persistent-data writer's, some of which need quoting.
        const std::string key = (i % 3 == 0 ? "key " : "key_") + std::to_string(100 + i);
        // The keys run "key 100", "key_101", "key_102", "key 103" and so on. Each index divisible
        // by 3 gets a blank, which TomlKey must quote.
        file += TomlKey(key) + " = " + ScriptValueToTomlText(values[i]) + "\n";
        lines[key] = Canonical(values[i]);
    }
    // lines is a std::map, so expected lists keys in byte order, as Python's sorted() does for
    // these ASCII keys; the blank sorts before the underscore.
    for (const auto& [key, canonical] : lines)
        expected += key + " " + canonical + "\n";

    // The process id in both names keeps test processes that run at the same time from sharing
    // files.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("toml-check-" + std::to_string(::getpid()) + ".toml");
    const std::filesystem::path reader =
        std::filesystem::temp_directory_path() / ("toml-check-" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream out(path, std::ios::binary);
        out << file;
    }
    // In the script the bool test comes before the int test because Python's bool is a subclass of
    // int; in the other order true would print as "i:1". Floats are packed as a little-endian
    // double and unpacked as an unsigned 64-bit integer, the counterpart of the memcpy in
    // Canonical.
    const std::string script = R"PY(
import struct, sys, tomllib
def canon(v):
    if isinstance(v, bool): return 'b:' + ('true' if v else 'false')
    if isinstance(v, int): return 'i:' + str(v)
    if isinstance(v, float): return 'f:' + str(struct.unpack('<Q', struct.pack('<d', v))[0])
    if isinstance(v, str): return 's:' + v.encode().hex()
    if isinstance(v, list): return '[' + ''.join(canon(x) + ',' for x in v) + ']'
    if isinstance(v, dict): return '{' + ''.join(k.encode().hex() + '=' + canon(v[k]) + ',' for k in sorted(v, key=lambda k: k.encode().hex())) + '}'
    return '?'
with open(sys.argv[1], 'rb') as f:
    d = tomllib.load(f)
for k in sorted(d): print(k, canon(d[k]))
)PY";
    {
        std::ofstream out(reader, std::ios::binary);
        out << script;
    }
    // Both paths are single-quoted for the shell. stderr is joined to stdout so a Python error
    // lands in output and shows in the failed comparison.
    const std::string command = "python3 '" + reader.string() + "' '" + path.string() + "' 2>&1";
    std::string output;
    // Output is read in 4096-byte blocks until fread returns 0. If popen fails, output stays empty
    // and the comparison fails.
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    // Both files are removed before the check, so a failing comparison leaves nothing in the
    // temporary folder.
    std::filesystem::remove(path);
    std::filesystem::remove(reader);
    EXPECT_EQ(output, expected) << file;
}

// WhyNotStorable returns the reason a value could not be written and read back as itself, or an
// empty text when it can. Invalid UTF-8 counts wherever it sits: in a top-level text, an array
// element or a map key. A Nil inside an array counts as a hole even though the writer drops it
// without complaint. The reason for an Opaque value names its kind through KindName.
TEST(TomlText, WhatCannotBeStoredFaithfully)
{
    ScriptValue mixed = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*mixed.GetMap(), ScriptValue::Integer(1), ScriptValue::Integer(2));
    kelvo::scripting::MapInsert(*mixed.GetMap(), "x", ScriptValue::Integer(3));
    ScriptValue badKey = ScriptValue::NewMap();
    kelvo::scripting::MapInsert(*badKey.GetMap(), "caf\xE9", ScriptValue::Integer(1));
    const std::string kFormWithAControl =
        "a text in the form of a Vector, Rotator, Color or Vector2D with a control character in it";
    // deep ends as 70 arrays wrapped around one integer, past the 64 levels named in its reason.
    ScriptValue deep = ScriptValue::Integer(1);
    for (int i = 0; i < 70; ++i)
        deep = ArrayOf({deep});
    // A line break in a form fits a multi-line literal string and a tab fits a one-line literal
    // string, and "Vectors\n" is no form at all, so these give no reason. A \v or \f fits neither
    // kind of literal string, so those cases do give one.
    const std::pair<ScriptValue, std::string> cases[] = {
        {ScriptValue::String("\xED\xA0\x80"), "text that is not valid UTF-8"},
        {ArrayOf({ScriptValue::String("ok"), ScriptValue::String("caf\xE9")}), "text that is not valid UTF-8"},
        {badKey, "text that is not valid UTF-8"},
        {ArrayOf({ScriptValue::Integer(1), ScriptValue::Nil(), ScriptValue::Integer(3)}), "an array with holes"},
        {mixed, "a table whose keys are not all texts"},
        {ArrayOf({ScriptValue::Opaque(nullptr)}), "a value of kind '" + std::string(ScriptValue::Opaque(nullptr).KindName()) + "'"},
        {deep, "a value nested deeper than 64 levels"},
        // No literal string holds a line break, and a basic string would read back as the value.
        {ScriptValue::String("Vector(1,\v2, 3)"), kFormWithAControl},
        {ScriptValue::String("Vector(1,\n2, 3)"), ""},
        {ArrayOf({ScriptValue::String("Color(1, 2, 3,\f4)")}), kFormWithAControl},
        {ScriptValue::String("Vector(1,\t2, 3)"), ""},
        {ScriptValue::String("Vectors\n"), ""},
        {ScriptValue::String("fine"), ""},
        {ArrayOf({}), ""},
    };
    for (const auto& [value, why] : cases)
        EXPECT_EQ(WhyNotStorable(value), why);
}

// FormatFloat keeps ".0" on whole numbers and prints -123456789.5 without an exponent.
// EndsWithToml wants ".toml", dot included, at the very end, and a name that is only the suffix
// still counts.
TEST(TomlText, SmallHelpers)
{
    EXPECT_EQ(FormatFloat(1.0f), "1.0");
    EXPECT_EQ(FormatFloat(-123456789.5), "-123456789.5");
    EXPECT_TRUE(EndsWithToml("a.toml"));
    EXPECT_TRUE(EndsWithToml(".toml"));
    EXPECT_FALSE(EndsWithToml("toml"));
    EXPECT_FALSE(EndsWithToml("a.toml.bak"));
}
