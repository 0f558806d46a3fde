// The embedded load series: order, chunk names, sides, and that every embedded text compiles and
// runs in a state shaped like a package's.
#include "LuaHarness.h"

#include "scripting/builtin/BuiltinScripts.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kelvo::scripting::builtin;
using kelvo::test::LuaHarness;

// Checks the series element by element against this table. Inserting, removing or reordering a
// script fails here as well as in StepsInOrder.
TEST(BuiltinSeries, OrderChunkNamesAndSides)
{
    struct Expected
    {
        const char* name;
        const char* chunk;
        BuiltinSide side;
        BuiltinStep step;
        const char* subject;
    };
    using enum BuiltinSide;
    using enum BuiltinStep;
    // Several texts share the chunk name "Lua Default Library". Only EntityClass and ServiceObject
    // entries carry a subject. Entity classes name themselves, and service objects name the object
    // they announce and init.
    const std::vector<Expected> expected = {
        {"Cable", "INTERNAL - Cable Lua Implementation", Both, EntityClass, "Cable"},
        {"Character", "INTERNAL - Character Lua Implementation", Both, EntityClass, "Character"},
        {"Grenade", "INTERNAL - Grenade Lua Implementation", Both, EntityClass, "Grenade"},
        {"Melee", "INTERNAL - Melee Lua Implementation", Both, EntityClass, "Melee"},
        {"Light", "INTERNAL - Light Lua Implementation", Both, EntityClass, "Light"},
        {"Particle", "INTERNAL - Particle Lua Implementation", Both, EntityClass, "Particle"},
        {"Player", "INTERNAL - Player Lua Implementation", Both, EntityClass, "Player"},
        {"Prop", "INTERNAL - Prop Lua Implementation", Both, EntityClass, "Prop"},
        {"StaticMesh", "INTERNAL - StaticMesh Lua Implementation", Both, EntityClass, "StaticMesh"},
        {"TextRender", "INTERNAL - TextRender Lua Implementation", Both, EntityClass, "TextRender"},
        {"Trigger", "INTERNAL - Trigger Lua Implementation", Both, EntityClass, "Trigger"},
        {"Vehicle", "INTERNAL - Vehicle Lua Implementation", Both, EntityClass, "Vehicle"},
        {"Weapon", "INTERNAL - Weapon Lua Implementation", Both, EntityClass, "Weapon"},
        {"KelvoWorld", "INTERNAL - KelvoWorld Lua Implementation", Both, Plain, ""},
        {"Item", "INTERNAL - Item/Melee Lua Implementation", Both, Plain, ""},
        {"Package", "INTERNAL - Package Lua Implementation", Both, ServiceObject, "Package_S"},
        {"Timer", "INTERNAL - Timer Lua Implementation", Both, ServiceObject, "Timer_I"},
        {"DefaultLibrary", "Lua Default Library", Both, Plain, ""},
        {"Enums", "Lua Default Library", Both, Plain, ""},
        {"ValueTypes", "Lua Default Library", Both, Plain, ""},
        {"KelvoUtils", "Lua Default Library", Both, Plain, ""},
        {"JSON", "Lua JSON Library", Both, Plain, ""},
        {"HTTP", "INTERNAL - HTTP Lua Implementation", ServerOnly, ServiceObject, "HTTP_S"},
        {"Server", "INTERNAL - Server Lua Implementation", ServerOnly, Plain, ""},
        {"RequireServer", "Lua Default Library", ServerOnly, Plain, ""},
        {"RequireClient", "Lua Default Library", ClientOnly, Plain, ""},
    };
    const auto series = LoadSeries();
    // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of either
    // vector.
    ASSERT_EQ(series.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(series[i].name, expected[i].name);
        EXPECT_EQ(series[i].chunk_name, expected[i].chunk);
        EXPECT_EQ(series[i].side, expected[i].side);
        EXPECT_EQ(series[i].step, expected[i].step);
        EXPECT_EQ(series[i].subject, expected[i].subject);
        // Timer is the only script marked to rerun on reload, which matches the two steps Reload
        // is expected to return in StepsInOrder.
        EXPECT_EQ(series[i].rerun_on_reload, series[i].name == "Timer");
        EXPECT_FALSE(series[i].text.empty());
    }
}

TEST(BuiltinSeries, EachEntityClassTextNamesItsOwnClass)
{
    for (const BuiltinScript& script : LoadSeries())
    {
        if (script.step != BuiltinStep::EntityClass) continue;
        EXPECT_EQ(script.text.find("@CLASS@"), std::string_view::npos) << script.name;
        // Builds the class name in double quotes. Each entity-class text must contain its own
        // quoted name and no leftover @CLASS@ placeholder.
        std::string quoted(1, '"');
        quoted.append(script.name).push_back('"');
        EXPECT_NE(script.text.find(quoted), std::string_view::npos) << script.name;
    }
}

