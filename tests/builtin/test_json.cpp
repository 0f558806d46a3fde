// The JSON library: stringify forms and errors, parse results, error reasons and positions.
#include "LuaHarness.h"

#include <gtest/gtest.h>

#include <string>

using kelvo::test::LuaHarness;

namespace
{
class Json : public ::testing::Test
{
  protected:
    // Runs before every test and stops it if the harness reported any load error. The streamed
    // front() is only evaluated when the assertion fails, so it never reads from an empty list.
    void SetUp() override { ASSERT_TRUE(lua.LoadErrors().empty()) << lua.LoadErrors().front(); }

    // gtest builds a new fixture for each test, so each test gets its own harness and no globals
    // leak between tests.
    LuaHarness lua;
};

TEST_F(Json, Stringify)
{
    // Each case pairs a Lua expression with the exact text stringify must return. An empty table
    // comes out as "[]", not "{}". The case "2^53 + 1" expects the same text as "2^53": Lua's ^
    // yields a float, so adding 1 to 9007199254740992.0 rounds back to the same double.
    const struct
    {
        const char* value;
        const char* json;
    } cases[] = {
        {"{}", "[]"},
        {"nil", "null"},
        {"true", "true"},
        {"false", "false"},
        {"12", "12"},
        {"-0.5", "-0.5"},
        {"1/3", "0.3333333333333333"},
        {"1e20", "1e+20"},
        // Integers exactly, other numbers with the fewest digits that read back the same.
        {"76561198000000001", "76561198000000001"},
        {"math.maxinteger", "9223372036854775807"},
        {"math.mininteger", "-9223372036854775808"},
        {"2^53", "9007199254740992"},
        {"2^53 + 1", "9007199254740992"},
        {"0.1", "0.1"},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"1e-7", "1e-07"},
        {"-0.0", "-0"},
        {"'plain'", "\"plain\""},
        {"'q\"b\\\\n\\n\\t\\r\\b\\f\\1\\127'", "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u007f\""},
        {"'\\u{263A}'", "\"\xE2\x98\xBA\""},
        {"{ 1, 2, 3 }", "[1,2,3]"},
        {"{ { {} } }", "[[[]]]"},
        {"{ a = { 1, 'x' } }", "{\"a\":[1,\"x\"]}"},
        {"{ [1] = 'a', [2] = 'b' }", "[\"a\",\"b\"]"},
    };
    // The expression is pasted as the argument of a JSON.stringify call and evaluated. Its result
    // is compared as a string, so spacing and digit count must match exactly. A failure is
    // labelled with the source expression.
    for (const auto& c : cases)
        EXPECT_EQ(lua.Eval(std::string("JSON.stringify(") + c.value + ")"), c.json) << c.value;
    // Object keys come in table order: check by parsing back.
    EXPECT_EQ(lua.Run(R"LUA(
        local back = JSON.parse(JSON.stringify({ a = 1, b = "two", c = { d = false } }))
        assert(back.a == 1 and back.b == "two" and back.c.d == false)
        local v = JSON.parse(JSON.stringify(Vector(1, 2, 3)))
        assert(v.X == 1 and v.Y == 2 and v.Z == 3)
    )LUA"),
              "");
}

// Each rejected input must fail with the exact message shown. Any change to the library's message
// text must be mirrored here.
TEST_F(Json, StringifyErrors)
{
    // The nil in the middle leaves a hole between keys 1 and 3, which is reported as a sparse
    // array rather than written as null.
    EXPECT_EQ(lua.Failure("JSON.stringify({ 1, nil, 3 })"), "JSON: invalid table: sparse array");
    EXPECT_EQ(lua.Failure("JSON.stringify({ 1, 2, x = 3 })"),
              "JSON: invalid table: mixed or invalid key types");
    EXPECT_EQ(lua.Failure("JSON.stringify({ a = 1, [2] = 3 })"),
              "JSON: invalid table: mixed or invalid key types");
    EXPECT_EQ(lua.Failure("JSON.stringify({ [true] = 1 })"),
              "JSON: invalid table: mixed or invalid key types");
    // How NaN prints depends on the C library, so the expected message is built from Lua's own
    // formatting of 0/0 instead of a fixed literal.
    EXPECT_EQ(lua.Failure("JSON.stringify(0/0)"), "JSON: unexpected number value '" + lua.Eval("0/0") + "'");
    EXPECT_EQ(lua.Failure("JSON.stringify({ math.huge })"), "JSON: unexpected number value 'inf'");
    EXPECT_EQ(lua.Failure("JSON.stringify(-math.huge)"), "JSON: unexpected number value '-inf'");
    EXPECT_EQ(lua.Failure("JSON.stringify(print)"), "JSON: unexpected type 'function'");
    EXPECT_EQ(lua.Failure("JSON.stringify({ a = coroutine.create(print) })"),
              "JSON: unexpected type 'thread'");
    // Builds a cycle t -> t.a -> t as a global, so the next call can reach it.
    EXPECT_EQ(lua.Run("t = {}; t.a = { t }"), "");
    EXPECT_EQ(lua.Failure("JSON.stringify(t)"), "JSON: circular reference");
    // The same table twice side by side is not a cycle.
    EXPECT_EQ(lua.Eval("JSON.stringify((function() local s = { 1 } return { s, s } end)())"), "[[1],[1]]");
}

