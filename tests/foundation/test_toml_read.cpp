// Every TOML file the program reads is checked before the parser sees it: text that is not UTF-8,
// holds a NUL byte, nests too deep or has a dotted key of too many parts is refused with that
// file's own error message and never parsed.
#include "content/AssetPack.h"
#include "content/MapConfig.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlRead.h"
#include "foundation/TomlText.h"
#include "packages/PackageConfig.h"
#include "scripting/ScriptValue.h"

#include "../content/ContentTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

using namespace content_test;
using kelvo::scripting::ScriptValue;

namespace
{
using namespace std::string_literals;

std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A key whose value is `levels` arrays (or inline tables) inside each other.
std::string NestedArrays(size_t levels)
{
    return "name = " + Repeat("[", levels) + Repeat("]", levels) + "\n";
}
std::string NestedTables(size_t levels)
{
    return "name = " + Repeat("{a = ", levels) + "1" + Repeat("}", levels) + "\n";
}
// One key line whose dotted key has `parts` parts.
std::string DottedKey(size_t parts)
{
    return Repeat("a.", parts - 1) + "a = 1\n";
}

// Texts that are not UTF-8 (or hold a NUL), each with where the first bad byte is. Several of them
// the parser read past its buffer on, or took into a value.
const struct
{
    const char* what;
    std::string text;
    const char* where;
    const char* why;
} kBadTexts[] = {
    {"a lone lead byte in a literal string", "'\xd7'", "line 1, byte 1", "not valid UTF-8"},
    {"a lead byte at the very end", "a = 1\n\xd7", "line 2, byte 6", "not valid UTF-8"},
    {"a cut sequence in a basic string", "a = \"\xe2\x82\"", "line 1, byte 5", "not valid UTF-8"},
    {"a stray continuation byte in a key", "\x80 = 1", "line 1, byte 0", "not valid UTF-8"},
    {"an overlong slash", "a = '\xc0\xaf'", "line 1, byte 5", "not valid UTF-8"},
    {"a surrogate", "a = '\xed\xa0\x80'", "line 1, byte 5", "not valid UTF-8"},
    {"above U+10FFFF", "a = '\xf4\x90\x80\x80'", "line 1, byte 5", "not valid UTF-8"},
    {"a byte never used in UTF-8", "# note\n# \xff\na = 1", "line 2, byte 9", "not valid UTF-8"},
    {"in a table name", "[t\xf5]", "line 1, byte 2", "not valid UTF-8"},
    {"a NUL in a value", "a = 'x\0y'"s, "line 1, byte 6", "NUL byte"},
    {"a NUL at the end", "a = 1\n\0"s, "line 2, byte 6", "NUL byte"},
    // The parser recurses per level and per key part: these overflowed its stack or ran for minutes.
    {"arrays 10,000 deep", NestedArrays(10000), "line 1, byte 135", "nest deeper than allowed (128)"},
    {"arrays one level too deep", NestedArrays(129), "line 1, byte 135", "nest deeper than allowed (128)"},
    {"inline tables 10,000 deep", NestedTables(10000), "line 1, byte 647", "nest deeper than allowed (128)"},
    {"arrays and inline tables mixed", "# [[[[\nx = 1\nname = " + Repeat("[{a = ", 65) + "1" + Repeat("}]", 65),
     "line 3, byte 404", "nest deeper than allowed (128)"},
    {"a key of 100,000 parts", DottedKey(100000), "line 1, byte 255", "more parts than allowed (128)"},
    {"a key one part too long", "x = 1\n" + DottedKey(129), "line 2, byte 261", "more parts than allowed (128)"},
    {"quoted parts with blanks", "'a' . " + Repeat("\"b\" . ", 200) + "c = 1", "line 1, byte 766",
     "more parts than allowed (128)"},
    {"a table header of 200 parts", "[" + DottedKey(200).substr(0, 399) + "]\n", "line 1, byte 256",
     "more parts than allowed (128)"},
};
} // namespace

TEST(TomlReadTest, RefusedTextNeverReachesTheParser)
{
    for (const auto& c : kBadTexts)
    {
        try
        {
            (void)ParseTomlText(c.text, "Some.toml");
            ADD_FAILURE() << c.what << ": parsed";
        }
        catch (const std::runtime_error& error)
        {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.why), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find(c.where), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find("Some.toml"), std::string::npos) << c.what << ": " << message;
        }
    }
    // Well-formed text of every length goes on to the parser.
    const toml::value good = ParseTomlText("name = 'Grüße 名前 \xf0\x9f\x99\x82'\n# é\n", "Some.toml");
    EXPECT_EQ(toml::find<std::string>(good, "name"), "Grüße 名前 \xf0\x9f\x99\x82");
    EXPECT_THROW((void)ParseTomlText("a = ", "Some.toml"), std::exception);
    EXPECT_THROW((void)ParseTomlFile("no-such-file.toml"), std::runtime_error);
    // The parser's own errors name the whole path of a file, like the refusals above.
    TempWorkDir dir;
    const std::string path = (dir.path() / "Packages" / "some-package" / "Package.toml").string();
    WriteFile(path, "[package]\nname = \n");
    try
    {
        (void)ParseTomlFile(path);
        ADD_FAILURE() << "parsed";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find(" --> " + path + "\n"), std::string::npos) << error.what();
    }
}

