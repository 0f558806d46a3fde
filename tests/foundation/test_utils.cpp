// Hashes, byte sizes, splitting, name checks, the integer conversion and the TOML/file writers.
#include "PlacedFiles.h"
#include "TestSupport.h"
#include "foundation/Utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>

using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::WriteFile;

// Each text is hashed by both Hash31 and Hash31Const, and both must give the listed value; the
// empty text hashes to 0.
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
    // The Vehicle and Prop ids from the table above, written in decimal.
    EXPECT_EQ(Hash31("Vehicle"), 3925933480u);
    EXPECT_EQ(Hash31("Prop"), 74316641u);
    // Chaining with a seed equals hashing the joined bytes.
    EXPECT_EQ(Hash31(std::string_view("def"), Hash31("abc")), Hash31("abcdef"));
}

// size starts at 1234 so an untouched value can be seen. A missing file gives 0xFFFFFFFF, an empty
// one gives 0 and a size of 0, and a small file hashes exactly as its bytes do.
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
        {"abcdefghijklm", "abcdefghijklmjkl"}, // 12 + 1: "m" then "jkl" of chunk 2
        {"", ""},
    };
    for (const Case& c : cases)
    {
        WriteFile(dir.File("f"), c.content);
        uint64_t size = 0;
        EXPECT_EQ(HashFileWithChunk(dir.File("f"), size, 4), Hash31(c.hashedBytes)) << c.content;
        EXPECT_EQ(size, c.content.size());
        // Bytes held in memory hash as the file holding them does.
        EXPECT_EQ(HashFileContent(c.content, 4), Hash31(c.hashedBytes)) << c.content;
    }
}

TEST(HashFile, FileOverThirtyTwoMiB)
{
    TempDir dir;
    // The content is one byte more than a chunk. Byte i is i*7+3 truncated to char, so
    // neighbouring bytes differ and the padding taken from chunk 0 changes the hash.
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
    EXPECT_EQ(HashFileContent(content), expected);
    EXPECT_NE(expected, Hash31(content)) << "the rule differs from the plain hash";
}

// The texts show one decimal cut off rather than rounded, from a value that can fall just below
// the exact quotient. 1023 gives 1022.9 B, 1536 (exactly 1.5 KB) gives 1.4 KB, and 1000000 / 1024
// = 976.5625 gives 976.5 KB. Exact powers of 1024 still give 1.0 of their unit.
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

