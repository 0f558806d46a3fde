// The files a package hands to clients, the map package's copy of its map folder and the listings
// scripts get: only regular files within their bound whose real path stays in the package (or the
// map's asset pack) are read, copied or listed; what is left out is named.
#include "PackageTestSupport.h"
#include "../foundation/PlacedFiles.h"

#include "foundation/PersonFile.h"
#include "packages/KelvoPackage.h"

#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kelvo::test;
using kelvo::test::UnreadableFolder;

namespace package_placed_files
{
void Write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> FilesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files.push_back(entry.path().lexically_relative(folder).generic_string() +
                        (entry.is_symlink() ? " (link)" : entry.is_directory() ? "/" : ""));
    std::sort(files.begin(), files.end());
    return files;
}

// What a person may put among a package's files, each named as it will be in the log.
struct PlacedEntry
{
    const char* name;
    const char* file; // below the folder under test
    std::function<void(const fs::path& path)> make;
    int level;        // of the line that names it
};

std::vector<PlacedEntry> PlacedEntryKinds(const fs::path& outside)
{
    return {
        {"a FIFO", "pipe.lua", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, KelvoLog::Error},
        {"a link to a device", "zero.lua", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         KelvoLog::Error},
        {"a link that leads nowhere", "dangling.lua", [](const fs::path& p) { fs::create_symlink("nowhere.lua", p); },
         KelvoLog::Error},
        {"a script beyond the script bound", "sparse.lua",
         [](const fs::path& p) {
             Write(p, "-- sparse\n");
             fs::resize_file(p, kScriptFileBound + 1);
         },
         KelvoLog::Error},
        {"a link to a file outside", "out.lua",
         [outside](const fs::path& p) { fs::create_symlink(outside / "secret.lua", p); }, KelvoLog::Warning},
        {"a link to a folder outside", "outdir", [outside](const fs::path& p) { fs::create_symlink(outside, p); },
         KelvoLog::Warning},
    };
}
// The paths a package hands to clients, in its list's order.
std::vector<std::string> ClientPaths(KelvoPackage& package)
{
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes;
    uint64_t total = 0;
    package.CollectClientFiles(paths, hashes, sizes, total);
    return paths;
}
} // namespace package_placed_files
using namespace package_placed_files;

// Client files: each kind is left out of the list by name, the others are listed.
TEST_F(PackageTest, OnlyRegularFilesOfThePackageWithinTheirBoundAreHandedToClients)
{
    AddFixture("files-pkg");
    const fs::path outside = root_ / "outside";
    Write(outside / "secret.lua", "-- outside the package");
    const fs::path client = PackagePath("files-pkg") / "Client";
    const auto kinds = PlacedEntryKinds(outside);
    for (const PlacedEntry& kind : kinds)
        kind.make(client / kind.file);
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    const std::vector<std::string> paths = ClientPaths(*p);
    EXPECT_EQ(paths, (std::vector<std::string>{"files-pkg\\Shared\\a.b.lua", "files-pkg\\Shared\\a.lua",
                                               "files-pkg\\Shared\\ui\\button.lua", "files-pkg\\Client\\Index.lua",
                                               "files-pkg\\Package.toml"}))
        << AllLines();
    for (const PlacedEntry& kind : kinds)
        EXPECT_TRUE(Logged(kind.level, "files-pkg/Client/" + std::string(kind.file) + "'")) << kind.name << "\n"
                                                                                         << AllLines();
}

// A side folder that is itself a link to elsewhere is not the package's own: it is named once, and
// none of its files is handed to clients.
TEST_F(PackageTest, ASideFolderLinkedFromElsewhereIsNamedOnceAndNotHandedToClients)
{
    AddFixture("files-pkg");
    const fs::path outside = root_ / "outside-client";
    Write(outside / "Index.lua", "-- elsewhere");
    Write(outside / "more.lua", "-- elsewhere too");
    const fs::path client = PackagePath("files-pkg") / "Client";
    fs::remove_all(client);
    fs::create_directory_symlink(outside, client);
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    const std::vector<std::string> paths = ClientPaths(*p);
    for (const std::string& path : paths)
        EXPECT_EQ(path.find("\\Client\\"), std::string::npos) << path;
    const auto& lines = RecordedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.text.find("leads outside its Package") != std::string::npos; }),
              1)
        << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "files-pkg/Client' leads outside its Package, its files will not be sent"))
        << AllLines();
}

