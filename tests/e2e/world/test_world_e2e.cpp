// The default world end to end: the built-in map spawns its whole world without a script error and
// tells the game mode once, the requirements name what the world uses, a map keyed "KelvVillage"
// runs the built-in village, and two players take the whole road from joining to leaving while
// each watches the other.
#include "EntityCalls.h"
#include "ServerProcess.h"
#include "ServerAssertions.h"
#include "TestClient.h"
#include "tools/testclient/PlayerCommands.h"

#include "content/Requirements.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "foundation/Utils.h"
#include "network/WireForms.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

using namespace kelvo::e2e;
using namespace kelvo::testclient;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace
{
constexpr const char* kGameMode = "e2e-world-game-mode";

// A server with the game-mode fixture copied in and loaded; `world` is the [world] table's extra
// lines (the map stays the default when it names none).
ServerOptions WorldServer(const std::string& world = "")
{
    ServerOptions o;
    AddFolderFiles(o, std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/packages/" + kGameMode,
                   std::string("Packages/") + kGameMode);
    o.ConfigToml = std::string("[server]\n    log_level = 3\n[world]\n    packages = [\"") + kGameMode + "\"]\n" + world;
    return o;
}

// The lines of the log that contain the text.
std::vector<std::string> LinesWith(const ServerProcess& server, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : server.LogLines())
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

// What follows the marker on the first log line that holds it.
std::string AfterMarker(const ServerProcess& server, const std::string& marker)
{
    const auto lines = LinesWith(server, marker);
    if (lines.empty())
        return "";
    std::string rest = lines.front().substr(lines.front().find(marker) + marker.size());
    while (!rest.empty() && (rest.back() == '\t' || rest.back() == ' ' || rest.back() == '\r'))
        rest.pop_back();
    return rest;
}

// Every log line at Error level and every Lua error, but for the store being out of reach and for
// the tick running late (a busy test machine, not a fault of the world).
std::vector<std::string> UnexpectedErrors(const ServerProcess& server)
{
    static const std::set<std::string> depot = {
        "Failed to run HTTP Request: 'https://127.0.0.1:1/assets'.", "Failed to retrieve Depot Asset Pack List!",
        "Failed to run HTTP Request: 'https://127.0.0.1:1/packages'.", "Failed to retrieve Depot Package List!"};
    std::vector<std::string> out;
    for (const std::string& line : server.LogLines())
    {
        static const std::regex errorLevel(R"(^\[[^\]]*\] \[error\])");
        const bool error = std::regex_search(line, errorLevel);
        if (!error && line.find("Lua Error") == std::string::npos)
            continue;
        bool known = line.find("Server Tick extremely high!") != std::string::npos;
        for (const std::string& text : depot)
            known = known || line.find(text) != std::string::npos;
        if (!known)
            out.push_back(line);
    }
    return out;
}

KelvoRequirementLists Requirements(const ServerProcess& server)
{
    KelvoRequirementLists lists;
    httplib::Client http("127.0.0.1", server.Port());
    http.set_connection_timeout(3, 0);
    http.set_read_timeout(3, 0);
    auto response = http.Get("/requirements");
    if (response && response->status == 200)
        ParseRequirements(response->body, lists);
    return lists;
}

uint32_t U32At(const Bytes& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

bool IsSpawn(const ClientEvent& ev)
{
    return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 12 && ev.data[0] == 1;
}

// A method call of an entity: the 12-byte header, then the arguments in their wire forms.
template <class... Args> Bytes Call(uint32_t entity, uint8_t method, const Args&... args)
{
    return EntityCallWith(entity, method, [&](kelvo::network::NetWriter& w) { (w.WriteValue(args), ...); });
}

bool IsCall(const ClientEvent& ev, uint32_t entity, uint8_t method)
{
    return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 12 && ev.data[0] == 2 &&
           U32At(ev.data, 4) == entity && ev.data[8] == method;
}
} // namespace

// A default start: the testing map spawns its 131 entities, and only then does the game mode get
// "MapLoaded", once, with the 21 spawn points; nothing but the unreachable store logs an error,
// and every asset the world's entities name is in the requirements that clients download.
TEST(WorldE2E, TestingMapSpawnsItsWorldAndTellsTheGameModeOnce)
{
    ServerProcess server(WorldServer());
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("WORLD-MAPLOADED", 5s)) << server.Output();

    const auto loaded = LinesWith(server, "WORLD-MAPLOADED");
    ASSERT_EQ(loaded.size(), 1u) << server.Output();
    EXPECT_NE(loaded[0].find("call=1 locations=21 props=70 grenades=3 weapons=52 vehicles=6"), std::string::npos)
        << loaded[0];

    // Every spawn of the map comes before the event, none after it.
    const std::vector<std::string> lines = server.LogLines();
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("WORLD-MAPLOADED") != std::string::npos; });
    const std::regex spawn(R"(Spawning '(\w+)' #\d+ - \(([^)]*)\))");
    std::set<std::string> meshes;
    int before = 0, after = 0;
    for (auto it = lines.begin(); it != lines.end(); ++it)
    {
        std::smatch m;
        if (!std::regex_search(*it, m, spawn))
            continue;
        (it < at ? before : after) += 1;
        meshes.insert(m[2]);
    }
    EXPECT_EQ(before, 131);
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(ServerProcess::InOrder(lines, {"Package 'e2e-world-game-mode' loaded.", "Package 'map-package' loaded.",
                                               "Loading Package 'kelvo-world-weapons' in Package 'map-package'.",
                                               "WORLD-MAPLOADED", "Server has connected to Steam!"}));
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});

    // The meshes of the spawn lines and the weapons' sounds, effects and animations that the game
    // mode read back are all listed as in use.
    std::set<std::string> named = meshes;
    for (const std::string& line : LinesWith(server, "WORLD-ASSET "))
    {
        std::string reference = line.substr(line.find("WORLD-ASSET ") + 12);
        reference.erase(reference.find_last_not_of(" \t") + 1);
        named.insert(reference);
    }
    ASSERT_GT(named.size(), meshes.size());
    const KelvoRequirementLists lists = Requirements(server);
    const std::set<std::string> used(lists.used_assets.begin(), lists.used_assets.end());
    for (const std::string& reference : named)
        EXPECT_EQ(used.count(reference), 1u) << reference;
    for (const char* reference : {"kelvo-world::SK_AWP", "kelvo-world::SM_Scope_25x56", "kelvo-world::SK_SUV",
                                  "kelvo-world::A_Vehicle_Engine_14", "kelvo-world::SM_Grenade_G67",
                                  "kelvo-world::MI_Crosshair_Regular"})
        EXPECT_EQ(used.count(reference), 1u) << reference;

    StopWithExitZero(server);
}