TEST(BuiltinSeries, Lookups)
{
    ASSERT_NE(FindBuiltinScript("Timer"), nullptr);
    EXPECT_EQ(FindBuiltinScript("Timer")->chunk_name, "INTERNAL - Timer Lua Implementation");
    EXPECT_EQ(FindBuiltinScript("nothing"), nullptr);
    // Three texts share this chunk name; the lookup gives the default library itself.
    ASSERT_NE(FindBuiltinScriptByChunk("Lua Default Library"), nullptr);
    EXPECT_EQ(FindBuiltinScriptByChunk("Lua Default Library")->name, "DefaultLibrary");
    EXPECT_FALSE(LuaPreludeText().empty());
    // An unknown file name yields an empty string rather than null or an error.
    EXPECT_EQ(EmbeddedFile("missing.lua"), "");
    // The second argument of RunsOn is whether the side is the server. Both-side texts run on
    // either side, and one-side texts run only on their own.
    EXPECT_TRUE(RunsOn(*FindBuiltinScript("HTTP"), true));
    EXPECT_FALSE(RunsOn(*FindBuiltinScript("HTTP"), false));
    EXPECT_FALSE(RunsOn(*FindBuiltinScript("RequireClient"), true));
    EXPECT_TRUE(RunsOn(*FindBuiltinScript("RequireClient"), false));
    EXPECT_TRUE(RunsOn(*FindBuiltinScript("JSON"), false));
}

TEST(BuiltinSeries, ContentLookups)
{
    const struct
    {
        const char* asked;
        const char* chunk;
    } cases[] = {
        {"kelvo-world-weapons", "kelvo-world-weapons"},   {"KelvoWorldWeapons", "kelvo-world-weapons"},
        {"kelvo-world-vehicles", "kelvo-world-vehicles"}, {"KelvoWorldVehicles", "kelvo-world-vehicles"},
        {"kelvo-world::TestingMap", "TestingMap"},        {"kelvo-world::KelvVillage", "KelvVillage"},
    };
    for (const auto& c : cases)
    {
        // Each content script can be found by its kebab-case name or a CamelCase alias. Names
        // prefixed with "kelvo-world::" resolve to the bare map name as the chunk.
        const ContentScript* script = FindContentScript(c.asked);
        ASSERT_NE(script, nullptr) << c.asked;
        EXPECT_EQ(script->chunk_name, c.chunk);
        EXPECT_FALSE(script->text.empty()) << c.asked;
    }
    EXPECT_EQ(FindContentScript(""), nullptr);
    // The lookup is case-sensitive, and the empty name finds nothing.
    EXPECT_EQ(FindContentScript("kelvo-world-WEAPONS"), nullptr);
}

// Every embedded text is valid Lua 5.4 in text form.
TEST(BuiltinSeries, EveryTextCompiles)
{
    // A bare state with no libraries is enough, because texts are only compiled and never run.
    lua_State* L = luaL_newstate();
    std::vector<std::pair<std::string, std::string_view>> texts;
    for (const BuiltinScript& s : LoadSeries())
        texts.emplace_back(std::string(s.chunk_name), s.text);
    for (const ContentScript& s : ContentScripts())
        texts.emplace_back(std::string(s.chunk_name), s.text);
    texts.emplace_back("prelude", LuaPreludeText());
    for (const auto& [chunk, text] : texts)
    {
        // Mode "t" accepts only source text, so a precompiled chunk would fail here. Both success
        // and failure push one value, which the pop below removes. The error string is streamed
        // only on failure.
        const int status = luaL_loadbufferx(L, text.data(), text.size(), chunk.c_str(), "t");
        EXPECT_EQ(status, LUA_OK) << chunk << ": " << lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_close(L);
}

TEST(BuiltinSeries, WholeSeriesRunsOnBothSides)
{
    for (const bool is_server : {true, false})
    {
        // The whole series loads in a server harness and then a client harness, and neither may
        // report load errors.
        LuaHarness lua(is_server);
        EXPECT_TRUE(lua.LoadErrors().empty()) << (lua.LoadErrors().empty() ? "" : lua.LoadErrors().front());
        // Texts of the other side did not run.
        EXPECT_EQ(lua.Eval("HTTP ~= nil"), is_server ? "true" : "false");
        // This global's presence shows that the server-only Server text ran.
        EXPECT_EQ(lua.Eval("Server__MapConfig ~= nil"), is_server ? "true" : "false");
    }
}

// The build embeds every file of scripts/ byte for byte.
TEST(BuiltinSeries, EmbeddedBytesEqualTheFilesOnDisk)
{
    // KELVO_SOURCE_DIR comes from the build. The count floor keeps the test from passing vacuously
    // if the directory is empty or holds no .lua files.
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(KELVO_SOURCE_DIR) / "scripts"))
    {
        if (entry.path().extension() != ".lua") continue;
        // The file is read in binary mode, so line endings are compared as stored, not translated.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(EmbeddedFile(entry.path().filename().string()), bytes.str()) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 16);
}

