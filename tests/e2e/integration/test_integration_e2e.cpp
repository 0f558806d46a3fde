// Whole-server paths that cross subsystems, driven over loopback by a headless test client and an
// HTTP client: a script's spawn reaching a player, package signals on reload, the HTTP routes of
// the game port and a refused spawn.
#include "EntityCalls.h"
#include "ServerProcess.h"
#include "ServerAssertions.h"
#include "TestClient.h"
#include "tools/testclient/PlayerCommands.h"

#include "content/ContentLoading.h"
#include "content/Requirements.h"
#include "entities/EntityHooks.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/Seams.h"
#include "network/WireForms.h"
#include "packages/PackageList.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

using namespace kelvo::e2e;
using namespace kelvo::testclient;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace
{
// Offsets of the character's spawn message: the 12-byte header, then its construction record.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCharacterRecordSize = 296;
constexpr std::size_t kHealthAt = kHeaderSize + 276;
constexpr std::size_t kMaxHealthAt = kHeaderSize + 280;

uint32_t U32At(const Bytes& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A little reader over a received message: every read is bounds-checked.
struct Reader
{
    const Bytes& b;
    std::size_t at = 0;
    bool ok = true;
    uint8_t U8()
    {
        if (at + 1 > b.size())
            return ok = false, 0;
        return b[at++];
    }
    uint32_t U32()
    {
        if (at + 4 > b.size())
            return ok = false, 0;
        const uint32_t v = U32At(b, at);
        at += 4;
        return v;
    }
    std::string Str()
    {
        const uint32_t n = U32();
        if (!ok || at + n > b.size())
            return ok = false, std::string();
        std::string s(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return s;
    }
};

fs::path FixturePackage(const std::string& name)
{
    return fs::path(KELVO_SOURCE_DIR) / "tests/fixtures/packages" / name;
}

// A server on the blank map (no map script spawning its own entities) with the named fixture
// packages copied into its Packages folder and loaded.
ServerOptions WithPackages(const std::vector<std::string>& packages)
{
    ServerOptions o;
    std::string list;
    for (const auto& name : packages)
    {
        list += (list.empty() ? "\"" : ", \"") + name + "\"";
        AddFolderFiles(o, FixturePackage(name).string(), "Packages/" + name);
    }
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = [" + list +
                   "]\n";
    return o;
}

bool HasPrefix(const ClientEvent& ev, const Bytes& prefix)
{
    return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), ev.data.begin());
}

bool IsCharacterSpawn(const ClientEvent& ev)
{
    return HasPrefix(ev, {1}) && U32At(ev.data, 8) == Hash31(std::string("Character"));
}

// One client that joins the server: identify, loaded (until its own controller arrives), ready.
struct Player
{
    TestClient client;
    uint32_t handle = 0;
    uint32_t entity = 0; // its player controller

    explicit Player(uint64_t steamId) : client(steamId) {}

    std::optional<Bytes> WaitFor(const Bytes& prefix, std::chrono::milliseconds timeout = 5s)
    {
        auto e = client.WaitFor([&](const ClientEvent& ev) { return HasPrefix(ev, prefix); }, timeout);
        return e ? std::optional<Bytes>(e->data) : std::nullopt;
    }

    ::testing::AssertionResult Join(const ServerProcess& server, const std::string& name)
    {
        if (!client.Connect(server.Address(), 5s) || !WaitFor({3, 10}))
            return ::testing::AssertionFailure() << "no identify request\n" << server.Output();
        client.Send(IdentifyMessage("1.3.0", name, "acc-" + name, std::to_string(client.SteamID()), "", 0));
        auto info = WaitFor({3, 2});
        if (!info)
            return ::testing::AssertionFailure() << "no server information\n" << server.Output();
        handle = U32At(*info, 2);
        client.Send(LoadedMessage());
        const uint32_t playerHash = Hash31(std::string("Player"));
        auto own = client.WaitFor(
            [&](const ClientEvent& ev) {
                return HasPrefix(ev, {1}) && U32At(ev.data, 8) == playerHash && U32At(ev.data, 12) == handle;
            },
            5s);
        if (!own)
            return ::testing::AssertionFailure() << "no own controller spawn\n" << server.Output();
        entity = U32At(own->data, 4);
        client.Send(ReadyMessage());
        if (!server.WaitForLog("Player '" + name + "' (127.0.0.1) is ready!", 5s))
            return ::testing::AssertionFailure() << "not ready\n" << server.Output();
        return ::testing::AssertionSuccess();
    }
};

// A method call on an entity, its arguments written by `args`.
Bytes EntityCall(uint32_t entity, uint8_t method, const std::function<void(kelvo::network::NetWriter&)>& args)
{
    return EntityCallWith(entity, method, args, 64);
}

bool Contains(const Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}
} // namespace

TEST(IntegrationE2E, ScriptSpawnedCharacterReachesTheClient)
{
    ServerProcess server(WithPackages({"e2e-ready-character"}));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000101ull);
    ASSERT_TRUE(p.Join(server, "watcher"));

    auto spawn = p.client.WaitFor(IsCharacterSpawn, 5s);
    ASSERT_TRUE(spawn.has_value()) << server.Output();
    const Bytes& m = spawn->data;
    ASSERT_GE(m.size(), kHeaderSize + kCharacterRecordSize);
    EXPECT_EQ(m[0], 1);
    EXPECT_NE(U32At(m, 4), 0u);
    // The record starts with the location the script gave.
    float location[3];
    std::memcpy(location, m.data() + kHeaderSize, sizeof(location));
    EXPECT_FLOAT_EQ(location[0], 10.0f);
    EXPECT_FLOAT_EQ(location[1], 20.0f);
    EXPECT_FLOAT_EQ(location[2], 100.0f);
    EXPECT_EQ(static_cast<int32_t>(U32At(m, kHealthAt)), 100);
    EXPECT_EQ(static_cast<int32_t>(U32At(m, kMaxHealthAt)), 100);
    // The mesh text follows the record as a length-prefixed string.
    const std::string mesh = "kelvo-world::SK_Mannequin";
    EXPECT_EQ(U32At(m, kHeaderSize + kCharacterRecordSize), mesh.size());
    EXPECT_TRUE(Contains(m, mesh));
    EXPECT_TRUE(server.WaitForLog("E2E-CHARACTER-SPAWNED", 2s));

    StopWithExitZero(server);
}

