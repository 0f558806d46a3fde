// The join road on a server without a network: the state machine, the refusals, the server
// information, the world and controller on loading, ready, chat, small files, host console
// lines, kicks and bans, and players who left.
#include "PlayersFixture.h"
#include "../foundation/HeapFigures.h"

#include "content/AssetPack.h"
#include "content/Requirements.h"
#include "foundation/Utils.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

// Each row gives a join state, a signal byte and whether SignalAllowed admits that signal in that
// state. The later checks show that kinds 2, 4 and 5 wait for InGame, while kind 3 is admitted
// even before identification.
TEST(JoinStates, EachStateAdmitsOnlyItsMessages)
{
    using S = JoinState;
    struct Case
    {
        S state;
        uint8_t signal;
        bool allowed;
    } cases[] = {
        {S::Identifying, 10, true}, {S::Identifying, 1, false}, {S::Identifying, 8, false},
        {S::Identifying, 3, false}, {S::Identifying, 12, false}, {S::Identifying, 9, false},
        {S::Identified, 10, false}, {S::Identified, 1, false},  {S::Informed, 1, true},
        {S::Informed, 3, true},     {S::Informed, 8, false},    {S::Informed, 9, false},
        {S::Informed, 12, false},   {S::InGame, 1, false},      {S::InGame, 9, true},
        {S::InGame, 8, true},       {S::InGame, 12, true},      {S::Ready, 9, false},
        {S::Ready, 8, true},        {S::Connecting, 10, false},
    };
    // The state and signal are cast to int for the failure text, because a uint8_t would be
    // streamed as a character.
    for (const auto& c : cases)
        EXPECT_EQ(SignalAllowed(c.state, c.signal), c.allowed)
            << "state " << int(c.state) << " signal " << int(c.signal);
    for (uint8_t kind : {2, 4, 5})
    {
        EXPECT_FALSE(KindAllowed(S::Informed, kind)) << int(kind);
        EXPECT_TRUE(KindAllowed(S::InGame, kind)) << int(kind);
    }
    EXPECT_TRUE(KindAllowed(S::Identifying, 3));
}

