// Package.toml reading rules and the escaped writer.
#include "PackageTestSupport.h"

#include "packages/PackageConfig.h"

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
