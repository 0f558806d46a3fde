// The program's TOML reader: it builds the tree the TOML library's parser builds from valid text,
// refuses what TOML 1.0 refuses with where and why, and reads a megabyte on one line.
#include "foundation/TomlRead.h"
#include "foundation/TomlReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace
{
using namespace std::string_literals;

// Reference tree from toml::parse, read from a stream under the name "Some.toml"; it throws on any
// text the library refuses.
toml::value LibraryParse(const std::string& text)
{
    std::istringstream stream(text);
    return toml::parse(stream, "Some.toml");
}

// Joins `times` copies of `piece`; a count of zero gives the empty string.
std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The text is refused, and the message says why, where and in which file.
void ExpectRefused(const std::string& text, const char* why, const char* where, const TomlBounds& bounds = {})
{
    // A refusal must come as std::runtime_error; any other exception type is not caught here and
    // fails the test on its own.
    try
    {
        // The name includes a directory, so the location check below shows that the whole path is
        // printed, not only the file's base name.
        const toml::value value = ParseTomlText(text, "Dir/Some.toml", bounds);
        // If the text is accepted, the failure shows the tree that was read, in the library's own
        // format.
        ADD_FAILURE() << text << ": read as\n" << toml::format(value);
    }
    catch (const std::runtime_error& error)
    {
        const std::string message = error.what();
        EXPECT_NE(message.find(why), std::string::npos) << text << ": " << message;
        EXPECT_NE(message.find(where), std::string::npos) << text << ": " << message;
        // The " --> path" line is where the library's messages name the file, so refusals share
        // that layout.
        EXPECT_NE(message.find(" --> Dir/Some.toml\n"), std::string::npos) << text << ": " << message;
    }
}
} // namespace

// Valid text of every kind reads to the same tree as the library's parser gives (types, values,
// a string's kind). Where `same_as` is set the library refuses the text itself, wrongly: the
// reader's tree is compared with the library's tree of an equivalent text.
TEST(TomlReaderTest, ValidTextGivesTheLibrarysTree)
{
    // An empty same_as means the reader's tree is compared with the library's tree of the same
    // text.
    const struct
    {
        const char* what;
        std::string text;
        std::string same_as;
    } kCases[] = {
        {"empty", "", ""},
        {"blank lines and comments only", "\n  # c\r\n\t\n# é\n", ""},
        {"bare, quoted and dotted keys", "a = 1\n\"b c\" = 2\n'd.e' = 3\nf . g .\"h\" = 4\n1234 = 5\n-_ = 6\n\"\" = 7\n", ""},
        {"every escape", "s = \"\\b\\t\\n\\f\\r\\\"\\\\ \\u00e9 \\u20AC \\U0001F600 \\u0000\"\n", ""},
        {"literal strings keep backslashes", "s = 'C:\\dir\\n'\nt = '\"'\n", ""},
        {"multi-line basic: first newline, joined lines, quotes", "s = \"\"\"\nA \\\n   \n  B \"\" \"\"\"\"\"\nt = \"\"\"x\r\ny\"\"\"\n", ""},
        {"multi-line literal", "s = '''\nraw \\n\n''two'' '''\nt = '''''x'''''\n", ""},
        {"integers", "i = [0, +1, -0, 1_000, -9223372036854775808, 9223372036854775807, 0xDEAD_beef, 0o755, 0b1101, 0x7FFFFFFFFFFFFFFF]\n", ""},
        {"floats", "f = [1.5, -0.0, +3.25, 5e+22, 1E6, 6.626e-34, 9_224_617.445_991, 1e0_1, inf, -inf, +inf, 5e-324, 1.7976931348623157e308, 0.1]\n", ""},
        {"booleans", "t = true\nf = false\n", ""},
        {"date-times", "a = 1979-05-27T07:32:00Z\nb = 1979-05-27 00:32:00.999999-07:30\nc = 1979-05-27t07:32:00z\nd = 1979-05-27T07:32:00\ne = 1979-05-27\nf = 07:32:00.5\ng = 2000-02-29T23:59:60.123456789123+23:59\nh = [1979-05-27, 1979-05-27 07:32:00]\n", ""},
        {"arrays across lines with comments and a trailing comma", "a = [\n  1, # one\n  'two',\r\n  [3, [4]], { x = 5 },\n]\nb = []\nc = [[], [[]]]\n", ""},
        {"inline tables", "t = { a = 1, b.c = 'x', b.d = { e = [1, { f = 2 }] } }\ne = {}\n", ""},
        {"headers and dotted keys", "x.y = 1\n[a]\nb.c = 2\n[a.b.d]\ne = 3\n[ f . \"g h\" ]\n[f]\ni = 4\n", ""},
        {"arrays of tables", "[[p]]\nn = 1\n[p.q]\nm = 2\n[[p.r]]\n[[p]]\nn = 3\n[[p.r]]\ns = 's'\n", ""},
        {"a header under a table made by dotted keys", "[fruit]\napple.color = 'red'\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n", ""},
        {"a header after a longer one defines its prefix", "[a.b.c]\nd = 1\n[a]\ne = 2\n", ""},
        {"CRLF line ends everywhere", "a = 1\r\n[b]\r\nc = [\r\n1]\r\n", ""},
        {"a table an array of tables made implicitly, defined later", "[[a.b]]\nx = 1\n[a]\ny = 2\n", "a = { b = [{ x = 1 }], y = 2 }\n"},
        {"a byte-order mark at the start (editors write one)", "\xEF\xBB\xBF[t]\na = 'x'\n", ""},
        {"a byte-order mark alone", "\xEF\xBB\xBF", ""},
        {"a byte-order mark inside a text is text", "a = '\xEF\xBB\xBF'\n", ""},
    };
    // Each row is parsed by both readers, and the two trees are compared with toml::value's
    // operator==, which covers types and values.
    for (const auto& c : kCases)
    {
        try
        {
            const toml::value ours = ParseTomlText(c.text, "Some.toml");
            // Picks the library's input: same_as if set, otherwise the text itself.
            EXPECT_EQ(ours, LibraryParse(c.same_as.empty() ? c.text : c.same_as)) << c.what << "\n" << toml::format(ours);
        }
        catch (const std::exception& error)
        {
            // Any exception fails the row, whether it came from the reader or from the library,
            // including a library refusal that no same_as covers.
            ADD_FAILURE() << c.what << ": " << error.what();
        }
    }
    // NaN equals nothing, so its sign and kind are checked by hand.
    const toml::value nan = ParseTomlText("a = nan\nb = -nan\nc = +nan\n", "Some.toml");
    // NaN compares unequal even to itself, so each key is checked with isnan, and signbit must be
    // set for "-nan" ("b") only, not for "nan" or "+nan".
    for (const char* key : {"a", "b", "c"})
    {
        EXPECT_TRUE(std::isnan(toml::find<double>(nan, key))) << key;
        EXPECT_EQ(std::signbit(toml::find<double>(nan, key)), key[0] == 'b') << key;
    }
}

