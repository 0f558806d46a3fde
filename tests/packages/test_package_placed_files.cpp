// The files a package hands to clients, the map package's copy of its map folder and the listings
// scripts get: only regular files within their bound whose real path stays in the package (or the
// map's asset pack) are read, copied or listed; what is left out is named.
#include "PackageTestSupport.h"
#include "../foundation/PlacedFiles.h"

#include "foundation/PersonFile.h"
#include "network/Seams.h"
#include "packages/KelvoPackage.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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
        StartAgainWith("files-pkg");
        fs::remove_all(root_ / "outside");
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
        StartAgainWith("files-pkg");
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

namespace package_placed_files
{
// The server's own Require of each file from its Server script: the value, or "refused".
constexpr const char* kRequireEach =
    "RESULTS = {}\n"
    "for _, f in ipairs(FILES) do\n"
    "  local ok, v = pcall(Package.Require, f)\n"
    "  RESULTS[#RESULTS + 1] = f .. '=' .. (ok and tostring(v) or 'refused')\n"
    "end\n";

// The Shared paths of a package's client list, sorted, as Package.GetFiles names them.
std::string SentShared(KelvoPackage& package)
{
    std::vector<std::string> shared;
    for (std::string path : ClientPaths(package))
    {
        std::replace(path.begin(), path.end(), '\\', '/');
        const std::string prefix = package.GetName() + "/Shared/";
        if (path.compare(0, prefix.size(), prefix) == 0)
            shared.push_back(path.substr(package.GetName().size() + 1));
    }
    std::sort(shared.begin(), shared.end());
    std::string joined;
    for (const std::string& path : shared)
        joined += (joined.empty() ? "" : ",") + path;
    return joined;
}
} // namespace package_placed_files

// One walk decides what a Shared folder holds: what clients are sent is what the server runs from
// it and what a script lists there. A folder linked inside the package is sent under each name that
// leads to it, whatever order the folder lists them in; a link up to a folder that holds it (the
// walk would never end) is neither sent nor run, and is named once.
TEST_F(PackageTest, ClientsAreSentWhatTheServerRunsFromALinkedSharedFolder)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& package)> make;
        std::vector<const char*> requires_;
        const char* sent;     // the Shared files of the client list, and of Package.GetFiles
        const char* results;  // the server's Require of each file
        const char* line;     // the one line that names what is left out (empty: none)
    };
    const Case cases[] = {
        {"a link up to the package folder",
         [](const fs::path& package) { fs::create_directory_symlink("..", package / "Shared/up"); },
         {"up/libs/x.lua", "up/Shared/a.lua"}, "Shared/a.b.lua,Shared/a.lua,Shared/ui/button.lua",
         "up/libs/x.lua=refused,up/Shared/a.lua=refused", "files-pkg/Shared/up' is a link that loops"},
        {"four links to one folder of the package",
         [](const fs::path& package) {
             for (const char* link : {"lib", "lib2", "alib", "zlib"})
                 fs::create_directory_symlink("../libs", package / "Shared" / link);
         },
         {"lib/x.lua", "lib2/x.lua", "alib/x.lua", "zlib/x.lua"},
         "Shared/a.b.lua,Shared/a.lua,Shared/alib/x.lua,Shared/lib/x.lua,Shared/lib2/x.lua,Shared/ui/button.lua,"
         "Shared/zlib/x.lua",
         "lib/x.lua=X,lib2/x.lua=X,alib/x.lua=X,zlib/x.lua=X", ""},
        {"a loop through two links",
         [](const fs::path& package) {
             fs::create_directory_symlink("../libs", package / "Shared/lib");
             fs::create_directory_symlink("../Shared", package / "libs/back");
         },
         {"lib/x.lua", "lib/back/a.lua", "lib/back/lib/x.lua"},
         "Shared/a.b.lua,Shared/a.lua,Shared/lib/x.lua,Shared/ui/button.lua",
         "lib/x.lua=X,lib/back/a.lua=refused,lib/back/lib/x.lua=refused", "files-pkg/Shared/lib/back' is a link that loops"},
        {"Shared linked to the package folder",
         [](const fs::path& package) {
             fs::remove_all(package / "Shared");
             fs::create_directory_symlink(".", package / "Shared");
             Write(package / "root.lua", "return 'ROOT'");
         },
         {"root.lua", "libs/x.lua"}, "", "root.lua=refused,libs/x.lua=refused",
         "files-pkg/Shared' is a link that loops, its files will not be sent"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartAgainWith("files-pkg");
        const fs::path package = PackagePath("files-pkg");
        Write(package / "libs/x.lua", "return 'X'");
        std::string files = "FILES = {";
        for (const char* file : c.requires_)
            files += std::string("'") + file + "',";
        Write(package / "Server/Index.lua", files + "}\n" + kRequireEach);
        c.make(package);
        KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
        ASSERT_NE(p, nullptr) << AllLines();
        // Named once by the load, whatever reads the folder.
        if (*c.line != '\0')
        {
            const auto& lines = RecordedLines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&c](const auto& l) {
                                        return l.level == KelvoLog::Warning && l.text.find(c.line) != std::string::npos;
                                    }),
                      1)
                << AllLines();
        }
        EXPECT_EQ(SentShared(*p), c.sent) << AllLines();
        EXPECT_EQ(EvalString("files-pkg", "local t = Package.GetFiles('Shared', '.lua') table.sort(t) "
                                          "return table.concat(t, ',')"),
                  c.sent);
        EXPECT_EQ(EvalString("files-pkg", "return table.concat(RESULTS, ',')"), c.results) << AllLines();
        // The walk's rule is the server's: no Server script of the package goes out as a Shared file.
        for (const std::string& path : ClientPaths(*p))
            EXPECT_EQ(path.find("Server"), std::string::npos) << path;
    }
}

