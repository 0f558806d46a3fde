// The static script classes Server, Events and Assets through the real Lua engine: argument checks
// and positions, settings and their persistence, server values shared between packages, user and
// remote events, chat lines, the package and map requests the tick performs, and the asset lists.
#include "ApiTestSupport.h"

#include "content/AssetPack.h"
#include "content/ContentLoading.h"
#include "content/MapConfig.h"
#include "content/Requirements.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"
#include "network/KelvoServer.h"
#include "network/ScriptWire.h"
#include "platform/steam/GameServer.h"
#include "scripting/api/SServer.h"

#include <gtest/gtest.h>

#include "network/Seams.h"

#include <algorithm>
#include <fstream>
#include <memory>

namespace
{
using namespace kelvo::test;

// Records what goes to one connection as well as what is broadcast.
class TwoWayRecorder final : public kelvo::network::MessageSink
{
  public:
    // A broadcast is stored with target 0, so it looks the same as a send to connection 0.
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override
    {
        sent.push_back({0, {data, data + size}, flags});
    }
    // Returns 1 for every send.
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override
    {
        sent.push_back({connection, {data, data + size}, flags});
        return 1;
    }
    struct Message
    {
        // The connection a message went to, or 0 for a broadcast.
        uint32_t target;
        std::vector<uint8_t> bytes;
        int32_t flags;
    };
    std::vector<Message> sent;
};

// Fixture that puts back the global state each test touches: ServerConfig, the shared server
// values, the message sink, the server object, the asset packs and the map config.
class StaticClassTest : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        // Kept so that TearDown can undo every setter the scripts call.
        saved_ = ServerConfig;
        // Server values are shared by all packages and outlive them, so each test starts with
        // none.
        kelvo::api::ServerValues().clear();
        kelvo::network::SetMessageSink(&sink);
    }
    void TearDown() override
    {
        // Packages are unloaded first, while the server object still exists. g_Server is cleared
        // together with the reset so it never points at the freed server.
        UnloadAllPackages();
        server_.reset();
        g_Server = nullptr;
        g_AssetPacks.clear();
        g_CurrentMapConfig = KelvoMapConfig();
        kelvo::api::ServerValues().clear();
        ServerConfig = saved_;
        ApiTest::TearDown();
    }
    // A server object for the functions that hand work to the tick (no network is opened).
    kelvo::network::KelvoServer& StartServerObject()
    {
        // The sink is installed again after the server object is built, so the recorder stays the
        // sink whatever construction installs.
        server_ = std::make_unique<kelvo::network::KelvoServer>();
        g_Server = server_.get();
        kelvo::network::SetMessageSink(&sink);
        return *server_;
    }
    // The error text of a failing script snippet ("<no error>" when it succeeds).
    static std::string Failure(const std::string& package, const std::string& call)
    {
        // Runs the call inside pcall. On success it returns "<no error>"; otherwise it returns the
        // error value, which EvalString hands back as text.
        const std::string code =
            "local ok, e = pcall(function() " + call + " end) return ok and '<no error>' or e";
        return EvalString(package, code);
    }
    void WriteAssetPack(const std::string& folder, const std::string& assets)
    {
        // Writes an Assets.toml with a fixed header and the given [assets] body, then loads the
        // pack. The ASSERT only leaves this helper, so the caller goes on even if loading fails.
        fs::create_directories(root_ / "Assets" / folder);
        std::ofstream(root_ / "Assets" / folder / "Assets.toml")
            << "[asset_pack]\nname = \"Pack " << folder << "\"\nauthor = \"someone\"\nversion = \"2.0.0\"\n"
            << "unreal_folder = \"X\"\nimage = \"\"\n[assets]\n"
            << assets;
        ASSERT_TRUE(LoadAssetPack(folder, "test"));
    }
    int ErrorLines() const
    {
        // Counts log lines that contain "Lua Error". Used to show that a package loaded without
        // script errors.
        int n = 0;
        for (const auto& line : ApiLogLines())
            n += line.text.find("Lua Error") != std::string::npos ? 1 : 0;
        return n;
    }

    TwoWayRecorder sink;
    KelvoServerConfig saved_;
    std::unique_ptr<kelvo::network::KelvoServer> server_;
};

