// Packages end to end inside the process: manifests, load order, failures, persistent data,
// Require, calls between packages, client files and the package signals.
#include "PackageTestSupport.h"
#include "../foundation/LargeFiles.h"

#include "foundation/FileWriter.h"
#include "foundation/Utils.h"
#include "packages/PackageConfig.h"
#include "scripting/Events.h"
#include "scripting/ScriptClass.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

using namespace kelvo::scripting;
using kelvo::test::PackageTest;
namespace fs = std::filesystem;

namespace
{
// Reads the whole file in binary mode, so the comparisons below see the exact bytes with no
// newline translation. A file that cannot be opened yields an empty string, because streaming an
// unopened buffer inserts nothing.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's whole content, since the default output mode truncates, and writes in binary
// mode. The tests use it both to plant stray leftover files and to mend a broken manifest.
void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads signal messages the way a client does.
struct SignalReader
{
    // bytes is a reference, so the message vector must outlive the reader. at is the read offset.
    // ok turns false on the first read past the end and is checked, together with at reaching the
    // size, to prove a message was consumed exactly.
    const std::vector<uint8_t>& bytes;
    std::size_t at = 0;
    bool ok = true;
    uint32_t U32()
    {
        if (at + 4 > bytes.size())
        {
            ok = false;
            return 0;
        }
        // Little-endian: the bytes 09 00 00 00 give 9. The top byte is cast first because a
        // uint8_t promotes to int, and shifting a value of 128 or more left by 24 would not fit in
        // int. The lower three shifts stay below that.
        uint32_t v = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
        at += 4;
        return v;
    }
    // The comma expression records the overrun and still yields 0, so a short message ends with ok
    // false instead of a read out of range.
    uint8_t U8() { return at < bytes.size() ? bytes[at++] : (ok = false, 0); }
    // Reads a string as a U32 length followed by that many raw bytes, with no terminator. For
    // example, length 9 followed by "order-pkg".
    std::string String()
    {
        uint32_t n = U32();
        // ok is checked after U32 because a failed length read returns 0, and a length of 0 alone
        // would pass the size check.
        if (!ok || at + n > bytes.size())
        {
            ok = false;
            return {};
        }
        std::string s(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return s;
    }
};

// The exact manifest the loader is expected to write for a folder that has none. It is compared
// byte for byte at 101, so every comment, the aligned spacing and the indented blank lines inside
// both lists must match. Only the name comes from the folder.
const char* kTemplate = R"(# package configurations
[package]
    # package name
    name =                 "order-pkg"
    # contributors
    author =               ""
    # version
    version =              "0.0.1"
    # image URL
    image =                ""
    # package type: 'script' (normal package), 'game-mode' (unique package - can only load one at a time) or 'loading-screen' (special package loaded in loading screen)
    type =                 "script"
    # whether to force the custom map Script to do not load
    force_no_map_script =  false
    # auto destroy all entities spawned by this package when it unloads
    auto_cleanup =         true
    # packages requirements
    packages_requirements = [
        
    ]
    # asset packs requirements
    assets_requirements = [
        
    ]
)";

TEST_F(PackageTest, NewPackageGetsTheTemplateAndRunsSharedBeforeServer)
{
    AddFixture("order-pkg");
    // LoadPackage takes a name, two flags, a source path and an optional not-found output. The
    // tests show that a true second flag loads a library and a true third flag with a source
    // folder loads a map package.
    ASSERT_NE(LoadPackage("order-pkg", false, false, ""), nullptr) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Package.toml not found for Package 'order-pkg'! Creating a new one!"));
    EXPECT_EQ(ReadFile(PackagePath("order-pkg") / "Package.toml"), kTemplate);
    EXPECT_TRUE(Logged(KelvoLog::Display, "Package 'order-pkg' loaded."));
    // ORDER holds "shared;" before "server;", so the Shared script ran before the Server script in
    // the same state.
    EXPECT_EQ(EvalString("order-pkg", "return ORDER"), "shared;server;");
    // Package.Log formats in Lua; the native logs the result verbatim.
    EXPECT_TRUE(Logged(KelvoLog::Scripting, "50% done")) << AllLines();
    // A script's text is held with its length: a NUL in it is shown, not the end of the line.
    EvalString("order-pkg", "Package.Log('a\\0b') Package.Warn('c\\0d') Package.Error('e\\0f') print('g\\0h') "
                            "return ''");
    // The Lua source 'a\0b' holds a real NUL byte. The expected log text shows it as the four
    // characters backslash, x, 0, 0 between a and b. So the NUL is printed escaped, and the rest
    // of the line still arrives at every level: Log, Warn, Error and print.
    EXPECT_TRUE(Logged(KelvoLog::Scripting, "a\\x00b")) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::ScriptWarning, "c\\x00d")) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::ScriptError, "e\\x00f")) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Scripting, "g\\x00h")) << AllLines();
    // Both display names come from the manifest / folder.
    EXPECT_EQ(EvalString("order-pkg", "return Package.GetName() .. '|' .. Package.GetPath()"), "order-pkg|order-pkg");
}