TEST(IntegrationE2E, PackageReloadSignalsReachTheClient)
{
    ServerProcess server(WithPackages({"e2e-files", "e2e-ready-character"}));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000102ull);
    ASSERT_TRUE(p.Join(server, "reloader"));
    p.client.Pump(300ms);
    p.client.TakeEvents();

    server.WriteLine("package reload all");
    // Collect the package signals in arrival order until the file list.
    std::vector<std::pair<uint8_t, std::string>> names;
    std::optional<Bytes> files;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(5s);
    while (!files && std::chrono::steady_clock::now() < deadline)
    {
        auto ev = p.client.WaitFor(
            [](const ClientEvent& e) {
                return HasPrefix(e, {3, 7}) || HasPrefix(e, {3, 6}) || HasPrefix(e, {3, 14});
            },
            1s);
        if (!ev)
            continue;
        if (ev->data[1] == 14)
        {
            files = ev->data;
            break;
        }
        Reader r{ev->data, 2};
        const std::string name = r.Str();
        ASSERT_TRUE(r.ok);
        if (ev->data[1] == 7)
        {
            EXPECT_EQ(r.U8(), 1) << "signal 7 of '" << name << "' does not say it is reloading";
            EXPECT_TRUE(r.ok);
        }
        EXPECT_EQ(r.at, ev->data.size());
        names.emplace_back(ev->data[1], name);
    }
    ASSERT_TRUE(files.has_value()) << server.Output();

    // Every package is unloaded (7) before any is loaded again (6), each exactly once per side.
    std::vector<std::string> unloaded, loaded;
    for (const auto& [signal, name] : names)
    {
        if (signal == 7)
        {
            EXPECT_TRUE(loaded.empty()) << "'" << name << "' unloaded after a load began";
            unloaded.push_back(name);
        }
        else
            loaded.push_back(name);
    }
    for (const char* name : {"e2e-files", "e2e-ready-character"})
    {
        EXPECT_EQ(std::count(unloaded.begin(), unloaded.end(), name), 1) << name;
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), name), 1) << name;
    }
    EXPECT_EQ(std::multiset<std::string>(unloaded.begin(), unloaded.end()),
              std::multiset<std::string>(loaded.begin(), loaded.end()));
    // Exactly one file list.
    p.client.Pump(300ms);
    EXPECT_FALSE(p.client.WaitFor([](const ClientEvent& e) { return HasPrefix(e, {3, 14}); }, 0ms).has_value());

    // The file list: paths with backslashes, hashes of the contents, sizes.
    Reader r{*files, 2};
    std::vector<std::string> paths(r.U32());
    ASSERT_TRUE(r.ok);
    ASSERT_LT(paths.size(), 1000u);
    for (auto& path : paths)
        path = r.Str();
    const uint32_t hashCount = r.U32();
    ASSERT_EQ(hashCount, paths.size());
    std::vector<uint32_t> hashes(hashCount);
    for (auto& h : hashes)
        h = r.U32();
    const uint32_t sizeCount = r.U32();
    ASSERT_EQ(sizeCount, paths.size());
    std::vector<uint32_t> sizes(sizeCount);
    for (auto& s : sizes)
        s = r.U32();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.at, files->size());

    std::set<std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        EXPECT_EQ(paths[i].find('/'), std::string::npos) << paths[i];
        if (paths[i].rfind("e2e-files\\", 0) != 0)
            continue;
        std::string relative = paths[i].substr(std::strlen("e2e-files\\"));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // Against the server's copy: it rewrites Package.toml in its own full form on load.
        const std::string content = ReadFile(fs::path(server.Folder()) / "Packages/e2e-files" / relative);
        ASSERT_FALSE(content.empty()) << paths[i];
        EXPECT_EQ(hashes[i], Hash31(content)) << paths[i];
        EXPECT_EQ(sizes[i], content.size()) << paths[i];
        seen.insert(paths[i]);
    }
    const std::set<std::string> expected{"e2e-files\\Package.toml", "e2e-files\\Shared\\Index.lua",
                                         "e2e-files\\Shared\\data\\blob.txt", "e2e-files\\Client\\Index.lua"};
    EXPECT_EQ(seen, expected);

    StopWithExitZero(server);
}

// A package whose scripts call what it requires while they load finds it loaded at the start, in
// a joining client, on a reload of all, on a hot reload of all and on a map change.
TEST(IntegrationE2E, RequirementsLoadFirstOnEveryLoad)
{
    // The requirer comes first in the list.
    ServerProcess server(WithPackages({"requirer", "required"}));
    ASSERT_TRUE(Started(server));
    const auto foundAfter = [&server](std::size_t from) {
        return server.WaitForLog("requirer found: ready", 10s, from);
    };
    ASSERT_TRUE(foundAfter(0)) << server.Output();
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(), {"Load of required", "Load of requirer"}))
        << server.Output();

    auto client = StartClient(server);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->WaitForOutput("requirer client found: ready", 30s)) << client->Output();

    struct Step
    {
        const char* command;
        std::vector<std::string> in_order;
    };
    const Step steps[] = {
        {"package reload all", {"Package 'required' loaded.", "Package 'requirer' loaded.", "requirer found: ready",
                                "Load of required", "Load of requirer"}},
        {"package hotreload all", {"Package 'required' hot reloaded.", "Package 'requirer' hot reloaded.",
                                   "requirer found: ready"}},
        {"map kelvo-world::BlankMap",
         {"Travelling to map", "Package 'required' loaded.", "Package 'requirer' loaded.", "requirer found: ready",
          "Load of required", "Load of requirer"}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.command);
        const std::size_t from = server.LogLines().size();
        server.WriteLine(step.command);
        ASSERT_TRUE(foundAfter(from)) << server.Output();
        ASSERT_TRUE(server.WaitForLog(step.in_order.back(), 10s, from)) << server.Output();
        const auto lines = server.LogLines();
        std::string missing;
        EXPECT_TRUE(ServerProcess::InOrder({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()},
                                           step.in_order, &missing))
            << missing << "\n" << server.Output();
    }
    EXPECT_FALSE(server.HasLog("No function called")) << server.Output();
    StopWithExitZero(server);
}

// "package load" of a package whose Package.toml does not parse: the parse error once, naming the
// file, and no "not found" (the folder is there); the server goes on, and the mended file loads.
TEST(IntegrationE2E, AManifestThatDoesNotParseIsReportedOnceAtLoad)
{
    ServerOptions options = WithPackages({"required"});
    options.Files["Packages/brk/Package.toml"] = "[package]\nname = \"Broken\n";
    // The start's Depot checks stay on this machine, where nothing answers them.
    options.Env["KELVO_DEPOT_PACKAGES_URL"] = "https://127.0.0.1:1/packages";
    options.Env["KELVO_DEPOT_ASSETS_URL"] = "https://127.0.0.1:1/assets";
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    std::size_t from = server.LogLines().size();
    server.WriteLine("package load brk");
    // Console lines run in order: the next one's answer comes after everything the first said.
    server.WriteLine("package load nowhere");
    ASSERT_TRUE(server.WaitForLog("Package 'nowhere' not found!", 10s, from)) << server.Output();
    const auto lines = server.LogLines();
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Package.toml: Error parsing Package.toml of Package 'brk', please fix it!"), 1) << server.Output();
    EXPECT_EQ(count("Packages/brk/Package.toml"), 1) << server.Output();
    EXPECT_EQ(count("Package 'brk' not found!"), 0) << server.Output();

    {
        std::ofstream mended(fs::path(server.Folder()) / "Packages/brk/Package.toml", std::ios::trunc);
        mended << "[package]\nname = \"Mended\"\n";
    }
    from = lines.size();
    server.WriteLine("package load brk");
    EXPECT_TRUE(server.WaitForLog("Package 'brk' loaded.", 10s, from)) << server.Output();
    StopWithExitZero(server);
}