// In a static call the first argument is the 1st parameter, because there is no self. Each refusal
// text is matched exactly, including the newline at the end of the max-players message, and both 0
// and 1000 are refused.
TEST_F(StaticClassTest, ArgumentCountsAndPositionsCountTheFirstArgumentAsTheFirst)
{
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    const struct
    {
        const char* call;
        const char* error;
    } cases[] = {
        {"Server.GetPort(1)", "Incorrect number of arguments. Method 'GetPort'. Expected only 0, got 1."},
        {"Server.SetName()", "Incorrect number of arguments. Method 'SetName'. Expected at least 1, got 0."},
        {"Server.ChangeMap(nil)",
         "Error on calling method 'ChangeMap': Expected 'string', got 'nil' in the 1st parameter."},
        {"Server.SetName('x', nil)",
         "Error on calling method 'SetName': Expected 'boolean', got 'nil' in the 2nd parameter."},
        {"Events.CallRemote('e')",
         "Incorrect number of arguments. Method 'CallRemote'. Expected at least 2, got 1."},
        {"Events.CallRemote('e', 5)",
         "Error on calling method 'CallRemote': Expected 'Player', got 'number' in the 2nd parameter."},
        {"Events.Call(7)",
         "Error on calling method 'Call': Expected 'string', got 'number' in the 1st parameter."},
        {"Assets.GetSounds(true)",
         "Error on calling method 'GetSounds': Expected 'string', got 'boolean' in the 1st parameter."},
        {"File.Exists(5)",
         "Error on calling method 'Exists': Expected 'string', got 'number' in the 1st parameter."},
        {"Server.SetMaxPlayers(0)",
         "Error on calling method 'SetMaxPlayers': Max Players must be between 1 and 999!\n"},
        {"Server.SetMaxPlayers(1000)",
         "Error on calling method 'SetMaxPlayers': Max Players must be between 1 and 999!\n"},
        {"Server.SetValue('k', print)",
         "Error on calling method 'SetValue': It is not possible to store functions with SetValue()!"},
        {"Server.SetValue('k', {a = {b = {print}}})",
         "Error on calling method 'SetValue': It is not possible to store functions with SetValue()!"},
        {"Server.GetMapConfig_I(1, 2)",
         "Incorrect number of arguments. Method 'GetMapConfig_I'. Expected only 0, got 2."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Failure("st-a", c.call), c.error) << c.call;
    // Refused calls changed nothing.
    EXPECT_EQ(EvalInt("st-a", "return Server.GetMaxPlayers()"), ServerConfig.max_players);
    // Neither SetValue refusal, including the one with a function three tables deep, stored
    // anything under 'k'.
    EXPECT_TRUE(kelvo::api::ServerValues().empty());
}

TEST_F(StaticClassTest, GettersFollowTheSettingsAndSettersChangeThem)
{
    // Set before the package loads; the getters below must return these values.
    ServerConfig.name = "alpha";
    ServerConfig.description = "desc";
    ServerConfig.port = 7001;
    ServerConfig.query_port = 7002;
    ServerConfig.max_players = 12;
    ServerConfig.announce = false;
    ServerConfig.map = "desert-pack::Desert";
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    const struct
    {
        const char* code;
        const char* expected;
    } cases[] = {
        {"return Server.GetName()", "alpha"},
        {"return Server.GetDescription()", "desc"},
        {"return tostring(Server.GetPort()) .. '/' .. tostring(Server.GetQueryPort())", "7001/7002"},
        {"return tostring(Server.GetMaxPlayers())", "12"},
        {"return tostring(Server.IsAnnounced())", "false"},
        {"return Server.GetMap()", "desert-pack::Desert"},
        {"return Server.GetVersion()", "1.3.0"},
        {"return Server.GetIP()", ""},
        {"Server.SetName('beta') return Server.GetName()", "beta"},
        {"Server.SetDescription('d2') return Server.GetDescription()", "d2"},
        {"Server.SetMaxPlayers(999) return tostring(Server.GetMaxPlayers())", "999"},
        {"Server.SetMaxPlayers(1) return tostring(Server.GetMaxPlayers())", "1"},
    };
    // Each setter case reads its value back through the matching getter; 999 and 1 are the
    // accepted edges of the max-players range.
    for (const auto& c : cases)
        EXPECT_EQ(EvalString("st-a", c.code), c.expected) << c.code;

    // The password and its hash change together; no setter without the flag touches the file.
    EvalString("st-a", "Server.SetPassword('secret') Server.SetLogo('logo.png')");
    EXPECT_EQ(ServerConfig.password, "secret");
    // The hash is computed when the password is set, so both fields change in one call.
    EXPECT_EQ(ServerConfig.password_hash, Hash31("secret"));
    EXPECT_EQ(ServerConfig.logo, "logo.png");
    EvalString("st-a", "Server.SetPassword('')");
    // An empty password clears the hash to 0.
    EXPECT_EQ(ServerConfig.password_hash, 0u);
    // Without the persist flag, no Config.toml is written.
    EXPECT_FALSE(fs::exists(root_ / "Config.toml"));
}

TEST_F(StaticClassTest, PersistedSettingsReadBackExactlyAndKeepThePasswordOutOfTheLog)
{
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    EXPECT_EQ(Failure("st-a", R"(Server.SetName('a"b\\c', true) Server.SetPassword('pw-9f3k', true))"),
              "<no error>");
    ASSERT_TRUE(fs::exists(root_ / "Config.toml"));
    // The file holds the password, so others get no read permission on it.
    EXPECT_EQ(fs::status(root_ / "Config.toml").permissions() & fs::perms::others_read, fs::perms::none);
    // Reset to defaults first, so the values can only come from the file.
    ServerConfig = KelvoServerConfig{};
    LoadConfig("Config.toml");
    EXPECT_EQ(ServerConfig.name, "a\"b\\c");
    EXPECT_EQ(ServerConfig.password, "pw-9f3k");
    // The password never appears in any log line.
    for (const auto& line : ApiLogLines())
        EXPECT_EQ(line.text.find("pw-9f3k"), std::string::npos) << line.text;
}

TEST_F(StaticClassTest, ServerValuesAreSharedAndEveryChangeReachesEveryPackage)
{
    // Both packages record every ValueChange_I in order, to show that one change reaches all
    // packages.
    const std::string watcher = R"(
seen = ''
Server.Subscribe('ValueChange_I', function(k, v) seen = seen .. k .. '=' .. tostring(v) .. ';' end)
)";
    ASSERT_NE(LoadScript("st-a", watcher), nullptr) << AllLines();
    ASSERT_NE(LoadScript("st-b", watcher), nullptr) << AllLines();
    EvalString("st-a", "Server.SetValue('round', 5)");
    EXPECT_EQ(EvalInt("st-b", "return Server.GetValue('round')"), 5);
    EXPECT_EQ(EvalInt("st-b", "return Server.GetValue('round', 7)"), 5);
    // Setting nil removes the key. Setting nil on a key never stored still raises a change, as
    // "never=nil" shows.
    EvalString("st-b", "Server.SetValue('round', nil) Server.SetValue('never', nil)");
    // With the key gone, the default 7 is returned; without a default the result is nil.
    EXPECT_EQ(EvalInt("st-a", "return Server.GetValue('round', 7)"), 7);
    EXPECT_EQ(EvalString("st-a", "return tostring(Server.GetValue('round'))"), "nil");
    for (const char* package : {"st-a", "st-b"})
        EXPECT_EQ(EvalString(package, "return seen"), "round=5;round=nil;never=nil;") << package;
    // Entities are kept as their ids: every package reads the shared object back, and an entity
    // destroyed since reads as absent.
    EvalString("st-a", "prop = Prop(Vector(), Rotator(), 'm') Server.SetValue('prop', prop)");
    EXPECT_EQ(EvalInt("st-b", "return Server.GetValue('prop'):GetID()"),
              EvalInt("st-a", "return prop:GetID()"));
    EvalString("st-a", "prop:Destroy()");
    EXPECT_EQ(EvalString("st-b", "return tostring(Server.GetValue('prop', 'gone'))"), "gone");
    // A table travels as a copy: changing the script's table later changes nothing stored.
    EXPECT_EQ(
        EvalString(
            "st-a",
            "local t = {x = 1} Server.SetValue('t', t) t.x = 2 return tostring(Server.GetValue('t').x)"),
        "1");
}

// Events.Call returns the logical and of every handler's result in every package, and true when
// there is no handler.
TEST_F(StaticClassTest, EventsCallIsTheAndOfEveryPackageAndContainsFailures)
{
    ASSERT_NE(LoadScript("st-a", R"(
ran = 0
Events.Subscribe('vote', function(a, b) ran = ran + 1 return a == 1 and b == 'x' end)
Events.Subscribe('boom', function() error('broken handler') end)
Events.Subscribe('boom', function() ran = ran + 100 end)
)"),
              nullptr)
        << AllLines();
    ASSERT_NE(LoadScript("st-b", R"(
ran = 0
Events.Subscribe('vote', function() ran = ran + 1 return false end)
Events.Subscribe('boom', function() ran = ran + 1 return false end)
)"),
              nullptr)
        << AllLines();
    const struct
    {
        const char* call;
        const char* result;
        // Running totals of handler runs in each package after the call.
        int ranA, ranB;
    } cases[] = {
        {"Events.Call('nobody')", "true", 0, 0},
        {"Events.Call('vote', 1, 'x')", "false", 1, 1},
        // A's failing handler ends A's share (counted as true); B still runs and its false counts.
        {"Events.Call('boom')", "false", 1, 2},
    };
    for (const auto& c : cases)
    {
        // The call is made from st-a, but the handlers in st-b run too, as ranB shows.
        EXPECT_EQ(EvalString("st-a", std::string("return tostring(") + c.call + ")"), c.result) << c.call;
        EXPECT_EQ(EvalInt("st-a", "return ran"), c.ranA) << c.call;
        EXPECT_EQ(EvalInt("st-b", "return ran"), c.ranB) << c.call;
    }
    // The handler's error is logged with the event name, followed by its message.
    EXPECT_GE(FindLine("Lua Error on User Defined Event: 'boom':"), 0) << AllLines();
    EXPECT_GE(FindLine("broken handler"), 0);
}

TEST_F(StaticClassTest, RemoteEventsAndChatLinesHaveTheirWireForms)
{
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    sink.sent.clear(); // the package's own signals
    EvalString(
        "st-a",
        "Events.BroadcastRemote('e', 1, 'x') Events.BroadcastRemote('only') Server.BroadcastChatMessage('')");
    // Three messages in call order, all broadcast (target 0) with flags 8.
    ASSERT_EQ(sink.sent.size(), 3u);
    for (const auto& m : sink.sent)
    {
        EXPECT_EQ(m.target, 0u);
        EXPECT_EQ(m.flags, 8);
    }
    const std::vector<uint8_t>& event = sink.sent[0].bytes;
    ASSERT_GE(event.size(), 10u);
    // Kind 5, a 4-byte little-endian name length of 1, the name 'e', then a 4-byte argument count
    // of 2.
    EXPECT_EQ(std::vector<uint8_t>(event.begin(), event.begin() + 10),
              (std::vector<uint8_t>{5, 1, 0, 0, 0, 'e', 2, 0, 0, 0}));
    // Skipping the kind, the length and the name leaves the array. A Remaining of 0 shows that
    // nothing follows it.
    kelvo::network::NetReader reader(event.data(), event.size());
    reader.Skip(6);
    const std::vector<ScriptValue> values = kelvo::network::ReadScriptValueArray(reader);
    ASSERT_FALSE(reader.Failed());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].GetInteger(), 1);
    EXPECT_EQ(values[1].GetString(), "x");
    EXPECT_EQ(reader.Remaining(), 0u);
    // A name alone: 1 + 4 + n + 4 bytes with a zero count.
    EXPECT_EQ(sink.sent[1].bytes, (std::vector<uint8_t>{5, 4, 0, 0, 0, 'o', 'n', 'l', 'y', 0, 0, 0, 0}));
    // An empty chat line: kind, signal, zero length, sender 0.
    EXPECT_EQ(sink.sent[2].bytes, (std::vector<uint8_t>{3, 8, 0, 0, 0, 0, 0, 0, 0, 0}));

    // What does not fit the outgoing buffer is a script error and nothing is sent.
    sink.sent.clear();
    // A 1 MiB string is too large for the outgoing buffer with both kinds of message. The error is
    // raised before anything is sent, so the sink stays empty.
    for (const char* call : {"Server.BroadcastChatMessage(string.rep('x', 1048576))",
                             "Events.BroadcastRemote('big', string.rep('x', 1048576))"})
        EXPECT_NE(Failure("st-a", call).find("does not fit the outgoing network buffer"), std::string::npos)
            << call;
    EXPECT_TRUE(sink.sent.empty());
}