// The map package is a copy of the map folder: only regular files that lie in the map's asset pack
// are copied (a link inside the pack as the file it leads to); what is left out is named.
TEST_F(PackageTest, TheMapCopyTakesOnlyRegularFilesOfThePack)
{
    const fs::path pack = root_ / "Assets/mappack";
    const fs::path map = pack / "Maps/M";
    const fs::path outside = root_ / "outside";
    Write(outside / "secret.lua", "SECRET = 'outside'\n");
    Write(map / "Shared/Index.lua", "MAP_RAN = 'yes'\n");
    Write(pack / "Other/inpack.lua", "-- elsewhere in the pack\n");
    fs::create_symlink(pack / "Other/inpack.lua", map / "Shared/inpack.lua");
    const auto kinds = PlacedEntryKinds(outside);
    for (const PlacedEntry& kind : kinds)
        kind.make(map / "Shared" / kind.file);
    KelvoPackage* p = LoadPackage("map-package", false, true, "Assets/mappack/Maps/M");
    ASSERT_NE(p, nullptr) << AllLines();
    EXPECT_EQ(EvalString("map-package", "return MAP_RAN"), "yes");
    EXPECT_EQ(FilesBelow(root_ / "Packages/.map-package"),
              (std::vector<std::string>{"Shared/", "Shared/Index.lua", "Shared/inpack.lua"}));
    for (const PlacedEntry& kind : kinds)
        EXPECT_TRUE(Logged(kind.level, "Assets/mappack/Maps/M/Shared/" + std::string(kind.file)))
            << kind.name << "\n" << AllLines();
    EXPECT_EQ(ClientPaths(*p), (std::vector<std::string>{".map-package\\Shared\\Index.lua", ".map-package\\Shared\\inpack.lua",
                                               "map-package\\Package.toml"}));
    p->Unload(true, false);
}

// Scripts list a package's own files and folders only.
TEST_F(PackageTest, ListingsForScriptsLeaveOutLinksThatLeadOutOfThePackage)
{
    AddFixture("files-pkg");
    const fs::path outside = root_ / "outside";
    Write(outside / "secret.lua", "-- outside the package");
    fs::create_symlink(outside / "secret.lua", PackagePath("files-pkg") / "Shared/out.lua");
    fs::create_symlink(outside, PackagePath("files-pkg") / "Shared/outdir");
    ASSERT_NE(LoadPackage("files-pkg", false, false, ""), nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"Package.GetFiles('Shared', '.lua')", "Shared/a.b.lua,Shared/a.lua,Shared/ui/button.lua"},
        {"Package.GetDirectories('Shared')", "Shared,Shared/ui"},
    };
    for (const auto& [call, expected] : cases)
        EXPECT_EQ(EvalString("files-pkg", std::string("local t = ") + call + " table.sort(t) return table.concat(t, ',')"),
                  expected)
            << call;
    EXPECT_TRUE(Logged(KelvoLog::Warning, "files-pkg/Shared/out.lua' leads outside its Package")) << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "files-pkg/Shared/outdir' leads outside its Package")) << AllLines();
}

