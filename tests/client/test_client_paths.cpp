// Paths from a server become local paths only when they stay inside the folder they are meant for.
#include "client/ClientPaths.h"

#include <gtest/gtest.h>

using kelvo::client::SafeRelativePath;

TEST(ClientPaths, ServerPathsAreCheckedBeforeTheyNameAFile)
{
    struct Case
    {
        std::string wire;
        std::optional<std::string> local;
    };
    const std::vector<Case> cases = {
        {"pkg\\Client\\Index.lua", "pkg/Client/Index.lua"},
        {"pkg/Shared//data\\x.bin", "pkg/Shared/data/x.bin"},
        {"pkg\\.\\a", "pkg/a"},
        {"pkg\\...\\a", "pkg/.../a"},
        {"..\\evil", std::nullopt},
        {"pkg\\..\\..\\evil", std::nullopt},
        {"pkg\\a\\..", std::nullopt},
        {"\\root", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"C:\\Windows", std::nullopt},
        {"", std::nullopt},
        {".\\.", std::nullopt},
        {std::string("pkg\\a\x01", 6), std::nullopt},
        {std::string("pkg\\a\0b", 7), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeRelativePath(c.wire), c.local) << "'" << c.wire << "'";
}

// Depot installs put asset packs into root + "Assets/": the root that makes that the client's own
// assets folder, or nothing when no root can.
TEST(ClientPaths, DepotInstallsLandInTheAssetsFolder)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Assets", ""},
        {"Assets/", ""},
        {"game/Assets", "game/"},
        {"/srv/client/Assets", "/srv/client/"},
        {"MyAssets", std::nullopt},
        {"Assets/extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [folder, root] : cases)
        EXPECT_EQ(kelvo::client::DepotRootFor(folder), root) << "'" << folder << "'";
}