TEST_F(StaticClassTest, MapAndPackageRequestsWaitForTheTick)
{
    // The requests land in this server object's pending fields, which the test then reads.
    auto& server = StartServerObject();
    // An idle folder, a hidden folder and a loose file, to see which entries GetPackages(false)
    // lists.
    fs::create_directories(root_ / "Packages" / "idle-pkg");
    fs::create_directories(root_ / "Packages" / ".hidden");
    std::ofstream(root_ / "Packages" / "loose-file") << "x";
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    EvalString("st-a", "Server.ChangeMap('desert-pack::Desert') Server.ChangeMap('kelvo-world::BlankMap')");
    // Only the last map request is kept.
    EXPECT_EQ(server.PendingMap, "kelvo-world::BlankMap");

    EvalString("st-a",
               "Server.LoadPackage('idle-pkg') Server.LoadPackage('idle-pkg') Server.ReloadPackage('st-a') "
               "Server.UnloadPackage('st-a')");
    // A repeated load stays in the list twice. The reload and unload of the loaded st-a are both
    // queued.
    EXPECT_EQ(server.PendingLoads, (std::vector<std::string>{"idle-pkg", "idle-pkg"}));
    EXPECT_EQ(server.PendingReloads, std::vector<std::string>{"st-a"});
    EXPECT_EQ(server.PendingUnloads, std::vector<std::string>{"st-a"});
    // Refusals that only log leave the lists alone.
    EvalString(
        "st-a",
        "Server.LoadPackage('st-a') Server.UnloadPackage('idle-pkg') Server.ReloadPackage('idle-pkg')");
    EXPECT_GE(FindLine("Cannot load package 'st-a' because it's already loaded!"), 0);
    EXPECT_GE(FindLine("Package 'idle-pkg' not found for unloading!"), 0);
    EXPECT_GE(FindLine("Package 'idle-pkg' not found for reloading!"), 0);
    // The logged refusals left the load list at two entries.
    EXPECT_EQ(server.PendingLoads.size(), 2u);
    // Names that are unsafe as paths never reach a list or a log line.
    for (const char* name : {"", ".", "..", "../st-a", "a/b", "a\\\\b", ".hidden", "tab\\tname"})
        for (const char* fn : {"LoadPackage", "UnloadPackage", "ReloadPackage"})
            EXPECT_NE(Failure("st-a", std::string("Server.") + fn + "('" + name + "')")
                          .find("is not a package folder name"),
                      std::string::npos)
                << fn << " " << name;
    // In the loop above, "a\\\\b" reaches the Lua source as a\\b, a name with one backslash, and
    // "tab\\tname" becomes a real tab. None of the rejected names grew either list.
    EXPECT_EQ(server.PendingLoads.size(), 2u);
    EXPECT_EQ(server.PendingUnloads.size(), 1u);

    // GetPackages() and GetPackages(true) list the loaded packages. With false it lists package
    // folders, leaving out the hidden folder and the loose file.
    EXPECT_EQ(EvalString("st-a", "return table.concat(Server.GetPackages(), ',')"), "st-a");
    EXPECT_EQ(EvalString("st-a", "return table.concat(Server.GetPackages(true), ',')"), "st-a");
    EXPECT_EQ(EvalString("st-a", "return table.concat(Server.GetPackages(false), ',')"), "idle-pkg,st-a");
}