// Each case pairs the raw JSON text with a Lua boolean expression over the parsed result `v`.
TEST_F(Json, Parse)
{
    const struct
    {
        const char* text;
        const char* check; // Lua expression over the parsed value `v`
    } cases[] = {
        {"", "v == ''"},
        {"  42  ", "v == 42 and math.type(v) == 'integer'"},
        {"-1.5e2", "v == -150.0"},
        {"true", "v == true"},
        {"false", "v == false"},
        {"null", "v == nil"},
        {"\"a\\\\b\\/c\\\"d\\n\\t\"", "v == 'a\\\\b/c\"d\\n\\t'"},
        {"\"\\u00e9\\u263A\"", "v == '\\u{E9}\\u{263A}'"},
        {"\"\\ud83d\\ude00\"", "v == '\\u{1F600}'"},
        {"\"\\uD83D\\uDE00x\"", "v == '\\u{1F600}x'"},
        {"[]", "type(v) == 'table' and next(v) == nil"},
        {"[1, \"two\", [3], {\"k\": null}]",
         "v[1] == 1 and v[2] == 'two' and v[3][1] == 3 and next(v[4]) == nil"},
        {"[1, null, 3]", "v[1] == 1 and v[2] == nil and v[3] == 3"},
        {"{\"a\": {\"b\": [true]}, \"c\": \"\"}", "v.a.b[1] == true and v.c == ''"},
        {"\n\t{ }\r\n", "type(v) == 'table' and next(v) == nil"},
        {"76561198000000001", "v == 76561198000000001 and math.type(v) == 'integer'"},
        {"[-0, 0.5e-3, 1E+2, 0e0]", "v[1] == 0 and v[2] == 0.0005 and v[3] == 100.0 and v[4] == 0.0"},
        // Negative zero keeps its sign, so what stringify wrote for -0.0 reads back as itself.
        {"-0", "1 / v == -math.huge and JSON.stringify(v) == '-0'"},
        {"[-0.0, -0e5, 0]", "1 / v[1] == -math.huge and 1 / v[2] == -math.huge and math.type(v[3]) == 'integer'"},
    };
    for (const auto& c : cases)
    {
        // The text is wrapped in a level-2 long bracket, so its quotes and backslashes reach the
        // parser verbatim. A text containing "]==]" would end the bracket early. A failed assert
        // makes Run return a non-empty message.
        const std::string code =
            std::string("local v = JSON.parse(") + "[==[" + c.text + "]==]" + ") assert(" + c.check + ")";
        EXPECT_EQ(lua.Run(code), "") << c.text;
    }
}