// Each TOML 1.0 rule that matters, refused with what was wrong and where (the library took the
// out-of-range numbers as the nearest 64-bit value).
TEST(TomlReaderTest, InvalidTextIsRefusedWithWhereAndWhy)
{
    // Each row is a text, a part of the reason and a part of the place. In a place, the byte is a
    // 0-based offset into the whole text and the column is 1-based. For example, in x = "\x41" the
    // backslash is at byte 5, which is column 6.
    const struct
    {
        std::string text;
        const char* why;
        const char* where;
    } kCases[] = {
        {"a = 1\na = 2\n", "the key 'a' is defined twice", "line 2, byte 6, column 1"},
        {"a.b = 1\na.b = 2\n", "the key 'a.b' is defined twice", "line 2"},
        {"a = 1\na.b = 2\n", "'a' is already defined as a value", "line 2"},
        {"[a]\n[a]\n", "the table [a] is defined twice", "line 2, byte 4, column 1"},
        {"a.b = 1\n[a]\n", "the table [a] is defined twice", "line 2"},
        {"a.b.c = 1\n[a.b]\n", "the table [a.b] is defined twice", "line 2"},
        {"[a.b]\nx = 1\n[a]\nb.y = 2\n", "belongs to [table] headers; dotted keys cannot extend it", "line 4"},
        {"[a.b.c]\n[a]\nb.c.d = 1\n", "belongs to [table] headers; dotted keys cannot extend it", "line 3"},
        {"a = {b = 1}\n[a]\n", "inline table, which cannot be extended", "line 2"},
        {"a = {b = 1}\n[a.c]\n", "inline table, which cannot be extended", "line 2"},
        {"a = {b = 1}\na.c = 2\n", "inline table, which cannot be extended", "line 2"},
        {"a = {b = {c = 1}, b.d = 2}\n", "inline table, which cannot be extended", "line 1, byte 18, column 19"},
        {"a = {b = 1, b = 2}\n", "the key 'b' is defined twice", "line 1"},
        {"a = [1]\n[[a]]\n", "array given as a value, which cannot be extended", "line 2"},
        {"a = [{b = 1}]\n[a.c]\n", "array given as a value, which cannot be extended", "line 2"},
        {"[[a]]\n[a]\n", "[a] names an array of tables", "line 2"},
        {"[a]\n[[a]]\n", "[[a]] names a table", "line 2"},
        {"[[a]]\nb = 1\n[a]\nc = 2\n", "names an array of tables", "line 3"},
        {"[[a]]\n[a.b]\n[[a.b]]\n", "[[a.b]] names a table", "line 3"},
        {"x = \"\\x41\"\n", "an unknown escape sequence", "line 1, byte 5, column 6"},
        {"x = \"\\e\"\n", "an unknown escape sequence", "line 1"},
        {"x = \"\\ \"\n", "an unknown escape sequence", "line 1"},
        {"x = \"\\u00e\"\n", "\\u must be followed by 4 hex digits", "line 1"},
        {"x = \"\\uD800\"\n", "the escape names no Unicode character", "line 1"},
        {"x = \"\\U00110000\"\n", "the escape names no Unicode character", "line 1"},
        {"x = \"\"\"\\q\"\"\"\n", "an unknown escape sequence", "line 1"},
        {"x = 01\n", "leading zeros", "line 1, byte 4"},
        {"x = -012\n", "leading zeros", "line 1"},
        {"x = 00.5\n", "leading zeros", "line 1"},
        {"x = 9223372036854775808\n", "an integer out of the 64-bit range", "line 1, byte 4"},
        {"x = -9223372036854775809\n", "an integer out of the 64-bit range", "line 1"},
        {"x = 0x8000000000000000\n", "an integer out of the 64-bit range", "line 1"},
        {"x = 0o1000000000000000000000\n", "an integer out of the 64-bit range", "line 1"},
        {"x = 0b1" + Repeat("0", 63) + "\n", "an integer out of the 64-bit range", "line 1"},
        {"x = 1e309\n", "a float out of the 64-bit range", "line 1"},
        {"x = -1_000e400\n", "a float out of the 64-bit range", "line 1"},
        {"x = 1__0\n", "an underscore must stand between two digits", "line 1, byte 5"},
        {"x = 1_\n", "an underscore must stand between two digits", "line 1"},
        {"x = 1_.5\n", "an underscore must stand between two digits", "line 1"},
        {"x = 0x_1\n", "expected hex digits", "line 1"},
        {"x = +0x10\n", "unexpected text after", "line 1"},
        {"x = 1.\n", "expected a digit after the decimal point", "line 1"},
        {"x = .5\n", "expected a value", "line 1"},
        {"x = 1e\n", "expected digits of the exponent", "line 1"},
        {"x = 1.e5\n", "expected a digit after the decimal point", "line 1"},
        {"x = 1.2.3\n", "unexpected text after", "line 1"},
        {"x = 0X10\n", "unexpected text after", "line 1"},
        {"x = Inf\n", "expected a value", "line 1"},
        {"x = 2023-02-29\n", "an invalid date", "line 1, byte 4"},
        {"x = 2023-13-01\n", "an invalid date", "line 1"},
        {"x = 2023-04-31\n", "an invalid date", "line 1"},
        {"x = 2023-00-10\n", "an invalid date", "line 1"},
        {"x = 1979-5-27\n", "expected two digits", "line 1"},
        {"x = 2023-01-01T24:00:00\n", "an invalid time", "line 1"},
        {"x = 10:60:00\n", "an invalid time", "line 1"},
        {"x = 10:00:61\n", "an invalid time", "line 1"},
        {"x = 1979-05-27T07:32\n", "expected ':'", "line 1"},
        {"x = 1979-05-27T07:32:00.\n", "expected digits after the decimal point", "line 1"},
        {"x = 1979-05-27T07:32:00+24:00\n", "an invalid time offset", "line 1"},
        {"x = 1979-05-27T07:32:00+07\n", "expected ':'", "line 1"},
        {"x = 1979-05-27T\n", "expected two digits", "line 1"},
        {"x = {a = 1,\nb = 2}\n", "an inline table must stay on one line", "line 1, byte 11"},
        {"x = {\n}\n", "an inline table must stay on one line", "line 1"},
        {"x = {a = 1,}\n", "a comma must be followed by a key", "line 1"},
        {"x = {a = 1\n", "an inline table must stay on one line", "line 1"},
        {"x = {a = 1 b = 2}\n", "expected ',' or '}'", "line 1"},
        {"x = \"abc\n", "a string is not closed before the line's end", "line 1, byte 4"},
        {"x = \"abc", "a string is not closed before the line's end", "line 1"},
        {"x = 'abc\ny = 1\n", "a string is not closed before the line's end", "line 1"},
        {"x = \"\"\"abc\n\n", "a multi-line string is not closed", "line 1, byte 4"},
        {"x = '''abc", "a multi-line string is not closed", "line 1"},
        {"x = \"\"\"a\"\"\"\"\"\"\n", "too many quotes", "line 1"},
        {"\"\"\"k\"\"\" = 1\n", "a multi-line string cannot be a key", "line 1"},
        {"x = \"a\x01\"\n", "a control character in a string", "line 1, byte 6"},
        {"x = 'a\x7f'\n", "a control character in a string", "line 1"},
        {"x = '''a\x1b'''\n", "a control character in a string", "line 1"},
        {"# \x01\n", "a control character in a comment", "line 1, byte 2"},
        {"x = 1\r", "a carriage return without a line feed", "line 1, byte 5"},
        {"x = \"\"\"a\rb\"\"\"\n", "a carriage return without a line feed", "line 1"},
        {"x = \n", "a value is missing before the line's end", "line 1, byte 4"},
        {"x = # no value\n", "expected a value", "line 1"},
        {"x\n", "expected '=' after a key", "line 1"},
        {"= 1\n", "expected a key", "line 1, byte 0, column 1"},
        {"x = 1 2\n", "unexpected text after", "line 1, byte 6"},
        {"x = tru\n", "expected a value", "line 1"},
        {"x = [1, 2\n", "an array is not closed", "line 1, byte 4"},
        {"x = [1 2]\n", "expected ',' or ']'", "line 1"},
        {"x = [,]\n", "expected a value", "line 1"},
        {"x = [1,,2]\n", "expected a value", "line 1"},
        {"[a\n", "expected ']' closing the header", "line 1"},
        {"[[a]\n", "expected ']]' closing the header", "line 1"},
        {"[ [a]]\n", "expected a key", "line 1"},
        {"[]\n", "expected a key", "line 1"},
        {"[a] b = 1\n", "unexpected text after", "line 1"},
        {"a.\n", "a key is missing before the line's end", "line 1"},
        {"é = 1\n", "expected a key", "line 1"},
        {"x = 'é'\n\ny = é\n", "expected a value", "line 3, byte 14, column 5"},
        // Only the very start may hold a byte-order mark; columns count from after it.
        {"\xEF\xBB\xBF= 1\n", "expected a key", "line 1, byte 3, column 1"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", "expected a key", "line 1, byte 3, column 1"},
        {"a = 1\n\xEF\xBB\xBF" "b = 2\n", "expected a key", "line 2, byte 6, column 1"},
        {" \xEF\xBB\xBF" "a = 1\n", "expected a key", "line 1, byte 1, column 2"},
    };
    // Every row is read with the default TomlBounds, so only the TOML rules can refuse it.
    for (const auto& c : kCases)
        ExpectRefused(c.text, c.why, c.where);
}

// One megabyte on one line reads as fast as on many (the library's parser took minutes); a unit
// test only checks that it reads, the time is in bench/foundation/bench_toml_read.
TEST(TomlReaderTest, AMegabyteOnOneLineReads)
{
    // With 150000 entries, the array ("0, 1, …, 149999", about 7.8 bytes per entry) comes to about
    // 1.2 MB, and the table (", k123 = 'v'", about 14 bytes per entry) to about 2 MB, all on one
    // line.
    constexpr size_t kCount = 150000;
    std::string array = "a = [";
    std::string table = "t = {";
    for (size_t i = 0; i < kCount; ++i)
    {
        // The first entry has no comma before it, so the text starts "a = [0, 1, 2".
        array += (i == 0 ? "" : ", ") + std::to_string(i);
        // The first key gets a leading space after the brace; the rest follow ", ".
        table += (i == 0 ? " k" : ", k") + std::to_string(i) + " = 'v'";
    }
    array += "]\n";
    table += " }\n";
    // These stop the test at once if the texts are not over a megabyte, which is what the test is
    // meant to show.
    ASSERT_GT(array.size(), 1000000u);
    ASSERT_GT(table.size(), 1000000u);
    const toml::value a = ParseTomlText(array, "Some.toml");
    // The count must match, and the last element must be 149999 (kCount - 1), so every entry was
    // read, in order.
    ASSERT_EQ(toml::find(a, "a").as_array().size(), kCount);
    EXPECT_EQ(toml::find(a, "a").as_array().back().as_integer(), static_cast<int64_t>(kCount - 1));
    const toml::value t = ParseTomlText(table, "Some.toml");
    // The keys k0 to k149999 are all distinct, so the table must hold exactly kCount entries.
    ASSERT_EQ(toml::find(t, "t").as_table().size(), kCount);
    EXPECT_EQ(toml::find<std::string>(t, "t", "k" + std::to_string(kCount - 1)), "v");
}

// The library's messages about a value read (a key of the wrong type) still name the file and
// show the value's line.
TEST(TomlReaderTest, ValuesKeepTheirPlaceForLaterMessages)
{
    // The path given here is what the library's later type_error must name.
    const toml::value value = ParseTomlText("a = 1\n[t]\nname = 42\n", "Packages/p/Package.toml");
    try
    {
        (void)toml::find<std::string>(value, "t", "name");
        ADD_FAILURE() << "a number read as a string";
    }
    catch (const toml::type_error& error)
    {
        const std::string message = error.what();
        // Both the file name and the source text "name = 42" must appear, which needs each value
        // to keep its place in the text.
        EXPECT_NE(message.find("Package.toml"), std::string::npos) << message;
        EXPECT_NE(message.find("name = 42"), std::string::npos) << message;
    }
}

// Bounds a reader of text from elsewhere sets: the text's length, the tables and the values it
// makes. A few megabytes of short dotted keys made gigabytes of tables.
TEST(TomlReaderTest, BoundsRefuseWhatWouldCostTooMuch)
{
    // TomlBounds fields that are not named keep their defaults. Limits of 64 bytes, 4 tables (the
    // root counts as one) and 6 values are set.
    const TomlBounds bounds{.max_text_bytes = 64, .max_tables = 4, .max_values = 6};
    const struct
    {
        std::string text;
        const char* why;
        const char* where;
    } kRefused[] = {
        {"a = '" + Repeat("x", 60) + "'\n", "the text is longer than allowed (64 bytes)", "byte 64"},
        {"a.b.c.d.e = 1\n", "the text makes more tables than allowed (4)", "line 1, byte 6"},
        {"[a]\n[b]\n[c]\n[d]\n", "more tables than allowed (4)", "line 4, byte 13"},
        {"[[a]]\n[[a]]\n[[a]]\n[[a]]\n", "more tables than allowed (4)", "line 4"},
        {"a = [{}, {}, {}, {}]\n", "more tables than allowed (4)", "line 1, byte 17"},
        {"a = {b.c.d.e = 1}\n", "more tables than allowed (4)", "line 1, byte 9"},
        {"a = [1, 2, 3, 4, 5, 6]\n", "the text makes more values than allowed (6)", "line 1, byte 20"},
        {"a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n", "more values than allowed (6)", "line 7"},
    };
    // Every refused row is also read with no bounds, so the refusal comes from the bounds alone
    // and not from a TOML rule.
    for (const auto& c : kRefused)
    {
        // Places in these rows point at the item that goes over the limit. In the array row, the
        // array counts as value 1 and its elements as 2 to 6, so the 6 at byte 20 would be the
        // seventh value.
        ExpectRefused(c.text, c.why, c.where, bounds);
        // Unbounded, the same text reads.
        EXPECT_NO_THROW((void)ParseTomlText(c.text, "Own.toml")) << c.text;
    }
    // Right up to the bounds: the root and three tables, six values (the array counts as one).
    const toml::value within =
        ParseTomlText("a.b = [1, 2]\n[c]\nd = {}\ne = 'x'\nf = 1\ng = 2\n", "Sent.toml", bounds);
    // Tables here are the root, a, c and d (four); values are the array, its two elements, e, f
    // and g (six). Both are at their limits, and the read values come through.
    EXPECT_EQ(toml::find<std::string>(within, "c", "e"), "x");
    // 63 '#' plus the newline is exactly 64 bytes, so the length limit lets a text of exactly
    // max_text_bytes through.
    EXPECT_NO_THROW((void)ParseTomlText(Repeat("#", 63) + "\n", "Sent.toml", bounds));
}