// A Server, Shared or Client folder that cannot be read as a folder (a link in a loop or to nothing,
// a FIFO) costs one line naming it, on the server and in a client alike; the rest of the package
// loads as it does.
TEST_F(PackageTest, ASideFolderThatCannotBeReadAsAFolderCostsOneLine)
{
    const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"a link in a loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    };
    struct Side
    {
        const char* folder;
        bool server;
        const char* other; // a side folder whose script still runs, and the global it sets
    };
    const Side sides[] = {
        {"Server", true, "Shared"}, {"Shared", true, "Server"}, {"Client", true, "Shared"},
        {"Shared", false, "Client"}, {"Client", false, "Shared"},
    };
    for (const Side& side : sides)
        for (const auto& [kind, make] : kinds)
        {
            SCOPED_TRACE(std::string(side.folder) + " as " + kind + (side.server ? " on the server" : " in a client"));
            StartAgainWith("files-pkg");
            g_IsServerSide = side.server;
            const fs::path package = PackagePath("files-pkg");
            for (const char* folder : {"Server", "Shared", "Client"})
                Write(package / folder / "Index.lua", std::string("RAN_") + folder + " = 'yes'\n");
            fs::remove_all(package / side.folder);
            make(package / side.folder);
            KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
            g_IsServerSide = true;
            ASSERT_NE(p, nullptr) << AllLines();
            EXPECT_EQ(EvalString("files-pkg", std::string("return RAN_") + side.other), "yes") << AllLines();
            const std::string named = std::string("files-pkg/") + side.folder + "'";
            const auto& lines = RecordedLines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&named](const auto& l) {
                                        return (l.level == KelvoLog::Warning || l.level == KelvoLog::Error) &&
                                               l.text.find(named) != std::string::npos;
                                    }),
                      1)
                << AllLines();
        }
}

// A package named for loading (by the start's list, the console or a requirement) whose folder is
// a link that loops or leads nowhere is named for what it is, as the start's listing names it: not
// "not found", and nothing is fetched in its place.
TEST_F(PackageTest, APackageFolderThatIsALinkThatCannotBeResolvedIsNamedForWhatItIs)
{
    const std::pair<const char*, const char*> links[] = {
        {"a link in a loop", "Too many levels of symbolic links"},
        {"a link that leads nowhere", "No such file or directory"},
    };
    const char* ways[] = {"by name", "by Package.RequirePackage"};
    AddFixture("files-pkg");
    ASSERT_NE(LoadPackage("files-pkg", false, false, ""), nullptr) << AllLines();
    for (const auto& [link, reason] : links)
        for (const char* way : ways)
        {
            SCOPED_TRACE(std::string(link) + ", " + way);
            RecordedLines().clear();
            fs::remove(PackagePath("bad-pkg"));
            fs::create_symlink(std::string(link) == "a link in a loop" ? "bad-pkg" : "nowhere", PackagePath("bad-pkg"));
            if (std::string(way) == "by name")
            {
                bool not_found = true;
                EXPECT_EQ(LoadPackage("bad-pkg", false, false, "", &not_found), nullptr);
                EXPECT_FALSE(not_found);
            }
            else
                Eval("files-pkg", "Package.RequirePackage('bad-pkg')");
            EXPECT_TRUE(Logged(KelvoLog::Warning, std::string("Package folder 'Packages/bad-pkg' cannot be read (") +
                                                      reason + "), it will not be loaded."))
                << AllLines();
            EXPECT_FALSE(Logged(KelvoLog::Error, "not found")) << AllLines();
            EXPECT_FALSE(Logged(KelvoLog::Error, "Folder not found")) << AllLines();
            EXPECT_EQ(FindLoadedPackage("bad-pkg"), nullptr);
            // The console's other package commands name it for what it is too.
            InstallPackageHooks();
            EXPECT_EQ(kelvo::network::Hooks().WhyPackageNotLoaded("bad-pkg"),
                      kelvo::network::UnloadedPackage::FolderUnreadable);
            EXPECT_EQ(kelvo::network::Hooks().WhyPackageNotLoaded("no-such-pkg"),
                      kelvo::network::UnloadedPackage::NoFolder);
            kelvo::network::ResetHooks();
        }
}

