// Package.toml reading rules and the escaped writer.
#include "PackageTestSupport.h"

#include "foundation/FileWriter.h"
#include "foundation/PersonFile.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageConfig.h"
#include "packages/PersistentDataFile.h"

#include "../foundation/PlacedFiles.h"

#include <fstream>

using kelvo::test::PackageTest;

namespace
{
struct ManifestCase
{
    const char* body;
    KelvoPackageType type;
    const char* name;
    int level;         // a line expected at this level ...
    const char* line;  // ... containing this text
};

TEST_F(PackageTest, ManifestKeysFallBackToDefaultsWithALine)
{
    const ManifestCase cases[] = {
        {"[package]\nname = \"x\"\n", KelvoPackageType::Script, "x", KelvoLog::Error,
         "Invalid Package Type! Should be 'script', 'game-mode' or 'loading-screen'. Reseting it to 'script'. Package 'pkg'."},
        {"[package]\nname = \"x\"\ntype = \"library\"\n", KelvoPackageType::Script, "x", KelvoLog::Success,
         "Package.toml: Converting Package Type to 'script'! Package 'pkg'."},
        {"[package]\ntype = \"game-mode\"\n", KelvoPackageType::GameMode, "", KelvoLog::Warning,
         "Adding the missing key to Package.toml..."},
        {"[package]\nname = 5\ntype = \"loading-screen\"\n", KelvoPackageType::LoadingScreen, "", KelvoLog::Error,
         "Error parsing Package.toml:"},
    };
    for (const auto& c : cases)
    {
        kelvo::test::RecordedLines().clear();
        std::ofstream(root_ / "m.toml") << c.body;
        KelvoPackageConfig config = ParsePackageToml("pkg", (root_ / "m.toml").string(), false);
        EXPECT_EQ(config.type, c.type) << c.body;
        EXPECT_EQ(config.name, c.name) << c.body;
        EXPECT_TRUE(Logged(c.level, c.line)) << c.body << AllLines();
        kelvo::test::RecordedLines().clear();
        ParsePackageToml("pkg", (root_ / "m.toml").string(), true);
        EXPECT_TRUE(kelvo::test::RecordedLines().empty()) << "quiet reading logs nothing";
    }
    std::ofstream(root_ / "m.toml") << "[other]\n";
    EXPECT_THROW(ParsePackageToml("pkg", (root_ / "m.toml").string(), false), std::runtime_error);
}

TEST_F(PackageTest, ManifestTextsAreEscapedAndReadBack)
{
    KelvoPackageConfig config;
    config.name = "My \"quoted\" \\ name";
    config.author = "tab\there";
    config.packages_requirements = {"", "b", ""};
    config.assets_requirements = {"pack"};
    const std::string text = FormatPackageToml(config);
    EXPECT_NE(text.find("    name =                 \"My \\\"quoted\\\" \\\\ name\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    packages_requirements = [\n        \"b\",\n    ]\n"), std::string::npos) << text;
    std::ofstream(root_ / "m.toml") << text;
    KelvoPackageConfig back = ParsePackageToml("pkg", (root_ / "m.toml").string(), true);
    EXPECT_EQ(back.name, config.name);
    EXPECT_EQ(back.author, config.author);
    EXPECT_EQ(back.packages_requirements, std::vector<std::string>{"b"});
    EXPECT_EQ(back.assets_requirements, std::vector<std::string>{"pack"});
}
} // namespace

namespace
{
namespace fs = std::filesystem;

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets a reader that waits on a FIFO go after a while, so such a case fails instead of hanging.
kelvo::test::FifoRelease ReleaseIfFifo(const kelvo::test::PlacedCase& c, const fs::path& path)
{
    return kelvo::test::FifoRelease(c.kind == kelvo::test::Placed::Fifo ? std::vector<fs::path>{path}
                                                                         : std::vector<fs::path>{});
}

// A Package.toml that is there but cannot be read is not a missing one: the package is not loaded,
// an Error line names the file and says why, nothing is written over it, and the command-line
// tool's quiet read reports it as unreadable instead of reading the defaults.
TEST_F(PackageTest, AManifestThatCannotBeReadLeavesThePackageOutAndTheFileAsItIs)
{
    for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
    {
        SCOPED_TRACE(c.label);
        UnloadAllPackages();
        fs::remove_all(PackagePath("placed"));
        AddFixture("order-pkg", "placed");
        const fs::path manifest = PackagePath("placed") / "Package.toml";
        kelvo::test::Place(c.kind, manifest, kManifestFileBound);
        const fs::file_type placed = fs::symlink_status(manifest).type();
        kelvo::test::RecordedLines().clear();
        {
            const auto release = ReleaseIfFifo(c, manifest);
            EXPECT_EQ(LoadPackage("placed", false, false, ""), nullptr);
        }
        EXPECT_TRUE(Logged(KelvoLog::Error, "Packages/placed/Package.toml' cannot be read: " + std::string(c.reason)))
            << AllLines();
        EXPECT_FALSE(Logged(KelvoLog::Warning, "Package.toml not found")) << AllLines();
        EXPECT_EQ(fs::symlink_status(manifest).type(), placed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(manifest.string() + ".bak")));

        std::string unreadable;
        {
            const auto release = ReleaseIfFifo(c, manifest);
            ParsePackageToml("placed", manifest.string(), true, {}, &unreadable);
        }
        EXPECT_NE(unreadable.find(c.reason), std::string::npos) << unreadable;
    }
}