// The most significant byte prints first: 0x7F000001 gives 127.0.0.1.
TEST(FormatIPv4, MostSignificantByteFirst)
{
    EXPECT_EQ(FormatIPv4(0x7F000001u), "127.0.0.1");
    EXPECT_EQ(FormatIPv4(0u), "0.0.0.0");
    EXPECT_EQ(FormatIPv4(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(FormatIPv4(0xC0A80A01u), "192.168.10.1");
}

// Trim strips blanks, tabs, line breaks, vertical tabs, form feeds and carriage returns from both
// ends and keeps inner blanks. A text of only those becomes empty. ToLower changes the ASCII
// capitals and leaves the bytes of a multibyte character alone.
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

// Only the blank cuts words. Leading and trailing blanks give no words, each further blank splits,
// so two blanks in a row yield an empty word, and a tab stays inside its word.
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

// Items are split on commas and trimmed of blanks, tabs and line breaks. Items left empty,
// including the one after a trailing comma, are dropped.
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

// The strict name rule, and the looser one a folder must pass before it becomes a path.
TEST(TextUtils, IsValidNameAndIsSafeFolderName)
{
    struct Case
    {
        std::string text;
        bool valid, safe;
    };
    const Case cases[] = {
        {"my-package-01", true, true},
        {std::string(64, 'a'), true, true},
        {"", false, false},
        {std::string(65, 'a'), false, true},
        {"Upper", false, true},
        {"under_score", false, true},
        {"dot.ted", false, true},
        {"with blank", false, true},
        {"caf\xC3\xA9", false, true},
        {".", false, false},
        {"..", false, false},
        {".hidden", false, false},
        {"a/b", false, false},
        {"/abs", false, false},
        {"a\\b", false, false},
        {"tab\tname", false, false},
        {"del\x7F", false, false},
        {std::string("nul\0x", 5), false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidName(c.text), c.valid) << c.text;
        EXPECT_EQ(IsSafeFolderName(c.text), c.safe) << c.text;
    }
}

// IsValidUtf8 rejects truncated sequences, stray continuation bytes, overlong forms, surrogates
// and values above U+10FFFF. CutUtf8 keeps at most max bytes without splitting a character. A
// two-byte character after "ab" cut at 3 gives "ab" because that character would end at byte 4.
// Two three-byte characters cut at 5 keep one, and a four-byte one cut at 3 leaves nothing. Every
// cut is checked to be valid UTF-8.
TEST(TextUtils, Utf8CheckAndCut)
{
    const std::pair<std::string, bool> valid[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"caf\xE9", false},             // Latin-1
        {"cut \xC3", false},            // sequence cut short
        {"\x80", false},                // stray continuation byte
        {"\xC0\xAF", false},           // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate (what a lone "\ud800" escape encodes to)
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
    };
    for (const auto& [text, ok] : valid)
        EXPECT_EQ(IsValidUtf8(text), ok) << text;

    struct Cut
    {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Cut cuts[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"ab\xC3\xA9", 3, "ab"},
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"\xE2\x98\xBA\xE2\x98\xBA", 5, "\xE2\x98\xBA"},
        {"\xF0\x9F\x98\x80", 3, ""},
    };
    for (const Cut& c : cuts)
    {
        EXPECT_EQ(CutUtf8(c.text, c.max), c.expected) << c.text << " " << c.max;
        EXPECT_TRUE(IsValidUtf8(CutUtf8(c.text, c.max)));
    }
}

// The negation of IsSafeFolderName, checked against names that would be unsafe as a path.
TEST(TextUtils, NamesUnsafeAsPaths)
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
        EXPECT_EQ(!IsSafeFolderName(text), unsafe) << text;
}

// The argument is everything after the first "+connect " up to the end, so a second "+connect"
// stays inside it. With nothing after the word, or no blank after it, the argument is empty.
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

// ParseInt32 reads like strtol in base 10. It skips leading whitespace, takes one optional sign
// and reads digits up to the first non-digit, so "12abc" gives 12 and "0x10" gives 0. No digits
// right after the sign throws std::invalid_argument, as " - 1" shows. A value outside int32 throws
// std::out_of_range. Each exception carries one fixed message whatever the input.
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
        // ADD_FAILURE runs only when no exception came. Only the expected type is caught, so any
        // other type escapes and fails the test.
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
    // Values one past int32 in each direction, and one too large even for 64 bits, all give
    // out_of_range rather than invalid_argument.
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

// Array lines put each non-empty item quoted on its own line, indented eight spaces with a
// trailing comma, and drop empty items. An empty list still gives one line of eight spaces, while
// a list of only empty items gives nothing. Table lines are sorted by key, with keys passed
// through TomlKey and values quoted; no entries gives a bare newline.
TEST(TomlWriters, ArrayAndTableLines)
{
    EXPECT_EQ(FormatTomlArrayLines({}), "        \n");
    EXPECT_EQ(FormatTomlArrayLines({"", ""}), "");
    EXPECT_EQ(FormatTomlArrayLines({"a", "", "b\"c"}), "        \"a\",\n        \"b\\\"c\",\n");
    EXPECT_EQ(FormatTomlTableLines({}), "\n");
    EXPECT_EQ(FormatTomlTableLines({{"b", "2"}, {"a", "1"}, {"x y", "q\\"}}),
              "        a = \"1\"\n        b = \"2\"\n        \"x y\" = \"q\\\\\"\n");
}