// The plain default start, as `make run` does it in a new folder: no settings file, no package,
// and still no error but the store's.
TEST(WorldE2E, DefaultStartLogsNoError)
{
    ServerOptions o;
    o.WriteConfig = false;
    ServerProcess server(o);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("Server successfully connected to Steam!", 15s)) << server.Output();
    EXPECT_TRUE(server.HasLog("Package 'map-package' loaded.")) << server.Output();
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});
    StopWithExitZero(server);
}

// The village's map lives in an asset pack of its own; a map of that key runs the built-in
// village script as its map package.
TEST(WorldE2E, AMapKeyedKelvVillageRunsTheBuiltInVillage)
{
    ServerOptions o = WorldServer("    map = \"village-pack::KelvVillage\"\n");
    o.Files["Assets/village-pack/Assets.toml"] =
        "[asset_pack]\nname = \"Village\"\nauthor = \"fixture\"\nunreal_folder = \"Village\"\nversion = \"1.0.0\"\n"
        "image = \"\"\n[assets]\nmaps = { KelvVillage = \"Maps/KelvVillage\" }\n";
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("WORLD-MAPLOADED", 5s)) << server.Output();
    const auto loaded = LinesWith(server, "WORLD-MAPLOADED");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find("call=1 locations=12 props=53 grenades=0 weapons=2 vehicles=10"), std::string::npos)
        << loaded[0];
    EXPECT_TRUE(server.HasLog("Loading Package for Map: 'village-pack::KelvVillage'."));
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});
    StopWithExitZero(server);
}