// Up to the bounds everything parses; brackets and dots inside strings and comments are text.
TEST(TomlReadTest, ShapesWithinTheBoundsParse)
{
    const std::string q3 = "'''";
    std::string many_keys;
    for (int i = 0; i < 200; ++i)
        many_keys += Repeat("a.", 127) + "k" + std::to_string(i) + " = 1\n";
    const struct
    {
        const char* what;
        std::string text;
    } kGood[] = {
        {"arrays 128 deep", NestedArrays(128)},
        {"inline tables 128 deep", NestedTables(128)},
        {"a key of 128 parts", DottedKey(128)},
        {"a header of 128 parts beside a key of 128", "[" + DottedKey(128).substr(0, 255) + "]\n" + DottedKey(128)},
        {"brackets in every kind of string and comment",
         "a = \"" + Repeat("[{", 5000) + "\\\"\"\nb = '" + Repeat("[", 5000) + "'\nc = \"\"\"" + Repeat("[\"", 5000) +
             "x\"\"\"\"\"\nd = " + q3 + Repeat("{'", 5000) + "x" + q3 + "''\n# " + Repeat("[", 5000) + "\n"},
        {"dots in strings and numbers",
         "v = '" + Repeat("1.", 5000) + "'\nf = 1.5\nt = 07:32:00.999\nlist = [" + Repeat("1.5, ", 1000) + "2.5]\n"},
        {"200 keys of 128 parts", many_keys},
    };
    for (const auto& c : kGood)
        EXPECT_NO_THROW((void)ParseTomlText(c.text, "Some.toml")) << c.what;
    const toml::value value = ParseTomlText(NestedArrays(128), "Some.toml");
    const toml::value* inner = &toml::find(value, "name");
    size_t depth = 1;
    for (; inner->is_array() && !inner->as_array().empty(); inner = &inner->as_array().front())
        ++depth;
    EXPECT_EQ(depth, 128u);
}

// Each reader keeps its own error message around the refusal.
TEST(TomlReadTest, EveryFileReportsTheRefusalInItsOwnWords)
{
    for (const auto& c : kBadTexts)
    {
        TempWorkDir dir;
        LogCapture log;

        WriteFile(dir.path() / "Config.toml", c.text);
        const KelvoServerConfig saved = ServerConfig;
        EXPECT_FALSE(LoadConfig((dir.path() / "Config.toml").string())) << c.what;
        ServerConfig = saved;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing Config.toml:")) << c.what;
        // The operator's file is left as it was.
        std::ifstream config(dir.path() / "Config.toml", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), c.text) << c.what;

        WriteFile(dir.path() / "Packages" / "p" / "Package.toml", c.text);
        EXPECT_THROW((void)ParsePackageToml("p", (dir.path() / "Packages" / "p" / "Package.toml").string(), false),
                     std::runtime_error)
            << c.what;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Package.toml: Error parsing Package.toml of Package 'p'"))
            << c.what;

        WriteFile(dir.path() / "Assets" / "a" / "Assets.toml", c.text);
        EXPECT_THROW((void)ParseAssetsToml((dir.path() / "Assets" / "a" / "Assets.toml").string(), false),
                     std::runtime_error)
            << c.what;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing Assets.toml, please fix it!")) << c.what;

        WriteFile(dir.path() / g_AssetsFolder / "a" / "m" / "Map.toml", c.text);
        const KelvoMapConfig map = LoadMapConfig("a", "m", "a/m", "me", false);
        EXPECT_TRUE(map.document_toml.empty()) << c.what;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing Map.toml")) << c.what;

        std::map<std::string, ScriptValue> values;
        std::string error;
        EXPECT_FALSE(ParseTomlScriptValues(c.text, "PersistentData.toml", values, error)) << c.what;

        // Every refusal carries the reason, whichever file it came from.
        size_t reasons = 0;
        for (const auto& line : log.All())
            reasons += line.text.find(c.why) != std::string::npos ? 1 : 0;
        EXPECT_EQ(reasons, 4u) << c.what << "\n" << log.Dump();
        EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
    }
}

// Spawn points written by hand read as the values the program writes would: a game mode that
// spawns at one gets a Vector, not a text. What the map reader keeps is what scripts are given.
TEST(TomlReadTest, HandWrittenSpawnPointsReadAsTheirValues)
{
    TempWorkDir dir;
    LogCapture log;
    WriteFile(dir.path() / g_AssetsFolder / "a" / "m" / "Map.toml",
              "[map]\ncompatible_game_modes = []\nspawn_points = [\n"
              "    { location = \"Vector(100, 200, 300)\", rotation = \"Rotator(0, 90.5, -1e1)\" },\n"
              "    { location = \"Vector(1.000000, 2.000000, 3.000000)\", rotation = \"Colorful\" },\n"
              "]\n[custom_data]\n");
    const KelvoMapConfig map = LoadMapConfig("a", "m", "a/m", "me", false);
    std::map<std::string, ScriptValue> values;
    std::string error;
    ASSERT_TRUE(ParseTomlScriptValues(map.document_toml, "Map.toml", values, error)) << error << log.Dump();
    const auto field = [&](size_t point, const char* name)
    {
        const ScriptValue& spawn = (*values["map"].GetMap())[ScriptValue::String("spawn_points")].GetArray()->at(point);
        return (*spawn.GetMap())[ScriptValue::String(name)];
    };
    EXPECT_TRUE(field(0, "location") == ScriptValue::From(kelvo::structs::Vector{100, 200, 300}));
    EXPECT_TRUE(field(0, "rotation") == ScriptValue::From(kelvo::structs::Rotator{0, 90.5f, -10}));
    EXPECT_TRUE(field(1, "location") == ScriptValue::From(kelvo::structs::Vector{1, 2, 3}));
    EXPECT_TRUE(field(1, "rotation") == ScriptValue::String("Colorful"));
}