// A Shared sub-folder linked to another folder of its package runs on the server under the link's
// name, and so is listed for clients under that name; one linked out of the package, or up to a
// folder that holds it, is neither run nor listed, and is named.
TEST_F(PackageTest, ASharedFolderLinkedInsideItsPackageIsSentAsItRuns)
{
    AddFixture("files-pkg");
    const fs::path shared = PackagePath("files-pkg") / "Shared";
    Write(shared / "real/mod.lua", "return 'MOD'");
    Write(root_ / "outside/mod.lua", "return 'OUTSIDE'");
    fs::create_directory_symlink("real", shared / "lib");
    fs::create_directory_symlink(root_ / "outside", shared / "out");
    fs::create_directory_symlink("..", shared / "real/up");
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    const std::vector<std::string> paths = ClientPaths(*p);
    for (const char* listed : {"files-pkg\\Shared\\lib\\mod.lua", "files-pkg\\Shared\\real\\mod.lua"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), listed), paths.end()) << listed;
    for (const std::string& path : paths)
    {
        EXPECT_EQ(path.find("\\out\\"), std::string::npos) << path;
        EXPECT_EQ(path.find("\\up\\"), std::string::npos) << path;
    }
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Shared/out' leads outside its Package, its files will not be sent"))
        << AllLines();
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Shared/real/up' is a link that loops")) << AllLines();
}

// The server runs only what its clients get: a manifest, a Shared folder or a Shared script that
// leads outside the package is sent to no client, so the server neither loads nor runs it, and the
// line names the link.
TEST_F(PackageTest, WhatLeadsOutsideThePackageIsNeitherRunNorSent)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& package, const fs::path& outside)> make;
        bool loads;
        const char* line; // at Error
    };
    const Case cases[] = {
        {"Package.toml linked out",
         [](const fs::path& package, const fs::path& outside) {
             Write(outside / "Package.toml", "[package]\nname = \"elsewhere\"\n");
             fs::remove(package / "Package.toml");
             fs::create_symlink(outside / "Package.toml", package / "Package.toml");
         },
         false, "files-pkg/Package.toml' cannot be read: it leads outside its folder"},
        {"Shared linked out",
         [](const fs::path& package, const fs::path& outside) {
             Write(outside / "Index.lua", "RAN_OUTSIDE = true");
             fs::remove_all(package / "Shared");
             fs::create_directory_symlink(outside, package / "Shared");
         },
         true, "files-pkg/Shared' leads outside its Package, its Index.lua will not be run"},
        {"Shared/Index.lua linked out",
         [](const fs::path& package, const fs::path& outside) {
             Write(outside / "Index.lua", "RAN_OUTSIDE = true");
             fs::create_symlink(outside / "Index.lua", package / "Shared/Index.lua");
         },
         true, "Shared/Index.lua' for reading: it leads outside its folder"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnloadAllPackages();
        RecordedLines().clear();
        fs::remove_all(PackagePath("files-pkg"));
        fs::remove_all(root_ / "outside");
        AddFixture("files-pkg");
        c.make(PackagePath("files-pkg"), root_ / "outside");
        KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
        EXPECT_EQ(p != nullptr, c.loads) << AllLines();
        EXPECT_TRUE(Logged(KelvoLog::Error, c.line)) << AllLines();
        if (p == nullptr)
            continue;
        EXPECT_EQ(EvalString("files-pkg", "return tostring(RAN_OUTSIDE)"), "nil");
        for (const std::string& path : ClientPaths(*p))
            EXPECT_EQ(path.find("\\Shared\\Index.lua"), std::string::npos) << path;
    }
}

