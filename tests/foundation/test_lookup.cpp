// The script-file lookup: candidate order, folders as matches, and the exact "not found" text.
#include "TestSupport.h"
#include "foundation/Globals.h"
#include "foundation/Utils.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using kelvo::test::TempDir;
using kelvo::test::WriteFile;
namespace fs = std::filesystem;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace lookup_tests
{
class ScriptLookup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        previous_ = fs::current_path();
        fs::current_path(dir_.Path());
        g_IsServerSide = true;
        fs::create_directories("Packages/game/Server/lib");
        fs::create_directories("Packages/game/Shared");
        fs::create_directories("Packages/other/Server");
    }
    void TearDown() override { fs::current_path(previous_); }

    static std::string Resolve(const std::string& file, const std::string& location)
    {
        return ResolveScriptFile(DefaultScriptPathBuilders(), file, location).generic_string();
    }

    TempDir dir_;
    fs::path previous_;
};
} // namespace lookup_tests
using namespace lookup_tests;

TEST_F(ScriptLookup, CandidatesInOrder)
{
    WriteFile("Packages/game/Server/lib/util.lua", "");
    WriteFile("Packages/game/Server/util.lua", "");
    WriteFile("Packages/game/Shared/shared.lua", "");
    WriteFile("Packages/game/root.lua", "");
    WriteFile("Packages/other/Server/api.lua", "");

    // Beside the caller wins over the package's Server folder.
    EXPECT_EQ(Resolve("util.lua", "game\\Server\\lib"), "Packages/game/Server/lib/util.lua");
    EXPECT_EQ(Resolve("util.lua", "game/Shared"), "Packages/game/Server/util.lua");
    EXPECT_EQ(Resolve("shared.lua", "game\\Server"), "Packages/game/Shared/shared.lua");
    EXPECT_EQ(Resolve("root.lua", "game\\Server\\lib"), "Packages/game/root.lua");
    // A name that begins with another package's folder: found through the packages folder.
    EXPECT_EQ(Resolve("other/Server/api.lua", "game\\Server"), "Packages/other/Server/api.lua");
    // A folder of that name satisfies the lookup; the caller checks the extension later.
    EXPECT_EQ(Resolve("lib", "game\\Server"), "Packages/game/Server/lib");
}

TEST_F(ScriptLookup, ClientSideFolder)
{
    g_IsServerSide = false;
    fs::create_directories("Packages/game/Client");
    WriteFile("Packages/game/Client/ui.lua", "");
    EXPECT_EQ(Resolve("ui.lua", "game\\Shared"), "Packages/game/Client/ui.lua");
}

// Each path tried is listed once, below the packages folder named "Packages" whatever that folder is
// (a client keeps each server's packages in a folder of its own).
TEST_F(ScriptLookup, NotFoundListsEveryCandidateOnce)
{
    const struct
    {
        const char* file;
        const char* location;
        bool server;
        const char* packages; // the packages folder
        const char* text;
    } cases[] = {
        // A caller in its side folder: beside it and the side folder are one path.
        {"missing.lua", "game\\Server\\", true, "Packages",
         "File 'missing.lua' not found! Tried:\n"
         "\t\t'Packages/game/Server/missing.lua',\n"
         "\t\t'Packages/game/Shared/missing.lua',\n"
         "\t\t'Packages/game/missing.lua',\n"
         "\t\t'Packages/missing.lua'"},
        // A caller in its package's root: beside it and the package folder are one path.
        {"sub\\x.lua", "other", true, "Packages",
         "File 'sub\\x.lua' not found! Tried:\n"
         "\t\t'Packages/other/sub/x.lua',\n"
         "\t\t'Packages/other/Server/sub/x.lua',\n"
         "\t\t'Packages/other/Shared/sub/x.lua',\n"
         "\t\t'Packages/sub/x.lua'"},
        {"missing.lua", "game\\Shared\\lib", true, "Packages",
         "File 'missing.lua' not found! Tried:\n"
         "\t\t'Packages/game/Shared/lib/missing.lua',\n"
         "\t\t'Packages/game/Server/missing.lua',\n"
         "\t\t'Packages/game/Shared/missing.lua',\n"
         "\t\t'Packages/game/missing.lua',\n"
         "\t\t'Packages/missing.lua'"},
        // A client's packages folder of one server.
        {"missing.lua", "game\\Client", false, "Saved/Packages/3141592",
         "File 'missing.lua' not found! Tried:\n"
         "\t\t'Packages/game/Client/missing.lua',\n"
         "\t\t'Packages/game/Shared/missing.lua',\n"
         "\t\t'Packages/game/missing.lua',\n"
         "\t\t'Packages/missing.lua'"},
    };
    const std::string previous = g_PackagesFolder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.location) + " in " + c.packages);
        g_PackagesFolder = c.packages;
        g_IsServerSide = c.server;
        try
        {
            Resolve(c.file, c.location);
            ADD_FAILURE() << "no exception for " << c.file;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), std::string(c.text));
        }
    }
    g_PackagesFolder = previous;
}

TEST_F(ScriptLookup, UnreadableStatusEndsTheLookup)
{
    // A status the file system cannot give (a name longer than it allows) ends the lookup with that
    // error; the later candidates are not tried.
    WriteFile("Packages/x.lua", "");
    EXPECT_THROW(Resolve("x.lua", std::string(300, 'n')), fs::filesystem_error);
}
