// The scripts a package loads from disk, with something else placed where a script belongs: each
// is refused at once in an Error line (or a script error) that names it and says why, and the
// package goes on as for a script that does not parse.
#include "PackageTestSupport.h"

#include "../foundation/PlacedFiles.h"

#include "foundation/PersonFile.h"
#include "packages/KelvoPackage.h"

#include <fstream>

using kelvo::test::PackageTest;
namespace fs = std::filesystem;

// Runs every placed case against each of the four script paths, rebuilding the package tree from
// nothing before each run so that no earlier case leaks into the next.
TEST_F(PackageTest, ScriptsPlacedAsNoScriptAreRefusedAtOnceNamingThem)
{
    using kelvo::test::Placed;
    // Picks which script the placed thing stands in for, and which check the switch at the end
    // makes.
    enum class Path
    {
        SharedIndex,
        ServerIndex,
        Require,
        MapScript,
    };
    const struct
    {
        Path path;
        const char* label;
        // The map script lies under Assets, outside the package folder, which is why Assets is
        // cleared and made again on each run.
        const char* placed; // below the test's root
    } paths[] = {
        {Path::SharedIndex, "Shared/Index.lua", "Packages/placed/Shared/Index.lua"},
        {Path::ServerIndex, "Server/Index.lua", "Packages/placed/Server/Index.lua"},
        {Path::Require, "Package.Require", "Packages/placed/Server/placed.lua"},
        {Path::MapScript, "a map's script file", "Assets/maps/placed.lua"},
    };

    std::vector<fs::path> fifos;
    for (const auto& path : paths)
        fifos.push_back(root_ / path.placed);
    // Gets every path that any case may place something at, before the first case places anything.
    kelvo::test::FifoRelease release(fifos);

    // One run for each pair of case and path, except a folder as the map script.
    for (const kelvo::test::PlacedCase& placed : kelvo::test::kPlacedCases)
        for (const auto& path : paths)
        {
            // A folder with a script's name is a map package's folder, not a script.
            if (path.path == Path::MapScript && placed.kind == Placed::Folder)
                continue;
            const std::string where = std::string(placed.label) + " as " + path.label;
            SCOPED_TRACE(where);
            // Unloading and clearing the recorded lines first means each check sees only the lines
            // from this run.
            UnloadAllPackages();
            RecordedLines().clear();
            fs::remove_all(root_ / "Packages/placed");
            fs::remove_all(root_ / "Assets");
            fs::create_directories(root_ / "Packages/placed/Shared");
            fs::create_directories(root_ / "Packages/placed/Server");
            fs::create_directories(root_ / "Assets/maps");
            std::ofstream(root_ / "Packages/placed/Package.toml")
                << "[package]\nname = \"Placed\"\ntype = \"script\"\n";
            // Shared/Index.lua is written unless it is the target; in the Server/Index.lua case
            // its SHARED_RAN is what proves the other side still runs.
            if (path.path != Path::SharedIndex)
                std::ofstream(root_ / "Packages/placed/Shared/Index.lua") << "SHARED_RAN = 'shared ran'\n";
            // The Require case calls Package.Require under pcall, and select(2, ...) keeps the
            // second value, which is the error message when the call fails.
            if (path.path == Path::Require)
                std::ofstream(root_ / "Packages/placed/Server/Index.lua")
                    << "REQUIRED = select(2, pcall(Package.Require, 'placed.lua'))\n";
            else if (path.path != Path::ServerIndex)
                std::ofstream(root_ / "Packages/placed/Server/Index.lua") << "SERVER_RAN = 'server ran'\n";
            // This comes after the scripts are written, so the placed thing replaces any script
            // written at the same path.
            kelvo::test::Place(placed.kind, root_ / path.placed, kScriptFileBound);

            const std::string name = path.path == Path::MapScript ? "map-package" : "placed";
            // The map case loads map-package and passes the placed file's full path; the other
            // cases load the placed package with an empty path.
            KelvoPackage* package = path.path == Path::MapScript
                                        ? LoadPackage(name, false, true, (root_ / path.placed).string())
                                        : LoadPackage(name, false, false, "");
            // A refused script does not stop the package from loading.
            ASSERT_NE(package, nullptr) << AllLines();
            switch (path.path)
            {
            case Path::SharedIndex:
            case Path::ServerIndex:
            {
                const std::string side = path.path == Path::SharedIndex ? "Shared" : "Server";
                // The message names the path relative to the root, as placed; the map case instead
                // expects the full path.
                EXPECT_TRUE(Logged(KelvoLog::Error, "Failed to load " + side +
                                                        "/Index.lua. Was it supposed to happen?\n"
                                                        "\tFailed to open file '" +
                                                        path.placed + "' for reading: " + placed.reason))
                    << AllLines();
                // The other side's script still runs.
                EXPECT_EQ(EvalString(name, path.path == Path::SharedIndex ? "return SERVER_RAN" : "return SHARED_RAN"),
                          path.path == Path::SharedIndex ? "server ran" : "shared ran");
                break;
            }
            case Path::Require:
            {
                const std::string error = EvalString(name, "return REQUIRED");
                const std::string expected = std::string("Error on calling method 'Require': Failed to open file '") +
                                             path.placed + "' for reading: " + placed.reason;
                // rfind at position 0 checks only for the prefix, so text after the reason is
                // allowed.
                EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
                break;
            }
            case Path::MapScript:
                EXPECT_TRUE(Logged(KelvoLog::Error, std::string("Failed to open the Map Script file '") +
                                                        (root_ / path.placed).string() + "' for reading: " +
                                                        placed.reason))
                    << AllLines();
                break;
            }
        }
}