// The headless game client on the default world: it downloads the game mode's and the map
// package's files, loads them without a script error, receives the whole world, and once it says
// it is ready (by itself) the game mode's character reaches it.
TEST(WorldE2E, TheGameClientLoadsTheDefaultWorld)
{
    ServerProcess server(WorldServer());
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("WORLD-MAPLOADED", 5s)) << server.Output();
    auto client = StartClient(server);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->WaitForOutput("Loaded the map 'kelvo-world::TestingMap' and 2 package(s); the server was told.",
                                      30s))
        << client->Output();
    ASSERT_TRUE(client->WaitForOutput("of class 'Player' received.", 10s)) << client->Output();
    // The client says it is ready by itself once its world is loaded.
    ASSERT_TRUE(server.WaitForLog("WORLD-GIVEN ", 10s)) << server.Output();
    ASSERT_TRUE(client->WaitForOutput("of class 'Character' received.", 5s)) << client->Output();

    const std::string output = client->Output();
    const auto count = [&output](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("of class 'Prop' received."), 70u);
    EXPECT_EQ(count("of class 'Grenade' received."), 3u);
    EXPECT_EQ(count("of class 'Weapon' received."), 52u);
    EXPECT_EQ(count("of class 'Vehicle' received."), 6u);
    EXPECT_EQ(count("[error]"), 0u) << output;
    EXPECT_EQ(count("Lua Error"), 0u) << output;

    client->WriteLine("quit");
    const auto status = client->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Exited && status->Code == 0);
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});
    StopWithExitZero(server);
}

namespace
{
// Method ids as the entity classes number them.
struct Ids
{
    uint8_t setLocation, takeDamage, onDeath, setHealth, respawn, destroy, possess, authority, pickUp, enterVehicle,
        leaveVehicle, fire;
    Ids()
    {
        KelvoCharacter character;
        KelvoPlayerController player;
        KelvoWeapon weapon;
        authority = character.KelvoEntity::IdOf(KelvoEntity::Method::SetHasNetworkAuthority);
        pickUp = character.IdOf(KelvoCharacter::Method::PickUp);
        enterVehicle = character.IdOf(KelvoCharacter::Method::EnterVehicle);
        leaveVehicle = character.IdOf(KelvoCharacter::Method::LeaveVehicle);
        fire = weapon.IdOf(KelvoWeapon::Method::Fire);
        setLocation = character.KelvoActor::IdOf(KelvoActor::Method::SetLocation);
        respawn = character.KelvoActor::IdOf(KelvoActor::Method::Respawn);
        takeDamage = character.KelvoDamageable::IdOf(KelvoDamageable::Method::TakeDamage);
        onDeath = character.KelvoDamageable::IdOf(KelvoDamageable::Method::OnDeath);
        setHealth = character.KelvoDamageable::IdOf(KelvoDamageable::Method::SetHealth);
        destroy = character.KelvoEntity::IdOf(KelvoEntity::Method::Destroy);
        possess = player.IdOf(KelvoPlayerController::Method::Possess);
    }
};

// One player on the road: joins, downloads what the requirements list, loads and is given its
// character.
struct RoadPlayer
{
    TestClient client;
    std::string name;
    uint32_t handle = 0;     // the connection handle the server information names
    uint32_t controller = 0; // its controller's entity id
    uint32_t character = 0;  // the character the game mode gave it
    std::map<uint32_t, uint32_t> world; // entity id -> class hash, of every spawn before its own controller

    RoadPlayer(uint64_t steamId, std::string playerName) : client(steamId), name(std::move(playerName)) {}