// A link under Packages/ that loops or leads nowhere is named and left out of the list; the other
// packages are listed as before.
TEST_F(StaticClassTest, GetPackagesPassesOverAnEntryThatCannotBeResolved)
{
    fs::create_directories(root_ / "Packages" / "idle-pkg");
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    const struct
    {
        const char* target;
        const char* reason;
    } kinds[] = {{"broken", "Too many levels of symbolic links"}, {"nowhere", "No such file or directory"}};
    // "broken" points at itself, which makes a loop; "nowhere" points at a missing path.
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.target);
        // Removes the previous pass's link so that the new one can be made.
        fs::remove(root_ / "Packages" / "broken");
        fs::create_symlink(kind.target, root_ / "Packages" / "broken");
        // The log position before the calls, so FindLine only looks at lines written in this pass.
        const int from = static_cast<int>(ApiLogLines().size());
        // The bad link is left out of the folder listing and does not stop idle-pkg and st-a from
        // being listed.
        EXPECT_EQ(EvalString("st-a", "return table.concat(Server.GetPackages(false), ',')"), "idle-pkg,st-a");
        EXPECT_EQ(EvalString("st-a", "return table.concat(Server.GetPackages(), ',')"), "st-a");
        EXPECT_GE(FindLine("Packages/broken' cannot be read (" + std::string(kind.reason) + "), it will not be listed.",
                           from),
                  0)
            << AllLines();
    }
}

