// The TOML files around packages as people edit them: a byte-order mark some editors write first,
// saved data nested deeper than a script value may be, and where a refusal says it was.
#include "PackageTestSupport.h"

#include "../content/ContentTestUtil.h"

#include "content/AssetPack.h"
#include "content/MapConfig.h"
#include "foundation/FileWriter.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlText.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageConfig.h"
#include "scripting/ScriptValue.h"

#include <functional>
#include <map>

using kelvo::scripting::ScriptValue;
using kelvo::test::PackageTest;
namespace fs = std::filesystem;

// Named: the test files of this folder are compiled as one.
namespace package_files_tests
{
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A dotted key of `parts` parts whose last holds 1: the value nests `parts` levels below the file.
std::string DeepKey(size_t parts)
{
    return "deep" + Repeat(".a", parts - 1) + " = 1\n";
}
} // namespace package_files_tests
using namespace package_files_tests;

// Each file as the program reads it, on its real path, starting with the mark.
TEST_F(PackageTest, FilesThatStartWithAByteOrderMarkReadAsBefore)
{
    const KelvoServerConfig saved_config = ServerConfig;
    const struct
    {
        const char* file;
        fs::path path;
        std::string text;
        std::function<std::string()> read;
        std::string expected;
    } cases[] = {
        {"Config.toml", "Config.toml", "[server]\nname = \"marked server\"\n",
         [] { return LoadConfig("Config.toml") ? ServerConfig.name : "refused"; }, "marked server"},
        {"Package.toml", "Packages/marked/Package.toml", "[package]\nname = \"marked\"\nauthor = \"someone\"\n",
         [] {
             const KelvoPackage* package = LoadPackage("marked", false, false, "");
             return package != nullptr ? package->GetConfig().author : "refused";
         },
         "someone"},
        {"PersistentData.toml", "Packages/marked/PersistentData.toml", "score = 1\nname = \"keep me\"\n",
         [] {
             return EvalString("marked", "local d = Package.GetPersistentData() return d.name .. tostring(d.score)") +
                    (fs::exists("Packages/marked/PersistentData.toml.bak") ? " (set aside)" : "");
         },
         "keep me1"},
        {"Assets.toml", "Assets/marked-pack/Assets.toml", "[asset_pack]\nauthor = \"an artist\"\n[assets]\n",
         [] {
             const KelvoAssetPackConfig* pack = LoadAssetPack("marked-pack", "test") ? FindAssetPack("marked-pack") : nullptr;
             return pack != nullptr ? pack->author : "refused";
         },
         "an artist"},
        // The map's record, and its values as scripts get them.
        {"Map.toml", "Assets/marked-pack/Maps/M/Map.toml", "title = \"marked map\"\n[map]\ncompatible_game_modes = []\n[custom_data]\n",
         [] {
             const KelvoMapConfig map = LoadMapConfig("marked-pack", "M", "marked-pack/Maps/M", "", false);
             std::map<std::string, ScriptValue> values;
             std::string error;
             if (map.document_toml.empty() || !ParseTomlScriptValues(map.document_toml, "Map.toml", values, error))
                 return std::string("refused");
             return values["title"].GetString();
         },
         "marked map"},
    };
    for (const auto& c : cases)
        content_test::WriteFile(root_ / c.path, kByteOrderMark + c.text);
    for (const auto& c : cases)
        EXPECT_EQ(c.read(), c.expected) << c.file << "\n" << AllLines();
    g_AssetPacks.clear();
    ServerConfig = saved_config;
}

// Scripts get the whole file or, when a value nests deeper than a script value may be, the file is
// set aside whole: cutting the value off at the limit lost what lay deeper, and the next save wrote
// the cut value over the file.
TEST_F(PackageTest, PersistentDataNestedDeeperThanScriptsTakeIsSetAsideWhole)
{
    const fs::path data = PackagePath("deep") / "PersistentData.toml";
    content_test::WriteFile(PackagePath("deep") / "Package.toml", "[package]\nname = \"deep\"\n");

    // As deep as a script value may be (the file's table counts as the first level): all of it.
    content_test::WriteFile(data, "score = 1\n" + DeepKey(64));
    ASSERT_NE(LoadPackage("deep", false, false, ""), nullptr) << AllLines();
    EXPECT_EQ(EvalString("deep", "local v = Package.GetPersistentData().deep while type(v) == 'table' do v = v.a end "
                                 "return tostring(v)"),
              "1");
    EXPECT_FALSE(fs::exists(data.string() + ".bak"));
    UnloadAllPackages();

    const std::string deeper = "score = 1\nname = \"keep me\"\n" + DeepKey(70);
    content_test::WriteFile(data, deeper);
    ASSERT_NE(LoadPackage("deep", false, false, ""), nullptr) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Error, "Failed to parse PersistentData.toml of Package 'deep'! It was kept as"))
        << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Error,
                       "the value of 'deep' in Packages/deep/PersistentData.toml nests deeper than a script value may"))
        << AllLines();
    EXPECT_FALSE(Logged(KelvoLog::Error, "Cannot pass a value nested deeper")) << AllLines();
    EXPECT_EQ(content_test::ReadFile(data.string() + ".bak"), deeper);
    EXPECT_EQ(EvalString("deep", "return tostring(next(Package.GetPersistentData()))"), "nil");
    Eval("deep", "Package.SetPersistentData('answer', 42)");
    UnloadAllPackages();
    kelvo::WaitForFileWrites();
    EXPECT_EQ(content_test::ReadFile(data), "answer = 42\n");
    EXPECT_EQ(content_test::ReadFile(data.string() + ".bak"), deeper);
}