// Any 127.x.y.z address and ::1 count as loopback. "1270.0.0.1" shows that a leading "127" by
// itself is not enough, and an empty string is refused.
TEST(JoinStates, LoopbackAddresses)
{
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(IsLoopbackAddress(a)) << a;
    for (const char* a : {"10.0.0.1", "1270.0.0.1", "", "128.0.0.1"})
        EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

TEST_F(PlayersTest, NewConnectionIsAskedToIdentifyOrRefusedWhenFull)
{
    // One slot, so the second connection to identify overflows the server.
    ServerConfig.max_players = 1;
    Connect(7);
    // Messages to connection 7 that begin 3, 10 are the request to identify; exactly one is sent
    // on connect.
    EXPECT_EQ(sent.To(7, {3, 10}).size(), 1u);
    EXPECT_EQ(State(7), JoinState::Identifying);
    // Connections that have not joined do not fill the server: idle ones would keep players out.
    Connect(8);
    EXPECT_EQ(sent.To(8, {3, 10}).size(), 1u);
    EXPECT_EQ(State(8), JoinState::Identifying);
    // The first to prove who it is takes the slot; the other is refused when it gets there.
    Receive(8, Identify("ben"));
    EXPECT_EQ(State(8), JoinState::Informed);
    // amy identifies after ben has taken the only slot, so she gets no server info, her record is
    // removed and the full-server kick is logged.
    Receive(7, Identify("amy"));
    EXPECT_TRUE(sent.To(7, {3, 2}).empty());
    EXPECT_EQ(server->FindConnection(7), nullptr);
    EXPECT_EQ(log.Count("Player (10.0.0.5) has disconnected. Reason: 1002 (Kicked - Server is Full)"), 1);
    // With every slot taken by a player, a newcomer is refused before it is asked anything.
    Connect(9);
    EXPECT_TRUE(sent.To(9, {3, 10}).empty());
    EXPECT_EQ(server->FindConnection(9), nullptr);
    // The count is cumulative, so 2 means one new refusal on top of amy's.
    EXPECT_EQ(log.Count("Player (10.0.0.5) has disconnected. Reason: 1002 (Kicked - Server is Full)"), 2);
}

TEST_F(PlayersTest, IdentifyOfflineSendsServerInfoWithHandleAndPasswordHash)
{
    ServerConfig.password = "secret";
    ServerConfig.name = "srv";
    ServerConfig.assets = {"pack-a", "pack-b"};
    // The server info is rebuilt after the config changes, so the message carries "srv", the
    // password hash and both packs.
    server->BuildServerInfo();
    Connect(42);
    Receive(42, Identify("ann"));
    EXPECT_EQ(log.Count("Player '10.0.0.5' is connecting ('ann' - '7656' - client ver. '1.3.0')."), 1);
    const auto infos = sent.To(42, {3, 2});
    ASSERT_EQ(infos.size(), 1u);
    const auto& b = infos[0].Bytes;
    // Bytes 0 and 1 are kind and signal, and bytes 2 to 5 hold the connection id. The reader below
    // therefore starts at offset 6.
    EXPECT_EQ(U32At(b, 2), 42u);
    // Password hash: after the address, name, description, max players, map and version.
    NetReader r(b.data(), b.size(), 6);
    r.ReadString();
    EXPECT_EQ(r.ReadString(), "srv");
    r.ReadString();
    // 8 is the fixture's max players.
    EXPECT_EQ(r.ReadU32(), 8u);
    EXPECT_EQ(r.ReadString(), ServerConfig.map);
    EXPECT_EQ(r.ReadString(), "1.3.0");
    EXPECT_EQ(r.ReadU32(), Hash31(std::string("secret")));
    EXPECT_EQ(r.ReadU32(), 2u);
    EXPECT_EQ(r.ReadString(), "pack-a");
    EXPECT_EQ(r.ReadString(), "pack-b");
    // No failed read and no bytes left over, so the message holds exactly these fields in this
    // order.
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ(State(42), JoinState::Informed);
    const auto* record = server->FindConnection(42);
    EXPECT_EQ(record->PlayerName, "ann");
    // The account id comes from the identification, as "acc-" plus the name.
    EXPECT_EQ(record->AccountId, "acc-ann");
    EXPECT_EQ(record->ClientVersion, "1.3.0");

    // No password: hash 0.
    ServerConfig.password.clear();
    const auto info = SerializeServerInfo("");
    // Strings are a 4-byte length followed by their bytes. Counting back from the end: "pack-b"
    // takes 4+6 bytes, "pack-a" takes 4+6 and the pack count takes 4. The hash therefore starts 28
    // bytes before the end.
    EXPECT_EQ(U32At(info, info.size() - 4 - 4 - 6 - 4 - 6 - 4), 0u);
}

// Each case arranges one reason to refuse, and the kick line must carry that reason's text.
TEST_F(PlayersTest, RefusalsKickWithTheirTexts)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        const char* text;
    } cases[] = {
        {"banned", [] { ServerConfig.banned_ips = {"10.0.0.9", "10.0.0.5"}; }, "You are banned from this server."},
        {"script", [] {
             // The event hook returns false only for PlayerConnect, which the join treats as a
             // script refusal.
             Hooks().FireServerEvent = [](const std::string& name, const std::vector<ScriptValue>&) {
                 return name != "PlayerConnect";
             };
         },
         "You have been kicked!"},
        {"no ticket online", [] { ServerConfig.offline = false; }, "Begin Auth Session failed!"},
    };
    // Each case uses a fresh connection id, so a record left over from an earlier case cannot be
    // mistaken for this one.
    uint32_t connection = 100;
    for (auto& c : cases)
    {
        // The config and hooks are reset before each arrange step, so one case's refusal does not
        // leak into the next.
        ServerConfig.offline = true;
        ServerConfig.banned_ips.clear();
        ResetHooks();
        c.arrange();
        // The sent messages and the log are emptied, so the counts below see only this case.
        sent.Sent.clear();
        log.Take();
        Connect(++connection);
        Receive(connection, Identify("bob"));
        EXPECT_EQ(server->FindConnection(connection), nullptr) << c.name;
        EXPECT_TRUE(sent.To(connection, {3, 2}).empty()) << c.name;
        EXPECT_EQ(log.Count(std::string("Reason: 1002 (Kicked - ") + c.text + ")"), 1) << c.name;
    }
}

TEST_F(PlayersTest, PlayerConnectEventGetsAddressAccountNameAndSteamText)
{
    std::vector<ScriptValue> seen;
    Hooks().FireServerEvent = [&](const std::string& name, const std::vector<ScriptValue>& args) {
        if (name == "PlayerConnect")
            seen = args;
        // Returning true lets the join go on.
        return true;
    };
    Connect(5);
    Receive(5, Identify("cat"));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].GetString(), "10.0.0.5");
    EXPECT_EQ(seen[1].GetString(), "acc-cat");
    EXPECT_EQ(seen[2].GetString(), "cat");
    EXPECT_EQ(seen[3].GetString(), "7656");
}