TEST_F(StaticClassTest, AssetListsComeFromTheStoreInKeyOrder)
{
    // Sounds are written Zeta, Beta, Alpha to show that the lists come back in key order, not file
    // order.
    WriteAssetPack("zz-pack", "maps = {}\nsounds = { Zeta = \"S/Z\", Beta = \"S/B\", Alpha = \"S/A\" }\n"
                              "static_meshes = { M1 = \"M/1\" }\n");
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    // The built-in pack comes first, and the written pack second.
    EXPECT_EQ(
        EvalString("st-a",
                   "local p = Assets.GetAssetPacks()[1] return p.Name .. '|' .. p.Path .. '|' .. p.Author "
                   ".. '|' .. p.Version"),
        "kelvo world Default Assets|kelvo-world|kelvo\xE2\x84\xA2|1.0.0");
    EXPECT_EQ(
        EvalString("st-a",
                   "local p = Assets.GetAssetPacks() return #p .. '|' .. p[2].Name .. '|' .. p[2].Path"),
        "2|Pack zz-pack|zz-pack");
    // An unknown pack gives an empty list, not an error. 'kelvo-world' and 'KelvoWorld' give the
    // same maps, and those map names are in strictly ascending order.
    const struct
    {
        const char* code;
        const char* expected;
    } cases[] = {
        {"return table.concat(Assets.GetSounds('zz-pack'), ',')", "Alpha,Beta,Zeta"},
        {"return table.concat(Assets.GetStaticMeshes('zz-pack'), ',')", "M1"},
        {"return tostring(#Assets.GetMaps('zz-pack'))", "0"},
        {"return tostring(#Assets.GetSounds('no-such-pack'))", "0"},
        {"return tostring(#Assets.GetOthers('zz-pack'))", "0"},
        {"return table.concat(Assets.GetMaps('kelvo-world'), ',') == "
         "table.concat(Assets.GetMaps('KelvoWorld'), ',') "
         "and 'same' or 'differ'",
         "same"},
        {"local m = Assets.GetMaps('kelvo-world') for i = 2, #m do if m[i-1] >= m[i] then return 'unsorted' "
         "end end "
         "return #m > 0 and 'sorted' or 'empty'",
         "sorted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EvalString("st-a", c.code), c.expected) << c.code;
}

TEST_F(StaticClassTest, TheBuiltInServerTextRunsAndServesTheMapConfiguration)
{
    // With the built-in testing map, the built-in server text loads without a Lua error and offers
    // 21 spawn points.
    ServerConfig.map = "kelvo-world::TestingMap";
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    EXPECT_EQ(ErrorLines(), 0) << AllLines();
    EXPECT_EQ(EvalInt("st-a", "return #Server.GetMapSpawnPoints()"), 21);
    // Both sides go through tostring of a Vector, so the formatting matches exactly.
    EXPECT_EQ(EvalString("st-a", "return tostring(Server.GetMapSpawnPoints()[1].location)"),
              EvalString("st-a", "return tostring(Vector(-2006, 8287, 200))"));

    // A map of an asset pack: the whole Map.toml, its custom data and its spawn points.
    fs::create_directories(root_ / "Assets");
    // The desert fixture is copied under Assets and its config is loaded directly as the current
    // map. The path joins the pack and the map with a backslash and a slash.
    fs::copy(fs::path(SourceDir()) / "tests/fixtures/assets/desert-pack", root_ / "Assets" / "desert-pack",
             fs::copy_options::recursive);
    ServerConfig.map = "desert-pack::Desert";
    g_CurrentMapConfig =
        LoadMapConfig("desert-pack", "Desert", "desert-pack\\Maps/Desert", "fixture author", false);
    ASSERT_FALSE(g_CurrentMapConfig.document_toml.empty());
    ASSERT_NE(LoadScript("st-b", ""), nullptr) << AllLines();
    EXPECT_EQ(ErrorLines(), 0) << AllLines();
    // theme and sand_level come from the map's custom data.
    EXPECT_EQ(
        EvalString("st-b", "local c = Server.GetMapConfig() return c.theme .. '|' .. tostring(c.sand_level)"),
        "dunes|3");
    EXPECT_EQ(EvalInt("st-b", "return #Server.GetMapSpawnPoints()"), 2);
    EXPECT_EQ(EvalString("st-b", "return Server.GetMapConfig_I().title"), "A dry place");
    // The first map listed is the first built-in map, keyed with the built-in pack's prefix.
    EXPECT_EQ(EvalString("st-b", "return Server.GetMaps()[1].key"),
              "kelvo-world::" + EvalString("st-b", "return Assets.GetMaps('kelvo-world')[1]"));
    // Log position before the listing, so the COMPATIBLE line must come from this call.
    const int before = static_cast<int>(ApiLogLines().size());
    EXPECT_EQ(EvalString("st-b", R"(for _, m in ipairs(Server.GetMaps()) do
  if m.key == 'desert-pack::Desert' then return m.author .. '|' .. table.concat(m.compatible_game_modes, ',') end
end)"),
              "fixture author|deathmatch");
    EXPECT_GE(FindLine("COMPATIBLE deathmatch", before), 0);
}

TEST_F(StaticClassTest, ValueReplayIsAClassEventWithItsOwnErrorText)
{
    // Every constructed entity gets a stored value, so the new Prop replays it to the class's
    // ValueChange_I handler, which fails.
    kelvo::api::GetConstructionHooks().Apply = [](KelvoEntity& e, const kelvo::api::ScriptConstruction&)
    { e.Values()["stored"] = ScriptValue::Integer(5); };
    ASSERT_NE(
        LoadScript("st-a", "Prop.Subscribe('ValueChange_I', function() error('replay handler failed') end)"),
        nullptr)
        << AllLines();
    EvalString("st-a", "Prop(Vector(), Rotator(), 'm')");
    // The log names the class and the event, a different text from the one for user events.
    EXPECT_GE(FindLine("Lua Error on Class 'Prop' Event: 'ValueChange_I':"), 0) << AllLines();
}

TEST_F(StaticClassTest, EventsOnAClientHaveOneCallRemoteThatGoesToTheServer)
{
    // Packages loaded while the flag is false get the client form of Events. The flag is set back
    // at once, so later loads are server packages.
    kelvo::api::g_EventsServerSide = false;
    KelvoPackage* package = LoadScript("st-a", "");
    kelvo::api::g_EventsServerSide = true;
    ASSERT_NE(package, nullptr) << AllLines();
    EXPECT_EQ(EvalString("st-a", "return tostring(Events.BroadcastRemote)"), "nil");
    // The client's connection takes the event; without one the call is a script error.
    auto& send = kelvo::network::Hooks().SendRemoteEventToServer;
    // The hook is swapped for a recorder and put back right after the single call.
    const auto previous = send;
    std::vector<std::pair<std::string, size_t>> sent;
    send = [&sent](const std::string& name, const std::vector<ScriptValue>& args) {
        sent.emplace_back(name, args.size());
        return true;
    };
    EvalString("st-a", "Events.CallRemote('up', 1, 'x')");
    send = previous;
    ASSERT_EQ(sent.size(), 1u);
    // The name travels separately from its arguments, so the count is two values, not three.
    EXPECT_EQ(sent[0], (std::pair<std::string, size_t>{"up", 2}));
    EXPECT_NE(EvalString("st-a", "return select(2, pcall(Events.CallRemote, 'up'))").find("no connection to a server"),
              std::string::npos);
}

// Loads st-b before st-a, then reads the rules the platform game server holds.
TEST_F(StaticClassTest, ServerRulesNameTheLoadedContentAndFollowEveryRequirementsRebuild)
{
    // The real providers, put back afterwards for the other tests of this program.
    const kelvo::network::ServerHooks savedHooks = kelvo::network::Hooks();
    const PackageServiceHooks savedServices = PackageServices();
    // Starts the platform game server so that the rules have a store to go into.
    ASSERT_TRUE(kelvo::steam::GameServerInit(0, 0, 0, 0, kelvo::steam::ServerMode::NoAuthentication, "1"));
    InstallPackageHooks();
    InstallContentHooks();

    WriteAssetPack("zz-pack", "maps = {}\n");
    fs::create_directories(root_ / "Packages" / "st-b" / "Shared");
    // Twelve bytes of shared package content, so the download size must be larger than 12.
    std::ofstream(root_ / "Packages" / "st-b" / "Shared" / "data.txt") << "twelve bytes";
    ASSERT_NE(LoadScript("st-b", ""), nullptr) << AllLines();
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    auto& server = StartServerObject();
    ServerConfig.announce = true;
    ServerConfig.game_mode = "";
    server.SetServerRules();
    std::map<std::string, std::string> rules = kelvo::steam::SteamGameServer()->State().rules;
    // The packages are listed st-b first, as they were loaded. With the game-mode setting empty,
    // the GameMode rule names st-b. The built-in pack does not appear in AssetPacks.
    EXPECT_EQ(rules["Packages"], "st-b,st-a");
    EXPECT_EQ(rules["GameMode"], "st-b");
    EXPECT_EQ(rules["AssetPacks"], "zz-pack");

    // Not advertised: the rules are left alone, but the download size still follows each rebuild.
    ServerConfig.announce = false;
    KelvoRequirements::Rebuild();
    rules = kelvo::steam::SteamGameServer()->State().rules;
    EXPECT_GT(server.TotalDownloadSize, 12u);
    EXPECT_EQ(rules["FilesTotalSize"], std::to_string(server.TotalDownloadSize));

    // Teardown: shut down the game server, clear the content-server flag, reset the requirements,
    // then restore the saved hooks.
    kelvo::steam::GameServerShutdown();
    SetContentServerPresent(false);
    KelvoRequirements::Reset();
    kelvo::network::Hooks() = savedHooks;
    PackageServices() = savedServices;
}

// The password setter updates the server information message right away; the name setter does not.
TEST_F(StaticClassTest, ANewPasswordReachesTheServerInformationAtOnce)
{
    auto& server = StartServerObject();
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    // Looks for the four little-endian bytes of a hash anywhere in the server information message.
    const auto hashIn = [&](uint32_t hash)
    {
        const std::vector<uint8_t>& info = server.ServerInfoMessage();
        const uint8_t bytes[4] = {static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8),
                                  static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 24)};
        return std::search(info.begin(), info.end(), bytes, bytes + 4) != info.end();
    };
    EvalString("st-a", "Server.SetPassword('door-7')");
    // The new password's hash is in the message straight after the setter, with no tick in
    // between.
    EXPECT_TRUE(hashIn(Hash31("door-7")));
    EvalString("st-a", "Server.SetName('renamed')");
    // Only the password rebuilds the message; other settings reach it with the next rebuild.
    const std::vector<uint8_t>& info = server.ServerInfoMessage();
    const std::string renamed = "renamed";
    EXPECT_EQ(std::search(info.begin(), info.end(), renamed.begin(), renamed.end()), info.end());
}

TEST_F(StaticClassTest, TheDeprecatedRequestWarnsAndAnswersThroughItsCallback)
{
    ASSERT_NE(LoadScript("st-a", ""), nullptr) << AllLines();
    // Nothing listens on port 1 of the loopback address: the request fails at once with status 0.
    EXPECT_EQ(EvalString("st-a", R"(local got
Server.HTTPRequest('http://127.0.0.1:1', '/x', 'GET', '', 'text/plain', false, {}, function(status, data)
  got = tostring(status) .. '|' .. data
end)
return got)"),
              "0|");
    // The callback ran before the snippet returned, as the "0|" result shows, and the call logs
    // the deprecation warning.
    EXPECT_GE(
        FindLine("Using deprecated function 'Server.HTTPRequest'! It has been replaced by HTTP.Request() or "
                 "HTTP.RequestSync()!"),
        0);
    // An error thrown inside the callback comes out of HTTPRequest to the calling pcall.
    EXPECT_NE(Failure("st-a",
                      "Server.HTTPRequest('http://127.0.0.1:1', '/x', 'GET', '', 'text/plain', false, {}, "
                      "function() error('callback broke') end)")
                  .find("callback broke"),
              std::string::npos);
}
} // namespace