TEST_F(PackageTest, BrokenManifestLeavesThePackageOutAndTheServerRunning)
{
    AddFixture("bad-manifest");
    AddFixture("order-pkg");
    // Starts true, so the check at 123 proves that the loader cleared it for a folder that exists
    // but failed.
    bool not_found = true;
    EXPECT_EQ(LoadPackage("bad-manifest", false, false, "", &not_found), nullptr);
    EXPECT_FALSE(not_found) << "the folder is there: the load failed";
    EXPECT_TRUE(Logged(KelvoLog::Error, "Package.toml: Error parsing Package.toml of Package 'bad-manifest', please fix "
                                        "it! The Package will not be loaded!"))
        << AllLines();
    // The parse error is told once, naming the file.
    std::size_t naming = 0;
    // Counts the recorded lines that name the manifest's path. Exactly one means the parse error
    // appears once, not in both the summary and a detail line.
    for (const auto& line : kelvo::test::RecordedLines())
        naming += line.text.find("Packages/bad-manifest/Package.toml") != std::string::npos ? 1 : 0;
    EXPECT_EQ(naming, 1u) << AllLines();
    EXPECT_EQ(FindLoadedPackage("bad-manifest"), nullptr);
    EXPECT_NE(LoadPackage("order-pkg", false, false, ""), nullptr);
    // Only order-pkg is in the loaded list, so the failed package left no entry behind.
    EXPECT_EQ(g_LoadedPackages.size(), 1u);

    // Only a name that no package has is "not found".
    for (const char* missing : {"nowhere", "none"})
    {
        // Reset to false each round, so a true afterwards shows that this call set it.
        not_found = false;
        EXPECT_EQ(LoadPackage(missing, false, false, "", &not_found), nullptr);
        EXPECT_TRUE(not_found) << missing;
    }

    // Mended, it loads.
    WriteFile(PackagePath("bad-manifest") / "Package.toml", "[package]\nname = \"mended\"\n");
    EXPECT_NE(LoadPackage("bad-manifest", false, false, "", &not_found), nullptr) << AllLines();
    EXPECT_FALSE(not_found);
}