// JudgeHostClaim takes whether the server is local, the claimant's address, the current host and
// the claimant's own id (4 in every row).
TEST(HostClaims, OnlyALocalServersLoopbackClientOneAtATime)
{
    using kelvo::network::HostClaim;
    struct Case
    {
        bool localServer;
        const char* address;
        uint32_t currentHost;
        HostClaim expected;
    } cases[] = {
        {true, "127.0.0.1", 0, HostClaim::Granted},
        {true, "127.0.0.1", 4, HostClaim::Granted}, // the host asking again
        {true, "::1", 0, HostClaim::Granted},
        {false, "127.0.0.1", 0, HostClaim::DedicatedServer},
        {true, "10.1.1.1", 0, HostClaim::RemoteAddress},
        {true, "128.0.0.1", 0, HostClaim::RemoteAddress},
        {true, "127.0.0.1", 9, HostClaim::HostTaken},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kelvo::network::JudgeHostClaim(c.localServer, c.address, c.currentHost, 4), c.expected)
            << c.address << " local " << c.localServer << " host " << c.currentHost;
}

TEST_F(PlayersTest, HostClientNeedsTheFlagLoopbackAndALocalServer)
{
    // A dedicated server has no host client, whoever asks.
    Connect(2, "127.0.0.1");
    // The third Identify argument is the host flag.
    Receive(2, Identify("dedicated", "", 1));
    // g_HostClient stays 0, meaning that no connection holds the host place.
    EXPECT_EQ(g_HostClient.load(), 0u);
    EXPECT_EQ(log.Count("asked to be the host client of a dedicated server; ignored.", "[warning]"), 1);

    // From here on the server is local, so only the address and the flag decide.
    ServerConfig.local_server = true;
    Connect(3, "10.1.1.1");
    Receive(3, Identify("remote", "", 1));
    EXPECT_EQ(g_HostClient.load(), 0u);
    EXPECT_EQ(log.Count("asked to be the host client from a remote address", "[warning]"), 1);
    // A loopback client without the flag is an ordinary player.
    Connect(4, "127.0.0.1");
    Receive(4, Identify("local", "", 0));
    EXPECT_EQ(g_HostClient.load(), 0u);
    Connect(5, "127.0.0.1");
    Receive(5, Identify("host", "", 1));
    // The first flagged loopback client on a local server becomes host, stored by its connection
    // id.
    EXPECT_EQ(g_HostClient.load(), 5u);
    // A second claimant does not take the place of the first.
    Connect(6, "127.0.0.1");
    Receive(6, Identify("usurper", "", 1));
    EXPECT_EQ(g_HostClient.load(), 5u);
    // The first host keeps its place; the claim is only logged.
    EXPECT_EQ(log.Count("asked to be the host client while another one is; ignored.", "[warning]"), 1);
}

TEST_F(PlayersTest, MessagesOutsideTheirStateAreDroppedWithALine)
{
    Connect(9);
    int handled = 0;
    // Counts the kind 2 calls that reach an entity method. It must stay 0 until the connection is
    // in game.
    Hooks().InvokeEntityMethod = [&](uint32_t, uint32_t, uint8_t, NetReader&) {
        ++handled;
        return true;
    };
    // Signal 1 with a 4-byte payload, sent while still Identifying.
    Receive(9, {3, 1, 0, 0, 0, 0});                 // loaded before identifying
    Receive(9, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}); // method call before in game
    auto chat = std::vector<uint8_t>{3, 8};
    auto t = Text("hi");
    chat.insert(chat.end(), t.begin(), t.end());
    Receive(9, chat);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(log.Count("Dropped signal 1 from connection 9"), 1);
    EXPECT_EQ(log.Count("Dropped a message of kind 2 from connection 9"), 1);
    EXPECT_EQ(log.Count("Dropped signal 8 from connection 9"), 1);
    // The early signal 1 created no player.
    EXPECT_EQ(kelvo::entities::FindPlayerByConnection(9), nullptr);
    // A remote event before the player exists: the line names the event, and a client that keeps
    // sending them gets a few lines a second, not one per message.
    auto early = std::vector<uint8_t>{5};
    const auto name = Text("too-soon");
    early.insert(early.end(), name.begin(), name.end());
    early.insert(early.end(), {0, 0, 0, 0});
    // 50 identical early events. Between 1 and 25 lines means the error is rate limited rather
    // than logged once per message.
    for (int i = 0; i < 50; ++i)
        Receive(9, early);
    const int lines = log.Count("Player not found for RemoteEvent 'too-soon'. Maybe it was called too early?", "[error]");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 25);
    // These events are not reported by the generic dropped-message line; only the remote-event
    // line appears.
    EXPECT_EQ(log.Count("Dropped a message of kind 5"), 0);

    Receive(9, Identify("dan"));
    // Once past Identifying, a second signal 10 is dropped.
    Receive(9, Identify("dan")); // a second identification
    EXPECT_EQ(log.Count("Dropped signal 10 from connection 9"), 1);
    Receive(9, {3, 1, 0, 0, 0, 0});
    Receive(9, {3, 1, 0, 0, 0, 0}); // loaded twice
    EXPECT_EQ(log.Count("Dropped signal 1 from connection 9"), 2);
    // Now in game, the same kind 2 message reaches the handler.
    Receive(9, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(handled, 1);
    // A truncated identification never reads past its end.
    Connect(10);
    // The length prefix says 5 bytes but only 'a' follows, so the read fails and the connection
    // stays Identifying.
    Receive(10, {3, 10, 5, 0, 0, 0, 'a'});
    EXPECT_EQ(State(10), JoinState::Identifying);
}