// A data file that cannot be read, at one start after another, never replaces one set aside before
// it, nor the operator's own file of that name: each may hold all that is left of the data.
TEST_F(PackageTest, UnreadablePersistentDataNeverReplacesAnEarlierSetAside)
{
    const fs::path data = PackagePath("deep") / "PersistentData.toml";
    const std::string bak = data.string() + ".bak";
    content_test::WriteFile(PackagePath("deep") / "Package.toml", "[package]\nname = \"deep\"\n");
    content_test::WriteFile(bak, "mine = \"the operator's\"\n");
    const struct
    {
        const char* what;
        std::string text;
        const char* older; // where the earlier set-aside went
    } starts[] = {
        {"a parse error", "first = \"AAA\"\nbroken = \n", ".1"},
        {"nesting deeper than scripts take", "second = \"BBB\"\n" + DeepKey(70), ".2"},
    };
    for (const auto& start : starts)
    {
        SCOPED_TRACE(start.what);
        content_test::WriteFile(data, start.text);
        ASSERT_NE(LoadPackage("deep", false, false, ""), nullptr) << AllLines();
        // The log names the files as the server does, from its own folder.
        const std::string shown = "Packages/deep/PersistentData.toml.bak";
        EXPECT_TRUE(Logged(KelvoLog::Error,
                           "Failed to parse PersistentData.toml of Package 'deep'! It was kept as '" + shown +
                               "' (the earlier '" + shown + "' was moved to '" + shown + start.older + "')"))
            << AllLines();
        EXPECT_EQ(content_test::ReadFile(bak), start.text);
        UnloadAllPackages();
    }
    EXPECT_EQ(content_test::ReadFile(bak + ".1"), "mine = \"the operator's\"\n");
    EXPECT_EQ(content_test::ReadFile(bak + ".2"), starts[0].text);
    EXPECT_FALSE(fs::exists(data));
}

// What a script may save reads back on the next load: the deepest value it may pass is one level
// too deep to come back inside the table of all its data, and is refused at the call.
TEST_F(PackageTest, PersistentDataSavedAtTheDeepestReadsBack)
{
    content_test::WriteFile(PackagePath("deep") / "Package.toml", "[package]\nname = \"deep\"\n");
    ASSERT_NE(LoadPackage("deep", false, false, ""), nullptr) << AllLines();
    EXPECT_NE(EvalString("deep", "local v = 1 for i = 1, 64 do v = {a = v} end "
                                 "return select(2, pcall(Package.SetPersistentData, 'deep', v))")
                  .find("Persistent Data cannot hold a value nested deeper than 64 levels."),
              std::string::npos);
    Eval("deep", "local v = 1 for i = 1, 63 do v = {a = v} end Package.SetPersistentData('deep', v)");
    UnloadAllPackages();
    kelvo::WaitForFileWrites();
    UnloadAllPackages();
    ASSERT_NE(LoadPackage("deep", false, false, ""), nullptr) << AllLines();
    EXPECT_FALSE(fs::exists(PackagePath("deep") / "PersistentData.toml.bak")) << AllLines();
    EXPECT_EQ(EvalString("deep", "local v, n = Package.GetPersistentData().deep, 0 "
                                 "while type(v) == 'table' do v, n = v.a, n + 1 end return tostring(v) .. '/' .. n"),
              "1/63");
}

// A refusal of a data file says which file it was.
TEST_F(PackageTest, PersistentDataRefusalNamesTheFile)
{
    const fs::path data = PackagePath("named") / "PersistentData.toml";
    content_test::WriteFile(PackagePath("named") / "Package.toml", "[package]\nname = \"named\"\n");
    content_test::WriteFile(data, "score = \n");
    ASSERT_NE(LoadPackage("named", false, false, ""), nullptr) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Error, " --> Packages/named/PersistentData.toml\n")) << AllLines();
    EXPECT_FALSE(Logged(KelvoLog::Error, "unknown file")) << AllLines();
}

// On a client a manifest is what a server sent: one that would make more than a client holds is
// refused as an unreadable one is; the server reads its own whole.
TEST_F(PackageTest, AManifestAServerSentIsReadWithinBounds)
{
    std::string hostile = "[package]\nname = \"big\"\n";
    for (int i = 0; i < 200; ++i)
        hostile += "k" + std::to_string(i) + Repeat(".a", 127) + " = 1\n";
    content_test::WriteFile(PackagePath("big") / "Package.toml", hostile);
    const std::string path = (PackagePath("big") / "Package.toml").string();
    EXPECT_EQ(ParsePackageToml("big", path, false).name, "big");
    EXPECT_THROW((void)ParsePackageToml("big", path, false, kServerSentTomlBounds), std::runtime_error);
    EXPECT_TRUE(Logged(KelvoLog::Error, "more tables than allowed (20000)")) << AllLines();

    g_IsServerSide = false;
    EXPECT_EQ(LoadPackage("big", false, false, ""), nullptr);
    g_IsServerSide = true;
    EXPECT_NE(LoadPackage("big", false, false, ""), nullptr) << AllLines();
}