TEST_F(PackageTest, BrokenPersistentDataIsSetAsideAndThePackageLoads)
{
    AddFixture("bad-data");
    // Kept so that 160 and 170 can show the broken file was moved aside unchanged, not rewritten.
    const std::string broken = ReadFile(PackagePath("bad-data") / "PersistentData.toml");
    // Left by a process killed between writing a temporary copy and the rename.
    WriteFile(PackagePath("bad-data") / "PersistentData.toml.tmp-Ab12Cd", "half a file");
    WriteFile(PackagePath("bad-data") / "Package.toml.tmp-Zz9900", "half a file");
    ASSERT_NE(LoadPackage("bad-data", false, false, ""), nullptr) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Error, "Failed to parse PersistentData.toml of Package 'bad-data'! It was kept as"))
        << AllLines();
    EXPECT_EQ(ReadFile(PackagePath("bad-data") / "PersistentData.toml.bak"), broken);
    // The broken file no longer sits under its own name, so the next load does not try to parse it
    // again.
    EXPECT_FALSE(fs::exists(PackagePath("bad-data") / "PersistentData.toml"));
    EXPECT_FALSE(fs::exists(PackagePath("bad-data") / "PersistentData.toml.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(PackagePath("bad-data") / "Package.toml.tmp-Zz9900"));
    // next on the data table returns nil, so the package starts with empty persistent data.
    EXPECT_EQ(EvalString("bad-data", "return tostring(next(Package.GetPersistentData()))"), "nil");
    // The next save writes a fresh file; the set-aside copy stays for the operator.
    Eval("bad-data", "Package.SetPersistentData('answer', 42)");
    // Saving is queued. WaitForFileWrites blocks until the background writes finish, so the read
    // that follows sees the new file.
    SaveChangedPersistentData();
    kelvo::WaitForFileWrites();
    // One key, written as key = value with a trailing newline.
    EXPECT_EQ(ReadFile(PackagePath("bad-data") / "PersistentData.toml"), "answer = 42\n");
    EXPECT_EQ(ReadFile(PackagePath("bad-data") / "PersistentData.toml.bak"), broken);
}

TEST_F(PackageTest, PersistentDataRefusesWhatItCannotKeep)
{
    AddFixture("persist");
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    // A first save gives a known file. before holds it so that 213 can show no refused value was
    // written afterwards.
    Eval("persist", "Package.SetPersistentData('kept', 1)");
    SaveChangedPersistentData();
    kelvo::WaitForFileWrites();
    const std::string before = ReadFile(PackagePath("persist") / "PersistentData.toml");
    // Each pair is a Lua expression and the text its refusal must contain. Bad UTF-8 is tried as
    // raw bytes, as a lone surrogate produced by JSON.parse, and inside a nested table, so the
    // check reaches into tables. The holes cases are a nil between items and an index that starts
    // past 1.
    const std::pair<const char*, const char*> cases[] = {
        {"'\\xED\\xA0\\x80'", "Persistent Data cannot hold text that is not valid UTF-8."},
        {"JSON.parse('\"\\\\ud800\"')", "Persistent Data cannot hold text that is not valid UTF-8."},
        {"{ name = 'caf\\xE9' }", "Persistent Data cannot hold text that is not valid UTF-8."},
        {"{ 1, nil, 3 }", "Persistent Data cannot hold an array with holes."},
        {"{ [3] = 'x' }", "Persistent Data cannot hold an array with holes."},
        {"{ 1, 2, x = 3 }", "Persistent Data cannot hold a table whose keys are not all texts."},
        {"{ [true] = 1 }", "Persistent Data cannot hold a table whose keys are not all texts."},
        {"Package_I", "Persistent Data cannot hold a value of kind"},
        // Would read back as a Vector: no literal string holds a vertical tab or a lone carriage return.
        {"'Vector(1,\\v2, 3)'",
         "Persistent Data cannot hold a text in the form of a Vector, Rotator, Color or Vector2D with a "
         "control character in it."},
        {"{ 'Color(1, 2, 3,\\r4)' }", "Persistent Data cannot hold a text in the form of a Vector, Rotator, "
                                       "Color or Vector2D with a control character in it."},
    };
    for (const auto& [value, message] : cases)
    {
        // For "{ [true] = 1 }", for example, this runs pcall(Package.SetPersistentData, 'bad', {
        // [true] = 1 }). It then returns ok, the error and whatever is now stored under 'bad',
        // joined by spaces.
        const std::string code = std::string("local ok, err = pcall(Package.SetPersistentData, 'bad', ") + value +
                                 ") return tostring(ok) .. ' ' .. tostring(err) .. ' ' .. "
                                 "tostring(Package.GetPersistentData().bad)";
        const std::string result = EvalString("persist", code);
        // rfind with a start position of 0 can only match at the front, so this is a starts-with
        // check: the call failed.
        EXPECT_EQ(result.rfind("false ", 0), 0u) << value << ": " << result;
        EXPECT_NE(result.find(message), std::string::npos) << value << ": " << result;
        // The stored value, printed last, is nil, so a refused value leaves no partial entry.
        EXPECT_EQ(result.substr(result.size() - 4), " nil") << value << ": " << result;
    }
    // Keys are checked as well: a key made of the single byte \xFF is refused with its own
    // message.
    EXPECT_NE(EvalString("persist", "return select(2, pcall(Package.SetPersistentData, '\\xFF', 1))")
                  .find("Persistent Data keys must be valid UTF-8 text."),
              std::string::npos);
    // Nothing refused reached the file.
    SaveChangedPersistentData();
    kelvo::WaitForFileWrites();
    EXPECT_EQ(ReadFile(PackagePath("persist") / "PersistentData.toml"), before);
}

TEST_F(PackageTest, SavesInOneTickAreWrittenOnceEachAndTheLastIsOnDiskAfterTheStop)
{
    AddFixture("persist");
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    // Counts the writes already finished, so 235 measures only the writes caused by the loop and
    // the unload.
    const std::uint64_t writesBefore = kelvo::FileWritesDone();
    // A package that saves a large value over and over in one tick: each save replaces the one
    // still waiting, and the main thread never waits for the disk.
    Eval("persist", R"(
        for i = 1, 1000 do
            Package.SetPersistentData("blob", string.rep("x", 1000) .. i)
            Package.SetPersistentData("n", i)
        end
        Package.Subscribe("Unload", function() Package.SetPersistentData("last", "from Unload") end)
    )");
    // A stop unloads every package: what they saved, their "Unload" handlers included, is on disk
    // when the unload returns.
    UnloadAllPackages();
    // Keys are written in sorted order (blob, last, n), each with its final value: 1000 x
    // characters followed by the loop's last index 1000, the Unload handler's text, and 1000. No
    // WaitForFileWrites comes first, so the file must be complete when UnloadAllPackages returns.
    EXPECT_EQ(ReadFile(PackagePath("persist") / "PersistentData.toml"),
              "blob = \"" + std::string(1000, 'x') + "1000\"\nlast = \"from Unload\"\nn = 1000\n");
    // The loop made 2000 saves. Fewer than 1000 finished writes shows that waiting saves were
    // replaced rather than each written in turn.
    EXPECT_LT(kelvo::FileWritesDone() - writesBefore, 1000u) << "every save was written on its own";
}

TEST_F(PackageTest, PersistentDataSurvivesARestart)
{
    AddFixture("persist");
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    // Covers a Vector2D, text with quotes and a backslash, an integer, a mixed list, and a key
    // that is set and then cleared with nil.
    Eval("persist", R"(
        Package.SetPersistentData("where", Vector2D(1.5, -2))
        Package.SetPersistentData("text", 'say "hi" \\ back')
        Package.SetPersistentData("count", 12)
        Package.SetPersistentData("list", {1, "two", true})
        Package.SetPersistentData("gone", 1)
        Package.SetPersistentData("gone", nil)
    )");
    SaveChangedPersistentData();
    kelvo::WaitForFileWrites();
    const std::string saved = ReadFile(PackagePath("persist") / "PersistentData.toml");
    // Setting nil removed 'gone' from the saved file entirely, with no empty entry.
    EXPECT_EQ(saved.find("gone"), std::string::npos) << saved;
    // A Vector2D is saved in its constructor form with six decimals, so 1.5 becomes 1.500000 and
    // -2 becomes -2.000000.
    EXPECT_NE(saved.find("Vector2D(1.500000, -2.000000)"), std::string::npos) << saved << AllLines();
    // Functions have no place in data that outlives the state.
    EXPECT_NE(EvalString("persist", "return select(2, pcall(Package.SetPersistentData, 'f', function() end))")
                  .find("Persistent Data cannot hold functions."),
              std::string::npos);

    // Unloads and loads again, so the values below come back from the file and not from the
    // running state.
    UnloadAllPackages();
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    // STORED holds the data read back at load. getmetatable equal to Vector2D shows the saved text
    // became a Vector2D again. Y prints as -2.0 because it comes back as a float.
    EXPECT_EQ(EvalString("persist", "local w = STORED.where return tostring(getmetatable(w) == Vector2D) .. ' ' .. "
                                    "w.X .. ' ' .. w.Y"),
              "true 1.5 -2.0");
    EXPECT_EQ(EvalString("persist", "return STORED.text"), "say \"hi\" \\ back");
    // count is still an integer, the list kept its order, and the cleared key is still absent.
    EXPECT_EQ(EvalString("persist", "return math.type(STORED.count) .. STORED.list[2] .. tostring(STORED.gone)"),
              "integertwonil");
}

TEST_F(PackageTest, PersistentValuesReadBackAsWritten)
{
    AddFixture("persist");
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    // Each value is stored, the package restarts, and the check runs over the value read back (v).
    const std::pair<const char*, const char*> cases[] = {
        {"5000000000", "v == 5000000000 and math.type(v) == 'integer'"},
        {"math.maxinteger", "v == math.maxinteger"},
        {"math.mininteger", "v == math.mininteger"},
        {"76561198000000001", "v == 76561198000000001"},
        {"1e-7", "v == 1e-7 and math.type(v) == 'float'"},
        {"0.1", "v == 0.1"},
        {"0.1 + 0.2", "v == 0.1 + 0.2"},
        {"100.0", "v == 100 and math.type(v) == 'float'"},
        {"'Colorful'", "v == 'Colorful'"},
        {"'Vector'", "v == 'Vector'"},
        {"'Rotator of doom'", "v == 'Rotator of doom'"},
        {"'caf\\u{E9} \\u{263A}'", "v == 'caf\\u{E9} \\u{263A}'"},
        {"Vector(1, 2.5, -3)", "getmetatable(v) == Vector and v.X == 1 and v.Y == 2.5 and v.Z == -3"},
        {"Color(0.5, 0.25, 1, 1)", "getmetatable(v) == Color and v.R == 0.5 and v.G == 0.25"},
        {"{ a = { 1, 2 }, b = 'Color' }", "v.a[2] == 2 and v.b == 'Color'"},
    };
    // One chunk stores each case under k0, k1 and so on, by its index in cases. The cases cover
    // integers past 32 bits, the integer extremes, and 76561198000000001, which is above 2^53 and
    // so reads back equal only if it never passes through a double. They also cover floats that
    // must round-trip exactly, 100.0 staying a float, and texts that begin with a type name but
    // must stay text.
    std::string store;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        store += "Package.SetPersistentData('k" + std::to_string(i) + "', " + cases[i].first + ")\n";
    Eval("persist", store);
    // Unloads and loads again, so every check below runs on values parsed back from the file.
    UnloadAllPackages();
    ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(EvalString("persist", "local v = STORED.k" + std::to_string(i) + " return tostring(" +
                                            cases[i].second + ")"),
                  "true")
            << cases[i].first;
}

TEST_F(PackageTest, RequireResolvesFromTheCallingScript)
{
    AddFixture("require-pkg");
    ASSERT_NE(LoadPackage("require-pkg", false, false, ""), nullptr) << AllLines();
    // HELPER and SHARED are set by files the Server script required from Server and Shared. The
    // MISSING error shows the search order for a Server script: Server, Shared, the package root,
    // then the Packages folder.
    EXPECT_EQ(EvalString("require-pkg", "return HELPER"), "helper from server");
    EXPECT_EQ(EvalString("require-pkg", "return SHARED"), "common from shared");
    EXPECT_EQ(EvalString("require-pkg", "return MISSING"),
              "Error on calling method 'Require': File 'nothing.lua' not found! Tried:\n"
              "\t\t'Packages/require-pkg/Server/nothing.lua',\n"
              "\t\t'Packages/require-pkg/Shared/nothing.lua',\n"
              "\t\t'Packages/require-pkg/nothing.lua',\n"
              "\t\t'Packages/nothing.lua'");
    // data.txt exists under Server, but a file that is not .lua is refused by its extension, and
    // the error names the path that was found.
    EXPECT_EQ(EvalString("require-pkg", "return NOT_LUA"),
              "Error on calling method 'Require': You can only load .lua files! ('Packages/require-pkg/Server/data.txt')");
    // The manifest name differs from the folder name. Require's paths above still use the folder.
    EXPECT_EQ(EvalString("require-pkg", "return Package.GetName()"), "Require Test");
    // require itself, the standard one with the package's searcher, resolves from the calling
    // script as well, not from where the searcher is defined.
    EXPECT_EQ(EvalString("require-pkg", "return REQUIRED"), "helper from server");
    EXPECT_EQ(EvalString("require-pkg", "return tostring(REQUIRED_DEEP)"), "true");

    // On a client require is Package.Require under another name.
    UnloadAllPackages();
    // The side flag is global. It is restored after the client unload and before the check, so a
    // failed expectation cannot leave later tests running as a client.
    const bool wasServer = g_IsServerSide.load();
    g_IsServerSide = false;
    KelvoPackage* client = LoadPackage("require-pkg", false, false, "");
    // If the client load fails, the recorded log lines stand in for the result, so the failed
    // check shows the reason.
    const std::string required = client ? EvalString("require-pkg", "return CLIENT_REQUIRED") : AllLines();
    UnloadAllPackages();
    g_IsServerSide = wasServer;
    EXPECT_EQ(required, "shown from client");
}

// Objects of one package's state mean nothing in another: as table keys they are left out with
// a warning, never a crash of the process (a Lua error outside any protected call aborts it).
TEST_F(PackageTest, KeysTheOtherStateCannotHoldAreLeftOut)
{
    AddFixture("exporter");
    AddFixture("caller");
    SetBatchLoading(true);
    // With batch loading on, loading caller also loads exporter, which caller lists as a
    // requirement.
    ASSERT_NE(LoadPackage("caller", false, false, ""), nullptr) << AllLines();
    SetBatchLoading(false);
    // dump returns sorted key=value pairs and recurses into tables, so the result does not depend
    // on the order pairs visits keys.
    Eval("exporter", "function dump(t) local out = {} for k, v in pairs(t) do out[#out + 1] = tostring(k) .. '=' .. "
                     "(type(v) == 'table' and '{' .. dump(v) .. '}' or tostring(v)) end table.sort(out) "
                     "return table.concat(out, ',') end Package.Export('Dump', dump)");
    // Of the three keys, the Package_I one is dropped. The number key 3 and the text key a arrive
    // with their values, giving "3=x,a=2".
    EXPECT_EQ(EvalString("caller", "return Package.Call('exporter', 'Dump', {[Package_I] = 1, a = 2, [3] = 'x'})"),
              "3=x,a=2")
        << AllLines();
    // The warning counts the keys that were dropped, here one.
    EXPECT_TRUE(Logged(KelvoLog::Warning, "1 table key(s) passed to Package 'exporter' could not be Lua keys"))
        << AllLines();
    // Dropping also happens inside nested tables: inner keeps only b.
    EXPECT_EQ(EvalString("caller", "return Package.Call('exporter', 'Dump', {inner = {[Package_I] = true, b = 1}})"),
              "inner={b=1}")
        << AllLines();
}

TEST_F(PackageTest, CallsBetweenPackagesThroughExports)
{
    AddFixture("exporter");
    AddFixture("caller");
    SetBatchLoading(true);
    ASSERT_NE(LoadPackage("caller", false, false, ""), nullptr) << AllLines();
    ASSERT_NE(FindLoadedPackage("exporter"), nullptr) << "a requirement loads first";
    SetBatchLoading(false);
    // "Load" fired after the whole batch, when the exporter's functions existed.
    EXPECT_EQ(Eval("caller", "return LOADED_SUM").GetInteger(), 3) << AllLines();
    // Package names match regardless of case. A nil between arguments still gives 3 here, and no
    // arguments give 0 at 369.
    EXPECT_EQ(Eval("caller", "return Package.Call('EXPORTER', 'Count', 1, nil, 3)").GetInteger(), 3);
    EXPECT_EQ(Eval("caller", "return Package.Call('exporter', 'Count')").GetInteger(), 0);
    // A name with a leading space matches no package and returns nil rather than raising, unlike a
    // missing function at 371.
    EXPECT_TRUE(Eval("caller", "return Package.Call(' exporter', 'Add', 1, 2)").IsNil());
    EXPECT_EQ(EvalString("caller", "return select(2, pcall(Package.Call, 'exporter', 'Missing'))"),
              "Error on calling method 'Call': No function called 'Missing' was found exported by Package 'exporter'.");
    // The inner failure is nested after "- [0] ". Only the prefix is checked, because the inner
    // traceback follows it.
    EXPECT_EQ(EvalString("caller", "return select(2, pcall(Package.Call, 'exporter', 'Fail'))").rfind(
                  "Error on calling method 'Call': - [0] inner failure", 0),
              0u);
    // Functions stay in their own state.
    EXPECT_NE(EvalString("caller", "return select(2, pcall(Package.Call, 'exporter', 'Count', print))")
                  .find("You cannot access other Packages functions directly!"),
              std::string::npos);
    // The rewritten manifest keeps only the real requirement.
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Removing empty Packages Requirements entry from Package.toml of Package 'caller'"));
    // Reparses the manifest as rewritten on disk. Once the empty entry is removed, only the real
    // requirement "exporter" remains.
    KelvoPackageConfig written = ParsePackageToml("caller", (PackagePath("caller") / "Package.toml").string(), true);
    EXPECT_EQ(written.packages_requirements, std::vector<std::string>{"exporter"});
}

// Two packages whose exports call each other until the depth limit: every level reports the error
// of the level below it again, so without a bound the report grows with the depth (and cleaning it
// at every level stalled the server for most of a minute).
TEST_F(PackageTest, CallsNestedToTheDepthLimitGiveABoundedReport)
{
    AddFixture("exporter");
    AddFixture("caller");
    SetBatchLoading(true);
    ASSERT_NE(LoadPackage("caller", false, false, ""), nullptr) << AllLines();
    SetBatchLoading(false);
    // Each export records its depth in a global of its own state and calls the other with n + 1.
    // The pair never returns normally and stops only at the depth limit.
    Eval("exporter", "Package.Export('Ping', function(n) deepest = n return Package.Call('caller', 'Pong', n + 1) end)");
    Eval("caller", "Package.Export('Pong', function(n) deepest = n return Package.Call('exporter', 'Ping', n + 1) end)");
    const std::string report =
        EvalString("caller", "local ok, e = pcall(Package.Call, 'exporter', 'Ping', 0) return tostring(ok) .. ' ' .. e");
    // However deep the nesting, the outermost report still begins with the usual Call prefix and
    // the first nested level.
    EXPECT_EQ(report.rfind("false Error on calling method 'Call': - [0] ", 0), 0u) << report.substr(0, 300);
    // The cut note shows the report was shortened; 402 then bounds the whole report at 40 KiB.
    EXPECT_NE(report.find("(error text cut: "), std::string::npos) << report.size();
    EXPECT_LE(report.size(), 40u * 1024u);
    // A depth above 20 proves the recursion went far before failing, so the bound is checked on a
    // deeply nested report.
    EXPECT_GT(Eval("exporter", "return deepest").GetInteger(), 20) << "the calls went deep";
}

// An error inside a function reached through Package.Call: the report carries the inner report
// with every line of its traceback whole. A text too long for one log line is cut before that
// traceback, which stays, and the note counts what the whole text lost.
TEST_F(PackageTest, ErrorsThroughCallsKeepTheirTracebacks)
{
    AddFixture("requirer");
    AddFixture("required");
    ASSERT_NE(LoadPackage("requirer", false, false, ""), nullptr) << AllLines();
    // Returns the text of the last line recorded at Error level, or an empty string if there is
    // none.
    const auto errorLine = [] {
        std::string last;
        for (const auto& l : kelvo::test::RecordedLines())
            if (l.level == KelvoLog::Error)
                last = l.text;
        return last;
    };

    Eval("requirer", "Package.Call('required', 'Broken')");
    const std::string report = errorLine();
    // Expected nesting: the eval's own error, then the Call error with the inner message after "-
    // [0] ", then the inner traceback lines at level [1], ending with the caller's main chunk.
    EXPECT_NE(report.find("Lua Error on loading file 'test-eval':\n"
                          "\t- [0] Error on calling method 'Call': - [0] [required/Server/Index.lua]:4: attempt to "
                          "index a nil value (local 't')\n"
                          "\t- [1] [required/Server/Index.lua]:4: in function <[required/Server/Index.lua]:2>\n"
                          "\t- [1] [test-eval]:1: in main chunk\n"),
              std::string::npos)
        << report;

    // 200,000 lines, a megabyte.
    Eval("requirer", "Package.Call('required', 'Huge', 200000)");
    const std::string huge = errorLine();
    // The header and the start of the inner text begin at the first "Lua Error", so nothing was
    // cut from the front of the report.
    EXPECT_EQ(huge.find("Lua Error on loading file 'test-eval':\n\t- [0] Error on calling method 'Call': - [0] "
                        "[required/Server/Index.lua]:8: line\nline\n"),
              huge.find("Lua Error"))
        << huge.substr(0, 300);
    // The end of the cut note, followed by the whole traceback, shows that the cut fell before the
    // traceback and left it intact.
    const std::string tail = " more bytes)\n"
                             "\t- [1] [required/Server/Index.lua]:8: in function <[required/Server/Index.lua]:7>\n"
                             "\t- [1] [test-eval]:1: in main chunk\n";
    ASSERT_GE(huge.size(), tail.size());
    EXPECT_EQ(huge.substr(huge.size() - tail.size()), tail)
        << huge.substr(huge.size() - std::min<size_t>(huge.size(), 400));
    const std::size_t note = huge.rfind("(error text cut: ");
    ASSERT_NE(note, std::string::npos);
    // stol reads the digits that follow the note's opening words and stops at the space after
    // them.
    const long cut = std::stol(huge.substr(note + std::strlen("(error text cut: ")));
    // Each "line\n" is five bytes, so 200,000 lines make 1,000,000 bytes. The count must fall just
    // under that, because only a small head of the text is kept.
    EXPECT_GT(cut, 990000) << "the note counts the bytes the innermost text lost";
    EXPECT_LT(cut, 1000000);
}

TEST_F(PackageTest, NamesAreCheckedBeforeTheyBecomePaths)
{
    AddFixture("order-pkg");
    // Unsafe as a path: refused before the disk is touched.
    for (const char* name : {"../order-pkg", "a/b", "a\\b", ".hidden", "..", "tab\tname"})
    {
        // The names cover a parent step, a slash of either kind, a leading dot, a bare "..", and a
        // tab. Each load returns null, and the log names the refused name.
        EXPECT_EQ(LoadPackage(name, false, false, ""), nullptr) << name;
        EXPECT_TRUE(Logged(KelvoLog::Error,
                           std::string("Package '") + name + "' has a folder name that is not safe as a path!"))
            << name;
    }
    // Outside the name rule but a plain folder: warned about and loaded, as existing folders rely on it.
    AddFixture("order-pkg", "My_Pack");
    // The same fixture copied under the folder name My_Pack, which breaks the name rule but is a
    // plain folder.
    ASSERT_NE(LoadPackage("My_Pack", false, false, ""), nullptr) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Package 'My_Pack' contains an invalid folder name! Please fix it otherwise "
                                          "it will stop working in future updates!"))
        << AllLines();
    ASSERT_NE(LoadPackage("order-pkg", false, false, ""), nullptr);
    // Lookup by name ignores case but does not trim spaces.
    EXPECT_NE(FindLoadedPackage("ORDER-PKG"), nullptr);
    EXPECT_EQ(FindLoadedPackage(" order-pkg"), nullptr);
    // The loaded names joined with commas: the refused names left nothing behind.
    EXPECT_EQ(JoinLoadedPackageNames(), "My_Pack,order-pkg");
}