TEST_F(PlayersTest, LoadedSendsTheWorldThenTheControllerAndReadyFiresTheEvent)
{
    // An existing player first: its controller is part of the world the newcomer receives.
    KelvoPlayerController* first = Join(1, "first");
    ASSERT_NE(first, nullptr);
    sent.Sent.clear();

    // The hook lambda has no captures, so the tag is static to give it an address that outlives
    // the lambda.
    static int objectTag = 0;
    std::vector<std::string> events;
    kelvo::entities::GetEntityHooks().CreateScriptObject = [](KelvoEntity&) {
        return kelvo::scripting::UserdataPair{1, &objectTag};
    };
    kelvo::entities::GetEntityHooks().FireEntityEvent = [&](const char* cls, const kelvo::scripting::UserdataPair&,
                                                            const std::string& name, kelvo::scripting::ScriptArguments args) {
        // Records "class.event/arg count", for example "Player.Ready/1".
        events.push_back(std::string(cls) + "." + name + "/" + std::to_string(args.size()));
        return true;
    };
    KelvoPlayerController* second = Join(2, "second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetPlayerName(), "second");
    EXPECT_EQ(second->GetAccountId(), "acc-second");
    EXPECT_EQ(second->GetPlayerId(), 2u);
    // The controller's authority player is its own connection, 2.
    EXPECT_EQ(second->GetAuthorityPlayer(), 2u);
    EXPECT_TRUE(second->IsInitialised());
    EXPECT_TRUE(server->FindConnection(2)->InGame);
    EXPECT_EQ(log.Count("Player 'second' (10.0.0.5 - acc-second) has connected!"), 1);

    // Spawn messages reaching connection 2, in order: the first player's controller, then its own.
    std::vector<uint32_t> spawned;
    // The entity id of a spawn message is read at offset 4.
    for (const auto& m : sent.To(2, {1}, true))
        spawned.push_back(U32At(m.Bytes, 4));
    ASSERT_EQ(spawned.size(), 2u);
    // The existing player's controller comes before the newcomer's own, so the world arrives
    // before the controller.
    EXPECT_EQ(spawned[0], first->GetId());
    EXPECT_EQ(spawned[1], second->GetId());
    // Only one spawn message is addressed to 0: the new controller, with Hash31("Player") at
    // offset 8 and player id 2 at offset 12.
    const auto own = sent.To(0, {1});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(U32At(own[0].Bytes, 8), Hash31(std::string("Player")));
    EXPECT_EQ(U32At(own[0].Bytes, 12), 2u);

    // Signal 9 marks the client ready; it logs the line, fires Player.Ready once and moves the
    // state to Ready.
    Receive(2, {3, 9});
    EXPECT_EQ(log.Count("Player 'second' (10.0.0.5) is ready!"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "Player.Ready/1"), 1);
    EXPECT_EQ(State(2), JoinState::Ready);
}

TEST_F(PlayersTest, ChatIsRelayedWithTheSenderUnlessAHandlerRefuses)
{
    KelvoPlayerController* a = Join(1, "amy");
    Join(2, "ben");
    sent.Sent.clear();
    std::vector<uint8_t> chat{3, 8};
    auto t = Text("hello");
    chat.insert(chat.end(), t.begin(), t.end());
    Receive(1, chat);
    auto relays = sent.To(0, {3, 8});
    ASSERT_EQ(relays.size(), 1u);
    std::vector<uint8_t> expected{3, 8};
    expected.insert(expected.end(), t.begin(), t.end());
    // The relay appends the sender's entity id as 4 little-endian bytes. For example, id
    // 0x00000105 adds 05 01 00 00.
    for (int i = 0; i < 4; ++i)
        expected.push_back(static_cast<uint8_t>(a->GetId() >> (8 * i)));
    EXPECT_EQ(relays[0].Bytes, expected);
    EXPECT_EQ(log.Count("amy: hello", "[chat]") + log.Count("amy: hello"), 2);

    // A Chat handler that returns false stops both the relay and the chat log line.
    Hooks().FireServerEvent = [](const std::string& name, const std::vector<ScriptValue>&) { return name != "Chat"; };
    sent.Sent.clear();
    log.Take();
    Receive(1, chat);
    EXPECT_TRUE(sent.To(0, {3, 8}).empty());
    EXPECT_EQ(log.Count("amy: hello"), 0);
}

TEST_F(PlayersTest, ChatLinesAreBoundedInLengthAndRate)
{
    Join(1, "amy");
    Join(2, "ben");
    const auto line = [](const std::string& text) {
        std::vector<uint8_t> chat{3, 8};
        auto t = Text(text);
        chat.insert(chat.end(), t.begin(), t.end());
        return chat;
    };
    sent.Sent.clear();
    log.Take();
    // A line longer than the limit is dropped with a warning; one at the limit goes through.
    Receive(1, line(std::string(1025, 'x')));
    EXPECT_TRUE(sent.To(0, {3, 8}).empty());
    Receive(1, line(std::string(1024, 'y')));
    EXPECT_EQ(sent.To(0, {3, 8}).size(), 1u);
    // A flood: a short burst passes, the rest is dropped, and the log gets one warning for all of it.
    for (int i = 0; i < 200; ++i)
        Receive(1, line("spam " + std::to_string(i)));
    // The 1024-character line is still among the sent messages, so it is subtracted before
    // counting the flood.
    const size_t relayed = sent.To(0, {3, 8}).size() - 1;
    // Of 200 lines, only a burst of 6 to 9 gets through.
    EXPECT_GE(relayed, 6u);
    EXPECT_LE(relayed, 9u);
    // The whole flood yields one warning line, not one per dropped line.
    EXPECT_EQ(log.Count("chat line(s) from player '10.0.0.5'"), 1);
    // Another connection's budget is its own.
    sent.Sent.clear();
    // ben's first line passes even though amy's budget is spent.
    Receive(2, line("hello"));
    EXPECT_EQ(sent.To(0, {3, 8}).size(), 1u);
}

TEST_F(PlayersTest, ConsoleLinesOnlyFromTheHostClient)
{
    ServerConfig.local_server = true;
    Join(1, "guest", "127.0.0.1");
    // Only the second client sets the flag, so it alone becomes host.
    Join(2, "host", "127.0.0.1", 1);
    std::vector<uint8_t> line{3, 12};
    auto t = Text("chat from host");
    line.insert(line.end(), t.begin(), t.end());
    sent.Sent.clear();
    Receive(1, line);
    EXPECT_EQ(log.Count("An unautorized client 'guest' tried to send a Server Console Command: 'chat from host'. Was it "
                        "supposed to happen?",
                        "[error]"),
              1);
    // The guest's line ran nothing, so no console chat went out.
    EXPECT_TRUE(sent.To(0, {3, 8}).empty());
    Receive(2, line);
    // The host's line ran as a console command: the console chat goes out with sender 0.
    const auto relays = sent.To(0, {3, 8});
    ASSERT_EQ(relays.size(), 1u);
    // The last 4 bytes of the relay are the sender id, and 0 marks the console.
    EXPECT_EQ(U32At(relays[0].Bytes, relays[0].Bytes.size() - 4), 0u);
}

TEST_F(PlayersTest, SmallFilesOnlyWhenListed)
{
    // mkdtemp replaces the XXXXXX in place, and the folder is removed at the end.
    char folder[] = "/tmp/kelvo-players-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::filesystem::create_directories(std::string(folder) + "/Assets/mypack/textures");
    std::ofstream(std::string(folder) + "/Assets/mypack/textures/a.png") << "PNGDATA";
    // The seam reads paths relative to the temporary folder and reports Missing when the file
    // cannot be opened.
    GetPlayerSeams().ReadFile = [&](const std::string& path, const std::string&, uint64_t, std::string& content,
                                    std::string&) {
        std::ifstream in(std::string(folder) + "/" + path, std::ios::binary);
        if (!in)
            return PersonFileState::Missing;
        std::stringstream ss;
        ss << in.rdbuf();
        content = ss.str();
        return PersonFileState::Read;
    };
    std::filesystem::create_directories(std::string(folder) + "/Packages/mypkg/Server");
    std::ofstream(std::string(folder) + "/Packages/mypkg/Server/index.lua") << "print(1)";
    // The lists are parallel by index. The first package file has no bytes and is read from
    // Packages/, while the second carries its own bytes.
    SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
        lists.package_paths.push_back("mypkg\\Server\\index.lua");
        lists.package_hashes.push_back(777);
        lists.package_sizes.push_back(8);
        lists.package_names.push_back("mypkg");
        lists.package_contents.push_back(nullptr); // read from Packages/
        // Listed with its bytes and not on disk by that name, like the map package's manifest.
        lists.package_paths.push_back("map-package\\Package.toml");
        lists.package_hashes.push_back(555);
        lists.package_sizes.push_back(10);
        lists.package_contents.push_back(std::make_shared<const std::string>("[package]\n"));
    });
    // Rebuild runs the collector, so the lists above take effect.
    KelvoRequirements::Rebuild();
    Connect(4);
    Receive(4, Identify("eve"));
    auto request = [&](const std::string& path, uint8_t type) {
        std::vector<uint8_t> m{3, 3};
        auto t = Text(path);
        m.insert(m.end(), t.begin(), t.end());
        m.push_back(type);
        sent.Sent.clear();
        Receive(4, m);
    };
    // Nothing is listed without asset packs: answered with signal 4 and the same path.
    request("mypack\\textures\\a.png", 1);
    auto invalid = sent.To(4, {3, 4});
    ASSERT_EQ(invalid.size(), 1u);
    std::vector<uint8_t> expected{3, 4};
    auto t = Text("mypack\\textures\\a.png");
    expected.insert(expected.end(), t.begin(), t.end());
    EXPECT_EQ(invalid[0].Bytes, expected);
    EXPECT_EQ(log.Count("Invalid Asset file asked 'mypack\\textures\\a.png'! Was it supposed to happen?"), 1);
    // A traversal path is refused like any unlisted one. No kind 4 file message is sent for either
    // request.
    request("../../etc/passwd", 2);
    EXPECT_EQ(sent.To(4, {3, 4}).size(), 1u);
    EXPECT_TRUE(sent.To(4, {4}).empty());

    // A listed package file: kind 4 with its hash, relative path, owner and content; from disk, or
    // from the bytes its package listed.
    struct Listed
    {
        std::string path;
        uint32_t hash;
        std::string relative, owner, content;
    };
    // The owner is the path's first component and the relative path is the rest. For example,
    // "mypkg\\Server\\index.lua" gives owner "mypkg" and "Server\\index.lua".
    const Listed listed[] = {
        {"mypkg\\Server\\index.lua", 777, "Server\\index.lua", "mypkg", "print(1)"},
        {"map-package\\Package.toml", 555, "Package.toml", "map-package", "[package]\n"},
    };
    for (const Listed& l : listed)
    {
        SCOPED_TRACE(l.path);
        request(l.path, 2);
        auto files = sent.To(4, {4, 2});
        ASSERT_EQ(files.size(), 1u);
        const auto& b = files[0].Bytes;
        // The listed hash sits at offset 2, where the server info puts the connection id.
        EXPECT_EQ(U32At(b, 2), l.hash);
        NetReader r(b.data(), b.size(), 6);
        EXPECT_EQ(r.ReadString(), l.relative);
        EXPECT_EQ(r.ReadString(), l.owner);
        EXPECT_EQ(r.ReadString(), l.content);
        // Nothing follows the content.
        EXPECT_EQ(r.Remaining(), 0u);
    }
    EXPECT_EQ(log.Count("Failed to find file"), 0);
    // An empty collector is restored and the requirements are reset, so later tests see no lists.
    SetPackageRequirementsCollector([](KelvoRequirementLists&) {});
    KelvoRequirements::Reset();

    // The file message itself.
    sent.Sent.clear();
    // The arguments are connection, send mode, file type, hash, relative path, owner and content.
    // The type becomes byte 1 and the hash bytes 2 to 5.
    ASSERT_TRUE(SendFileMessage(4, kSendReliable, 1, 1234, "textures\\a.png", "mypack", "PNGDATA"));
    ASSERT_EQ(sent.Sent.size(), 1u);
    const auto& b = sent.Sent[0].Bytes;
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(U32At(b, 2), 1234u);
    NetReader r(b.data(), b.size(), 6);
    EXPECT_EQ(r.ReadString(), "textures\\a.png");
    EXPECT_EQ(r.ReadString(), "mypack");
    EXPECT_EQ(r.ReadString(), "PNGDATA");
    std::filesystem::remove_all(folder);
}

