// Hashes, byte sizes, splitting, name checks, the integer conversion and the TOML/file writers.
#include "TestSupport.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::WriteFile;

TEST(Hash31, KnownValues)
{
    struct Case
    {
        std::string text;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0u},
        {"abc", 2917472u},
        {"\xE9", 4294966583u}, // a byte of 0x80 or more is XORed as a negative value
        // The class type ids clients expect in spawn messages.
        {"Entity", 0xfcfacf73u},
        {"Player", 0xd4c031c9u},
        {"Character", 0x4f97007bu},
        {"Prop", 0x046dfb61u},
        {"Trigger", 0xd4a13064u},
        {"Vehicle", 0xea00fda8u},
        {"Cable", 0x77bb7bf1u},
        {"Grenade", 0x1065cb7eu},
        {"Light", 0x83e362c8u},
        {"Melee", 0x81f5ef3cu},
        {"Particle", 0x7d1c43b6u},
        {"StaticMesh", 0x9113c6cfu},
        {"TextRender", 0x2119352bu},
        {"Weapon", 0xa89c19c8u},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Hash31(c.text), c.hash) << c.text;
        EXPECT_EQ(Hash31Const(c.text), c.hash) << c.text;
    }
    EXPECT_EQ(Hash31("Vehicle"), 3925933480u);
    EXPECT_EQ(Hash31("Prop"), 74316641u);
    // Chaining with a seed equals hashing the joined bytes.
    EXPECT_EQ(Hash31(std::string_view("def"), Hash31("abc")), Hash31("abcdef"));
}

TEST(HashFile, MissingAndEmptyFiles)
{
    TempDir dir;
    uint64_t size = 1234;
    EXPECT_EQ(HashFile(dir.File("missing"), size), 0xFFFFFFFFu);
    EXPECT_EQ(size, 1234u) << "the size stays untouched when the file cannot be opened";

    WriteFile(dir.File("empty"), "");
    EXPECT_EQ(HashFile(dir.File("empty"), size), 0u);
    EXPECT_EQ(size, 0u);

    WriteFile(dir.File("small"), "hello world");
    EXPECT_EQ(HashFile(dir.File("small"), size), Hash31("hello world"));
    EXPECT_EQ(size, 11u);
}

// The chunk rule with a 4-byte chunk: the short last block is padded with the previous chunk's tail.
TEST(HashFile, ChunkRule)
{
    TempDir dir;
    struct Case
    {
        std::string content;
        std::string hashedBytes;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"abcd", "abcd"},
        {"abcdefgh", "abcdefgh"},        // a multiple of the chunk: the plain hash
        {"abcde", "abcdebcd"},           // 4 + 1: "e" then "bcd" of chunk 0
        {"abcdefghi", "abcdefghifgh"},   // 8 + 1: "i" then "fgh" of chunk 1
        {"abcdefghijk", "abcdefghijkh"}, // 8 + 3: "ijk" then "h"
    };
    for (const Case& c : cases)
    {
        WriteFile(dir.File("f"), c.content);
        uint64_t size = 0;
        EXPECT_EQ(HashFileWithChunk(dir.File("f"), size, 4), Hash31(c.hashedBytes)) << c.content;
        EXPECT_EQ(size, c.content.size());
    }
}

TEST(HashFile, FileOverThirtyTwoMiB)
{
    TempDir dir;
    std::string content(kHashFileChunk + 1, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + 3);
    WriteFile(dir.File("big"), content);

    // The first 32 MiB, then the last byte followed by bytes 1 .. 32 MiB - 1.
    uint32_t expected = Hash31(content.data(), kHashFileChunk);
    expected = Hash31(content.data() + kHashFileChunk, 1, expected);
    expected = Hash31(content.data() + 1, kHashFileChunk - 1, expected);
    uint64_t size = 0;
    EXPECT_EQ(HashFile(dir.File("big"), size), expected);
    EXPECT_EQ(size, kHashFileChunk + 1);
    EXPECT_NE(expected, Hash31(content)) << "the rule differs from the plain hash";
}

TEST(FormatBytes, TruncatedThroughLogarithms)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.0 B"},
        {1, "1.0 B"},
        {1023, "1022.9 B"},
        {1024, "1.0 KB"},
        {1536, "1.4 KB"},
        {1000000, "976.5 KB"},
        {1048576, "1.0 MB"},
        {1073741824ull, "1.0 GB"},
        {1099511627776ull, "1.0 TB"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(FormatBytes(size), text) << size;
    // No larger unit: the size stays in TB.
    const std::string huge = FormatBytes(1099511627776ull * 2048);
    EXPECT_EQ(huge.substr(huge.size() - 3), " TB") << huge;
    EXPECT_EQ(huge.substr(0, 3), "204") << huge;
}