TEST_F(PackageTest, LibrariesAreNotHotReloaded)
{
    AddFixture("order-pkg");
    // A true second argument loads a library, which gets no script engine of its own.
    KelvoPackage* lib = LoadPackage("order-pkg", true, false, "");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->GetEngine(), nullptr);
    EXPECT_TRUE(Logged(KelvoLog::Verbose, "Loading Package 'order-pkg' as library..."));
    // Hot reloading a library is refused with a warning and leaves it as it is.
    lib->HotReload();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Cannot hot reload the library Package 'order-pkg'! Ignoring it."));
}

// Hidden and executable files stay on the server, and so does a link that leads out of the package.
TEST_F(PackageTest, ClientFilesSkipHiddenAndExecutableFilesAndLinksOut)
{
    AddFixture("files-pkg");
    // Plants a hidden .git folder with a file in it, a link to a file outside the package, and a
    // link to a.lua inside the package.
    std::filesystem::create_directories(PackagePath("files-pkg") / "Shared/.git");
    std::ofstream(PackagePath("files-pkg") / "Shared/.git/config") << "secret";
    std::filesystem::create_symlink("/etc/passwd", PackagePath("files-pkg") / "Shared/passwd.lua");
    std::filesystem::create_symlink("a.lua", PackagePath("files-pkg") / "Shared/alias.lua");
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes;
    uint64_t total = 0;
    // Appends to the four outputs. Each path is prefixed with the folder name and uses
    // backslashes.
    p->CollectClientFiles(paths, hashes, sizes, total);
    // Shared files come first, then Client files, then the manifest. The in-package link alias.lua
    // is listed, while passwd.lua and .git are not. Neither are the .BAT and .Exe files that
    // GetFiles shows under Client/tools (574), so extensions match regardless of case.
    const std::vector<std::string> expected = {
        "files-pkg\\Shared\\a.b.lua", "files-pkg\\Shared\\a.lua", "files-pkg\\Shared\\alias.lua",
        "files-pkg\\Shared\\ui\\button.lua", "files-pkg\\Client\\Index.lua", "files-pkg\\Package.toml"};
    EXPECT_EQ(paths, expected);
    const std::string content = ReadFile(PackagePath("files-pkg") / "Shared/a.lua");
    // Index 1 is a.lua. Its listed hash is Hash31 over its bytes, and its size is its byte count.
    EXPECT_EQ(hashes[1], Hash31(content));
    EXPECT_EQ(sizes[1], content.size());
}