    std::optional<ClientEvent> WaitCall(uint32_t entity, uint8_t method, std::chrono::milliseconds timeout = 5s)
    {
        return client.WaitFor([&](const ClientEvent& ev) { return IsCall(ev, entity, method); }, timeout);
    }

    // Reports the place of an entity this player simulates until the watcher sees it relayed: the
    // reports travel unreliably both ways, and one lost on the way is superseded by the next.
    std::optional<ClientEvent> Move(uint32_t entity, const kelvo::structs::Vector& to, RoadPlayer& watcher,
                                    const Ids& ids)
    {
        std::optional<ClientEvent> seen;
        for (int report = 0; report < 5 && !seen; ++report)
        {
            client.Send(Call(entity, ids.setLocation, to, false), false);
            seen = watcher.WaitCall(entity, ids.setLocation, 1s);
        }
        return seen;
    }

    ::testing::AssertionResult Join(const ServerProcess& server, const Ids& ids)
    {
        if (!client.Connect(server.Address(), 5s))
            return ::testing::AssertionFailure() << "no connection";
        const auto identify = [](const ClientEvent& ev) {
            return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 2 && ev.data[0] == 3 && ev.data[1] == 10;
        };
        if (!client.WaitFor(identify, 5s))
            return ::testing::AssertionFailure() << "no identify request";
        client.Send(IdentifyMessage("1.3.0", name, "acc-" + name, std::to_string(client.SteamID()), "", 0));
        auto info = client.WaitFor(
            [](const ClientEvent& ev) {
                return ev.kind == ClientEvent::Kind::Message && ev.data.size() >= 6 && ev.data[0] == 3 && ev.data[1] == 2;
            },
            5s);
        if (!info)
            return ::testing::AssertionFailure() << "no server information";
        handle = U32At(info->data, 2);

        // The download: the requirements, then every package file, each matching its listed hash.
        const KelvoRequirementLists lists = Requirements(server);
        if (lists.package_paths.empty())
            return ::testing::AssertionFailure() << "no package files to download";
        httplib::Client http("127.0.0.1", server.Port());
        http.set_connection_timeout(3, 0);
        http.set_read_timeout(3, 0);
        for (std::size_t i = 0; i < lists.package_paths.size(); ++i)
        {
            auto file = http.Get("/file?path=" + httplib::detail::encode_query_param(lists.package_paths[i]) +
                                 "&type=0");
            if (!file || file->status != 200 || Hash31(file->body) != lists.package_hashes[i] ||
                file->body.size() != lists.package_sizes[i])
                return ::testing::AssertionFailure() << "download of " << lists.package_paths[i] << " failed";
        }

        // Loaded: the world arrives, then this player's own controller.
        client.Send(LoadedMessage());
        const uint32_t playerHash = Hash31(std::string("Player"));
        std::optional<ClientEvent> own;
        const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
        while (!own && std::chrono::steady_clock::now() < deadline)
        {
            auto spawn = client.WaitFor(IsSpawn, 1s);
            if (!spawn)
                continue;
            if (U32At(spawn->data, 8) == playerHash && U32At(spawn->data, 12) == handle)
                own = spawn;
            else
                world[U32At(spawn->data, 4)] = U32At(spawn->data, 8);
        }
        if (!own)
            return ::testing::AssertionFailure() << "no own controller";
        controller = U32At(own->data, 4);
        client.Send(ReadyMessage());

        // The game mode gives it a character and possesses it: this player simulates it.
        if (!server.WaitForLog("WORLD-GIVEN " + name + " ", 5s))
            return ::testing::AssertionFailure() << "no character given";
        character = static_cast<uint32_t>(std::stoul(AfterMarker(server, "WORLD-GIVEN " + name + " ")));
        if (!WaitCall(controller, ids.possess))
            return ::testing::AssertionFailure() << "no possession";
        return ::testing::AssertionSuccess();
    }
};
} // namespace

