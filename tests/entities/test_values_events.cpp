// Entity values and their replication, and the argument lists and order of entity events.
#include "EntityTestSupport.h"

#include "entities/EntityEvents.h"
#include "entities/EntityValues.h"

namespace kelvo::entities::test
{
namespace
{
struct FiredEvent
{
    std::string ClassName;
    std::string Name;
    kelvo::scripting::UserdataPair Object;
    std::vector<ScriptValue> Args;
};

class EventTest : public EntityTest
{
  protected:
    void SetUp() override
    {
        EntityTest::SetUp();
        // Replaces the entity-event hook with one that records every call in Fired and returns the
        // opposite of Cancel. A test can therefore make a fired event report cancellation by
        // setting Cancel before the call, as AttemptReloadReportsCancellation does.
        GetEntityHooks().FireEntityEvent =
            [this](const char* cls, const kelvo::scripting::UserdataPair& object, const std::string& name,
                   kelvo::scripting::ScriptArguments args)
        {
            Fired.push_back({cls, name, object, args.ToVector()});
            return !Cancel;
        };
    }
    std::vector<FiredEvent> Fired;
    bool Cancel = false;
    // The addresses of these ints act as distinct script objects. Object(i, type) pairs a type id,
    // 100 by default, with &Objects[i], so two pairs compare equal only when both the index and
    // the type match.
    int Objects[4] = {};
    kelvo::scripting::UserdataPair Object(int i, uint64_t type = 100) { return {type, &Objects[i]}; }
};

class Values : public EventTest
{
  protected:
    KelvoProp* WithScriptObject()
    {
        // Binds script object 0 to the prop and does nothing further at construction. An entity
        // spawned without a script object fires no events, as
        // EntitiesWithoutScriptObjectFireNothing checks.
        return SpawnNetworkEntity<KelvoProp>(Object(0), [](KelvoProp&) {});
    }
};

TEST_F(Values, UnsyncedValueIsStoredAndAnnouncedButNotSent)
{
    KelvoProp* prop = WithScriptObject();
    Sink.Sent.clear();
    // Passing false keeps the value unsynced: it lands only in Values(), fires ValueChange with
    // (object, key, value) and sends nothing.
    SetEntityValue(*prop, "hp", ScriptValue::Integer(10), false);
    EXPECT_EQ(GetEntityValue(*prop, "hp", ScriptValue()).GetInteger(), 10);
    EXPECT_TRUE(prop->SyncedValues().empty());
    EXPECT_TRUE(Sink.Sent.empty());
    ASSERT_EQ(Fired.size(), 1u);
    EXPECT_EQ(Fired[0].ClassName, "Prop");
    EXPECT_EQ(Fired[0].Name, "ValueChange");
    ASSERT_EQ(Fired[0].Args.size(), 3u);
    EXPECT_EQ(Fired[0].Args[0].GetUserdata(), Object(0));
    EXPECT_EQ(Fired[0].Args[1].GetString(), "hp");
    EXPECT_EQ(Fired[0].Args[2].GetInteger(), 10);
}

TEST_F(Values, SyncedValueIsBroadcastAsKindSix)
{
    KelvoProp* prop = WithScriptObject();
    Sink.Sent.clear();
    SetEntityValue(*prop, "hp", ScriptValue::Integer(10), true);
    EXPECT_EQ(prop->SyncedValues().at("hp").GetInteger(), 10);
    ASSERT_EQ(Sink.Sent.size(), 1u);
    EXPECT_TRUE(Sink.Sent[0].Broadcast);
    EXPECT_EQ(Sink.Sent[0].Flags, 8);
    // The expected bytes are built as follows: kind 6, then the entity id as four little-endian
    // bytes, then the key length 2 as four bytes, then 'h' and 'p', then one byte 1, then 10 as
    // four little-endian bytes. The cast of the id to one byte holds only while the id is below
    // 256.
    const std::vector<uint8_t> expected = {
        6, static_cast<uint8_t>(prop->GetId()), 0, 0, 0, 2, 0, 0, 0, 'h', 'p', 1, 10, 0, 0, 0};
    EXPECT_EQ(Sink.Sent[0].Bytes, expected);

    // Nil with sync removes the key from both maps and travels as a bare nil.
    SetEntityValue(*prop, "hp", ScriptValue(), true);
    EXPECT_TRUE(prop->Values().empty());
    EXPECT_TRUE(prop->SyncedValues().empty());
    ASSERT_EQ(Sink.Sent.size(), 2u);
    // A nil value takes 12 bytes: kind 1 + id 4 + key length 4 + key 2 = 11, plus the single
    // trailing byte 7.
    EXPECT_EQ(Sink.Sent[1].Bytes.size(), 12u);
    EXPECT_EQ(Sink.Sent[1].Bytes.back(), 7);
}

struct FakeFunction : kelvo::scripting::IScriptFunctionRef
{
    // Returns nil and uses its own address as its identity. Only the fact that it is a function
    // matters to the tests.
    void Call(ScriptValue& result, kelvo::scripting::ScriptArguments) override { result = ScriptValue(); }
    const void* GetIdentity() const override { return this; }
};

TEST_F(Values, FunctionsAreRefusedAtAnyDepth)
{
    KelvoProp* prop = WithScriptObject();
    Sink.Sent.clear();
    const ScriptValue function = ScriptValue::Function(std::make_shared<FakeFunction>());
    ScriptValue nested = ScriptValue::NewArray();
    nested.GetArray()->push_back(function);
    // Both the bare function and an array holding one must throw invalid_argument before anything
    // is stored, fired or sent.
    for (const ScriptValue& value : {function, nested})
    {
        try
        {
            SetEntityValue(*prop, "f", value, true);
            ADD_FAILURE() << "not refused";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "It is not possible to store functions with :SetValue()!");
        }
    }
    EXPECT_TRUE(prop->Values().empty());
    EXPECT_TRUE(Fired.empty());
    EXPECT_TRUE(Sink.Sent.empty());
}

TEST_F(Values, ReplayResolvesDeferredEntitiesAndSkipsMissingOnes)
{
    KelvoProp* prop = WithScriptObject();
    KelvoProp* other = SpawnNetworkEntity<KelvoProp>(Object(1, 200), [](KelvoProp&) {});
    prop->Values()["plain"] = ScriptValue::Integer(1);
    // Deferred values hold an entity id that is resolved at replay. No entity exists with id 999.
    prop->Values()["there"] = ScriptValue::Deferred(static_cast<int32_t>(other->GetId()));
    prop->Values()["gone"] = ScriptValue::Deferred(999);
    // The replay hands out argument lists; it fires no entity event of its own.
    ReplayEntityValues(*prop, [this](kelvo::scripting::ScriptArguments args) {
        Fired.push_back({"", "ValueChange_I", {}, args.ToVector()});
    });
    ASSERT_EQ(Fired.size(), 2u);
    for (const FiredEvent& e : Fired)
    {
        EXPECT_EQ(e.Name, "ValueChange_I");
        if (e.Args[1].GetString() == "there")
        {
            ASSERT_TRUE(e.Args[2].Is(kelvo::scripting::ScriptValueKind::Userdata));
            EXPECT_EQ(e.Args[2].GetUserdata().pointer, &Objects[1]);
            // The resolved entity arrives typed as the scripting entity base rather than as the
            // 200 it was spawned with. Only the pointer ties it to Objects[1].
            EXPECT_EQ(e.Args[2].GetUserdata().typeId,
                      kelvo::scripting::type_hash<KelvoScriptingEntityBase>());
        }
        else
            EXPECT_EQ(e.Args[1].GetString(), "plain");
    }
    EXPECT_EQ(CountLines("Failed to retrieve Deferred Entity! Was it supposed to happen?", KelvoLog::Warning),
              1);
    // The skipped entry keeps its deferred value instead of being removed.
    EXPECT_TRUE(prop->Values().at("gone").Is(kelvo::scripting::ScriptValueKind::EntityDeferred));
}

TEST_F(Values, EntitiesWithoutScriptObjectFireNothing)
{
    KelvoProp* prop = Spawn<KelvoProp>();
    SetEntityValue(*prop, "k", ScriptValue::Boolean(true), false);
    EXPECT_TRUE(Fired.empty());
    EXPECT_TRUE(prop->Values().at("k").GetBoolean());
}

// ---- event argument lists ----

class Events : public EventTest
{
};

TEST_F(Events, NativeValuesBecomeScriptValues)
{
    // Each native argument becomes one script value. An empty userdata pair and nullptr become
    // nil, the damage enum becomes its integer (Melee gives 6 here), the float becomes a number,
    // and script values pass through unchanged.
    const auto list = MakeEventArguments(
        Object(0, 55), kelvo::scripting::UserdataPair{}, nullptr, std::string("key"), int32_t{-3},
        uint8_t{200}, KelvoDamageType::Melee, 1.5f, true, Vector{1, 2, 3}, ScriptValue::Integer(9));
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[0].GetUserdata(), Object(0, 55));
    EXPECT_TRUE(list[1].IsNil());
    EXPECT_TRUE(list[2].IsNil());
    EXPECT_EQ(list[3].GetString(), "key");
    EXPECT_EQ(list[4].GetInteger(), -3);
    EXPECT_EQ(list[5].GetInteger(), 200); // one-byte values are zero-extended
    EXPECT_EQ(list[6].GetInteger(), 6);
    EXPECT_EQ(list[7].GetNumber(), 1.5);
    EXPECT_TRUE(list[8].GetBoolean());
    EXPECT_EQ(list[9].GetVector(), (Vector{1, 2, 3}));
    EXPECT_EQ(list[10].GetInteger(), 9);