// Every request gets an answer: a listed file that cannot be sent (gone from the disk, grown past
// what a message holds) and a file type that no list has are refused with signal 4 like an unlisted
// path, so the client ends its join instead of waiting. An asset file found gone is listed again.
TEST_F(PlayersTest, EveryFileRequestIsAnsweredWithTheFileOrARefusal)
{
    g_AssetPacks.clear();
    auto pack = std::make_unique<KelvoAssetPack>("mypack");
    // The folder and the name join into the request path "mypack\\textures\\gone.png".
    pack->cached_files.push_back({31, "gone.png", "mypack\\textures", 1, 9, nullptr});
    g_AssetPacks["mypack"] = std::move(pack);
    SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
        lists.package_paths = {"mypkg\\Client\\gone.lua", "mypkg\\Client\\huge.lua"};
        lists.package_hashes = {41, 42};
        // 2u << 20 is 2,097,152 bytes, too large for one small-file message.
        lists.package_sizes = {8, 2u << 20};
        lists.package_names = {"mypkg"};
        // The first is read from Packages/, the second is held, too large for one message.
        lists.package_contents = {nullptr, std::make_shared<const std::string>(2u << 20, 'x')};
    });
    KelvoRequirements::Rebuild();
    // Every disk read reports Missing, so the asset and the unheld package file both look deleted.
    GetPlayerSeams().ReadFile = [](const std::string&, const std::string&, uint64_t, std::string&, std::string&) {
        return PersonFileState::Missing;
    };
    Connect(4);
    Receive(4, Identify("eve"));
    const struct
    {
        const char* name;
        std::string path;
        uint8_t type;
        const char* logged;
    } cases[] = {
        {"a file type no list has", "x", 7, "Invalid File Type asked! File: 'x' - Type: 7. Was it supposed to happen?"},
        {"a listed asset file that is gone", "mypack\\textures\\gone.png", 1,
         "Failed to find file 'Assets/mypack/textures/gone.png' to send to client. Was it deleted?"},
        {"a listed package file that is gone", "mypkg\\Client\\gone.lua", 2,
         "Failed to find file 'Packages/mypkg/Client/gone.lua' to send to client. Was it deleted?"},
        {"a listed file too large for a message", "mypkg\\Client\\huge.lua", 2,
         "File 'mypkg\\Client\\huge.lua' is too large to be sent as a small file."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KelvoRequirements::Rebuild(); // clears the relist flag of the case before
        std::vector<uint8_t> m{3, 3};
        auto t = Text(c.path);
        m.insert(m.end(), t.begin(), t.end());
        m.push_back(c.type);
        sent.Sent.clear();
        log.Take();
        Receive(4, m);
        std::vector<uint8_t> refusal{3, 4};
        refusal.insert(refusal.end(), t.begin(), t.end());
        std::vector<std::vector<uint8_t>> answers;
        // An empty prefix selects every message to connection 4. The refusal must be the only
        // answer.
        for (const SentMessage& answer : sent.To(4, {}))
            answers.push_back(answer.Bytes);
        EXPECT_EQ(answers, std::vector<std::vector<uint8_t>>{refusal});
        EXPECT_EQ(log.Count(c.logged, "[error]"), 1);
        // Only an asset file that is gone makes the packs listed again for the next clients.
        EXPECT_EQ(g_RequirementsDirty.load(), c.type == 1);
    }
    SetPackageRequirementsCollector([](KelvoRequirementLists&) {});
    g_AssetPacks.clear();
    KelvoRequirements::Reset();
}