// The road of one player, twice over: two players join, download, load and are given characters;
// each moves, picks up a weapon and fires it while the other watches; one drives a vehicle; one
// chats; one shoots the other until it dies; the dead one comes back; one leaves and the other
// sees it go.
TEST(WorldE2E, TheRoadOfOnePlayerWatchedByAnother)
{
    const Ids ids;
    ServerProcess server(WorldServer());
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("WORLD-MAPLOADED", 5s)) << server.Output();

    RoadPlayer a(76561190000002401ull, "alice");
    ASSERT_TRUE(a.Join(server, ids)) << server.Output();
    EXPECT_EQ(a.world.size(), 131u);
    RoadPlayer b(76561190000002402ull, "bob");
    ASSERT_TRUE(b.Join(server, ids)) << server.Output();
    // Bob's world holds alice's controller and character besides the map.
    EXPECT_EQ(b.world.size(), 133u);
    EXPECT_EQ(b.world.count(a.character), 1u);
    EXPECT_EQ(b.world.count(a.controller), 1u);
    // Alice sees bob's character arrive.
    ASSERT_TRUE(a.client.WaitFor(
        [&](const ClientEvent& ev) { return IsSpawn(ev) && U32At(ev.data, 4) == b.character; }, 5s))
        << server.Output();

    // Moves: each simulates its own character and reports its place unreliably; the other
    // player gets the report relayed.
    for (auto [mover, watcher] : {std::pair{&a, &b}, std::pair{&b, &a}})
    {
        SCOPED_TRACE(mover->name + " moves");
        const kelvo::structs::Vector to{100.0f + static_cast<float>(mover->character), 250.0f, 120.0f};
        auto seen = mover->Move(mover->character, to, *watcher, ids);
        ASSERT_TRUE(seen.has_value()) << server.Output();
        EXPECT_FALSE(seen->reliable);
        kelvo::network::NetReader r(seen->data.data(), seen->data.size(), 12);
        const kelvo::structs::Vector at = r.ReadVector();
        EXPECT_FALSE(r.ReadBool());
        EXPECT_FALSE(r.Failed());
        EXPECT_NEAR(at.X, to.X, 0.1f);
        EXPECT_NEAR(at.Y, to.Y, 0.1f);
        EXPECT_NEAR(at.Z, to.Z, 0.1f);
    }

    // Pick up and fire: each takes a weapon of the map, the other sees it held and fired.
    std::vector<uint32_t> weapons, vehicles;
    for (const auto& [id, hash] : a.world)
    {
        if (hash == Hash31(std::string("Weapon")))
            weapons.push_back(id);
        if (hash == Hash31(std::string("Vehicle")))
            vehicles.push_back(id);
    }
    ASSERT_EQ(weapons.size(), 52u);
    ASSERT_EQ(vehicles.size(), 6u);
    std::map<RoadPlayer*, uint32_t> held{{&a, weapons[0]}, {&b, weapons[1]}};
    for (auto [shooter, watcher] : {std::pair{&a, &b}, std::pair{&b, &a}})
    {
        SCOPED_TRACE(shooter->name + " picks up and fires");
        const uint32_t weapon = held[shooter];
        shooter->client.Send(Call(shooter->character, ids.pickUp, KelvoNetworkEntity{weapon}, false));
        EXPECT_TRUE(server.WaitForLog(
            "WORLD-PICKUP " + std::to_string(shooter->character) + " " + std::to_string(weapon), 5s))
            << server.Output();
        ASSERT_TRUE(watcher->WaitCall(shooter->character, ids.pickUp)) << server.Output();
        // The holder's player simulates the weapon from now on.
        ASSERT_TRUE(shooter->WaitCall(weapon, ids.authority)) << server.Output();
        shooter->client.Send(Call(weapon, ids.fire, int32_t{29}));
        EXPECT_TRUE(server.WaitForLog("WORLD-FIRE " + std::to_string(shooter->character) + " " +
                                      std::to_string(weapon) + " 29", 5s))
            << server.Output();
        auto shot = watcher->WaitCall(weapon, ids.fire);
        ASSERT_TRUE(shot.has_value()) << server.Output();
        EXPECT_EQ(U32At(shot->data, 12), 29u);
    }

    // Enter and drive: bob takes the driver's seat, his player simulates the vehicle, and alice
    // sees it move; then he gets out.
    const uint32_t car = vehicles[0];
    b.client.Send(Call(b.character, ids.enterVehicle, KelvoNetworkEntity{car}, int32_t{0}, false));
    EXPECT_TRUE(server.WaitForLog("WORLD-ENTER " + std::to_string(b.character) + " " + std::to_string(car) + " 0", 5s))
        << server.Output();
    ASSERT_TRUE(a.WaitCall(b.character, ids.enterVehicle)) << server.Output();
    ASSERT_TRUE(b.WaitCall(car, ids.authority)) << server.Output();
    ASSERT_TRUE(b.Move(car, kelvo::structs::Vector{-3000.0f, 9500.0f, 200.0f}, a, ids)) << server.Output();
    b.client.Send(Call(b.character, ids.leaveVehicle, false));
    ASSERT_TRUE(a.WaitCall(b.character, ids.leaveVehicle)) << server.Output();

    // Chat: the line reaches the game mode and the other player, with its sender.
    a.client.Send(ChatMessage("hello bob"));
    EXPECT_TRUE(server.WaitForLog("WORLD-CHAT alice hello bob", 5s)) << server.Output();
    auto chat = b.client.WaitFor(
        [](const ClientEvent& ev) { return ev.data.size() > 2 && ev.data[0] == 3 && ev.data[1] == 8; }, 5s);
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(U32At(chat->data, chat->data.size() - 4), a.controller);

    // Damage: alice's shot hits bob for 30, everyone sees it and the health that remains.
    const KelvoNetworkEntity gun{held[&a]};
    a.client.Send(Call(b.character, ids.takeDamage, int32_t{30}, std::string("spine_03"), KelvoDamageType::Shot,
                       kelvo::structs::Vector{1, 0, 0}, KelvoNetworkEntity{a.controller}, gun));
    EXPECT_TRUE(server.WaitForLog(
        "WORLD-DAMAGE " + std::to_string(b.character) + " 30 by alice with " + std::to_string(gun.Id), 5s))
        << server.Output();
    for (RoadPlayer* p : {&a, &b})
    {
        ASSERT_TRUE(p->WaitCall(b.character, ids.takeDamage)) << p->name;
        auto health = p->WaitCall(b.character, ids.setHealth);
        ASSERT_TRUE(health.has_value()) << p->name;
        EXPECT_EQ(U32At(health->data, 12), 70u);
    }

    // A hit in another player's name is refused; a second hit of alice's kills bob.
    a.client.Send(Call(b.character, ids.takeDamage, int32_t{50}, std::string("spine_03"), KelvoDamageType::Shot,
                       kelvo::structs::Vector{1, 0, 0}, KelvoNetworkEntity{b.controller}, gun));
    a.client.Send(Call(b.character, ids.takeDamage, int32_t{80}, std::string("spine_03"), KelvoDamageType::Shot,
                       kelvo::structs::Vector{1, 0, 0}, KelvoNetworkEntity{a.controller}, gun));
    EXPECT_TRUE(server.WaitForLog("WORLD-DEATH " + std::to_string(b.character), 5s)) << server.Output();
    EXPECT_FALSE(server.HasLog("WORLD-DAMAGE " + std::to_string(b.character) + " 50 "));
    for (RoadPlayer* p : {&a, &b})
        EXPECT_TRUE(p->WaitCall(b.character, ids.onDeath)) << p->name;

    // The game mode brings bob back at full health, and both see it.
    EXPECT_TRUE(server.WaitForLog("WORLD-RESPAWNED " + std::to_string(b.character) + " 100", 5s)) << server.Output();
    for (RoadPlayer* p : {&a, &b})
        EXPECT_TRUE(p->WaitCall(b.character, ids.respawn)) << p->name;

    // Alice leaves: her controller and her character go, and bob sees both go.
    a.client.Close(0, "bye");
    EXPECT_TRUE(server.WaitForLog("WORLD-LEFT alice", 5s)) << server.Output();
    EXPECT_TRUE(b.WaitCall(a.character, ids.destroy)) << server.Output();
    EXPECT_TRUE(b.WaitCall(a.controller, ids.destroy)) << server.Output();
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});

    StopWithExitZero(server);
}