// One folder that cannot be read costs what it holds: clients get the package's other files and
// scripts list them, and the line names the folder.
TEST_F(PackageTest, AnUnreadableFolderCostsOnlyWhatItHolds)
{
    AddFixture("files-pkg");
    Write(PackagePath("files-pkg") / "Shared/locked/hidden.lua", "-- cannot be read");
    const fs::path locked = PackagePath("files-pkg") / "Shared/locked";
    UnreadableFolder unreadable(locked);
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    struct Form
    {
        const char* name;
        std::function<std::string()> list;
        const char* expected;
        bool named_at_load; // the client files are listed when the package loads
    };
    const auto script = [](const char* call) {
        return [call] {
            return EvalString("files-pkg",
                              std::string("local t = ") + call + " table.sort(t) return table.concat(t, ',')");
        };
    };
    const Form forms[] = {
        {"the client files",
         [p] {
             std::string joined;
             for (const std::string& path : ClientPaths(*p))
                 if (path.find("\\Shared\\") != std::string::npos)
                     joined += (joined.empty() ? "" : ",") + path;
             return joined;
         },
         "files-pkg\\Shared\\a.b.lua,files-pkg\\Shared\\a.lua,files-pkg\\Shared\\ui\\button.lua", true},
        {"Package.GetFiles", script("Package.GetFiles('Shared', '.lua')"),
         "Shared/a.b.lua,Shared/a.lua,Shared/ui/button.lua", false},
        {"Package.GetDirectories", script("Package.GetDirectories('Shared')"), "Shared,Shared/locked,Shared/ui", false},
    };
    for (const Form& form : forms)
    {
        SCOPED_TRACE(form.name);
        const size_t before = RecordedLines().size();
        EXPECT_EQ(form.list(), form.expected) << AllLines();
        const auto& lines = RecordedLines();
        const bool named = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(form.named_at_load ? 0 : before),
                                       lines.end(), [](const auto& l) {
                                           return l.text.find("files-pkg/Shared/locked' cannot be read") !=
                                                  std::string::npos;
                                       });
        EXPECT_TRUE(named) << AllLines();
    }
}

// What stands where clients expect a Client folder, or its Index.lua, and cannot be read as such is
// named, not left out in silence.
TEST_F(PackageTest, AClientFolderOrIndexThatCannotBeReadAsSuchIsNamed)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& client)> make;
        const char* line;
    };
    const Case cases[] = {
        {"a folder of mode 000", [](const fs::path&) {}, "files-pkg/Client' cannot be read"},
        {"a link in a loop",
         [](const fs::path& client) {
             fs::remove_all(client);
             fs::create_symlink("Client", client);
         },
         "files-pkg/Client' is not a folder that can be read"},
        {"a link that leads nowhere",
         [](const fs::path& client) {
             fs::remove_all(client);
             fs::create_symlink("nowhere", client);
         },
         "files-pkg/Client' is not a folder that can be read"},
        {"a folder in place of Index.lua",
         [](const fs::path& client) {
             fs::remove(client / "Index.lua");
             fs::create_directory(client / "Index.lua");
         },
         "files-pkg/Client/Index.lua' is a folder, not a file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnloadAllPackages();
        RecordedLines().clear();
        fs::remove_all(PackagePath("files-pkg"));
        AddFixture("files-pkg");
        const fs::path client = PackagePath("files-pkg") / "Client";
        c.make(client);
        std::optional<UnreadableFolder> unreadable;
        if (std::string(c.name) == "a folder of mode 000")
            unreadable.emplace(client);
        KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
        ASSERT_NE(p, nullptr) << AllLines();
        for (const std::string& path : ClientPaths(*p))
            EXPECT_EQ(path.find("\\Client\\Index.lua"), std::string::npos) << path;
        EXPECT_TRUE(Logged(KelvoLog::Warning, c.line)) << AllLines();
    }
}

// The map package's copy of its map folder leaves out only what an unreadable folder holds, by name.
TEST_F(PackageTest, TheMapCopyNamesAFolderItCannotRead)
{
    const fs::path map = root_ / "Assets/mappack/Maps/M";
    Write(map / "Shared/Index.lua", "MAP_RAN = 'yes'\n");
    Write(map / "Shared/locked/hidden.lua", "-- cannot be read\n");
    UnreadableFolder unreadable(map / "Shared/locked");
    KelvoPackage* p = LoadPackage("map-package", false, true, "Assets/mappack/Maps/M");
    ASSERT_NE(p, nullptr) << AllLines();
    EXPECT_EQ(EvalString("map-package", "return MAP_RAN"), "yes");
    EXPECT_EQ(FilesBelow(root_ / "Packages/.map-package"),
              (std::vector<std::string>{"Shared/", "Shared/Index.lua", "Shared/locked/"}));
    EXPECT_TRUE(Logged(KelvoLog::Warning, "Assets/mappack/Maps/M/Shared/locked' cannot be read")) << AllLines();
    p->Unload(true, false);
}