TEST(FormatIPv4, MostSignificantByteFirst)
{
    EXPECT_EQ(FormatIPv4(0x7F000001u), "127.0.0.1");
    EXPECT_EQ(FormatIPv4(0u), "0.0.0.0");
    EXPECT_EQ(FormatIPv4(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(FormatIPv4(0xC0A80A01u), "192.168.10.1");
}

TEST(TextUtils, TrimAndToLower)
{
    std::string text = " \t\n\v\f\r a b \r\n";
    Trim(text);
    EXPECT_EQ(text, "a b");
    std::string blank = " \t ";
    Trim(blank);
    EXPECT_EQ(blank, "");
    EXPECT_EQ(ToLower("AbC-Z_09\xC3\x89"), "abc-z_09\xC3\x89");
}

TEST(TextUtils, SplitCommand)
{
    using Words = std::vector<std::string>;
    const std::pair<std::string, Words> cases[] = {
        {"", {}},
        {"   ", {}},
        {"stop", {"stop"}},
        {"kick 3 bye", {"kick", "3", "bye"}},
        {"a  b", {"a", "", "b"}},  // two blanks: an empty word between
        {"  a b  ", {"a", "b"}},   // leading/trailing blanks give no empty words
        {"a\tb c", {"a\tb", "c"}}, // only blanks cut
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(SplitCommand(text), words) << '"' << text << '"';
}

TEST(TextUtils, SplitList)
{
    using Items = std::vector<std::string>;
    const std::pair<std::string, Items> cases[] = {
        {"", {}},    {" a, ,b ", {"a", "b"}}, {" a,  ,b", {"a", "b"}},      {"a,b,", {"a", "b"}},
        {",,,", {}}, {"one", {"one"}},        {"\ta b ,\nc", {"a b", "c"}},
    };
    for (const auto& [text, items] : cases)
        EXPECT_EQ(SplitList(text), items) << '"' << text << '"';
}

TEST(TextUtils, IsValidName)
{
    const std::pair<std::string, bool> cases[] = {
        {"my-package-01", true},
        {std::string(64, 'a'), true},
        {"", false},
        {std::string(65, 'a'), false},
        {"Upper", false},
        {"under_score", false},
        {"dot.ted", false},
        {"with blank", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsValidName(text), valid) << text;
}

TEST(TextUtils, IsUnsafePathName)
{
    const std::pair<std::string, bool> cases[] = {
        {"my-package", false},
        {"Odd_Name", false},
        {"with blank", false},
        {"caf\xC3\xA9", false},
        {"dot.ted", false},
        {"", true},
        {".", true},
        {"..", true},
        {".hidden", true},
        {"a/b", true},
        {"a\\b", true},
        {"tab\there", true},
        {std::string("nul\0in", 6), true},
        {"del\x7F", true},
    };
    for (const auto& [text, unsafe] : cases)
        EXPECT_EQ(IsUnsafePathName(text), unsafe) << text;
}

TEST(TextUtils, GetConnectArgument)
{
    const std::pair<std::string, std::string> cases[] = {
        {"game.exe +connect 127.0.0.1:7777", "127.0.0.1:7777"},
        {"+connect a +connect b", "a +connect b"},
        {"game.exe +connect ", ""},
        {"game.exe +connect", ""},
        {"", ""},
    };
    for (const auto& [text, argument] : cases)
        EXPECT_EQ(GetConnectArgument(text), argument) << text;
}

TEST(ParseInt32, StrtolRulesAndFixedErrorTexts)
{
    const std::pair<std::string, int32_t> good[] = {
        {"0", 0},
        {"8000", 8000},
        {"  42", 42},
        {"+7", 7},
        {"-1", -1},
        {"12abc", 12},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"\t\n 5 6", 5},
    };
    for (const auto& [text, value] : good)
        EXPECT_EQ(ParseInt32(text), value) << text;

    const char* invalid[] = {"", "abc", " ", "-", "+", "--1", "x1", " - 1"};
    for (const char* text : invalid)
    {
        try
        {
            ParseInt32(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "invalid stoi argument") << text;
        }
    }
    const char* outOfRange[] = {"2147483648", "-2147483649", "99999999999999999999999999"};
    for (const char* text : outOfRange)
    {
        try
        {
            ParseInt32(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "stoi argument out of range") << text;
        }
    }
}

TEST(TomlWriters, QuoteAndKey)
{
    const std::pair<std::string, std::string> quoted[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1b[31m\x7f", "\"\\u001B[31m\\u007F\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& [text, form] : quoted)
        EXPECT_EQ(TomlQuote(text), form);

    const std::pair<std::string, std::string> keys[] = {
        {"score", "score"}, {"my_key-2", "my_key-2"}, {"", "\"\""},         {"a b", "\"a b\""},
        {"a.b", "\"a.b\""}, {"x=1", "\"x=1\""},       {"q\"", "\"q\\\"\""},
    };
    for (const auto& [key, form] : keys)
        EXPECT_EQ(TomlKey(key), form);
}

TEST(TomlWriters, ArrayAndTableLines)
{
    EXPECT_EQ(FormatTomlArrayLines({}), "        \n");
    EXPECT_EQ(FormatTomlArrayLines({"", ""}), "");
    EXPECT_EQ(FormatTomlArrayLines({"a", "", "b\"c"}), "        \"a\",\n        \"b\\\"c\",\n");
    EXPECT_EQ(FormatTomlTableLines({}), "\n");
    EXPECT_EQ(FormatTomlTableLines({{"b", "2"}, {"a", "1"}, {"x y", "q\\"}}),
              "        a = \"1\"\n        b = \"2\"\n        \"x y\" = \"q\\\\\"\n");
}

TEST(WriteFileAtomically, ReplacesWholeFileWithMode)
{
    TempDir dir;
    const std::string path = dir.File("out.toml");
    WriteFile(path, "old content that is longer than the new one");
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "new", 0600, error)) << error;
    EXPECT_EQ(ReadFile(path), "new");
    struct stat info
    {
    };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
        1);

    EXPECT_FALSE(WriteFileAtomically(dir.File("no/such/folder/x"), "x", 0600, error));
    EXPECT_FALSE(error.empty());
}
