// Spawning, ids, destruction and the entity tick, and the hand-over of network authority.
#include "EntityTestSupport.h"

#include "foundation/MemoryRuns.h"
#include "network/Seams.h"
#include "network/Server.h"

namespace kelvo::entities::test
{
namespace
{
// Fixture that adds nothing to EntityTest; it only gives these tests their own suite name.
class Lifecycle : public EntityTest
{
};

// Builds the bytes a destroy broadcast should carry: a call of method 1 on the entity, the id that
// WorkedIdsAndTheIdsSendersUse gives for Entity's Destroy.
std::vector<uint8_t> DestroyMessage(uint32_t id)
{
    return MethodCall(id, 1);
}

// Ids come from a counter that starts at 1 and moves once for each spawn without a given id. The
// prop gets 1 and the character 2. The light is given 57, which leaves the counter alone, so the
// weapon gets 3. Lookup by network id finds entities of both kinds.
TEST_F(Lifecycle, SpawningHandsOutIdsFromOne)
{
    EXPECT_EQ(Spawn<KelvoProp>()->GetId(), 1u);
    EXPECT_EQ(Spawn<KelvoCharacter>()->GetId(), 2u);
    // A given id is kept and leaves the counter alone.
    KelvoEntity* given = SpawnEntity(KelvoLight::kClassHash, 57);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->GetId(), 57u);
    EXPECT_EQ(Spawn<KelvoWeapon>()->GetId(), 3u);
    EXPECT_EQ(FindEntityByNetworkId(57), given);
    // The dynamic_cast checks that id 1 really is the prop, and the assert stops before a null is
    // used; a Spawn-made entity is marked as spawned here and initialised.
    KelvoProp* prop = dynamic_cast<KelvoProp*>(FindEntityByNetworkId(1));
    ASSERT_NE(prop, nullptr);
    EXPECT_TRUE(prop->IsSpawnedHere());
    EXPECT_TRUE(prop->IsInitialised());
}

// Each refused hash returns null and logs exactly one Error line with the hash in decimal. The
// entity base hash kEntityClassHash is refused like 0 and an arbitrary number.
TEST_F(Lifecycle, UnknownClassHashIsRefused)
{
    for (uint32_t hash : {kEntityClassHash, 0u, 12345u})
    {
        EXPECT_EQ(SpawnEntity(hash, 0), nullptr);
        EXPECT_EQ(
            CountLines("SpawnEntity NOT FOUND! Hash " + std::to_string(hash) + ". Was it supposed to happen?",
                       KelvoLog::Error),
            1);
    }
    // A refused spawn leaves no entry in g_Entities.
    EXPECT_TRUE(g_Entities.empty());
}

// The first Destroy broadcasts one message with flags 8, logs at Debug and Verbose, and queues the
// entity. A second Destroy sends nothing and only logs that it is skipping. The entity stays
// findable until the next EntityTick removes it.
TEST_F(Lifecycle, DestroySendsOnceAndTheEntityLivesUntilTheNextTick)
{
    KelvoProp* prop = Spawn<KelvoProp>();
    const uint32_t id = prop->GetId();
    // Drops the spawn's own messages so that only what Destroy sends is counted.
    Sink.Sent.clear();

    prop->Destroy();
    ASSERT_EQ(Sink.Sent.size(), 1u);
    EXPECT_TRUE(Sink.Sent[0].Broadcast);
    EXPECT_EQ(Sink.Sent[0].Flags, 8);
    EXPECT_EQ(Sink.Sent[0].Bytes, DestroyMessage(id));
    // Twelve bytes is the size of a method call with no arguments; AuthorityMessage adds 9
    // argument bytes and reaches 21.
    EXPECT_EQ(Sink.Sent[0].Bytes.size(), 12u);
    EXPECT_EQ(CountLines("Destroying entity 'Prop' #" + std::to_string(id) + ".", KelvoLog::Debug), 1);
    EXPECT_EQ(CountLines("Calling Client to delete Entity " + std::to_string(id), KelvoLog::Verbose), 1);

    prop->Destroy();
    EXPECT_EQ(Sink.Sent.size(), 1u);
    EXPECT_EQ(
        CountLines("Attempting to Destroy an already being destroyed Entity, skipping.", KelvoLog::Verbose),
        1);
    // One queue entry after two Destroy calls: a repeated Destroy is never queued twice.
    EXPECT_EQ(g_PendingDestroys.size(), 1u);

    EXPECT_EQ(FindEntityByNetworkId(id), prop);
    EXPECT_TRUE(prop->IsBeingDestroyed());
    // While it waits in the queue, the entity is flagged as being destroyed and is no longer
    // initialised.
    EXPECT_FALSE(prop->IsInitialised());
    EntityTick(0.033f);
    EXPECT_EQ(FindEntityByNetworkId(id), nullptr);
    EXPECT_EQ(CountLevel(KelvoLog::Error), 0);
}

// With g_IsStopping set, Destroy still logs at Debug but sends nothing and queues nothing. The
// following tick therefore leaves the entity in g_Entities.
TEST_F(Lifecycle, NothingIsSentOrQueuedWhileStopping)
{
    KelvoCharacter* character = Spawn<KelvoCharacter>();
    Sink.Sent.clear();
    g_IsStopping = true; // the host's flag, read through the default hook
    character->Destroy();
    // The flag is cleared before the checks so that the tick below runs under normal conditions.
    g_IsStopping = false;
    EXPECT_TRUE(Sink.Sent.empty());
    EXPECT_TRUE(g_PendingDestroys.empty());
    EXPECT_EQ(CountLines("Destroying entity 'Character'", KelvoLog::Debug), 1);
    EntityTick(0.033f);
    EXPECT_EQ(FindEntityByNetworkId(character->GetId()), character);
}

// An exception thrown by the builder reaches the caller unchanged. No entity is left and nothing
// is sent, but the id the failed spawn drew is spent, so the next spawn gets 2.
TEST_F(Lifecycle, FailingBuilderLeavesNothingBehind)
{
    EXPECT_THROW(
        {
            try
            {
                // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
                // runtime_error.
                SpawnNetworkEntity<KelvoProp>({}, [](KelvoProp&) { throw std::runtime_error("bad mesh"); });
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "bad mesh");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(g_Entities.empty());
    EXPECT_TRUE(Sink.Sent.empty());
    EXPECT_EQ(Spawn<KelvoProp>()->GetId(), 2u); // the failed id is not reused
}

// A script object handed to SpawnNetworkEntity is stored as given, and the Verbose line about
// making one is not logged. Without one, the CreateScriptObject hook makes it (type id 7 here) and
// the line is logged once. A null entity yields a null pointer.
TEST_F(Lifecycle, ScriptObjectIsStoredOrMadeForTheEntity)
{
    int marker = 0;
    const kelvo::scripting::UserdataPair given{42, &marker};
    KelvoProp* withObject = SpawnNetworkEntity<KelvoProp>(given, [](KelvoProp&) {});
    EXPECT_EQ(GetScriptingEntity(withObject), given);
    EXPECT_EQ(CountLines("Spawning a new Scripting Entity from network."), 0);

    // The hook captures marker by reference, and marker lives for the whole test, past every spawn
    // that uses the hook.
    GetEntityHooks().CreateScriptObject = [&marker](KelvoEntity&) {
        return kelvo::scripting::UserdataPair{7, &marker};
    };
    KelvoProp* made = Spawn<KelvoProp>();
    EXPECT_EQ(GetScriptingEntity(made).typeId, 7u);
    EXPECT_EQ(CountLines("Spawning a new Scripting Entity from network.", KelvoLog::Verbose), 1);
    EXPECT_EQ(GetScriptingEntity(nullptr).pointer, nullptr);
}

TEST_F(Lifecycle, QueuedEntityReplacedUnderItsIdIsNotDeletedByTheTick)
{
    // The queued object is gone when another entity takes its id: the tick reports it and
    // leaves the newcomer alone (and never touches the freed object).
    KelvoEntity* first = SpawnEntity(KelvoProp::kClassHash, 5);
    // Marking the entity initialised and spawned here lets Destroy take its full path of sending
    // and queueing. The second spawn under id 5 then takes the id while the first entity is still
    // queued.
    first->SetInitialised(true);
    first->SetSpawnedHere(true);
    first->Destroy();
    KelvoEntity* second = SpawnEntity(KelvoProp::kClassHash, 5);
    EntityTick(0.033f);
    EXPECT_EQ(FindEntityByNetworkId(5), second);
    EXPECT_EQ(CountLines("Entity doesn't exist! Was it supposed to happen?", KelvoLog::Error), 1);
}

TEST_F(Lifecycle, DestroyAllEntitiesEndsTheWorld)
{
    RegisterPlayer(9, nullptr); // only its presence counts here
    Spawn<KelvoLight>();
    Spawn<KelvoProp>()->Destroy();
    Spawn<KelvoStaticMesh>();
    Sink.Sent.clear();
    // Every remaining entity is destroyed, and g_Entities, the pending queue and g_Players all end
    // empty. Only the light and the static mesh send, because the prop's second Destroy just logs
    // the skip.
    DestroyAllEntities();
    EXPECT_EQ(Sink.Sent.size(), 2u); // the prop was already being destroyed
    EXPECT_EQ(CountLines("Attempting to Destroy an already being destroyed Entity, skipping."), 1);
    EXPECT_TRUE(g_Entities.empty());
    EXPECT_TRUE(g_PendingDestroys.empty());
    EXPECT_TRUE(g_Players.empty());
    EXPECT_EQ(FindPlayerByConnection(9), nullptr);
}

// InstallEntityHooks connects the server's hooks to this entity model. InvokeEntityMethod returns
// true and applies the call for a known id, and false for an unknown one. ResolveEntity returns
// the stored object typed as KelvoScriptingEntityBase, nil for an entity without an object, and
// nothing for an unknown id.
TEST_F(Lifecycle, HostHooksReachTheEntityModel)
{
    InstallEntityHooks();
    kelvo::network::ServerHooks& hooks = kelvo::network::Hooks();
    int marker = 0;
    KelvoProp* prop = SpawnNetworkEntity<KelvoProp>({5, &marker}, [](KelvoProp&) {});
    KelvoProp* bare = Spawn<KelvoProp>();

    const std::vector<uint8_t> message = MethodCall(prop->GetId(), 1);
    kelvo::network::NetReader args(message.data(), message.size(), 12);
    // Method 1 is Destroy, so the prop is flagged as being destroyed right after the invoke.
    EXPECT_TRUE(hooks.InvokeEntityMethod(0, prop->GetId(), 1, args));
    EXPECT_TRUE(prop->IsBeingDestroyed());
    EXPECT_FALSE(hooks.InvokeEntityMethod(0, 4242, 1, args));

    const std::optional<ScriptValue> found = hooks.ResolveEntity(prop->GetId());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->GetUserdata().pointer, &marker);
    EXPECT_EQ(found->GetUserdata().typeId, kelvo::scripting::type_hash<KelvoScriptingEntityBase>());
    // An entity without a script object resolves to a present but nil value, unlike an unknown id,
    // which resolves to nothing.
    EXPECT_TRUE(hooks.ResolveEntity(bare->GetId())->IsNil());
    EXPECT_FALSE(hooks.ResolveEntity(4242).has_value());
    // Still being spawned (its own spawn message is being read): not held yet, so the reader keeps
    // the id to resolve once the entity has its object.
    const KelvoEntity* spawning = SpawnEntity(KelvoProp::kClassHash, 4343);
    ASSERT_NE(spawning, nullptr);
    EXPECT_FALSE(hooks.ResolveEntity(4343).has_value());

    const uint32_t id = prop->GetId();
    // The hook's tick deletes the prop that the invoked Destroy queued.
    hooks.EntityTick(0.033f);
    EXPECT_EQ(FindEntityByNetworkId(id), nullptr);
    // Undoes InstallEntityHooks so that its hooks do not reach later tests.
    kelvo::network::ResetHooks();
}

// ---- network authority ----

std::vector<uint8_t> AuthorityMessage(uint32_t id, bool has, uint32_t player)
{
    // The arguments are a flag byte, the player and a zero word: 1 + 4 + 4 = 9 bytes, which on the
    // 12-byte call makes the 21 bytes checked below.
    Bytes args;
    args.U8(has ? 1 : 0).U32(player).U32(0);
    return MethodCall(id, 0, args.Data);
}

// Fixture with players 9 and 5 registered and a prop whose authority is player 9. The sink and the
// captured lines are cleared afterwards, so each test sees only its own call.
class Authority : public EntityTest
{
  protected:
    void SetUp() override
    {
        EntityTest::SetUp();
        // Connected players: only their presence in the registry counts here.
        RegisterPlayer(9, nullptr);
        RegisterPlayer(5, nullptr);
        Prop = Spawn<KelvoProp>();
        Prop->SetHasNetworkAuthority(true, 9, 0);
        Sink.Sent.clear();
        CapturedLines().clear();
    }
    KelvoProp* Prop = nullptr;
};

TEST_F(Authority, MovingAuthorityTellsTheOldAndTheNewPlayer)
{
    // Player 9 is told first that it lost authority, naming 5; then 5 is told it has it. Cooldown,
    // previous player and current player are stored, and the Verbose line reports the move with
    // the cooldown in milliseconds.
    Prop->SetHasNetworkAuthority(true, 5, 3000);
    ASSERT_EQ(Sink.Sent.size(), 2u);
    EXPECT_FALSE(Sink.Sent[0].Broadcast);
    EXPECT_EQ(Sink.Sent[0].Target, 9u);
    EXPECT_EQ(Sink.Sent[0].Bytes, AuthorityMessage(Prop->GetId(), false, 5));
    EXPECT_EQ(Sink.Sent[1].Target, 5u);
    EXPECT_EQ(Sink.Sent[1].Bytes, AuthorityMessage(Prop->GetId(), true, 5));
    EXPECT_EQ(Sink.Sent[1].Bytes.size(), 21u);
    EXPECT_EQ(Sink.Sent[1].Flags, 8);
    EXPECT_EQ(Prop->GetAuthorityCooldown(), 3000);
    EXPECT_EQ(Prop->GetPreviousAuthorityPlayer(), 9u);
    EXPECT_EQ(Prop->GetAuthorityPlayer(), 5u);
    EXPECT_EQ(CountLines("Setting new Network Authority for entity '#" + std::to_string(Prop->GetId()) +
                             "' (1) 9 -> 5 - with cooldown 3000ms.",
                         KelvoLog::Verbose),
              1);
}

TEST_F(Authority, TakingAuthorityAwayTellsOnlyTheOldPlayer)
{
    // Removing authority sends a single message, to old player 9, with "has" false and player 0.
    Prop->SetHasNetworkAuthority(false, 0, 0);
    ASSERT_EQ(Sink.Sent.size(), 1u);
    EXPECT_EQ(Sink.Sent[0].Target, 9u);
    EXPECT_EQ(Sink.Sent[0].Bytes, AuthorityMessage(Prop->GetId(), false, 0));
}

TEST_F(Authority, SamePlayerSendsAndLogsNothing)
{
    // Naming the current holder again sends and logs nothing. The cooldown is still updated to
    // 500, and the previous player stays 9.
    Prop->SetHasNetworkAuthority(true, 9, 500);
    EXPECT_TRUE(Sink.Sent.empty());
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_EQ(Prop->GetPreviousAuthorityPlayer(), 9u);
    EXPECT_EQ(Prop->GetAuthorityCooldown(), 500);
}

TEST_F(Authority, DisconnectedOldPlayerIsNotAddressed)
{
    // Once player 9 is no longer registered, only the new player 5 is addressed.
    UnregisterPlayer(9);
    Prop->SetHasNetworkAuthority(true, 5, 0);
    ASSERT_EQ(Sink.Sent.size(), 1u);
    EXPECT_EQ(Sink.Sent[0].Target, 5u);
}

// After ResetEntityHooks, UnprovidedEntityHooks lists three hook names in this order. Two destroys
// without a ReleaseScriptObject provider give one Error line, not two. Setting that hook removes
// it from the list.
TEST_F(Lifecycle, EntityHooksWithoutProviderAreNamedAndReportThemselves)
{
    ResetEntityHooks();
    EXPECT_EQ(UnprovidedEntityHooks(),
              (std::vector<std::string>{"FireEntityEvent", "CreateScriptObject", "ReleaseScriptObject"}));
    // An entity ending without a script provider: said once, at Error, then quiet.
    for (int i = 0; i < 2; ++i)
        Spawn<KelvoProp>()->Destroy();
    EXPECT_EQ(CountLines("No provider for the hook 'ReleaseScriptObject'", KelvoLog::Error), 1);
    GetEntityHooks().ReleaseScriptObject = [](KelvoEntity&) {};
    EXPECT_EQ(UnprovidedEntityHooks(), (std::vector<std::string>{"FireEntityEvent", "CreateScriptObject"}));
}

#if defined(KELVO_POOL_POISONING)
// Entities come from their own pool, which stays under the address sanitiser with the memory of
// deleted entities poisoned: a use of an entity after its delete is reported, though the memory
// is still the pool's.
TEST(EntityMemoryDeathTest, AUseOfADeletedEntityIsReported)
{
    // The threadsafe death-test style runs the death statement in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The write at offset 100 is allowed before the sized delete. The same write after it lands in
    // poisoned memory and must end the child with a use-after-poison report. volatile keeps both
    // writes from being optimised away.
    EXPECT_DEATH(
        {
            void* memory = KelvoEntity::operator new(sizeof(KelvoProp));
            auto* bytes = static_cast<volatile unsigned char*>(memory);
            bytes[100] = 1;
            KelvoEntity::operator delete(memory, sizeof(KelvoProp));
            bytes[100] = 2;
        },
        "use-after-poison");
}
#endif
} // namespace
} // namespace kelvo::entities::test