// Each entity class is announced before its text runs. Service objects are announced together
// before Package runs, and each is initialised right after its own text. The four "run Lua Default
// Library" steps are DefaultLibrary, Enums, ValueTypes and KelvoUtils.
TEST(BuiltinSeries, StepsInOrder)
{
    std::vector<std::string> expected;
    for (const char* cls : {"Cable", "Character", "Grenade", "Melee", "Light", "Particle", "Player", "Prop",
                            "StaticMesh", "TextRender", "Trigger", "Vehicle", "Weapon"})
    {
        expected.push_back(std::string("announce-existing ") + cls);
        expected.push_back(std::string("run INTERNAL - ") + cls + " Lua Implementation");
    }
    for (const char* step :
         {"run INTERNAL - KelvoWorld Lua Implementation", "run INTERNAL - Item/Melee Lua Implementation",
          "announce Package_S", "announce Timer_I", "run INTERNAL - Package Lua Implementation",
          "init Package_S", "run INTERNAL - Timer Lua Implementation", "init Timer_I",
          "run Lua Default Library", "run Lua Default Library", "run Lua Default Library",
          "run Lua Default Library", "run Lua JSON Library"})
        expected.push_back(step);
    // Both sides share the common prefix. The server appends HTTP, Server and RequireServer, and
    // the client appends only RequireClient.
    std::vector<std::string> server = expected;
    for (const char* step : {"announce HTTP_S", "run INTERNAL - HTTP Lua Implementation", "init HTTP_S",
                             "run INTERNAL - Server Lua Implementation", "run Lua Default Library"})
        server.push_back(step);
    std::vector<std::string> client = expected;
    client.push_back("run Lua Default Library");

    LuaHarness on_server(true);
    EXPECT_EQ(on_server.Steps(), server);
    // After the server series, the last entry of package.searchers must be a function.
    EXPECT_EQ(on_server.Eval("type(package.searchers[#package.searchers])"), "function");
    LuaHarness on_client(false);
    EXPECT_EQ(on_client.Steps(), client);
    // A reload repeats only Timer's run and init, the one script marked rerun_on_reload.
    EXPECT_EQ(on_server.Reload(),
              (std::vector<std::string>{"run INTERNAL - Timer Lua Implementation", "init Timer_I"}));
    EXPECT_TRUE(on_server.LoadErrors().empty());
}

// A text that waits for the first read of one of its globals must list every global it sets: a
// global it sets but does not list would be missing until another of its globals is read.
TEST(BuiltinSeries, FirstUseListsAreTheGlobalsEachTextSets)
{
    // Counts the texts with a first-use list. The floor of 6 keeps the check from passing when no
    // text declares one.
    int deferred = 0;
    for (const BuiltinScript& script : LoadSeries())
    {
        if (script.first_use.empty()) continue;
        ++deferred;
        SCOPED_TRACE(std::string(script.name));
        // Every text runs after the ones before it, as in a package; the globals it adds are compared.
        LuaHarness lua(true, false);
        for (const BuiltinScript& before : LoadSeries())
        {
            // Stops at the current script, so only its predecessors have run. Their results are
            // not checked here, since the series tests cover them.
            if (before.name == script.name) break;
            if (RunsOn(before, true))
                lua.Run(std::string(before.text), std::string(before.chunk_name));
        }
        // Snapshots the global names before the text runs, so the comparison sees only the globals
        // this text adds.
        ASSERT_EQ(lua.Run("__before = {} for k in pairs(_G) do __before[k] = true end"), "");
        ASSERT_EQ(lua.Run(std::string(script.text), std::string(script.chunk_name)), "");
        // The added names are sorted and joined with single spaces, the same form the listed names
        // take below.
        const std::string added = lua.Eval(
            "(function() local t = {} for k in pairs(_G) do if not __before[k] and k ~= '__before' then "
            "t[#t + 1] = k end end table.sort(t) return table.concat(t, ' ') end)()");
        std::vector<std::string> listed;
        // Splits first_use on single spaces. For "A B", end is 1 and gives "A", then two bytes are
        // removed. find then returns npos, which min turns into 1, giving "B", and removing min(2,
        // 1) leaves the view empty.
        for (std::string_view names = script.first_use; !names.empty();)
        {
            const std::size_t end = std::min(names.find(' '), names.size());
            listed.emplace_back(names.substr(0, end));
            names.remove_prefix(std::min(end + 1, names.size()));
        }
        // Sorting makes the comparison independent of the order in which names appear in
        // first_use.
        std::sort(listed.begin(), listed.end());
        std::string expected;
        for (const std::string& name : listed)
            expected += (expected.empty() ? "" : " ") + name;
        EXPECT_EQ(added, expected);
    }
    EXPECT_GE(deferred, 6);
}