    // A shared container stays shared.
    ScriptValue array = ScriptValue::NewArray();
    // The check compares array pointers, so the argument list must hold the same array, not a
    // copy.
    EXPECT_EQ(MakeEventArguments(array)[0].GetArray(), array.GetArray());
}

TEST_F(Events, DeathAlwaysCarriesSevenValues)
{
    KelvoProp* causer = SpawnNetworkEntity<KelvoProp>(Object(2, 300), [](KelvoProp&) {});
    // This call passes no instigator and a null causer, yet the list still carries seven values,
    // with nil in slots 5 and 6.
    FireDeathEvent(Object(0), 50, "head", 1, Vector{0, 0, 1}, {}, nullptr);
    FireDeathEvent(Object(0), 50, "head", 1, Vector{0, 0, 1}, Object(1), causer);
    ASSERT_EQ(Fired.size(), 2u);
    for (const FiredEvent& e : Fired)
    {
        EXPECT_EQ(e.ClassName, "Character");
        EXPECT_EQ(e.Name, "Death");
        ASSERT_EQ(e.Args.size(), 7u);
        EXPECT_EQ(e.Args[3].GetInteger(), 1);
    }
    EXPECT_TRUE(Fired[0].Args[5].IsNil());
    EXPECT_TRUE(Fired[0].Args[6].IsNil());
    EXPECT_EQ(Fired[1].Args[5].GetUserdata(), Object(1));
    // The causer is reported as its bound script object, Objects[2].
    EXPECT_EQ(Fired[1].Args[6].GetUserdata().pointer, &Objects[2]);
}