// A package whose manifest does not parse is reported once per start, however many packages require
// it; its requirer's line names it; and a command naming its folder says why it is not loaded.
TEST(IntegrationE2E, APackageThatFailedToLoadIsNamedForWhatItIs)
{
    ServerOptions options;
    options.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                         "    packages = [\"abc-user\", \"brk\", \"zed-user\"]\n";
    options.Files["Packages/brk/Package.toml"] = "[package]\nname = \"Broken\n";
    // Two requirers, one before the broken package in name order and one after it.
    for (const char* requirer : {"abc-user", "zed-user"})
    {
        options.Files[std::string("Packages/") + requirer + "/Package.toml"] =
            "[package]\nname = \"User\"\npackages_requirements = [\"brk\"]\n";
        options.Files[std::string("Packages/") + requirer + "/Server/Index.lua"] = "Package.Log('USER-UP')\n";
    }
    // Not loaded at the start: a console load of "top" reaches "brk" twice, directly and through "mid".
    options.Files["Packages/top/Package.toml"] = "[package]\nname = \"Top\"\npackages_requirements = [\"brk\", \"mid\"]\n";
    options.Files["Packages/mid/Package.toml"] = "[package]\nname = \"Mid\"\npackages_requirements = [\"brk\"]\n";
    options.Env["KELVO_DEPOT_PACKAGES_URL"] = "https://127.0.0.1:1/packages";
    options.Env["KELVO_DEPOT_ASSETS_URL"] = "https://127.0.0.1:1/assets";
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    const auto count = [&](std::size_t from, const std::string& text) {
        const auto lines = server.LogLines();
        return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count(0, "Error parsing Package.toml of Package 'brk'"), 1) << server.Output();
    for (const char* requirer : {"abc-user", "zed-user"})
        EXPECT_EQ(count(0, std::string("Package '") + requirer +
                               "' requires Package 'brk', which could not be loaded."),
                  1)
            << server.Output();

    const std::string why = "Package 'brk' is not loaded: its Package.toml could not be read.";
    for (const char* command : {"package reload brk", "package hotreload brk", "package unload brk"})
    {
        SCOPED_TRACE(command);
        const std::size_t from = server.LogLines().size();
        server.WriteLine(command);
        ASSERT_TRUE(server.WaitForLog(why, 10s, from)) << server.Output();
        EXPECT_EQ(count(from, "Package 'brk' not found!"), 0) << server.Output();
    }
    // Where no folder has the name, the text stays what it was.
    const std::size_t from = server.LogLines().size();
    server.WriteLine("package reload nowhere");
    EXPECT_TRUE(server.WaitForLog(
        "Package 'nowhere' not found! Make sure you are using the package's Folder Name.", 10s, from))
        << server.Output();
    // A reload of all is one batch: one report again, not one per requirer.
    const std::size_t before = server.LogLines().size();
    server.WriteLine("package reload all");
    server.WriteLine("package reload nowhere");
    ASSERT_TRUE(server.WaitForLog("Package 'nowhere' not found!", 10s, before)) << server.Output();
    EXPECT_EQ(count(before, "Error parsing Package.toml of Package 'brk'"), 1) << server.Output();
    // One console load is one report too.
    const std::size_t load = server.LogLines().size();
    server.WriteLine("package load top");
    server.WriteLine("package reload nowhere");
    ASSERT_TRUE(server.WaitForLog("Package 'nowhere' not found!", 10s, load)) << server.Output();
    EXPECT_EQ(count(load, "Error parsing Package.toml of Package 'brk'"), 1) << server.Output();
    for (const char* requirer : {"top", "mid"})
        EXPECT_EQ(count(load, std::string("Package '") + requirer + "' requires Package 'brk', which could not be loaded."),
                  1)
            << server.Output();
    StopWithExitZero(server);
}

// An error inside a function reached through Package.Call keeps every line of the inner traceback
// in the log; a megabyte of error text is cut before its traceback, with the note.
TEST(IntegrationE2E, ErrorsThroughCallsKeepTheirLinesInTheLog)
{
    ServerProcess server(WithPackages({"requirer", "required"}));
    ASSERT_TRUE(Started(server));
    std::size_t from = server.LogLines().size();
    server.WriteLine("package run requirer Package.Call('required','Broken')");
    ASSERT_TRUE(server.WaitForLog("[Console]:1: in main chunk", 10s, from)) << server.Output();
    auto lines = server.LogLines();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(
        {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()},
        {"Lua Error on loading file 'Console':",
         "\t- [0] Error on calling method 'Call': - [0] [required/Server/Index.lua]:4: attempt to index a nil value "
         "(local 't')",
         "\t- [1] [required/Server/Index.lua]:4: in function <[required/Server/Index.lua]:2>",
         "\t- [1] [Console]:1: in main chunk"},
        &missing))
        << missing << "\n" << server.Output();

    from = lines.size();
    server.WriteLine("package run requirer Package.Call('required','Huge',200000)");
    ASSERT_TRUE(server.WaitForLog("[Console]:1: in main chunk", 10s, from)) << server.Output();
    lines = server.LogLines();
    // Further lines of the report are the message's continuations.
    const std::string more(kLogContinuation);
    const std::vector<std::string> tail = {
        more + "\t- [1] [required/Server/Index.lua]:8: in function <[required/Server/Index.lua]:7>",
        more + "\t- [1] [Console]:1: in main chunk"};
    const auto end = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), tail[1]);
    ASSERT_NE(end, lines.end()) << server.Output().substr(0, 2000);
    ASSERT_GE(end - lines.begin(), static_cast<std::ptrdiff_t>(from + 2));
    EXPECT_EQ(*(end - 1), tail[0]);
    const std::string& note = *(end - 2);
    const std::size_t at = note.find(" ... (error text cut: ");
    ASSERT_NE(at, std::string::npos) << note;
    EXPECT_GT(std::stol(note.substr(at + std::strlen(" ... (error text cut: "))), 990000) << note;
    StopWithExitZero(server);
}

TEST(IntegrationE2E, HttpRoutesOnTheGamePort)
{
    ServerProcess server(WithPackages({"e2e-files"}));
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("E2E-FILES-LOADED", 5s));
    httplib::Client http("127.0.0.1", server.Port());
    http.set_connection_timeout(3, 0);
    http.set_read_timeout(3, 0);

    auto root = http.Get("/");
    ASSERT_TRUE(root) << httplib::to_string(root.error());
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(root->body.find("kelvo world server"), std::string::npos);

    auto beat = http.Post("/heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200);
    auto beatGet = http.Get("/heartbeat");
    ASSERT_TRUE(beatGet);
    EXPECT_EQ(beatGet->status, 404);

    // The requirements name the package's client files; each is served byte for byte.
    KelvoRequirementLists lists;
    std::optional<std::string> body;
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        auto requirements = http.Get("/requirements");
        ASSERT_TRUE(requirements);
        EXPECT_EQ(requirements->status, 200);
        body = requirements->body;
        ASSERT_TRUE(ParseRequirements(*body, lists));
        if (!lists.package_paths.empty())
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(body->empty());
    ASSERT_FALSE(lists.package_paths.empty()) << server.Output();
    std::size_t served = 0;
    for (std::size_t i = 0; i < lists.package_paths.size(); ++i)
    {
        const std::string& path = lists.package_paths[i];
        if (path.rfind("e2e-files\\", 0) != 0)
            continue;
        std::string relative = path.substr(std::strlen("e2e-files\\"));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::string content = ReadFile(fs::path(server.Folder()) / "Packages/e2e-files" / relative);
        ASSERT_FALSE(content.empty()) << path;
        auto file = http.Get("/file?path=" + httplib::detail::encode_query_param(path) + "&type=0");
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->status, 200) << path;
        EXPECT_EQ(file->body, content) << path;
        ++served;
    }
    EXPECT_EQ(served, 4u);

    // Paths outside the packages folder, and server scripts, are never served.
    for (const char* path : {"..%5C..%5CConfig.toml", "e2e-files%5CServer%5CIndex.lua", "..%2FConfig.toml"})
    {
        auto refused = http.Get(std::string("/file?path=") + path + "&type=0");
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
    }

    // A request without its type is malformed.
    auto untyped = http.Get("/file?path=e2e-files%5CClient%5CIndex.lua");
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 400);

    StopWithExitZero(server);
}