TEST_F(PlayersTest, KickAndBanAndPlayersWhoLeft)
{
    char folder[] = "/tmp/kelvo-players-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Ban writes Config.toml in the working directory, so the test works inside the temporary
    // folder.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);

    Join(1, "kim", "10.0.0.8");
    // The address contains a double quote to check escaping in Config.toml.
    Join(2, "lou", "10.0.0.\"9");
    EXPECT_TRUE(server->Kick(1, "spam"));
    EXPECT_EQ(log.Count("Player 'kim' has been kicked (reason: spam)."), 1);
    // Only one disconnect line exists so far, so kicking kim disconnected no one else.
    EXPECT_EQ(log.Count("has disconnected. Reason: 1002"), 1);
    EXPECT_EQ(log.Count("Player 'kim' (10.0.0.8 - acc-kim) has disconnected. Reason: 1002 (Kicked - Kicked: spam)"), 1);
    EXPECT_EQ(server->FindConnection(1), nullptr);
    // The controller is on its way out; the player is no longer there for scripts.
    EXPECT_EQ(kelvo::entities::FindPlayerByConnection(1), nullptr);
    // A player who has left can be neither kicked nor banned, and each refusal logs its own
    // warning.
    EXPECT_FALSE(server->Kick(1, "again"));
    EXPECT_FALSE(server->Ban(1, "again"));
    EXPECT_EQ(log.Count("Cannot kick player 1: the player is no longer connected.", "[warning]"), 1);
    EXPECT_EQ(log.Count("Cannot ban player 1: the player is no longer connected.", "[warning]"), 1);
    // PlayerAddress knows only connected players.
    EXPECT_FALSE(PlayerAddress(*server, 1).has_value());
    EXPECT_EQ(PlayerAddress(*server, 2), std::optional<std::string>("10.0.0.\"9"));

    EXPECT_TRUE(server->Ban(2, "cheat"));
    EXPECT_EQ(log.Count("Player 'lou' has been banned (reason: cheat)."), 1);
    EXPECT_EQ(log.Count("(Kicked - Banned: cheat)"), 1);
    ASSERT_EQ(ServerConfig.banned_ips.size(), 1u);
    EXPECT_EQ(ServerConfig.banned_ips[0], "10.0.0.\"9");
    // Config.toml holds the address escaped, and reads back the same.
    std::stringstream text;
    text << std::ifstream("Config.toml").rdbuf();
    // The quote is written backslash-escaped.
    EXPECT_NE(text.str().find("10.0.0.\\\"9"), std::string::npos) << text.str();
    ServerConfig.banned_ips.clear();
    // Reading the file back restores the unescaped address.
    LoadConfig("Config.toml");
    ASSERT_EQ(ServerConfig.banned_ips.size(), 1u);
    EXPECT_EQ(ServerConfig.banned_ips[0], "10.0.0.\"9");

    // The old working directory is restored before the folder it points into is removed.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

TEST_F(PlayersTest, DisconnectBeforeLoadingAndHostClientCleared)
{
    ServerConfig.local_server = true;
    Connect(6, "127.0.0.1");
    Receive(6, Identify("half", "", 1));
    EXPECT_EQ(g_HostClient.load(), 6u);
    // Kicking before loading clears the host place and logs that no controller was found, since
    // none was made yet.
    server->KickPlayer(6, "bye");
    EXPECT_EQ(g_HostClient.load(), 0u);
    EXPECT_EQ(log.Count("Player (127.0.0.1) has disconnected. Reason: 1002 (Kicked - bye)"), 1);
    EXPECT_EQ(log.Count("KelvoPlayerController not found. Maybe didn't connect completely?"), 1);
    // Ready without a controller.
    Connect(7);
    // Connection 7 never identified, so PlayerReady finds no controller and logs an error.
    server->PlayerReady(7);
    EXPECT_EQ(log.Count("PlayerReady: KelvoPlayerController not found. Was it supposed to happen?", "[error]"), 1);
}

// An empty server allocates too little for the heap to give back by itself what the players held.
TEST_F(PlayersTest, TheLastPlayerToLeaveGivesTheHeapBack)
{
    Join(1, "mia");
    Join(2, "ned");
    // The trim counter is taken before the kicks, so only a trim that follows them counts.
    const std::size_t since = kelvo::HeapTrimsDone();
    server->KickPlayer(1, "bye");
    server->KickPlayer(2, "bye");
    EXPECT_TRUE(kelvo::test::WaitForHeapTrimAfter(since));
}

TEST_F(PlayersTest, MapChangeClosesEveryoneDestroysEntitiesAndReloads)
{
    Join(1, "mia");
    Join(2, "ned", "127.0.0.1");
    int unloads = 0, loads = 0;
    Hooks().UnloadAllPackages = [&] { ++unloads; };
    Hooks().LoadPackagesAndAssets = [&] {
        ++loads;
        // Checks made inside the load hook show that entities and connections are already gone
        // when packages reload.
        EXPECT_TRUE(g_Entities.empty());
        EXPECT_TRUE(server->Connections().empty());
        return true;
    };
    std::string checked;
    GetPlayerSeams().CheckMap = [&](const std::string& ref) {
        checked = ref;
        // Only "pack::Good" passes the map check.
        return ref == "pack::Good" ? PlayerSeams::MapCheck::Ok : PlayerSeams::MapCheck::NotAMap;
    };
    // A no-op pause keeps the invalid-map path from waiting.
    GetPlayerSeams().InvalidMapPause = [] {};
    GetPlayerSeams().TopLevelPackages = [] {
        // Pairs flagged true are game modes and the last one, "mode-b", wins. Unflagged pairs
        // become the package list, replacing "old-one".
        return std::vector<std::pair<std::string, bool>>{{"first", false}, {"mode-a", true}, {"second", false}, {"mode-b", true}};
    };
    ServerConfig.game_mode = "old";
    ServerConfig.packages = {"old-one"};
    server->PendingMap = "pack::Bad";
    server->ChangeMap();
    // A bad map still clears PendingMap, but nobody is disconnected and nothing reloads.
    EXPECT_TRUE(server->PendingMap.empty());
    EXPECT_EQ(log.Count("Invalid Map Asset! Could not find Map or it is an Invalid Type! 'pack::Bad'."), 1);
    EXPECT_EQ(server->Connections().size(), 2u);
    EXPECT_EQ(loads, 0);

    server->PendingMap = "pack::Good";
    server->ChangeMap();
    EXPECT_EQ(ServerConfig.map, "pack::Good");
    EXPECT_EQ(ServerConfig.game_mode, "mode-b");
    EXPECT_EQ(ServerConfig.packages, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(log.Count("Travelling to map 'pack::Good'..."), 1);
    EXPECT_TRUE(server->Connections().empty());
    EXPECT_EQ(g_HostClient.load(), 0u);
    EXPECT_TRUE(g_Players.empty());
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(loads, 1);
}