TEST_F(Events, MultiClassEventsFireInOrder)
{
    // Each helper fires one event per class in a fixed order. Possess and fire go player or
    // character first, while reload goes weapon first, as the expected list shows.
    FirePossessEvents(Object(0), Object(1));
    FireUnPossessEvents(Object(0), Object(1));
    FireWeaponFiredEvents(Object(1), Object(2));
    FireReloadEvents(Object(2), Object(1), 30);
    // An empty holder yields only the weapon's Reload, with three arguments.
    FireReloadEvents(Object(2), {}, 12);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Player", "Possess"},        {"Character", "Possessed"}, {"Player", "UnPossess"},
        {"Character", "UnPossessed"}, {"Character", "Fire"},      {"Weapon", "Fire"},
        {"Weapon", "Reload"},         {"Character", "Reload"},    {"Weapon", "Reload"},
    };
    ASSERT_EQ(Fired.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(Fired[i].ClassName, expected[i].first) << i;
        EXPECT_EQ(Fired[i].Name, expected[i].second) << i;
    }
    EXPECT_EQ(Fired[1].Args[1].GetUserdata(), Object(0)); // Possessed(character, player)
    EXPECT_EQ(Fired[5].Args[0].GetUserdata(), Object(2)); // Weapon Fire(weapon, character)
    // Reloaded while nobody holds it: only the weapon's event, nil in second place.
    ASSERT_EQ(Fired[8].Args.size(), 3u);
    EXPECT_TRUE(Fired[8].Args[1].IsNil());
    EXPECT_EQ(Fired[8].Args[2].GetInteger(), 12);
}