// Clients check each downloaded file with the file hash, whose blocks past 32 MiB differ from one
// plain run of the bytes: a package's Client/ and Shared/ files and the files of a map package's
// copy are listed with the value a client computes over the same bytes (unchanged up to 32 MiB).
TEST_F(PackageTest, LargeClientFilesAreListedWithTheHashClientsCompute)
{
    constexpr uint64_t kBlock = kHashFileChunk;
    AddFixture("files-pkg");
    const fs::path map_source = root_ / "map-source";
    struct Case
    {
        std::string listed; // as the requirements list it
        fs::path file;      // the bytes a client downloads
        uint64_t size;
        unsigned seed; // the same bytes under every form
    };
    std::vector<Case> cases;
    // The sizes are one block exactly, one byte past a block, and two blocks plus 12345 bytes.
    const std::pair<const char*, uint64_t> sizes[] = {{"block", kBlock}, {"block-plus-1", kBlock + 1},
                                                      {"two-blocks-and-more", 2 * kBlock + 12345}};
    unsigned seed = 0;
    for (const auto& [name, size] : sizes)
    {
        const std::string file = std::string(name) + ".bin";
        // The three files of one size share a seed, so they hold the same bytes and one expected
        // hash.
        cases.push_back({"files-pkg\\Client\\" + file, PackagePath("files-pkg") / "Client" / file, size, ++seed});
        cases.push_back({"files-pkg\\Shared\\" + file, PackagePath("files-pkg") / "Shared" / file, size, seed});
        // A map package's files are listed under the copy's folder name .map-package, while their
        // bytes come from map_source.
        cases.push_back({".map-package\\Client\\" + file, map_source / "Client" / file, size, seed});
    }
    for (const Case& c : cases)
        kelvo::test::WriteLargeSparseFile(c.file, c.size, c.seed);
    std::ofstream(map_source / "Client/Index.lua") << "-- map client\n";

    KelvoPackage* package = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(package, nullptr) << AllLines();
    // A true third argument with a source folder loads a map package from a copy of that folder.
    KelvoPackage* map = LoadPackage("map-package", false, true, map_source.string());
    ASSERT_NE(map, nullptr) << AllLines();
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes_listed;
    uint64_t total = 0;
    package->CollectClientFiles(paths, hashes, sizes_listed, total);
    // Both calls append to the same vectors, so each case's index is found by searching paths.
    map->CollectClientFiles(paths, hashes, sizes_listed, total);
    std::map<unsigned, uint32_t> computed; // what a client computes over its copy, once per content
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.listed);
        const auto at = std::find(paths.begin(), paths.end(), c.listed);
        ASSERT_NE(at, paths.end());
        const auto i = static_cast<size_t>(at - paths.begin());
        // HashFile runs once per seed, because files with the same seed hold the same bytes.
        if (!computed.count(c.seed))
        {
            uint64_t size = 0;
            computed[c.seed] = HashFile(c.file.string(), size);
        }
        EXPECT_EQ(hashes[i], computed[c.seed]);
        EXPECT_EQ(sizes_listed[i], c.size);
    }
}