TEST(IntegrationE2E, CharacterWithANumberForATextIsRefused)
{
    ServerProcess server(WithPackages({"e2e-bad-character"}));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000104ull);
    ASSERT_TRUE(p.Join(server, "refusal"));

    EXPECT_TRUE(server.WaitForLog(
        "Error on spawning entity 'Character': Expected 'string', got 'number' in the 7th parameter.", 5s))
        << server.Output();
    // The error ends the script function; nothing after the call runs.
    EXPECT_FALSE(server.HasLog("E2E-BAD-SPAWN-RETURNED"));
    EXPECT_FALSE(p.client.WaitFor(IsCharacterSpawn, 1500ms).has_value());

    StopWithExitZero(server);
}

// The default map's entities count their meshes as in use, so the requirements list them; a
// script's new reference is listed as soon as it is used, and a prop's material changes reach a
// joined client as the prop keeps them.
TEST(IntegrationE2E, ActorAssetsAndMaterialsReachTheClients)
{
    ServerOptions o = WithPackages({"e2e-actor-world"});
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::TestingMap\"\n"
                   "    packages = [\"e2e-actor-world\"]\n";
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    httplib::Client http("127.0.0.1", server.Port());
    http.set_connection_timeout(3, 0);
    http.set_read_timeout(3, 0);
    const auto usedAssets = [&http]() {
        KelvoRequirementLists lists;
        auto requirements = http.Get("/requirements");
        if (!requirements || requirements->status != 200 || !ParseRequirements(requirements->body, lists))
            return std::set<std::string>{};
        return std::set<std::string>(lists.used_assets.begin(), lists.used_assets.end());
    };
    std::set<std::string> used = usedAssets();
    for (const char* mesh : {"kelvo-world::SM_Cube", "kelvo-world::SM_Crate_01", "kelvo-world::SM_Barrel_01",
                             "kelvo-world::SM_TrafficCone", "kelvo-world::SM_Grenade_G67"})
        EXPECT_EQ(used.count(mesh), 1u) << mesh << "\n" << server.Output();
    EXPECT_EQ(used.count("kelvo-world::SM_Torus"), 0u);

    Player p(76561190000000201ull);
    ASSERT_TRUE(p.Join(server, "watcher"));
    ASSERT_TRUE(server.WaitForLog("E2E-ACTORS-READY", 5s)) << server.Output();

    // Prop methods: the material part's block starts at 21.
    const auto call = [&p](uint8_t method) {
        return p.client.WaitFor(
            [method](const ClientEvent& ev) { return HasPrefix(ev, {2, 0, 0, 0}) && ev.data.size() > 8 && ev.data[8] == method; },
            5s);
    };
    auto vector = call(22);
    ASSERT_TRUE(vector.has_value()) << server.Output();
    Reader r{vector->data, 12};
    EXPECT_EQ(r.Str(), "p");
    float color[4] = {};
    ASSERT_EQ(vector->data.size(), r.at + sizeof color);
    std::memcpy(color, vector->data.data() + r.at, sizeof color);
    EXPECT_EQ(color[0], 1.0f);
    EXPECT_EQ(color[1], 2.0f);
    EXPECT_EQ(color[2], 3.0f);
    EXPECT_EQ(color[3], 0.0f);

    auto material = call(24);
    ASSERT_TRUE(material.has_value()) << server.Output();
    Reader m{material->data, 12};
    EXPECT_EQ(m.Str(), "");
    EXPECT_EQ(m.U32(), 0u);
    EXPECT_TRUE(m.ok);

    // The rider's attachment: "AttachTo" (actor method 18) with the keep-world rule.
    auto attach = call(18);
    ASSERT_TRUE(attach.has_value()) << server.Output();
    Reader a{attach->data, 16};
    EXPECT_EQ(a.U32(), 1u);

    EXPECT_EQ(usedAssets().count("kelvo-world::SM_Torus"), 1u);
    StopWithExitZero(server);
}

// A character that walks by itself, simulated by the joined player: the player's orders reach
// every client (the caller included), a report of the exact target fires "MoveCompleted", and
// the stop is relayed.
TEST(IntegrationE2E, WalkingOrdersOfACharacterReachTheClients)
{
    ServerOptions o = WithPackages({"e2e-actor-world"});
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    Player p(76561190000000202ull);
    ASSERT_TRUE(p.Join(server, "walker"));
    ASSERT_TRUE(server.WaitForLog("E2E-WALKER ", 5s)) << server.Output();
    const std::string output = server.LogText();
    const std::size_t at = output.find("E2E-WALKER ");
    const uint32_t id = static_cast<uint32_t>(std::stoul(output.substr(at + std::strlen("E2E-WALKER "))));
    // The player simulates the character: it was told so when the character spawned.
    const Bytes authority{2, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                          static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24), 0, 0, 0, 0, 1};
    ASSERT_TRUE(p.WaitFor(authority)) << server.Output();

    // The character's walking methods: 21 "MoveTo", 22 "OnMoveCompleted", 23 "StopMovement".
    const auto call = [id](uint8_t method, const std::function<void(kelvo::network::NetWriter&)>& args) {
        return EntityCall(id, method, args);
    };
    const auto relayed = [&p, id](uint8_t method) {
        return p.client.WaitFor(
            [id, method](const ClientEvent& ev) {
                return HasPrefix(ev, {2, 0, 0, 0}) && U32At(ev.data, 4) == id && ev.data.size() > 8 &&
                       ev.data[8] == method;
            },
            5s);
    };
    const kelvo::structs::Vector target{100, 0, 0};
    p.client.Send(call(21, [&](kelvo::network::NetWriter& w) {
        w.WriteVector(target);
        w.Write(50.0f);
    }));
    auto order = relayed(21);
    ASSERT_TRUE(order.has_value()) << server.Output();
    float radius = 0;
    std::memcpy(&radius, order->data.data() + order->data.size() - 4, 4);
    EXPECT_EQ(radius, 50.0f);

    p.client.Send(call(22, [&](kelvo::network::NetWriter& w) {
        w.WriteVectorUncompressed(target);
        w.Write(uint8_t{1});
    }));
    ASSERT_TRUE(relayed(22).has_value()) << server.Output();
    EXPECT_TRUE(server.WaitForLog("E2E-MOVE-COMPLETED true", 5s)) << server.Output();

    p.client.Send(call(23, [](kelvo::network::NetWriter&) {}));
    ASSERT_TRUE(relayed(23).has_value()) << server.Output();
    StopWithExitZero(server);
}