// A PersistentData.toml that is there but cannot be read may hold all of the package's data: the
// package loads with none, and every save is refused with an Error line instead of replacing it.
TEST_F(PackageTest, PersistentDataThatCannotBeReadIsNeverReplacedByASave)
{
    for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
    {
        SCOPED_TRACE(c.label);
        UnloadAllPackages();
        fs::remove_all(PackagePath("persist"));
        AddFixture("persist");
        const fs::path data = PackagePath("persist") / "PersistentData.toml";
        kelvo::test::Place(c.kind, data, kDataFileBound);
        const fs::file_type placed = fs::symlink_status(data).type();
        kelvo::test::RecordedLines().clear();
        {
            const auto release = ReleaseIfFifo(c, data);
            ASSERT_NE(LoadPackage("persist", false, false, ""), nullptr) << AllLines();
        }
        EXPECT_TRUE(Logged(KelvoLog::Error, "Failed to read PersistentData.toml of Package 'persist': '" +
                                                data.string().substr(root_.string().size() + 1) + "' cannot be read: " +
                                                c.reason))
            << AllLines();
        Eval("persist", "Package.SetPersistentData('answer', 42)");
        SaveChangedPersistentData();
        kelvo::WaitForFileWrites();
        EXPECT_TRUE(Logged(KelvoLog::Error, "The Persistent Data of Package 'persist' was not saved: '")) << AllLines();
        // Refused once per save, not again at every tick.
        kelvo::test::RecordedLines().clear();
        SaveChangedPersistentData();
        EXPECT_FALSE(Logged(KelvoLog::Error, "was not saved")) << AllLines();
        UnloadAllPackages();
        kelvo::WaitForFileWrites();
        EXPECT_EQ(fs::symlink_status(data).type(), placed);
    }
}

// Package.toml is rewritten from its template at every load. When that changes what the author
// wrote (a value of the wrong type, keys and comments of their own), the earlier text is kept as
// Package.toml.bak first; a manifest already in the template's form is left alone, so an edit costs
// one copy, never one per load.
TEST_F(PackageTest, AManifestRewriteKeepsWhatTheAuthorWroteFirst)
{
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"requirements written as a text", "[package]\nname = \"mine\"\npackages_requirements = \"hud\"\n"},
        {"an author written as a number", "[package]\nname = \"mine\"\nauthor = 7\n"},
        {"keys and comments of the author's own",
         "# my package\n[package]\nname = \"mine\" # shown in the list\nwebsite = \"https://example.invalid\"\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        UnloadAllPackages();
        fs::remove_all(PackagePath("mine"));
        AddFixture("order-pkg", "mine");
        const fs::path manifest = PackagePath("mine") / "Package.toml";
        std::ofstream(manifest, std::ios::binary) << c.text;
        kelvo::test::RecordedLines().clear();
        ASSERT_NE(LoadPackage("mine", false, false, ""), nullptr) << AllLines();
        EXPECT_EQ(ReadText(manifest.string() + ".bak"), c.text);
        EXPECT_TRUE(Logged(KelvoLog::Warning, "Packages/mine/Package.toml was copied to Packages/mine/Package.toml.bak "
                                              "before it is rewritten."))
            << AllLines();
        const std::string rewritten = ReadText(manifest);
        EXPECT_EQ(rewritten, FormatPackageToml(FindLoadedPackage("mine")->GetConfig()));

        // The next load finds the template's text: no second copy.
        UnloadAllPackages();
        kelvo::test::RecordedLines().clear();
        ASSERT_NE(LoadPackage("mine", false, false, ""), nullptr) << AllLines();
        EXPECT_EQ(ReadText(manifest), rewritten);
        EXPECT_FALSE(fs::exists(manifest.string() + ".bak.1"));
        EXPECT_FALSE(Logged(KelvoLog::Warning, "before it is rewritten")) << AllLines();
    }
}
} // namespace