// Every message about an entity reaches a client after that entity's spawn message: the whole join
// of two players is recorded (the second one finds the first one's controller and character), from
// the identify request to a while after the possession, and each method call and value is checked
// against the spawns received before it.
TEST(WorldE2E, EveryJoinHearsOfAnEntityOnlyAfterItsSpawn)
{
    const Ids ids;
    ServerOptions o = WorldServer();
    o.ConfigToml = std::string("[server]\n    log_level = 3\n[world]\n    packages = [\"") + kGameMode +
                   "\", \"e2e-join-order\"]\n";
    o.Files["Packages/e2e-join-order/Package.toml"] = "[package]\nname = \"e2e-join-order\"\ntype = \"script\"\n";
    o.Files["Packages/e2e-join-order/Server/Index.lua"] =
        "local p = Prop(Vector(0, 0, 500), Rotator(), 'kelvo-world::SM_Cube')\n"
        "p:SetScale(Vector(2, 2, 2))\n"
        "p:SetValue('tag', 'x', true)\n"
        "TextRender(Vector(0, 0, 600), Rotator(), 'sign', Vector(3, 3, 3))\n"
        "Player.Subscribe('Spawn', function(player) player:SetValue('joined', true, true) end)\n";
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("WORLD-MAPLOADED", 5s)) << server.Output();

    RoadPlayer a(76561190000002411ull, "alice");
    RoadPlayer b(76561190000002412ull, "bob");
    std::vector<ClientEvent> heardA, heardB;
    a.client.SetEventHook([&](const ClientEvent& ev) { heardA.push_back(ev); });
    b.client.SetEventHook([&](const ClientEvent& ev) { heardB.push_back(ev); });
    ASSERT_TRUE(a.Join(server, ids)) << server.Output();
    ASSERT_TRUE(b.Join(server, ids)) << server.Output();
    // Past a pass of the authority balancer, which hands the free objects out.
    a.client.Pump(1500ms);
    b.client.Pump(100ms);

    for (auto [player, heard] : {std::pair{&a, &heardA}, std::pair{&b, &heardB}})
    {
        SCOPED_TRACE(player->name);
        std::set<uint32_t> known;
        std::size_t calls = 0, values = 0;
        for (std::size_t i = 0; i < heard->size(); ++i)
        {
            const ClientEvent& ev = (*heard)[i];
            if (ev.kind != ClientEvent::Kind::Message || ev.data.empty())
                continue;
            const Bytes& m = ev.data;
            if (m[0] == 1 && m.size() >= 12)
                known.insert(U32At(m, 4));
            else if (m[0] == 2 && m.size() >= 12)
            {
                ++calls;
                EXPECT_EQ(known.count(U32At(m, 4)), 1u)
                    << "message " << i << ": method " << int(m[8]) << " of entity " << U32At(m, 4)
                    << " before its spawn";
            }
            else if (m[0] == 6 && m.size() >= 5)
            {
                ++values;
                EXPECT_EQ(known.count(U32At(m, 1)), 1u) << "message " << i << ": value of entity " << U32At(m, 1)
                                                        << " before its spawn";
            }
        }
        // The join did bring calls and values: its own controller's authority and possession, and
        // the values the package keeps in sync.
        EXPECT_GT(calls, 2u);
        EXPECT_GE(values, 1u);
        EXPECT_EQ(known.count(player->controller), 1u);
        EXPECT_EQ(known.count(player->character), 1u);
    }
    // The second player heard of the first one's controller and character in its world.
    EXPECT_EQ(b.world.count(a.controller), 1u);
    EXPECT_EQ(b.world.count(a.character), 1u);
    EXPECT_EQ(UnexpectedErrors(server), std::vector<std::string>{});
    StopWithExitZero(server);
}