namespace
{
// Little-endian pieces of the documented wire forms: a length-prefixed text, and a script value
// of kind 1 (32-bit integer) or kind 3 (text).
void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(Bytes& b, const std::string& s)
{
    PutU32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
Bytes RemoteEvent(const std::string& name, int32_t n, const std::string& text)
{
    Bytes b{5};
    PutText(b, name);
    PutU32(b, 2);
    b.push_back(1);
    PutU32(b, static_cast<uint32_t>(n));
    b.push_back(3);
    PutText(b, text);
    return b;
}
Bytes ChatLine(const std::string& text)
{
    Bytes b{3, 8};
    PutText(b, text);
    PutU32(b, 0);
    return b;
}
bool IsMessage(const ClientEvent& ev, const Bytes& bytes)
{
    return ev.kind == ClientEvent::Kind::Message && ev.data == bytes;
}
} // namespace

TEST(IntegrationE2E, RemoteEventsTravelBothWays)
{
    ServerProcess server(WithPackages({"e2e-remote-events"}));
    ASSERT_TRUE(Started(server));

    // Before it is in game, a connection's remote event is dropped with a line that names it.
    Player early(76561190000000105ull);
    ASSERT_TRUE(early.client.Connect(server.Address(), 5s));
    ASSERT_TRUE(early.WaitFor({3, 10}));
    early.client.Send(IdentifyMessage("1.3.0", "early", "acc-early", std::to_string(early.client.SteamID()), "", 0));
    ASSERT_TRUE(early.WaitFor({3, 2}));
    early.client.Send(RemoteEvent("ping", 1, "early"));
    const auto tooEarly = server.WaitForLog("Player not found for RemoteEvent 'ping'. Maybe it was called too early?", 5s);
    EXPECT_TRUE(tooEarly) << server.Output();
    EXPECT_FALSE(server.HasLog("E2E-PING"));

    Player p(76561190000000106ull);
    ASSERT_TRUE(p.Join(server, "pinger"));
    p.client.Pump(200ms);
    p.client.TakeEvents();
    p.client.Send(RemoteEvent("ping", 41, "a"));
    EXPECT_TRUE(server.WaitForLog("E2E-PING Player 41 a", 5s)) << server.Output();
    EXPECT_FALSE(server.WaitForLog("Player not found for RemoteEvent", 0s, tooEarly.value_or(0) + 1));

    // The answers: to the sender only, to everyone in game, and a chat line from the server.
    for (const Bytes& expected : {RemoteEvent("pong", 42, "a!"), RemoteEvent("e", 1, "x"), ChatLine("hi")})
        EXPECT_TRUE(p.client.WaitFor([&](const ClientEvent& ev) { return IsMessage(ev, expected); }, 5s).has_value())
            << "missing " << ToHex(expected.data(), expected.size());
    // The connection that never got in game receives none of it.
    early.client.Pump(300ms);
    for (const ClientEvent& ev : early.client.TakeEvents())
        EXPECT_FALSE(HasPrefix(ev, {5})) << ToHex(ev.data.data(), ev.data.size());

    StopWithExitZero(server);
}

TEST(IntegrationE2E, ServerClassDrivesMapsPackagesSettingsAndStop)
{
    ServerOptions options = WithPackages({"e2e-remote-events", "e2e-files"});
    // e2e-files is on disk but not in the start list: the script loads it.
    options.ConfigToml = "[server]\n    log_level = 3\n    max_players = 17\n[world]\n"
                         "    map = \"kelvo-world::BlankMap\"\n    packages = [\"e2e-remote-events\"]\n";
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    EXPECT_TRUE(server.HasLog("E2E-SETTINGS kelvo world server|" + std::to_string(server.Port()) + "|" +
                              std::to_string(server.QueryPort()) + "|17|kelvo-world::BlankMap"))
        << server.Output();
    // The built-in texts ran clean in the package.
    EXPECT_FALSE(server.HasLog("Lua Error")) << server.Output();

    Player p(76561190000000107ull);
    ASSERT_TRUE(p.Join(server, "watcher"));
    auto signal = [&](uint8_t kind, const std::string& name) {
        Bytes prefix{3, kind};
        PutText(prefix, name);
        return p.WaitFor(prefix, 5s).has_value();
    };
    struct Step
    {
        const char* word;
        std::vector<uint8_t> signals; // in order: 6 loaded, 7 unloaded
    };
    for (const Step& step : {Step{"load-files", {6}}, Step{"reload-files", {7, 6}}, Step{"unload-files", {7}}})
    {
        server.WriteLine(step.word);
        EXPECT_TRUE(server.WaitForLog(std::string("E2E-DONE ") + step.word, 5s)) << server.Output();
        for (uint8_t kind : step.signals)
            EXPECT_TRUE(signal(kind, "e2e-files")) << step.word << " " << int(kind) << "\n" << server.Output();
    }

    // Two requests in one tick: only the second map is travelled to.
    server.WriteLine("two-maps");
    EXPECT_TRUE(server.WaitForLog("Travelling to map 'kelvo-world::TestingMap'...", 10s)) << server.Output();
    EXPECT_FALSE(server.HasLog("NoSuchMapAtAll"));
    // The built-in texts run clean on the default map as well (its own map script aside).
    EXPECT_FALSE(server.HasLog("Lua Error on loading file 'INTERNAL")) << server.Output();
    ASSERT_TRUE(server.WaitForLog("E2E-SETTINGS", 10s, *server.WaitForLog("Travelling to map")));

    // A persisted name survives the restart exactly.
    server.WriteLine("rename");
    ASSERT_TRUE(server.WaitForLog("E2E-DONE rename", 5s));
    server.WriteLine("script-stop");
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << server.Output();
    EXPECT_TRUE(status->Exited);
    EXPECT_EQ(status->Code, 0);

    ServerOptions again = WithPackages({"e2e-remote-events"});
    again.ConfigToml = ReadFile(fs::path(server.Folder()) / "Config.toml");
    ServerProcess second(again);
    ASSERT_TRUE(Started(second));
    EXPECT_TRUE(second.WaitForLog("E2E-SETTINGS a\"b\\c|", 5s)) << second.Output();
    StopWithExitZero(second);
}

TEST(IntegrationE2E, TriggerOverlapsReachScriptsFromTheServersPassAndFromItsAuthority)
{
    ServerProcess server(WithPackages({"e2e-trigger"}));
    ASSERT_TRUE(Started(server));
    Player p(76561190000000111ull);
    ASSERT_TRUE(p.Join(server, "walker"));
    // Read from the log line itself: the captured standard output may not have caught up with it yet.
    const auto at = server.WaitForLog("E2E-IDS ", 5s);
    ASSERT_TRUE(at.has_value()) << server.Output();
    const std::string line = server.LogLines().at(*at);
    std::istringstream ids(line.substr(line.find("E2E-IDS ") + 8));
    uint32_t zone = 0, outside = 0, inside = 0;
    ids >> zone >> outside >> inside;
    ASSERT_NE(inside, 0u) << line;

    // The trigger thread's pass finds the prop inside; the trigger's tick fires the event.
    EXPECT_TRUE(server.WaitForLog("E2E-BEGIN " + std::to_string(inside), 5s)) << server.Output();

    // The player holds the trigger's authority and reports overlaps it saw: they fire at once.
    const auto report = [&](uint8_t method, uint32_t actor) {
        Bytes m{2, 0, 0, 0};
        m.resize(16);
        std::memcpy(m.data() + 4, &zone, 4);
        m[8] = method;
        std::memcpy(m.data() + 12, &actor, 4);
        p.client.Send(m);
    };
    report(23, outside);
    EXPECT_TRUE(server.WaitForLog("E2E-BEGIN " + std::to_string(outside), 5s)) << server.Output();
    report(24, outside);
    EXPECT_TRUE(server.WaitForLog("E2E-END " + std::to_string(outside), 5s)) << server.Output();

    // The server never sends the overlap methods to clients.
    p.client.Pump(200ms);
    for (const ClientEvent& ev : p.client.Events())
    {
        if (HasPrefix(ev, {2}) && U32At(ev.data, 4) == zone)
        {
            EXPECT_TRUE(ev.data[8] != 23 && ev.data[8] != 24);
        }
    }
    StopWithExitZero(server);
}

// ---- the wiring of the server program ------------------------------------------------------------
//
// Each hook the server program installs, shown reached in the running server: a row names the
// hooks and the step whose outcome they make happen. The last test checks that the rows name every
// hook of every table, so a new hook comes with its row.

namespace
{
struct WiringRow
{
    std::vector<std::string> hooks;
    std::function<::testing::AssertionResult()> step;
};

// The number after `marker` in the last log line holding it (0 when none).
uint32_t LastNumberAfter(const ServerProcess& server, const std::string& marker)
{
    uint32_t number = 0;
    for (const std::string& line : server.LogLines())
        if (const auto at = line.find(marker); at != std::string::npos)
            number = static_cast<uint32_t>(std::strtoul(line.c_str() + at + marker.size(), nullptr, 10));
    return number;
}

// Runs the rows in order; together they must name exactly the hooks `shown` lists.
void RunRows(const std::vector<WiringRow>& rows, const std::vector<std::string>& shown)
{
    std::set<std::string> named;
    for (const WiringRow& row : rows)
    {
        std::string names;
        for (const std::string& hook : row.hooks)
            names += hook + " ";
        named.insert(row.hooks.begin(), row.hooks.end());
        SCOPED_TRACE(names);
        EXPECT_TRUE(row.step());
    }
    EXPECT_EQ(named, std::set<std::string>(shown.begin(), shown.end()));
}

const std::vector<std::string> kShownByServerRun = {"LoadPackagesAndAssets",
                                                    "ContentSeams.load_package",
                                                    "PackageServices.register_server_classes",
                                                    "PackageServices.register_script_classes",
                                                    "ContentSeams.set_batch_loading",
                                                    "FireServerEvent",
                                                    "ContentSeams.loaded_package_count",
                                                    "ContentSeams.force_no_map_script",
                                                    "ContentSeams.check_depot_updates",
                                                    "StartHttpServer",
                                                    "PackageRequirementsCollector",
                                                    "RequirementsRebuiltCallback",
                                                    "TickPackages",
                                                    "PackageServices.create_service_objects",
                                                    "PackageServices.find_service_object",
                                                    "PackageServices.tick_timers",
                                                    "FireEntityEvent",
                                                    "EntityTick",
                                                    "ReleaseScriptObject",
                                                    "PackageServices.deliver_http_results",
                                                    "CreateScriptObject",
                                                    "DispatchRemoteEvent",
                                                    "PlayerScriptObject",
                                                    "ResolveEntity",
                                                    "InvokeEntityMethod",
                                                    "IsPackageLoaded",
                                                    "WhyPackageNotLoaded",
                                                    "LoadPackage",
                                                    "PackageServices.announce_existing_objects",
                                                    "SendScriptingFilesRequirements",
                                                    "RunPackageScript",
                                                    "HotReloadPackage",
                                                    "ReloadPackage",
                                                    "ReloadAllPackages",
                                                    "HotReloadAllPackages",
                                                    "UnloadPackage",
                                                    "PackageServices.destroy_package_entities",
                                                    "PackageServices.release_service_objects",
                                                    "StopHttpServer",
                                                    "UnloadAllPackages"};
const std::vector<std::string> kShownByOtherRuns = {
    "ContentSeams.request_stop", "PackageServices.install_from_depot", "ContentSeams.install_from_depot",
    "KelvoHTTPServer.HeartbeatHandler"};
} // namespace

TEST(WiringE2E, EveryHookTheServerInstallsIsReachedInOneRun)
{
    ServerOptions options = WithPackages({"e2e-wiring", "e2e-wiring-late"});
    options.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                         "    packages = [\"e2e-wiring\"]\n";
    ServerProcess server(options);
    ASSERT_TRUE(Started(server));
    httplib::Client http("127.0.0.1", server.Port());
    http.set_tcp_nodelay(true);
    http.set_connection_timeout(2);
    Player p(76561190000000121ull);

    std::size_t from = 0;
    // The step's log line, after the previous step's line.
    const auto line = [&](const std::string& text) -> ::testing::AssertionResult
    {
        const auto at = server.WaitForLog(text, 10s, from);
        if (!at) return ::testing::AssertionFailure() << "no line '" << text << "'\n" << server.Output();
        from = *at + 1;
        return ::testing::AssertionSuccess();
    };
    const auto console = [&](const std::string& command, const std::string& text)
    {
        server.WriteLine(command);
        return line(text);
    };
    uint32_t lateProp = 0;

    const std::vector<WiringRow> rows = {
        {{"LoadPackagesAndAssets", "ContentSeams.load_package", "PackageServices.register_server_classes",
          "PackageServices.register_script_classes"},
         [&] { return line("WIRING-LOADED"); }},
        {{"ContentSeams.set_batch_loading"}, [&] { return line("WIRING-LOAD-EVENT"); }},
        {{"ContentSeams.loaded_package_count"},
         [&]
         {
             return server.HasLog("No Package loaded.")
                        ? ::testing::AssertionFailure() << "counted no package"
                        : ::testing::AssertionSuccess();
         }},
        {{"ContentSeams.force_no_map_script"},
         [&]
         {
             return server.HasLog("Ignoring Map Script as requested.")
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << server.Output();
         }},
        {{"ContentSeams.check_depot_updates"},
         [&]
         {
             return server.HasLog("Checking local installed Package for updates...")
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << server.Output();
         }},
        {{"FireServerEvent"}, [&] { return line("WIRING-START"); }},
        {{"StartHttpServer"},
         [&]
         {
             auto root = http.Get("/");
             if (!root || root->body != "kelvo world server")
                 return ::testing::AssertionFailure() << "the file server does not answer";
             return ::testing::AssertionSuccess();
         }},
        // The collector lists the package's shared file; the callback publishes the total (no
        // outside reader: reached by the same rebuild).
        {{"PackageRequirementsCollector", "RequirementsRebuiltCallback"},
         [&]
         {
             auto requirements = http.Get("/requirements");
             if (!requirements ||
                 requirements->body.find("e2e-wiring\\Shared\\Index.lua") == std::string::npos)
                 return ::testing::AssertionFailure() << "the package's file is not listed";
             return ::testing::AssertionSuccess();
         }},
        {{"TickPackages", "PackageServices.create_service_objects", "PackageServices.find_service_object",
          "PackageServices.tick_timers"},
         [&] { return line("WIRING-TIMER"); }},
        // A prop with a short life: its spawn event, the tick that ends it, its release.
        {{"FireEntityEvent", "EntityTick", "ReleaseScriptObject"},
         [&]
         {
             const std::string id = std::to_string(LastNumberAfter(server, "WIRING-SHORT "));
             if (!server.WaitForLog("WIRING-SPAWN " + id, 5s))
                 return ::testing::AssertionFailure() << "no spawn event";
             if (!server.WaitForLog("WIRING-DESTROY " + id, 5s))
                 return ::testing::AssertionFailure() << "the life span never ran out";
             return ::testing::AssertionSuccess();
         }},
        {{"PackageServices.deliver_http_results"},
         [&] { return console("wire http", "WIRING-HTTP 200 kelvo world server"); }},
        {{"CreateScriptObject"},
         [&]
         {
             ::testing::AssertionResult joined = p.Join(server, "wirer");
             return joined ? line("WIRING-PLAYER Player") : joined;
         }},
        // A remote event with an entity: the sender's Player object first, the entity resolved, and
        // the script's answer carries the entity's id back.
        {{"DispatchRemoteEvent", "PlayerScriptObject", "ResolveEntity"},
         [&]
         {
             const uint32_t inside = LastNumberAfter(server, "WIRING-INSIDE ");
             Bytes event{5};
             PutText(event, "wire");
             PutU32(event, 1);
             event.push_back(4);
             PutU32(event, inside);
             p.client.Send(event);
             ::testing::AssertionResult reached = line("WIRING-REMOTE Player " + std::to_string(inside));
             if (!reached) return reached;
             Bytes answer{5};
             PutText(answer, "wire-back");
             PutU32(answer, 1);
             answer.push_back(4);
             PutU32(answer, inside);
             if (!p.client.WaitFor([&](const ClientEvent& ev) { return IsMessage(ev, answer); }, 5s))
                 return ::testing::AssertionFailure() << "no answer with the entity's id";
             return ::testing::AssertionSuccess();
         }},
        // A method call on the caller's own controller that only scripts may make: the entity's
        // method table hears it and refuses.
        {{"InvokeEntityMethod"},
         [&]
         {
             Bytes call{2, 0, 0, 0};
             PutU32(call, p.entity);
             call.insert(call.end(), {4, 0, 0, 0, 1});
             p.client.Send(call);
             return line("Function: UnPossess. Client: " + std::to_string(p.handle) + ".");
         }},
        // A command for a package whose folder is there but which is not loaded says so.
        {{"WhyPackageNotLoaded"},
         [&]
         {
             return console("package reload e2e-wiring-late",
                            "Package 'e2e-wiring-late' is not loaded! Use 'package load e2e-wiring-late' to load it.");
         }},
        // A package loaded from the console sees the props that exist, and the clients get the
        // new file list.
        {{"IsPackageLoaded", "LoadPackage", "PackageServices.announce_existing_objects",
          "SendScriptingFilesRequirements"},
         [&]
         {
             p.client.TakeEvents();
             ::testing::AssertionResult loaded =
                 console("package load e2e-wiring-late", "WIRING-LATE-LOADED ");
             if (!loaded) return loaded;
             if (LastNumberAfter(server, "WIRING-LATE-LOADED ") == 0)
                 return ::testing::AssertionFailure() << "the late package saw no prop";
             if (!p.WaitFor({3, 14})) return ::testing::AssertionFailure() << "no file list after the load";
             return ::testing::AssertionSuccess();
         }},
        {{"RunPackageScript"},
         [&] { return console("package run e2e-wiring-late print('WIRING-RUN')", "WIRING-RUN"); }},
        {{"HotReloadPackage"},
         [&]
         { return console("package hotreload e2e-wiring-late", "Package 'e2e-wiring-late' hot reloaded."); }},
        {{"ReloadPackage"},
         [&]
         {
             ::testing::AssertionResult unloaded =
                 console("package reload e2e-wiring-late", "WIRING-LATE-UNLOAD");
             return unloaded ? line("WIRING-LATE-LOADED ") : unloaded;
         }},
        {{"ReloadAllPackages"},
         [&]
         {
             ::testing::AssertionResult unloaded = console("package reload all", "WIRING-UNLOAD");
             return unloaded ? line("WIRING-LOADED") : unloaded;
         }},
        {{"HotReloadAllPackages"},
         [&] { return console("package hotreload all", "Package 'e2e-wiring' hot reloaded."); }},
        // The package's own prop goes with it (the services it held are released in the same
        // unload, with no outside trace of their own).
        {{"UnloadPackage", "PackageServices.destroy_package_entities",
          "PackageServices.release_service_objects"},
         [&]
         {
             lateProp = LastNumberAfter(server, "WIRING-LATE-PROP ");
             ::testing::AssertionResult unloaded =
                 console("package unload e2e-wiring-late", "WIRING-LATE-UNLOAD");
             return unloaded ? line("WIRING-DESTROY " + std::to_string(lateProp)) : unloaded;
         }},
        // The stop handler holds the stop for a moment: by then the file server is closed.
        {{"StopHttpServer", "UnloadAllPackages"},
         [&]
         {
             ::testing::AssertionResult stopping = console("stop", "WIRING-STOP");
             if (!stopping) return stopping;
             httplib::Client late("127.0.0.1", server.Port());
             late.set_connection_timeout(1);
             if (auto answer = late.Get("/"); answer && !server.HasLog("WIRING-STOP-DONE"))
                 return ::testing::AssertionFailure() << "the file server still answers while stopping";
             ::testing::AssertionResult unloaded = line("WIRING-UNLOAD");
             if (!unloaded) return unloaded;
             const auto status = server.WaitExit(15s);
             if (!status || !status->Exited || status->Code != 0)
                 return ::testing::AssertionFailure() << "the server did not stop cleanly";
             return ::testing::AssertionSuccess();
         }},
    };
    RunRows(rows, kShownByServerRun);
    EXPECT_FALSE(server.HasLog("No provider for the hook")) << server.Output();
}

// Hooks whose effect needs a server run of its own: a map that does not exist stops the server; a
// missing package and a missing asset pack are asked of the Depot (here an address that refuses)
// before they are reported missing; a local server kept alive by its client's heartbeats.
TEST(WiringE2E, HooksThatNeedARunOfTheirOwn)
{
    const std::vector<WiringRow> rows = {
        {{"ContentSeams.request_stop"},
         []
         {
             ServerOptions options;
             options.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"nowhere::Nothing\"\n";
             ServerProcess server(options);
             if (!server.Start()) return ::testing::AssertionFailure() << "the server did not start";
             const auto status = server.WaitExit(20s);
             if (!status ||
                 !server.HasLog("Invalid Map Asset! Could not find Asset Pack! Closing the server..."))
                 return ::testing::AssertionFailure() << "the server did not stop by itself\n"
                                                      << server.Output();
             return ::testing::AssertionSuccess();
         }},
        {{"PackageServices.install_from_depot", "ContentSeams.install_from_depot"},
         []
         {
             ServerOptions options;
             options.Args = {"--auto_download", "1"};
             options.ConfigToml =
                 "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                 "    packages = [\"e2e-absent\"]\n    assets = [\"absent-pack\"]\n";
             ServerProcess server(options);
             if (!Started(server)) return ::testing::AssertionFailure() << "the server did not start";
             ::testing::AssertionResult result = ::testing::AssertionSuccess();
             std::string missing;
             if (!ServerProcess::InOrder(
                     server.LogLines(),
                     {"Failed to find Package 'e2e-absent' in the Depot. Is it local?",
                      "Failed to load Package 'e2e-absent'. Folder not found!",
                      "Failed to find Asset Pack 'absent-pack' in the Depot. Is it local?",
                      "Asset Pack 'absent-pack' not found"},
                     &missing))
                 result = ::testing::AssertionFailure() << "missing '" << missing << "'\n" << server.Output();
             StopWithExitZero(server);
             return result;
         }},
        {{"KelvoHTTPServer.HeartbeatHandler"},
         []
         {
             ServerOptions options;
             options.Args = {"--local_server", "1"};
             ServerProcess server(options);
             if (!Started(server)) return ::testing::AssertionFailure() << "the server did not start";
             // Without heartbeats a local server closes itself after 30 s.
             httplib::Client http("127.0.0.1", server.Port());
             http.set_tcp_nodelay(true);
             const auto until = std::chrono::steady_clock::now() + 36s;
             while (std::chrono::steady_clock::now() < until && server.Running())
             {
                 http.Post("/heartbeat", "", "text/plain");
                 std::this_thread::sleep_for(2s);
             }
             const bool alive = server.Running();
             StopWithExitZero(server);
             if (!alive)
                 return ::testing::AssertionFailure() << "the heartbeats did not keep it running\n"
                                                      << server.Output();
             return ::testing::AssertionSuccess();
         }},
    };
    RunRows(rows, kShownByOtherRuns);
}

// The rows above name every hook of every table that the start-up check reads. In this process
// nothing was installed, so the check's lists hold them all.
TEST(WiringE2E, TheRowsNameEveryHook)
{
    std::set<std::string> every;
    for (const auto& names : {kelvo::network::UnprovidedHooks(), kelvo::entities::UnprovidedEntityHooks(),
                              UnprovidedPackageServices(), UnprovidedContentSeams()})
        every.insert(names.begin(), names.end());
    std::set<std::string> shown(kShownByServerRun.begin(), kShownByServerRun.end());
    shown.insert(kShownByOtherRuns.begin(), kShownByOtherRuns.end());
    EXPECT_EQ(shown, every);
}

namespace
{
// The character's holding, grabbing and riding methods, by id.
constexpr uint8_t kPickUp = 48, kDrop = 49, kGrab = 50, kUnGrab = 51, kEnterVehicle = 52, kLeaveVehicle = 53;
// Where the construction record of a character's spawn message keeps its vehicle and seat.
constexpr std::size_t kVehicleAt = kHeaderSize + 160;
constexpr std::size_t kSeatAt = kHeaderSize + 164;

// The number after "<key>" in the server's output (0 when absent).
uint32_t NumberAfter(const std::string& output, const std::string& key)
{
    const std::size_t at = output.find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(output.substr(at + key.size())));
}
} // namespace

// Two joined players take, grab and ride through their characters' network methods; what they
// send is a request (the "Interact" veto and the attempt events run), one tries to enter the
// driver's seat by force and to eject the driver, both are refused, the server stays up and a
// later player sees who sits where.
TEST(IntegrationE2E, PlayersHoldGrabAndRideAndCannotForceTheirWay)
{
    ServerProcess server(WithPackages({"e2e-garage"}));
    ASSERT_TRUE(Started(server));
    Player amy(76561190000000301ull), ben(76561190000000302ull);
    ASSERT_TRUE(amy.Join(server, "amy"));
    ASSERT_TRUE(server.WaitForLog("GARAGE-CHARACTER amy ", 5s)) << server.Output();
    ASSERT_TRUE(ben.Join(server, "ben"));
    ASSERT_TRUE(server.WaitForLog("GARAGE-CHARACTER ben ", 5s)) << server.Output();
    const std::string output = server.LogText();
    const uint32_t amyCharacter = NumberAfter(output, "GARAGE-CHARACTER amy ");
    const uint32_t benCharacter = NumberAfter(output, "GARAGE-CHARACTER ben ");
    const uint32_t car = NumberAfter(output, "car="), gun = NumberAfter(output, "gun="),
                   box = NumberAfter(output, "box="), stiff = NumberAfter(output, "stiff=");
    ASSERT_TRUE(amyCharacter && benCharacter && car && gun && box && stiff) << output;

    const auto entity = [](uint32_t id) { return [id](kelvo::network::NetWriter& w) { w.Write(id); }; };
    struct Step
    {
        const char* what;
        Player* who;
        Bytes message;
        std::vector<std::string> lines; // in this order, after the step is sent
    };
    const Step steps[] = {
        {"a pick-up that claims to be an order still asks", &amy,
         EntityCall(amyCharacter, kPickUp, [&](auto& w) { entity(gun)(w); w.Write(uint8_t{0}); }),
         {"GARAGE Interact amy gun", "GARAGE PickUp amy gun"}},
        {"a requested drop", &amy, EntityCall(amyCharacter, kDrop, [](auto& w) { w.Write(uint8_t{1}); }),
         {"GARAGE Drop amy gun true"}},
        {"a grab of a prop scripts made stiff", &amy,
         EntityCall(amyCharacter, kGrab, [&](auto& w) { entity(stiff)(w); w.Write(uint8_t{0}); }),
         {"Grab: This Prop can't be grabbed by this Character! Ignoring it."}},
        {"a grab", &amy, EntityCall(amyCharacter, kGrab, [&](auto& w) { entity(box)(w); w.Write(uint8_t{1}); }),
         {"GARAGE Interact amy box", "GARAGE GrabProp amy box"}},
        {"a release", &amy,
         EntityCall(amyCharacter, kUnGrab, [](auto& w) { w.WriteVector(kelvo::structs::Vector{0, 0, 10}); }),
         {"GARAGE UnGrabProp amy box"}},
        {"amy drives", &amy,
         EntityCall(amyCharacter, kEnterVehicle, [&](auto& w) { entity(car)(w); w.Write(int32_t{0}); w.Write(uint8_t{0}); }),
         {"GARAGE AttemptEnter amy 0", "GARAGE EnterVehicle amy 0"}},
        {"ben forces his way into the driver's seat", &ben,
         EntityCall(benCharacter, kEnterVehicle, [&](auto& w) { entity(car)(w); w.Write(int32_t{0}); w.Write(uint8_t{1}); }),
         {"GARAGE AttemptEnter ben 0",
          "EnterVehicle: Can't enter vehicle because it has already a passenger in that seat!"}},
        {"ben ejects the driver through her character", &ben,
         EntityCall(amyCharacter, kLeaveVehicle, [](auto& w) { w.Write(uint8_t{1}); }),
         {"Function: LeaveVehicle. Client: " + std::to_string(ben.handle) + "."}},
        {"ben moves her character into another seat", &ben,
         EntityCall(amyCharacter, kEnterVehicle, [&](auto& w) { entity(car)(w); w.Write(int32_t{2}); w.Write(uint8_t{1}); }),
         {"Function: EnterVehicle. Client: " + std::to_string(ben.handle) + "."}},
        {"ben takes a free seat", &ben,
         EntityCall(benCharacter, kEnterVehicle, [&](auto& w) { entity(car)(w); w.Write(int32_t{1}); w.Write(uint8_t{0}); }),
         {"GARAGE AttemptEnter ben 1", "GARAGE EnterVehicle ben 1"}},
    };
    std::size_t from = server.LogLines().size();
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        // Refusal lines a connection causes are limited to a few a second: pace the steps.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(s.who->client.Send(s.message));
        for (const std::string& line : s.lines)
        {
            const auto at = server.WaitForLog(line, 5s, from);
            ASSERT_TRUE(at.has_value()) << line << "\n" << server.Output();
            from = *at + 1;
        }
        ASSERT_TRUE(server.Running());
    }
    // Nobody was pushed out: amy still drives, and her player simulates the car.
    EXPECT_FALSE(server.HasLog("GARAGE LeaveVehicle")) << server.Output();
    const Bytes carAuthority{2, 0, 0, 0, static_cast<uint8_t>(car), static_cast<uint8_t>(car >> 8),
                             static_cast<uint8_t>(car >> 16), static_cast<uint8_t>(car >> 24), 0, 0, 0, 0, 1};
    EXPECT_TRUE(amy.client.WaitFor([&](const ClientEvent& ev) { return HasPrefix(ev, carAuthority); }, 5s))
        << server.Output();

    // An honest newcomer is served and told who sits where.
    Player late(76561190000000303ull);
    ASSERT_TRUE(late.Join(server, "late"));
    auto benSpawn = late.client.WaitFor(
        [&](const ClientEvent& ev) { return IsCharacterSpawn(ev) && U32At(ev.data, 4) == benCharacter; }, 5s);
    ASSERT_TRUE(benSpawn.has_value()) << server.Output();
    EXPECT_EQ(U32At(benSpawn->data, kVehicleAt), car);
    EXPECT_EQ(U32At(benSpawn->data, kSeatAt), 1u);

    // Amy gets out when she asks.
    ASSERT_TRUE(amy.client.Send(EntityCall(amyCharacter, kLeaveVehicle, [](auto& w) { w.Write(uint8_t{0}); })));
    EXPECT_TRUE(server.WaitForLog("GARAGE LeaveVehicle amy 0", 5s, from)) << server.Output();
    StopWithExitZero(server);
}