// Positions are 1-based line and column. For "[1 2]", the '2' sits at col 4. For "[1,", the
// reported col 4 is one past the end, and the character shown is empty.
TEST_F(Json, ParseErrors)
{
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"\"a\x01\"", "JSON: control character in string at line 1 col 3"},
        {"\"\\u12G4\"", "JSON: invalid unicode escape in string at line 1 col 2"},
        {"\"\\x\"", "JSON: invalid escape char 'x' in string at line 1 col 2"},
        {"\"abc", "JSON: expected closing quote for string at line 1 col 1"},
        {"-x1", "JSON: invalid number '-x1' at line 1 col 1"},
        {"[1, 2.3.4]", "JSON: invalid number '2.3.4' at line 1 col 5"},
        {"tru", "JSON: invalid literal 'tru' at line 1 col 1"},
        {"[nul]", "JSON: invalid literal 'nul' at line 1 col 2"},
        {"[1 2]", "JSON: expected ']' or ',' at line 1 col 4"},
        {"[1,", "JSON: unexpected character '' at line 1 col 4"},
        {"{1: 2}", "JSON: expected string for key at line 1 col 2"},
        {"{\"a\" 2}", "JSON: expected ':' after key at line 1 col 6"},
        {"{\"a\": 1 \"b\": 2}", "JSON: expected '}' or ',' at line 1 col 9"},
        {"@", "JSON: unexpected character '@' at line 1 col 1"},
        {"[1]\n\n  x", "JSON: trailing garbage at line 3 col 3"},
        {"{\n  \"a\": [\n    1,\n    ?\n  ]\n}", "JSON: unexpected character '?' at line 4 col 5"},
        // Trailing commas.
        {"[1,]", "JSON: unexpected character ']' at line 1 col 4"},
        {"{\"a\":0,}", "JSON: expected string for key at line 1 col 8"},
        // Numbers that Lua reads and JSON forbids.
        {"-01", "JSON: invalid number '-01' at line 1 col 1"},
        {"01", "JSON: invalid number '01' at line 1 col 1"},
        {"[2.]", "JSON: invalid number '2.' at line 1 col 2"},
        {"0.e1", "JSON: invalid number '0.e1' at line 1 col 1"},
        {"0x42", "JSON: invalid number '0x42' at line 1 col 1"},
        {"[-]", "JSON: invalid number '-' at line 1 col 2"},
        {"1e", "JSON: invalid number '1e' at line 1 col 1"},
        {"[1e+]", "JSON: invalid number '1e+' at line 1 col 2"},
        {"[-Infinity]", "JSON: invalid number '-Infinity' at line 1 col 2"},
        {"[-nan]", "JSON: invalid number '-nan' at line 1 col 2"},
        {"[.5]", "JSON: unexpected character '.' at line 1 col 2"},
        {"[+1]", "JSON: unexpected character '+' at line 1 col 2"},
    };
    // Each text reaches JSON.parse through the same long-bracket wrapping as in Parse. The
    // expected message is compared whole.
    for (const auto& c : cases)
        EXPECT_EQ(lua.Failure(std::string("JSON.parse([==[") + c.text + "]==])"), c.message) << c.text;
    // A non-string argument, or none at all, fails on the argument check, which is prefixed with
    // JSON.parse rather than JSON.
    EXPECT_EQ(lua.Failure("JSON.parse(5)"), "JSON.parse: expected argument of type string, got number");
    EXPECT_EQ(lua.Failure("JSON.parse()"), "JSON.parse: expected argument of type string, got nil");
}

// An error about what the caller passed points at the caller's line, not into the library.
TEST_F(Json, ErrorsPointAtTheCaller)
{
    const struct
    {
        const char* call;
        const char* message;
    } cases[] = {
        {"JSON.parse(5)", "user.lua:2: JSON.parse: expected argument of type string, got number"},
        {"JSON.parse('[1,')", "user.lua:2: JSON: unexpected character '' at line 1 col 4"},
        {"JSON.stringify({ 1, nil, 3 })", "user.lua:2: JSON: invalid table: sparse array"},
        {"local ok, e = pcall(function() JSON.stringify(print) end) error(e, 0)",
         "user.lua:2: JSON: unexpected type 'function'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(std::string("\n") + c.call, "=user.lua"), c.message) << c.call;
    // A metamethod's own error passes as it was raised.
    EXPECT_EQ(lua.Run("JSON.stringify(setmetatable({}, { __pairs = function() error('mine', 0) end }))", "=user.lua"),
              "mine");
}

// The values include the smallest subnormal (2^-1074), the largest finite double, and integers
// beyond 2^53. Equality after stringify and parse checks that no digits are lost and that integers
// stay exact.
TEST_F(Json, NumbersRoundTrip)
{
    EXPECT_EQ(lua.Run(R"LUA(
        local values = { 0.1, 0.1 + 0.2, 1 / 3, 2 ^ 53, 2 ^ -1074, 1.7976931348623157e308, -123.456e-78,
                         76561198000000001, math.maxinteger, math.mininteger, 0, -1 }
        for _, n in ipairs(values) do
            local back = JSON.parse(JSON.stringify(n))
            assert(back == n, JSON.stringify(n))
        end
    )LUA"),
              "");
}

TEST_F(Json, RoundTripOfControlCharacters)
{
    EXPECT_EQ(lua.Run(R"LUA(
        local s = ""
        for b = 0, 127 do s = s .. string.char(b) end
        assert(JSON.parse(JSON.stringify(s)) == s)
        assert(JSON._version == "0.1.2")
    )LUA"),
              "");
}
} // namespace