TEST_F(PackageTest, FileAndFolderListingsOfAPackage)
{
    AddFixture("files-pkg");
    ASSERT_NE(LoadPackage("files-pkg", false, false, ""), nullptr);
    // GetFiles matches an extension including its dot, so 'lua' finds nothing. A subfolder given
    // with backslashes or with slashes gives the same result, and results use slashes relative to
    // the package. GetDirectories includes nested folders.
    const std::pair<const char*, const char*> cases[] = {
        {"Package.GetFiles('', '.lua')", "Client/Index.lua,Shared/a.b.lua,Shared/a.lua,Shared/ui/button.lua"},
        {"Package.GetFiles('Shared\\\\ui')", "Shared/ui/button.lua"},
        {"Package.GetFiles('Shared/ui')", "Shared/ui/button.lua"},
        {"Package.GetFiles('', 'lua')", ""},
        {"Package.GetFiles('Client/tools')", "Client/tools/run.BAT,Client/tools/tool.Exe"},
        {"Package.GetDirectories()", "Client,Client/tools,Shared,Shared/ui"},
    };
    for (const auto& [call, expected] : cases)
        EXPECT_EQ(EvalString("files-pkg", std::string("local t = ") + call + " table.sort(t) return table.concat(t, ',')"),
                  expected)
            << call;
    // A nil folder is an argument error that names the first parameter.
    EXPECT_EQ(EvalString("files-pkg", "return select(2, pcall(Package.GetFiles, nil, '.lua'))"),
              "Error on calling method 'GetFiles': Expected 'string', got 'nil' in the 1st parameter.");
}