// The map copy writes and removes beneath its own folder: a folder of the copy swapped for a link to
// elsewhere while the map changes again and again takes no write outside, and no removal reaches
// what the link leads to.
TEST_F(PackageTest, TheMapCopyStaysInItsFolderWhileAFolderOfItIsSwappedForALink)
{
    const fs::path map = root_ / "Assets/mappack/Maps/M";
    Write(map / "Shared/Index.lua", "MAP_RAN = 'yes'\n");
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i)
        Write(map / "Client" / ("f" + std::to_string(i) + ".lua"), "-- a map file\n");
    const fs::path outside = root_ / "outside";
    const fs::path copy = root_ / "Packages/.map-package";
    for (const bool removal : {false, true})
    {
        // The writes case finds the folder outside empty; the removal case holds files named as the
        // copy's, which a removal that follows the link would take.
        SCOPED_TRACE(removal ? "the copy's removal" : "the copy's writes");
        fs::remove_all(outside);
        fs::create_directories(outside);
        if (removal)
            for (int i = 0; i < kFiles; ++i)
                Write(outside / ("f" + std::to_string(i) + ".lua"), "KEEP");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const std::string client = (copy / "Client").string();
            const std::string swap = (copy / "swap").string();
            while (!stop.load())
            {
                ::symlink(outside.c_str(), swap.c_str());
                ::renameat2(AT_FDCWD, client.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
            }
        });
        for (int change = 0; change < 30; ++change)
            if (KelvoPackage* p = LoadPackage("map-package", false, true, "Assets/mappack/Maps/M"))
                p->Unload(true, false);
        stop = true;
        swapper.join();
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(outside))
            found.push_back(entry.path().filename().string() +
                            (entry.is_regular_file() && ReadAll(entry.path()) == "KEEP" ? "" : " (new)"));
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected;
        if (removal)
            for (int i = 0; i < kFiles; ++i)
                expected.push_back("f" + std::to_string(i) + ".lua");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
    // Once the swapping ends, the copy is made and removed whole again.
    KelvoPackage* p = LoadPackage("map-package", false, true, "Assets/mappack/Maps/M");
    ASSERT_NE(p, nullptr) << AllLines();
    EXPECT_EQ(EvalString("map-package", "return MAP_RAN"), "yes");
    EXPECT_EQ(FilesBelow(copy / "Client").size(), static_cast<size_t>(kFiles));
    p->Unload(true, false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
}

// Links to one folder are each walked, so links that lead from folder to folder two at a time would
// multiply the walk without end in sight: it enters a bounded number of linked folders, says once
// where it stopped, and the package loads with what was listed.
TEST_F(PackageTest, TheWalkOfLinkedFoldersIsBounded)
{
    AddFixture("files-pkg");
    const fs::path package = PackagePath("files-pkg");
    constexpr int kLevels = 14; // 2^14 ways down, well past the walk's bound
    for (int level = 0; level < kLevels; ++level)
    {
        const fs::path folder = package / "levels" / std::to_string(level);
        Write(folder / "x.lua", "return 'X'");
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(level + 1), folder / link);
    }
    fs::create_directories(package / "levels" / std::to_string(kLevels));
    fs::create_directory_symlink("../levels/0", package / "Shared/top");
    KelvoPackage* p = LoadPackage("files-pkg", false, false, "");
    ASSERT_NE(p, nullptr) << AllLines();
    const auto& lines = RecordedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.text.find("a walk enters") != std::string::npos; }),
              1)
        << AllLines();
    // Half the folders entered are the empty last level's: what was listed is bounded by the links.
    const size_t sent = ClientPaths(*p).size();
    EXPECT_GT(sent, 1000u);
    EXPECT_LT(sent, 4200u);
}