// The old content was longer than the new, so reading back just "new" shows no tail of it remains.
// The mode must be exactly 0600, and no temporary copy may remain beside the file.
TEST(WriteFileAtomically, ReplacesWholeFileWithMode)
{
    TempDir dir;
    const std::string path = dir.File("out.toml");
    WriteFile(path, "old content that is longer than the new one");
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "new", 0600, error)) << error;
    EXPECT_EQ(ReadFile(path), "new");
    // The empty braces zero the stat structure before stat fills it.
    struct stat info
    {
    };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file itself is left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
        1);

    // A missing parent folder makes the write fail with a message in error.
    EXPECT_FALSE(WriteFileAtomically(dir.File("no/such/folder/x"), "x", 0600, error));
    EXPECT_FALSE(error.empty());
}

// A folder beneath another is reached only through folders of its own: a link or a ".." on the way
// refuses it, by the kernel's one call and by the walk a kernel without it gets alike.
TEST(OpenFolderBeneath, NoLinkAndNoStepOutIsFollowed)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("root/a/b"));
    std::filesystem::create_directories(dir.File("elsewhere"));
    std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("root/a/out"));
    std::filesystem::create_symlink("b", dir.File("root/a/in"));
    WriteFile(dir.File("root/a/file"), "x");
    const struct
    {
        const char* relative;
        bool reached;
    } cases[] = {
        {"", true},         {".", true},           {"a", true},          {"a/b", true},       {"a//b/", true},
        {"a/out", false},   {"a/in", false},       {"a/out/x", false},   {"../root/a", false}, {"a/../a", false},
        {"a/file", false},  {"missing", false},
    };
    // The walk starts from this descriptor of root rather than from a path. O_DIRECTORY makes the
    // open fail unless root is a folder.
    const int root = ::open(dir.File("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.relative);
        std::string error;
        const int kernel = OpenFolderBeneath(dir.File("root"), c.relative, error);
        const int walk = OpenFolderBeneathByWalk(root, c.relative);
        EXPECT_EQ(kernel >= 0, c.reached) << error;
        EXPECT_EQ(walk >= 0, c.reached);
        EXPECT_EQ(error.empty(), c.reached) << error;
        for (const int fd : {kernel, walk})
            if (fd >= 0)
            {
                // What was reached is the folder of that name, not whatever a link names.
                struct stat reached
                {
                }, expected{};
                // stat through the joined path follows the same names, which hold no link in the
                // reached cases, so equal inode numbers show that the descriptor is that very
                // folder.
                ASSERT_EQ(::fstat(fd, &reached), 0);
                ASSERT_EQ(::stat((dir.File("root") + "/" + c.relative).c_str(), &expected), 0);
                EXPECT_EQ(reached.st_ino, expected.st_ino);
                ::close(fd);
            }
    }
    ::close(root);
}

// The cases show which names are removed: a listed name, then ".tmp-", then six letters or digits.
// Five or eight characters, a dot among them, another base name or a numbered backup all stay. The
// return value counts the removed files, 2 here, and a missing folder gives 0.
TEST(WriteFileAtomically, StaleTemporaryCopiesAreRemoved)
{
    TempDir dir;
    // What a process killed between creating the copy and the rename leaves behind, and files that
    // only look similar.
    const std::pair<std::string, bool> files[] = {
        {"Config.toml.tmp-a1B2c3", true},
        {"Config.toml.bak.tmp-ZZZZZZ", true},
        {"Config.toml", false},
        {"Config.toml.bak", false},
        {"Config.toml.tmp-short", false},
        {"Config.toml.tmp-toolong1", false},
        {"Config.toml.tmp-ab.cde", false},
        {"Other.toml.tmp-a1B2c3", false},
        {"Config.toml.backup", false},
        // Earlier backups moved aside are the operator's, whatever they are called.
        {"Config.toml.bak.1", false},
        {"Config.toml.bak.12", false},
    };
    // Every name gets a file, stale or not, so the check below covers both what was removed and
    // what stayed.
    for (const auto& [name, stale] : files)
        WriteFile(dir.File(name), "x");
    EXPECT_EQ(RemoveStaleTempCopies(dir.Path(), {"Config.toml", "Config.toml.bak"}), 2);
    for (const auto& [name, stale] : files)
        EXPECT_NE(std::filesystem::exists(dir.File(name)), stale) << name;
    EXPECT_EQ(RemoveStaleTempCopies(dir.File("missing"), {"Config.toml"}), 0);
}