TEST_F(Events, AttemptReloadReportsCancellation)
{
    // The hook returns !Cancel, so the attempt reports true until Cancel is set.
    EXPECT_TRUE(FireAttemptReloadEvent(Object(1), Object(2)));
    Cancel = true;
    EXPECT_FALSE(FireAttemptReloadEvent(Object(1), Object(2)));
    // A null third argument reaches the script as nil.
    FireHighlightEvent(Object(1), true, nullptr);
    EXPECT_TRUE(Fired.back().Args[2].IsNil());
}
// ---- spawn log lines and the character's gravity ----

struct PlacedCharacter : KelvoCharacter
{
    // Fixes the placement and the logged mesh so the spawn line is predictable, and records every
    // gravity scale set instead of applying it.
    Vector GetLocation() const override { return {1, 2, 3}; }
    Rotator GetRotation() const override { return {0, 90, 0}; }
    const char* GetLoggedMesh() const override { return Mesh; }
    void SetGravityScale(float scale) override { Scales.push_back(scale); }
    const char* Mesh = "kelvo-world::SK_Mannequin";
    std::vector<float> Scales;
};

TEST_F(Events, SpawnLinesNameClassIdPlacementAndMesh)
{
    PlacedCharacter character;
    // OnSpawned writes the spawn line itself, so it is counted once here.
    character.OnSpawned();
    const std::string id = std::to_string(character.GetId());
    EXPECT_EQ(CountLines("Spawning 'Character' #" + id +
                             " - (kelvo-world::SK_Mannequin) - L(1.0, 2.0, 3.0) - R(0.0, 90.0, 0.0).",
                         KelvoLog::Debug),
              1);
    // With no mesh, the parenthesised mesh part is left out of the line.
    character.Mesh = nullptr;
    character.LogSpawn();
    EXPECT_EQ(CountLines("Spawning 'Character' #" + id + " - L(1.0, 2.0, 3.0) - R(0.0, 90.0, 0.0).",
                         KelvoLog::Debug),
              1);
    KelvoPlayerController player;
    player.LogSpawn();
    // A player's spawn line carries no placement and ends right after its id.
    EXPECT_EQ(CountLines("Spawning 'Player' #" + std::to_string(player.GetId()) + ".", KelvoLog::Debug), 1);
}

TEST_F(Events, CharacterGravityGoesThroughItsGravityScale)
{
    PlacedCharacter* character = Adopt(std::make_unique<PlacedCharacter>());
    // Disabling gravity goes through SetGravityScale(0), the first recorded scale.
    character->SetGravityEnabled(false);
    // The network method of the actor part reaches the character's version too.
    ASSERT_TRUE(Receive(0, MethodCall(character->GetId(), 17, {1})));
    EXPECT_EQ(character->Scales, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_TRUE(Sink.Sent.empty());
}
} // namespace
} // namespace kelvo::entities::test