TEST_F(PackageTest, ReloadAllSendsUnloadThenReloadThenOneFileList)
{
    AddFixture("order-pkg");
    AddFixture("files-pkg");
    SetBatchLoading(true);
    ASSERT_NE(LoadPackage("order-pkg", false, false, ""), nullptr);
    ASSERT_NE(LoadPackage("files-pkg", false, false, ""), nullptr);
    AddFixture("order-pkg", "lib-pkg");
    // Loaded as a library in the same batch. It appears in the file list later but gets no
    // per-package messages.
    ASSERT_NE(LoadPackage("lib-pkg", true, false, ""), nullptr); // libraries get no notices
    SetBatchLoading(false);
    // Drops the messages sent by the loads, so only those from ReloadAllPackages are counted.
    recorder.messages.clear();

    ReloadAllPackages();
    // Five messages: two for each of the two non-library packages, then one file list.
    ASSERT_EQ(recorder.messages.size(), 5u);
    // The first two messages carry one kind for both package names, and the next two carry another
    // kind, each pair in load order.
    const std::pair<uint8_t, const char*> expected[] = {{7, "order-pkg"}, {7, "files-pkg"}, {6, "order-pkg"}, {6, "files-pkg"}};
    for (std::size_t i = 0; i < 4; ++i)
    {
        SignalReader r{recorder.messages[i]};
        EXPECT_EQ(r.U8(), 3);
        EXPECT_EQ(r.U8(), expected[i].first);
        EXPECT_EQ(r.String(), expected[i].second);
        // Only messages of the first kind carry the trailing byte. It is 1 here and 0 in the
        // unload at 662.
        if (expected[i].first == 7)
        {
            EXPECT_EQ(r.U8(), 1) << "unloaded to be loaded again";
        }
        // Each message must be read to its exact end, with no bytes left over.
        EXPECT_TRUE(r.ok && r.at == recorder.messages[i].size());
    }
    for (int32_t f : recorder.flags)
        EXPECT_EQ(f, 8);

    // File list layout: two header bytes, then three arrays, each led by a U32 count: paths as
    // strings, hashes, and sizes.
    SignalReader r{recorder.messages[4]};
    EXPECT_EQ(r.U8(), 3);
    EXPECT_EQ(r.U8(), 14);
    std::vector<std::string> paths(r.U32());
    for (auto& p : paths)
        p = r.String();
    std::vector<uint32_t> hashes(r.U32());
    for (auto& h : hashes)
        h = r.U32();
    std::vector<uint32_t> sizes(r.U32());
    for (auto& s : sizes)
        s = r.U32();
    ASSERT_TRUE(r.ok && r.at == recorder.messages[4].size());
    // order-pkg and lib-pkg: Shared/Index.lua and the manifest each; files-pkg: five files.
    ASSERT_EQ(paths.size(), 9u);
    ASSERT_EQ(hashes.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        std::string rel = paths[i];
        // Listed paths use backslashes. They are turned into slashes to find each file under
        // Packages.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        std::string bytes = ReadFile(root_ / "Packages" / rel);
        EXPECT_EQ(hashes[i], Hash31(bytes)) << paths[i];
        EXPECT_EQ(sizes[i], bytes.size()) << paths[i];
    }
}

