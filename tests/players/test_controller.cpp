// The player controller on the server: what its own client may call, the resends, the voice
// relay by channel, the ping refresh, possession and its teardown.
#include "PlayersFixture.h"

#include "foundation/Utils.h"

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

namespace
{
// Lets the case tables write argument bytes inline as a braced list.
std::vector<uint8_t> Args(std::initializer_list<uint8_t> bytes)
{
    return std::vector<uint8_t>(bytes);
}
} // namespace

// The ids listed must map to these method names, and id 21 must find nothing; ids absent from the
// list are not checked.
TEST_F(PlayersTest, ControllerMethodIds)
{
    KelvoPlayerController* p = Join(1, "ids");
    ASSERT_NE(p, nullptr);
    struct Case
    {
        uint8_t id;
        const char* name;
    } cases[] = {{0, "SetHasNetworkAuthority"}, {1, "Destroy"}, {2, "OnConstruction"}, {3, "Possess"},
                 {8, "Voice"}, {9, "SetVOIPChannel"}, {10, "SetVOIPSetting"}, {13, "SetPing"}, {20, "Spectate"}};
    for (const auto& c : cases)
    {
        const KelvoDelegate* d = p->FindNetworkMethod(c.id);
        ASSERT_NE(d, nullptr) << int(c.id);
        EXPECT_STREQ(d->MethodName, c.name);
    }
    EXPECT_EQ(p->FindNetworkMethod(21), nullptr);
}