namespace utils_tests
{
// Every entry of the folder: a file by its content, a folder as "dir:", a link as "link:" and its
// target.
std::map<std::string, std::string> Listing(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        // The symlink test comes first because is_directory follows links. Otherwise a link to a
        // folder would list as "dir:" and a dangling one would be read as a file.
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink())
            entries[name] = "link:" + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "dir:";
        else
            entries[name] = ReadFile(entry.path().string());
    }
    return entries;
}

// Lays out entries described as Listing describes them.
void Lay(const TempDir& dir, const std::map<std::string, std::string>& entries)
{
    for (const auto& [name, what] : entries)
    {
        // Lay is the inverse of Listing. "dir:" makes a folder, and "link:" makes a link to the
        // rest of the text, with substr(5) skipping the prefix. Anything else becomes a file with
        // that content. A link's target need not exist.
        if (what == "dir:")
            std::filesystem::create_directory(dir.File(name));
        else if (what.rfind("link:", 0) == 0)
            std::filesystem::create_symlink(what.substr(5), dir.File(name));
        else
            WriteFile(dir.File(name), what);
    }
}
} // namespace utils_tests

// "data" is moved (or "new" copied) to "data.bak"; nothing that was there before is ever lost.
TEST(Backups, NeverReplaceAFile)
{
    using utils_tests::Lay;
    using utils_tests::Listing;
    // Each case lays out its before entries in a fresh folder and makes one backup. It then checks
    // the result, the error text, the new backup's path, where an earlier data.bak went, and the
    // exact folder listing.
    struct Case
    {
        const char* what;
        bool copy; // WriteBackup of "new" instead of MoveToBackup of "data"
        std::map<std::string, std::string> before;
        bool ok;
        const char* path;  // the new backup, relative to the folder ("" for none)
        const char* older; // where data.bak went ("" for nowhere)
        std::map<std::string, std::string> after;
    };
    // Take "numbers in use are passed over": .1 and .2 are taken, so the earlier data.bak moves to
    // data.bak.3 and data moves to data.bak.
    const Case cases[] = {
        {"the first backup", false, {{"data", "new"}}, true, "data.bak", "", {{"data.bak", "new"}}},
        {"an earlier backup is moved to .1",
         false,
         {{"data", "new"}, {"data.bak", "old"}},
         true,
         "data.bak",
         "data.bak.1",
         {{"data.bak", "new"}, {"data.bak.1", "old"}}},
        {"numbers in use are passed over",
         false,
         {{"data", "new"}, {"data.bak", "old"}, {"data.bak.1", "one"}, {"data.bak.2", "two"}},
         true,
         "data.bak",
         "data.bak.3",
         {{"data.bak", "new"}, {"data.bak.1", "one"}, {"data.bak.2", "two"}, {"data.bak.3", "old"}}},
        {"the lowest free number",
         false,
         {{"data", "new"}, {"data.bak", "old"}, {"data.bak.2", "two"}},
         true,
         "data.bak",
         "data.bak.1",
         {{"data.bak", "new"}, {"data.bak.1", "old"}, {"data.bak.2", "two"}}},
        {"a folder or a dangling link holds its number",
         false,
         {{"data", "new"}, {"data.bak", "old"}, {"data.bak.1", "dir:"}, {"data.bak.2", "link:nowhere"}},
         true,
         "data.bak",
         "data.bak.3",
         {{"data.bak", "new"},
          {"data.bak.1", "dir:"},
          {"data.bak.2", "link:nowhere"},
          {"data.bak.3", "old"}}},
        {"a dangling link called like the backup is moved, not written through",
         false,
         {{"data", "new"}, {"data.bak", "link:nowhere"}},
         true,
         "data.bak",
         "data.bak.1",
         {{"data.bak", "new"}, {"data.bak.1", "link:nowhere"}}},
        {"a copy takes the backup's name the same way",
         true,
         {{"data", "current"}, {"data.bak", "old"}, {"data.bak.1", "one"}},
         true,
         "data.bak",
         "data.bak.2",
         {{"data", "current"}, {"data.bak", "new"}, {"data.bak.1", "one"}, {"data.bak.2", "old"}}},
        {"no file to move changes nothing",
         false,
         {{"data.bak", "old"}},
         false,
         "",
         "",
         {{"data.bak", "old"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Lay(dir, c.before);
        KeptBackup kept;
        std::string error;
        // In the copy case, the text "new" is written to data.bak with mode 0600 and data is left
        // as it was; the other cases move data itself.
        const bool ok = c.copy ? WriteBackup(dir.File("data.bak"), "new", 0600, kept, error)
                               : MoveToBackup(dir.File("data"), dir.File("data.bak"), kept, error);
        EXPECT_EQ(ok, c.ok) << error;
        // Success and an empty error text must go together.
        EXPECT_EQ(ok, error.empty()) << error;
        // An empty C string in the case means no path is expected, and kept must then hold an
        // empty text.
        EXPECT_EQ(kept.path, *c.path ? dir.File(c.path) : "");
        EXPECT_EQ(kept.older, *c.older ? dir.File(c.older) : "");
        // Exactly these entries: no temporary copy is left and nothing went missing.
        EXPECT_EQ(Listing(dir.Path()), c.after);
        // Only the written copy is given a mode by the call, so the mode is checked there alone.
        if (c.copy)
        {
            struct stat info
            {
            };
            ASSERT_EQ(stat(dir.File("data.bak").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
}

// An earlier backup that cannot be moved (here one marked immutable) stays, and the new one takes a
// free numbered name beside it.
TEST(Backups, AnEarlierBackupThatCannotMoveStaysAndTheNewOneTakesAFreeName)
{
    TempDir dir;
    WriteFile(dir.File("data"), "new");
    WriteFile(dir.File("data.bak"), "old");
    const int fd = open(dir.File("data.bak").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The flags are read with FS_IOC_GETFLAGS, and the comma expression adds the immutable flag
    // and writes it back only after a successful read. Without the privilege or file system
    // support, the test is skipped.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0)
    {
        close(fd);
        GTEST_SKIP() << "this file system or user cannot mark a file immutable";
    }
    KeptBackup kept;
    std::string error;
    const bool ok = MoveToBackup(dir.File("data"), dir.File("data.bak"), kept, error);
    // The flag is cleared before any check, so the temporary folder can be removed even when a
    // check fails.
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_TRUE(ok) << error;
    // Because data.bak could not be moved, data itself goes to the first free number and
    // kept.older stays empty.
    EXPECT_EQ(kept.path, dir.File("data.bak.1"));
    EXPECT_EQ(kept.older, "");
    EXPECT_EQ(utils_tests::Listing(dir.Path()),
              (std::map<std::string, std::string>{{"data.bak", "old"}, {"data.bak.1", "new"}}));
}

// Hashing opens without waiting and reads regular files only: a FIFO, a device or a folder in a
// listed file's place is a file that cannot be opened (the size stays untouched).
TEST(HashFile, OnlyRegularFilesAreHashed)
{
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so each
    // call runs inside EndsWithoutWaitingOn with the FIFO's path. A FIFO, a link to a device and a
    // folder all give 0xFFFFFFFF with size left at 1234, as a missing file does.
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dir.File("zero"));
    std::filesystem::create_directories(dir.File("folder"));
    for (const char* name : {"pipe", "zero", "folder"})
    {
        uint64_t size = 1234;
        uint32_t hash = 0;
        EXPECT_TRUE(kelvo::test::EndsWithoutWaitingOn({dir.File("pipe")}, [&] { hash = HashFile(dir.File(name), size); }))
            << name;
        EXPECT_EQ(hash, 0xFFFFFFFFu) << name;
        EXPECT_EQ(size, 1234u) << name;
    }
}