TEST_F(PackageTest, HotReloadKeepsGlobalsAndDropsHandlers)
{
    AddFixture("order-pkg");
    KelvoPackage* p = LoadPackage("order-pkg", false, false, "");
    ASSERT_NE(p, nullptr);
    // KEPT is a global, UNLOADS counts Unload calls, and an export is added so the reload can be
    // seen to clear it.
    Eval("order-pkg", "KEPT = 1 UNLOADS = 0 Package.Subscribe('Unload', function() UNLOADS = UNLOADS + 1 end) "
                      "Package.Export('F', print)");
    recorder.messages.clear();
    p->HotReload();
    EXPECT_TRUE(Logged(KelvoLog::Display, "Package 'order-pkg' hot reloaded."));
    // ORDER is doubled: the scripts ran again in the same state and appended to the global they
    // kept.
    EXPECT_EQ(EvalString("order-pkg", "return ORDER"), "shared;server;shared;server;");
    EXPECT_EQ(Eval("order-pkg", "return KEPT").GetInteger(), 1);
    // Exports from before the reload are gone.
    EXPECT_TRUE(p->GetExports().empty());
    ASSERT_EQ(recorder.messages.size(), 1u);
    // Exactly one message, and its second byte is 5.
    EXPECT_EQ(recorder.messages[0][1], 5);

    // The dropped handler does not run at unload; the queued-unload form tells clients "not reloading".
    recorder.messages.clear();
    p->Unload(true, false);
    EXPECT_EQ(FindLoadedPackage("order-pkg"), nullptr);
    ASSERT_EQ(recorder.messages.size(), 1u);
    // Read as SignalReader would: two header bytes, then the name as a four-byte little-endian
    // length 9 followed by "order-pkg", then the trailing byte 0, where the reload case had 1.
    EXPECT_EQ(recorder.messages[0], (std::vector<uint8_t>{3, 7, 9, 0, 0, 0, 'o', 'r', 'd', 'e', 'r', '-', 'p', 'k', 'g', 0}));
}

TEST_F(PackageTest, MapPackageRunsFromItsCopy)
{
    // The map's source folder lies outside Packages; the package runs from a copy.
    const auto source = root_ / "map-source";
    std::filesystem::create_directories(source / "Shared");
    std::ofstream(source / "Shared/Index.lua") << "MAP_RAN = 'yes'\n";
    // Written beside large files by the asset walk; a map folder copied as a package has them too.
    std::ofstream(source / "Shared/big.bin.cache") << "abcd";
    KelvoPackage* p = LoadPackage("map-package", false, true, source.string());
    ASSERT_NE(p, nullptr) << AllLines();
    // The copy sits at Packages/.map-package, under a name with a leading dot.
    EXPECT_TRUE(std::filesystem::exists(root_ / "Packages/.map-package/Shared/Index.lua"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Packages/.map-package/Package.toml")) << "no manifest is written";
    EXPECT_EQ(EvalString("map-package", "return MAP_RAN"), "yes");
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes;
    uint64_t total = 0;
    std::vector<std::shared_ptr<const std::string>> contents;
    p->CollectClientFiles(paths, hashes, sizes, total, &contents);
    // The .cache file is left out. The script is listed under the copy's folder, and the manifest
    // under the package name without the dot.
    EXPECT_EQ(paths, (std::vector<std::string>{".map-package\\Shared\\Index.lua", "map-package\\Package.toml"}));
    // The manifest's hash is taken over text generated from the loaded config.
    EXPECT_EQ(hashes[1], Hash31(FormatPackageToml(p->GetConfig())));
    // The manifest exists only in the record: that is where it is served from.
    ASSERT_EQ(contents.size(), 2u);
    // contents runs parallel to paths, and both entries hold text.
    ASSERT_TRUE(contents[0] && contents[1]);
    EXPECT_EQ(*contents[0], "MAP_RAN = 'yes'\n");
    EXPECT_EQ(*contents[1], FormatPackageToml(p->GetConfig()));
    // Unloading deletes the copy folder.
    p->Unload(true, false);
    EXPECT_FALSE(std::filesystem::exists(root_ / "Packages/.map-package"));
}

TEST_F(PackageTest, FileListWithNoPackagesIsFourteenBytes)
{
    SendScriptingFilesRequirements();
    ASSERT_EQ(recorder.messages.size(), 1u);
    // Fourteen bytes: the two header bytes plus three U32 counts of zero, for paths, hashes and
    // sizes.
    EXPECT_EQ(recorder.messages[0], (std::vector<uint8_t>{3, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Without a server nothing is sent.
    kelvo::network::SetMessageSink(nullptr);
    SendScriptingFilesRequirements();
    EXPECT_EQ(recorder.messages.size(), 1u);
}

} // namespace