// Client 1 calls methods on its own controller. Each refused call must log exactly one warning
// naming the function and client 1, and change nothing: channel stays 0, setting stays Local, the
// controller is not destroyed and nothing is sent.
TEST_F(PlayersTest, OwnClientIsRefusedWhatScriptsOwn)
{
    KelvoPlayerController* p = Join(1, "own");
    ASSERT_NE(p, nullptr);
    sent.Sent.clear();
    log.Take();
    const std::vector<uint8_t> text = Text("x");
    struct Case
    {
        uint8_t id;
        std::vector<uint8_t> args;
        const char* name;
    } refused[] = {
        {3, Args({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Possess"},
        {4, Args({1}), "UnPossess"},
        {9, Args({5, 0, 0, 0}), "SetVOIPChannel"},
        {10, Args({2}), "SetVOIPSetting"},
        {1, Args({}), "Destroy"},
        {2, Args({}), "OnConstruction"},
    };
    for (const auto& c : refused)
    {
        // The first argument is the calling connection, here the controller's own client.
        p->InvokeNetworkMethod(1, c.id, c.args, false);
        EXPECT_EQ(log.Count(std::string("Function: ") + c.name + ". Client: 1.", "[warning]"), 1) << c.name;
    }
    EXPECT_EQ(p->GetVOIPChannel(), 0u);
    EXPECT_EQ(p->GetVOIPSetting(), KelvoVOIPSetting::Local);
    EXPECT_FALSE(p->IsBeingDestroyed());
    EXPECT_TRUE(sent.Sent.empty());

    // A name from its own client is stored and resent to everyone; another player may not.
    std::vector<uint8_t> name = Text("renamed");
    // Id 7 takes a length-prefixed name. From its own client, it is stored and broadcast once as a
    // message starting with 2, 0, 0, 0.
    p->InvokeNetworkMethod(1, 7, name, false);
    EXPECT_EQ(p->GetPlayerName(), "renamed");
    EXPECT_EQ(sent.To(0, {2, 0, 0, 0}).size(), 1u);
    Join(2, "other");
    // Client 2 calls the same method on player 1's controller: the name stays unchanged and one
    // SetName warning naming client 2 is logged.
    p->InvokeNetworkMethod(2, 7, Text("hijack"), false);
    EXPECT_EQ(p->GetPlayerName(), "renamed");
    EXPECT_EQ(log.Count("Function: SetName. Client: 2.", "[warning]"), 1);
}

TEST_F(PlayersTest, VoiceReachesItsChannelOnlyAndMutedReachesNobody)
{
    // Players a and b share channel 3 and c is on channel 4. A's voice must reach connections 1
    // and 2, the speaker included, but never 3.
    KelvoPlayerController* a = Join(1, "a");
    KelvoPlayerController* b = Join(2, "b");
    KelvoPlayerController* c = Join(3, "c");
    a->SetVOIPChannel(3);
    b->SetVOIPChannel(3);
    c->SetVOIPChannel(4);
    int voip = 0;
    // The static tag gives a lasting address for a's script object so the event hook can fire for
    // it; the hook counts events named "VOIP".
    static int tag = 0;
    a->SetScriptObject({1, &tag});
    kelvo::entities::GetEntityHooks().FireEntityEvent = [&](const char*, const kelvo::scripting::UserdataPair&,
                                                            const std::string& name, kelvo::scripting::ScriptArguments) {
        voip += name == "VOIP";
        return true;
    };
    sent.Sent.clear();
    a->Voice({9, 8, 7}, true);
    std::vector<uint32_t> targets;
    for (const auto& m : sent.Sent)
    {
        // 20 bytes each: a 12-byte head with the method id at offset 8, a four-byte length, the
        // three voice bytes, then one more byte.
        ASSERT_EQ(m.Bytes.size(), 12u + 4 + 3 + 1);
        EXPECT_EQ(m.Bytes[8], 8); // the "Voice" id
        targets.push_back(m.Target);
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<uint32_t>{1, 2}));
    a->Voice({1}, true);
    // After both calls with true, the hook has counted exactly one VOIP event.
    EXPECT_EQ(voip, 1);
    a->SetVOIPSetting(KelvoVOIPSetting::Muted);
    sent.Sent.clear();
    // When muted, nothing is relayed, yet the VOIP event still fires, bringing the count to 2.
    a->Voice({1}, false);
    EXPECT_TRUE(sent.Sent.empty());
    EXPECT_EQ(voip, 2);
    // Clears the script object so a no longer refers to the tag once the test ends.
    a->SetScriptObject({});
}

TEST_F(PlayersTest, PingIsSentEveryThirdTickOfPointFourSeconds)
{
    KelvoPlayerController* p = Join(1, "pinger");
    server->FindConnection(1)->QuickStatus.ping = 57;
    sent.Sent.clear();
    std::vector<int> sentOn;
    // At 0.4 s a tick, a ping message goes out on ticks 3 and 6 only, that is every 1.2 s. Each is
    // sent unreliably with method id 13 at offset 8, and the controller takes the connection's
    // ping of 57.
    for (int tick = 1; tick <= 6; ++tick)
    {
        const std::size_t before = sent.Sent.size();
        p->Tick(0.4f);
        if (sent.Sent.size() > before)
        {
            sentOn.push_back(tick);
            EXPECT_EQ(sent.Sent.back().Flags, kSendUnreliable);
            EXPECT_EQ(sent.Sent.back().Bytes[8], 13);
        }
    }
    EXPECT_EQ(sentOn, (std::vector<int>{3, 6}));
    EXPECT_EQ(p->GetPing(), 57);
}

TEST_F(PlayersTest, PossessAndTeardown)
{
    KelvoPlayerController* p = Join(1, "driver");
    auto* pawn = dynamic_cast<KelvoCharacter*>(kelvo::entities::SpawnEntity(KelvoCharacter::kClassHash, 0));
    ASSERT_NE(pawn, nullptr);
    pawn->SetSpawnedHere(true);
    pawn->SetInitialised(true);
    pawn->SetNetworkDistributed(true);
    // Possessing gives player 1 authority over the pawn and clears its network-distributed flag;
    // unpossessing with id 0 and destroying the controller both set that flag again.
    p->Possess(KelvoNetworkEntity{pawn->GetId()}, 0, 0);
    EXPECT_EQ(p->GetPawn(), static_cast<KelvoPawn*>(pawn));
    EXPECT_EQ(pawn->GetAuthorityPlayer(), 1u);
    EXPECT_FALSE(pawn->IsNetworkDistributed());
    // Spectating while possessing is a script error; camera location a warning.
    EXPECT_THROW(p->Spectate(KelvoNetworkEntity{0}, 1.0f), std::runtime_error);
    p->SetCameraLocation(Vector{}, 0, 0);
    EXPECT_EQ(log.Count("You cannot set the Player's Camera Location if it's possessing a Character!"), 1);
    // An invalid id releases the pawn and logs.
    p->Possess(KelvoNetworkEntity{0}, 0, 0);
    EXPECT_EQ(p->GetPawn(), nullptr);
    EXPECT_TRUE(pawn->IsNetworkDistributed());
    EXPECT_EQ(log.Count("Possess: Invalid KelvoNetworkCharacter! Is it being destroyed? ID 0."), 1);

    p->Possess(KelvoNetworkEntity{pawn->GetId()}, 0, 0);
    // Destroying a possessing controller empties g_Players without logging "NOT FOUND".
    p->Destroy();
    EXPECT_TRUE(g_Players.empty());
    EXPECT_TRUE(pawn->IsNetworkDistributed());
    EXPECT_EQ(log.Count("DESTRUCTING KelvoPlayerController - NOT FOUND"), 0);
}
