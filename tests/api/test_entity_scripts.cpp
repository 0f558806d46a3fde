// Scripts spawning, sharing, valuing and destroying entities through the real package layer and
// Lua engine.
#include "ApiTestSupport.h"

#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "network/MessageKinds.h"
#include "scripting/api/ScriptEntity.h"

#include "../e2e/harness/WaitScale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace
{
using namespace kelvo::test;
using kelvo::api::ScriptObjects;

class EntityScriptTest : public ApiTest
{
protected:
    // Counts the "Spawn" events a package hears for the class, in the global spawn_seen.
    static std::string CountSpawns(const char* cls)
    {
        return std::string("spawn_seen = 0\n") + cls + ".Subscribe('Spawn', function() spawn_seen = spawn_seen + 1 end)\n";
    }
    static std::size_t LiveEntities() { return g_Entities.size(); }
};

TEST_F(EntityScriptTest, CharacterSpawnsWithItsConstructionValues)
{
    std::vector<kelvo::api::ScriptConstruction> seen;
    kelvo::api::GetConstructionHooks().Apply = [&seen](KelvoEntity& e, const kelvo::api::ScriptConstruction& c) {
        EXPECT_NE(dynamic_cast<KelvoCharacter*>(&e), nullptr);
        seen.push_back(c);
    };
    ASSERT_NE(LoadScript("api-a", CountSpawns("Character") + "c = Character()\n"), nullptr) << AllLines();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<uint8_t> block(seen[0].spec->blockSize);
    kelvo::api::WriteConstructionBlock(seen[0], block);
    int32_t health = 0, maxHealth = 0;
    std::memcpy(&health, block.data() + 276, 4);
    std::memcpy(&maxHealth, block.data() + 280, 4);
    EXPECT_EQ(health, 100);
    EXPECT_EQ(maxHealth, 100);
    EXPECT_EQ(std::get<std::string>(seen[0].values[2]), "kelvo-world::SK_Mannequin");

    EXPECT_EQ(EvalString("api-a", "return c:GetType()"), "Character");
    EXPECT_EQ(EvalInt("api-a", "return spawn_seen"), 1);
    ASSERT_EQ(ScriptObjects<SCharacter>().size(), 1u);
    SCharacter* wrapper = ScriptObjects<SCharacter>()[0];
    KelvoEntity* entity = wrapper->GetLiveEntity();
    ASSERT_NE(entity, nullptr);
    EXPECT_TRUE(entity->IsSpawnedHere());
    EXPECT_EQ(EvalInt("api-a", "return c:GetID()"), static_cast<int64_t>(entity->GetId()));
    EXPECT_EQ(entity->GetScriptObject().pointer, static_cast<void*>(wrapper));
    // One reference for the entity, one for the package's engine.
    EXPECT_EQ(wrapper->GetReferenceCount(), 2);
    EXPECT_EQ(wrapper->GetOwningEngine(), FindLoadedPackage("api-a")->GetEngine());
}

TEST_F(EntityScriptTest, AWrongArgumentTypeSpawnsNothing)
{
    ASSERT_NE(LoadScript("api-a", CountSpawns("Character")), nullptr) << AllLines();
    const std::string error =
        EvalString("api-a", "local ok, e = pcall(Character, Vector(), Rotator(), 'm', 0, true, 100, 5) return e");
    EXPECT_EQ(error, "Error on spawning entity 'Character': Expected 'string', got 'number' in the 7th parameter.");
    EXPECT_EQ(LiveEntities(), 0u);
    EXPECT_EQ(EvalInt("api-a", "return spawn_seen + #Character.GetAll()"), 0);
    EXPECT_EQ(FindLine("Spawning a new Scripting Entity from scripting."), -1);
}

TEST_F(EntityScriptTest, WeaponDeprecationWarningComesAfterTheSpawnAndBeforeSpawnHandlers)
{
    kelvo::api::GetConstructionHooks().Apply = [](KelvoEntity&, const kelvo::api::ScriptConstruction&) {
        Log(KelvoLog::Display, "MARK constructed");
    };
    const std::string script = "Weapon.Subscribe('Spawn', function() error('MARK spawn handler') end)\n";
    ASSERT_NE(LoadScript("api-a", script), nullptr) << AllLines();
    EvalString("api-a", "Weapon(Vector(), Rotator(), 'm', 0, true)");
    EXPECT_EQ(FindLine("Using deprecated way to spawn Weapons!"), -1);
    const int start = static_cast<int>(ApiLogLines().size());
    EvalString("api-a", "Weapon(Vector(), Rotator(), 'm', 0, true, 10)");
    const int constructed = FindLine("MARK constructed", start);
    const int warning = FindLine("Using deprecated way to spawn Weapons! Please refer to the docs for the new way of "
                                 "creating Weapons! Please update your code!",
                                 start);
    const int handler = FindLine("MARK spawn handler", start);
    ASSERT_GE(constructed, 0) << AllLines();
    EXPECT_GT(warning, constructed) << AllLines();
    EXPECT_GT(handler, warning) << AllLines();
    EXPECT_EQ(ApiLogLines()[static_cast<std::size_t>(warning)].level, KelvoLog::Warning);
}

TEST_F(EntityScriptTest, EveryPackageHearsOneSpawnPerPropAndLatePackagesOnlySeeThem)
{
    ASSERT_NE(LoadScript("api-a", CountSpawns("Prop")), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-b", CountSpawns("Prop")), nullptr) << AllLines();
    EvalString("api-a", "for i = 1, 3 do Prop(Vector(i, 0, 0), Rotator(), 'kelvo-world::SM_Cube') end");
    EXPECT_EQ(EvalInt("api-a", "return spawn_seen"), 3);
    EXPECT_EQ(EvalInt("api-b", "return spawn_seen"), 3);
    EXPECT_EQ(EvalInt("api-b", "return #Prop.GetAll()"), 3);

    ASSERT_NE(LoadScript("api-late", CountSpawns("Prop") + "late_count = #Prop.GetAll()\n"), nullptr) << AllLines();
    EXPECT_EQ(EvalInt("api-late", "return late_count"), 3);
    EXPECT_EQ(EvalInt("api-late", "return spawn_seen"), 0);
    // Entity + three engines.
    for (SProp* prop : ScriptObjects<SProp>())
        EXPECT_EQ(prop->GetReferenceCount(), 4);
    // Objects are shared: the same entity answers in every package.
    EXPECT_EQ(EvalInt("api-late", "return Prop.GetAll()[2]:GetID()"), EvalInt("api-a", "return Prop.GetAll()[2]:GetID()"));
}

TEST_F(EntityScriptTest, StoredValuesReplayBeforeSpawn)
{
    kelvo::api::GetConstructionHooks().Apply = [](KelvoEntity& e, const kelvo::api::ScriptConstruction&) {
        e.Values()["stored"] = ScriptValue::Integer(5);
    };
    const std::string script = R"(
order = ''
Prop.Subscribe('ValueChange_I', function(p, k, v) order = order .. 'value:' .. k .. '=' .. tostring(v) .. ';' end)
Prop.Subscribe('Spawn', function(p) order = order .. 'spawn:' .. tostring(p:GetValue('stored')) .. ';' end)
)";
    ASSERT_NE(LoadScript("api-a", script), nullptr) << AllLines();
    EvalString("api-a", "Prop(Vector(), Rotator(), 'm')");
    EXPECT_EQ(EvalString("api-a", "return order"), "value:stored=5;spawn:5;");
}

TEST_F(EntityScriptTest, ValuesStoreDefaultEraseAndRefuseFunctions)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')\nq = Prop(Vector(), Rotator(), 'm')\n"), nullptr)
        << AllLines();
    const std::string watcher = R"(
changes = 0
Prop.Subscribe('ValueChange', function(p, k, v)
    changes = changes + 1
    if k == 'other' then other_seen = v:GetType() end
end)
)";
    ASSERT_NE(LoadScript("api-b", watcher), nullptr);
    struct Case
    {
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {"p:SetValue('k', 12) return tostring(p:GetValue('k'))", "12"},
        {"return tostring(p:GetValue('missing'))", "nil"},
        {"return tostring(p:GetValue('missing', 5))", "5"},
        {"p:SetValue('k', nil) return tostring(p:GetValue('k', 'gone'))", "gone"},
        {"p:SetValue('never', nil) return 'no error'", "no error"},
        {"p:SetValue('t', {a = {1, 2}}) return tostring(p:GetValue('t').a[2])", "2"},
        {"p:SetValue('k', 1) local ok, e = pcall(p.SetValue, p, 'k', function() end) return e .. '|' .. p:GetValue('k')",
         "Error on calling method 'SetValue': It is not possible to store functions with :SetValue()!|1"},
        {"local ok, e = pcall(p.SetValue, p, 'deep', {a = {b = {print}}}) return tostring(p:GetValue('deep')) .. '|' .. e",
         "nil|Error on calling method 'SetValue': It is not possible to store functions with :SetValue()!"},
        // An entity is stored by id and comes back as the same object.
        {"p:SetValue('other', q) return tostring(rawequal(p:GetValue('other'), q))", "true"},
        {"p:SetValue('list', {q}) return tostring(rawequal(p:GetValue('list')[1], q))", "true"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EvalString("api-a", c.code), c.expected) << c.code;
    // Values live on the entity: another package reads them, and heard every accepted change.
    EXPECT_EQ(EvalString("api-b", "return tostring(Prop.GetAll()[1]:GetValue('k'))"), "1");
    EXPECT_EQ(EvalInt("api-b", "return changes"), 7);
    // Handlers get the object itself, not the stored id.
    EXPECT_EQ(EvalString("api-b", "return other_seen"), "Prop");
    KelvoEntity* p = ScriptObjects<SProp>()[0]->GetLiveEntity();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Values().at("other").Kind(), ScriptValueKind::EntityDeferred);

    // The stored id outlives the entity: the reader gets the fallback and a warning.
    EvalString("api-a", "q:Destroy()");
    EXPECT_EQ(EvalString("api-a", "return tostring(p:GetValue('other', 'fallback'))"), "fallback");
    EXPECT_GE(FindLine("Failed to retrieve Deferred Entity (GetValue)! Was it supposed to happen?"), 0);
}

// A value whose keys mean nothing in another package's state (its own objects) reaches that
// package without them, with a warning: it never takes the process down.
TEST_F(EntityScriptTest, ValueKeysAnotherPackageCannotHoldAreLeftOut)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-b", "Prop.Subscribe('ValueChange', function(p, k, v) "
                                  "seen = 0 for _ in pairs(v) do seen = seen + 1 end end)"),
              nullptr);
    EvalString("api-a", "p:SetValue('t', {[Package_I] = 1, a = 2})");
    EXPECT_EQ(EvalInt("api-b", "return seen"), 1);
    EXPECT_EQ(EvalInt("api-b", "local n = 0 for _ in pairs(Prop.GetAll()[1]:GetValue('t')) do n = n + 1 end return n"),
              1);
    EXPECT_GE(FindLine("passed to Package 'api-b' could not be Lua keys"), 0) << AllLines();
    // The package that stored it still has its own key.
    EXPECT_EQ(EvalInt("api-a", "return p:GetValue('t')[Package_I]"), 1);
}

TEST_F(EntityScriptTest, SyncedValuesReachTheClients)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    KelvoEntity* entity = ScriptObjects<SProp>()[0]->GetLiveEntity();
    recorder.messages.clear();
    EvalString("api-a", "p:SetValue('local', 1)");
    EXPECT_TRUE(recorder.messages.empty());
    EvalString("api-a", "p:SetValue('k', 7, true)");
    ASSERT_EQ(recorder.messages.size(), 1u);
    const auto& m = recorder.messages[0];
    ASSERT_GE(m.size(), 5u);
    EXPECT_EQ(m[0], static_cast<uint8_t>(kelvo::network::KelvoPacketType::SetValue));
    uint32_t id = 0;
    std::memcpy(&id, m.data() + 1, 4);
    EXPECT_EQ(id, entity->GetId());
    EXPECT_EQ(entity->SyncedValues().count("k"), 1u);
    // A later unsynced write changes only this side.
    EvalString("api-a", "p:SetValue('k', 2)");
    EXPECT_EQ(EvalInt("api-a", "return p:GetValue('k')"), 2);
    EXPECT_EQ(entity->SyncedValues().at("k").GetInteger(), 7);
}

TEST_F(EntityScriptTest, DestroyRemovesTheEntityEverywhere)
{
    const std::string watcher = R"(
heard = ''
Prop.Subscribe('Destroy', function(p) heard = heard .. 'class;' end)
)";
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')\np:Subscribe('Destroy', function() heard_object = true end)"),
              nullptr)
        << AllLines();
    ASSERT_NE(LoadScript("api-b", watcher + "held = Prop.GetAll()[1]"), nullptr) << AllLines();
    KelvoEntity* entity = ScriptObjects<SProp>()[0]->GetLiveEntity();
    const uint32_t id = entity->GetId();
    recorder.messages.clear();

    EvalString("api-a", "p:Destroy()");
    EXPECT_EQ(EvalString("api-b", "return heard"), "class;");
    EXPECT_EQ(EvalString("api-a", "return tostring(heard_object)"), "true");
    EXPECT_TRUE(ScriptObjects<SProp>().empty());
    EXPECT_TRUE(entity->IsBeingDestroyed());
    EXPECT_FALSE(recorder.messages.empty()); // the clients are told
    for (const char* pkg : {"api-a", "api-b"})
        EXPECT_EQ(EvalInt(pkg, "return #Prop.GetAll()"), 0) << pkg;
    EXPECT_EQ(EvalString("api-b", "return tostring(held:IsValid()) .. held:GetType()"), "falseInvalid");
    EXPECT_EQ(EvalString("api-a", "local ok, e = pcall(function() p:Destroy() end) return e"),
              "This entity has been destroyed and cannot be used.");
    EXPECT_TRUE(FindLoadedPackage("api-a")->GetEngine()->GetEntityEventSubscribers().empty());
    kelvo::entities::ProcessPendingDestroys();
    EXPECT_EQ(kelvo::entities::FindEntityByNetworkId(id), nullptr);
}

// However an entity ends, its script object ends with it: every package hears "Destroy" once and
// holds the destroyed form, and no live wrapper is left behind for late packages to skip.
TEST_F(EntityScriptTest, EntitiesDestroyedNativelyReleaseTheirScriptObjects)
{
    struct Case
    {
        const char* route;
        void (*destroy)(KelvoEntity& entity);
    };
    const Case cases[] = {
        {"direct", [](KelvoEntity& e) { e.Destroy(); }},
        {"registry", [](KelvoEntity&) { kelvo::entities::DestroyAllEntities(); }},
        {"life span",
         [](KelvoEntity& e) {
             dynamic_cast<KelvoActor&>(e).SetLifeSpan(0.5f);
             kelvo::entities::EntityTick(1.0f);
         }},
    };
    const std::string watcher = R"(
heard = 0
Prop.Subscribe('Destroy', function(p) heard = heard + 1 end)
)";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        ASSERT_NE(LoadScript("api-a", watcher + "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
        ASSERT_NE(LoadScript("api-b", watcher + "held = Prop.GetAll()[1]"), nullptr) << AllLines();
        ASSERT_EQ(ScriptObjects<SProp>().size(), 1u);
        KelvoEntity* entity = ScriptObjects<SProp>()[0]->GetLiveEntity();
        ASSERT_NE(entity, nullptr);

        c.destroy(*entity);
        EXPECT_TRUE(ScriptObjects<SProp>().empty());
        for (const char* pkg : {"api-a", "api-b"})
        {
            EXPECT_EQ(EvalInt(pkg, "return heard"), 1) << pkg;
            EXPECT_EQ(EvalInt(pkg, "return #Prop.GetAll()"), 0) << pkg;
        }
        EXPECT_EQ(EvalString("api-a", "return tostring(p:IsValid()) .. p:GetType()"), "falseInvalid");
        EXPECT_EQ(EvalString("api-b", "return tostring(held:IsValid()) .. held:GetType()"), "falseInvalid");
        ASSERT_NE(LoadScript("api-late", "late = #Prop.GetAll()"), nullptr) << AllLines();
        EXPECT_EQ(EvalInt("api-late", "return late"), 0);

        UnloadAllPackages();
        kelvo::entities::ProcessPendingDestroys();
        kelvo::entities::ResetEntityWorld();
    }
}

// A player's controller fires its own "Destroy" as it ends; the release adds no second one.
TEST_F(EntityScriptTest, APlayerLeavingHearsOneDestroyAndReleasesItsObject)
{
    ASSERT_NE(LoadScript("api-a", "heard = 0\nPlayer.Subscribe('Destroy', function() heard = heard + 1 end)"),
              nullptr)
        << AllLines();
    KelvoEntity* controller = kelvo::entities::SpawnEntity(KelvoPlayerController::kClassHash, 0);
    ASSERT_NE(controller, nullptr);
    kelvo::entities::detail::FinishSpawn(*controller, {});
    ASSERT_EQ(EvalInt("api-a", "held = Player.GetAll()[1] return #Player.GetAll()"), 1);
    controller->Destroy();
    EXPECT_EQ(EvalInt("api-a", "return heard"), 1);
    EXPECT_EQ(EvalInt("api-a", "return #Player.GetAll()"), 0);
    EXPECT_EQ(EvalString("api-a", "return tostring(held:IsValid())"), "false");
    EXPECT_TRUE(ScriptObjects<SPlayer>().empty());
    EXPECT_EQ(controller->GetScriptObject().pointer, nullptr);
}

// Destroys leave the rest in spawn order, however many there are and whichever goes: every way
// scripts read the list agrees, the raw list included (gapless for # and ipairs).
TEST_F(EntityScriptTest, ListsKeepSpawnOrderAcrossDestroys)
{
    const std::string script = R"(
props = {}
for i = 1, 60 do props[i] = Prop(Vector(i, 0, 0), Rotator(), 'm') end
function ids_of(list) local out = {} for _, p in ipairs(list) do out[#out + 1] = tostring(p:GetID()) end return table.concat(out, ',') end
function by_index() local out = {} for i = 1, Prop.GetCount() do out[i] = Prop.GetByIndex(i) end return ids_of(out) end
function by_pairs() local out = {} for _, p in pairs(Prop) do out[#out + 1] = p end return ids_of(out) end
function expected() local out = {} for _, p in ipairs(props) do if p:IsValid() then out[#out + 1] = p end end return ids_of(out) end
function raw_ipairs() local n = 0 for _ in ipairs(rawget(Prop, '__entities')) do n = n + 1 end return n end
)";
    ASSERT_NE(LoadScript("api-a", script), nullptr) << AllLines();
    struct Step
    {
        const char* destroy; // Lua code run before the check
        std::size_t live;
    };
    // Each step destroys more; the later ones pass the point where marks outnumber live objects.
    const Step steps[] = {
        {"props[1]:Destroy() props[60]:Destroy() props[30]:Destroy()", 57},
        {"for i = 2, 29 do props[i]:Destroy() end", 29},
        {"for i = 31, 58 do props[i]:Destroy() end props[61] = Prop(Vector(), Rotator(), 'm')", 2},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.destroy);
        EvalString("api-a", step.destroy);
        const std::string all = EvalString("api-a", "return ids_of(Prop.GetAll())");
        EXPECT_EQ(all, EvalString("api-a", "return expected()"));
        EXPECT_EQ(EvalInt("api-a", "return #Prop.GetAll()"), static_cast<int64_t>(step.live));
        EXPECT_EQ(EvalString("api-a", "return by_index()"), all);
        EXPECT_EQ(EvalString("api-a", "return by_pairs()"), all);
        EXPECT_EQ(EvalInt("api-a", "return Prop.GetCount()"), EvalInt("api-a", "return #Prop.GetAll()"));
        EXPECT_EQ(EvalInt("api-a", "return #rawget(Prop, '__entities')"), static_cast<int64_t>(step.live));
        EXPECT_EQ(EvalInt("api-a", "return raw_ipairs()"), static_cast<int64_t>(step.live));
        EXPECT_EQ(EvalString("api-a", "return ids_of(rawget(Prop, '__entities'))"), all);
    }
    EXPECT_EQ(EvalString("api-a", "Prop.GetAll()[1]:Destroy() return ids_of(Prop.GetAll())"),
              EvalString("api-a", "return tostring(props[61]:GetID())"));
    EXPECT_EQ(EvalString("api-a", "return props[2]:GetType() .. #Prop"), "Invalid1");
}

// An object's place in its class's list is kept with its userdata, where the debug library can
// reach it: a place a script overwrote still lets the object leave the list, in order.
TEST_F(EntityScriptTest, DestroyFindsAnObjectWhosePlaceAScriptOverwrote)
{
    const std::string script = R"(
props = {}
for i = 1, 5 do props[i] = Prop(Vector(i, 0, 0), Rotator(), 'm') end
function ids() local out = {} for _, p in ipairs(Prop.GetAll()) do out[#out + 1] = p:GetID() end return table.concat(out, ',') end
)";
    ASSERT_NE(LoadScript("api-a", script), nullptr) << AllLines();
    const std::string expected = EvalString("api-a", "return props[1]:GetID() .. ',' .. props[2]:GetID() .. ',' .. "
                                                     "props[4]:GetID()");
    EXPECT_EQ(EvalString("api-a", "debug.setuservalue(props[3], 1, 1) debug.setuservalue(props[5], 'x', 1) "
                                  "props[3]:Destroy() props[5]:Destroy() return ids()"),
              expected)
        << AllLines();
    EXPECT_EQ(EvalInt("api-a", "return #Prop.GetAll() + Prop.GetCount()"), 6);
}

TEST_F(EntityScriptTest, WrappersAreDeletedOnceEveryHolderLetGo)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-b", ""), nullptr);
    SProp* wrapper = ScriptObjects<SProp>()[0];
    EXPECT_EQ(wrapper->GetReferenceCount(), 3);
    EvalString("api-a", "p:Destroy() p = nil collectgarbage() collectgarbage()");
    EvalString("api-b", "collectgarbage() collectgarbage()");
    // Both engines' values are destroyed objects no script refers to: the last release deleted it
    // (a second delete would be caught by the sanitizer builds).
    EXPECT_TRUE(ScriptObjects<SProp>().empty());
}

// A state that runs no code (a map's package) still gets a userdata of every object spawned
// anywhere, and each keeps its wrapper and its number until that state collects it. Its collector
// used to run only on what the state itself allocated, which falls far behind a world that spawns
// and destroys thousands of objects: the garbage, the wrappers and the numbers (and with them the
// size of every state's tables) grew with the churn.
TEST_F(EntityScriptTest, AStateThatOnlySeesObjectsLetsThemGo)
{
    ASSERT_NE(LoadScript("api-a", R"(
        function Churn(waves)
            for w = 1, waves do
                local t = {}
                for i = 1, 50 do t[i] = Prop(Vector(), Rotator(), 'm') end
                for i = 1, 50 do t[i]:Destroy() end
                collectgarbage('step')
            end
        end
    )"),
              nullptr)
        << AllLines();
    ASSERT_NE(LoadScript("api-b", ""), nullptr) << AllLines();
    // Warm: the tables of both states grow to the working size of a wave.
    EvalString("api-a", "Churn(20)");
    const int64_t baseline = EvalInt("api-b", "collectgarbage() collectgarbage() return math.floor(collectgarbage('count'))");
    EvalString("api-a", "Churn(800) collectgarbage() collectgarbage()");
    // 40,000 objects went through api-b, which ran nothing meanwhile.
    const int64_t after = EvalInt("api-b", "return math.floor(collectgarbage('count'))");
    EXPECT_LT(after, baseline + baseline / 2) << "KB in the watching state: " << baseline << " before, " << after << " after";
    // Their wrappers were let go, so numbers are handed out again instead of growing.
    EvalString("api-a", "p = Prop(Vector(), Rotator(), 'm')");
    ASSERT_EQ(ScriptObjects<SProp>().size(), 1u);
    EXPECT_LT(ScriptObjects<SProp>()[0]->GetScriptKey(), 5000u);
}

// States file their userdata of a wrapper under the wrapper's number, which a deleted wrapper
// gives back: the next wrapper that takes it must be itself in every state, and a value that
// crosses from script to native and back must find its own userdata, destroyed or not.
TEST_F(EntityScriptTest, ObjectsKeepTheirIdentityAcrossNumberReuseAndNativeRoundTrips)
{
    const std::string relay = "Events.Subscribe('pass', function(o) got = o end)\n";
    ASSERT_NE(LoadScript("api-a", relay + "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-b", relay), nullptr) << AllLines();
    const uint32_t number = ScriptObjects<SProp>()[0]->GetScriptKey();
    EvalString("api-a", "p:Destroy() p = nil collectgarbage() collectgarbage()");
    EvalString("api-b", "collectgarbage() collectgarbage()");
    ASSERT_TRUE(ScriptObjects<SProp>().empty());

    EvalString("api-a", "q = Prop(Vector(), Rotator(), 'm')");
    ASSERT_EQ(ScriptObjects<SProp>().size(), 1u);
    ASSERT_EQ(ScriptObjects<SProp>()[0]->GetScriptKey(), number) << "the test needs the number handed out again";
    const auto id = static_cast<int64_t>(ScriptObjects<SProp>()[0]->GetLiveEntity()->GetId());
    EvalString("api-a", "Events.Call('pass', q)");
    EXPECT_EQ(EvalString("api-a", "return tostring(rawequal(got, q))"), "true");
    EXPECT_EQ(EvalString("api-b", "return tostring(rawequal(got, Prop.GetAll()[1]))"), "true");
    EXPECT_EQ(EvalInt("api-b", "return got:GetID()"), id);

    // Destroyed, the value still crosses to native and back as itself.
    EvalString("api-a", "q:Destroy() got = nil Events.Call('pass', q)");
    EXPECT_EQ(EvalString("api-a", "return tostring(rawequal(got, q)) .. tostring(q:IsValid())"), "truefalse");
}

TEST_F(EntityScriptTest, NativeMethodsOnADeadEntityAreScriptErrors)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    // The entity vanishes without the script object hearing of it (a world reset).
    kelvo::entities::ResetEntityWorld();
    struct Case
    {
        const char* code;
        const char* method;
    };
    const Case cases[] = {{"return p:GetID()", "GetID"},
                          {"p:SetValue('k', 1)", "SetValue"},
                          {"return p:GetValue('k')", "GetValue"},
                          {"p:Destroy()", "Destroy"}};
    for (const Case& c : cases)
        EXPECT_EQ(EvalString("api-a", std::string("local ok, e = pcall(function() ") + c.code + " end) return e"),
                  std::string("Error on calling method '") + c.method +
                      "': This entity has been destroyed and cannot be used.")
            << c.code;
    EXPECT_EQ(EvalString("api-a", "return p:GetType()"), "Prop");
    EXPECT_EQ(KelvoScriptingEntityBase::GetCheckedNetworkId(ScriptObjects<SProp>()[0]->AsUserdata()), 0u);
    // The reset skipped the entity's end, so the entity's reference to its script object is
    // dropped here as the destroy handling would have dropped it.
    ScriptObjects<SProp>()[0]->ReleaseScriptEntity();
}

TEST_F(EntityScriptTest, EntitiesSpawnedElsewhereCannotBeDestroyedByScripts)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ScriptObjects<SProp>()[0]->GetLiveEntity()->SetSpawnedHere(false);
    EXPECT_EQ(EvalString("api-a", "local ok, e = pcall(function() p:Destroy() end) return e"),
              "Error on calling method 'Destroy': You cannot destroy this Entity as it was not spawned by this side!");
    EXPECT_EQ(ScriptObjects<SProp>().size(), 1u);
}

TEST_F(EntityScriptTest, PlayersGetTheirWrapperFromTheirSpawn)
{
    ASSERT_NE(LoadScript("api-a", CountSpawns("Player")), nullptr) << AllLines();
    KelvoEntity* controller = kelvo::entities::SpawnEntity(KelvoPlayerController::kClassHash, 0);
    ASSERT_NE(controller, nullptr);
    kelvo::entities::detail::FinishSpawn(*controller, {});
    EXPECT_EQ(EvalInt("api-a", "return spawn_seen"), 1);
    EXPECT_EQ(EvalString("api-a", "return Player.GetAll()[1]:GetType()"), "Player");
    EXPECT_EQ(EvalString("api-a", "local ok, e = pcall(function() Player.GetAll()[1]:Destroy() end) return e"),
              "Error on calling method 'Destroy': You cannot destroy Players!");
    ASSERT_EQ(ScriptObjects<SPlayer>().size(), 1u);
    EXPECT_EQ(ScriptObjects<SPlayer>()[0]->GetOwningEngine(), nullptr);
    EXPECT_EQ(controller->GetScriptObject().pointer, static_cast<void*>(ScriptObjects<SPlayer>()[0]));
}

TEST_F(EntityScriptTest, CableWithoutArgumentsStandsAtTheOrigin)
{
    std::vector<kelvo::api::ScriptConstruction> seen;
    kelvo::api::GetConstructionHooks().Apply = [&seen](KelvoEntity&, const kelvo::api::ScriptConstruction& c) {
        seen.push_back(c);
    };
    ASSERT_NE(LoadScript("api-a", "c = Cable()"), nullptr) << AllLines();
    ASSERT_EQ(seen.size(), 1u);
    const auto where = std::get<kelvo::structs::Vector>(seen[0].values[0]);
    EXPECT_EQ(where.X, 0.0f);
    EXPECT_EQ(where.Y, 0.0f);
    EXPECT_EQ(where.Z, 0.0f);
    EXPECT_EQ(EvalString("api-a", "return c:GetType()"), "Cable");
}

TEST_F(EntityScriptTest, AFailingConstructionLeavesNothingBehind)
{
    kelvo::api::GetConstructionHooks().Apply = [](KelvoEntity&, const kelvo::api::ScriptConstruction&) {
        throw std::runtime_error("no such mesh");
    };
    ASSERT_NE(LoadScript("api-a", "spawned = 0\nProp.Subscribe('Spawn', function() spawned = spawned + 1 end)"),
              nullptr);
    EXPECT_EQ(EvalString("api-a", "local ok, e = pcall(Prop, Vector(), Rotator(), 'm') return e"),
              "Error on spawning entity 'Prop': no such mesh");
    EXPECT_EQ(LiveEntities(), 0u);
    EXPECT_TRUE(ScriptObjects<SProp>().empty());
    EXPECT_EQ(EvalInt("api-a", "return spawned + #Prop.GetAll()"), 0);
}

TEST_F(EntityScriptTest, ClassesFromTheRemoteSideCannotBeInstantiated)
{
    kelvo::api::ClientSideFlag<STrigger> = true;
    ASSERT_NE(LoadScript("api-a", ""), nullptr) << AllLines();
    const std::string error = EvalString("api-a", "local ok, e = pcall(Trigger) return e");
    kelvo::api::ClientSideFlag<STrigger> = false;
    EXPECT_EQ(error, "You cannot instantiate this Entity!");
    EXPECT_EQ(LiveEntities(), 0u);
}

// The fixture of the end-to-end join: a player that reports ready gets a character and possesses it.
TEST_F(EntityScriptTest, ReadyFixtureSpawnsACharacterForThePlayer)
{
    AddFixture("api-ready-character");
    ASSERT_NE(LoadPackage("api-ready-character", false, false, ""), nullptr) << AllLines();
    KelvoEntity* controller = kelvo::entities::SpawnEntity(KelvoPlayerController::kClassHash, 0);
    kelvo::entities::detail::FinishSpawn(*controller, {});
    const kelvo::scripting::UserdataPair player = controller->GetScriptObject();
    recorder.messages.clear();
    kelvo::scripting::CallEntityEventInPackages<SPlayer>("Ready", static_cast<SPlayer*>(player.pointer),
                                                         {ScriptValue::Userdata(player)});
    ASSERT_EQ(ScriptObjects<SCharacter>().size(), 1u) << AllLines();
    KelvoEntity* character = ScriptObjects<SCharacter>()[0]->GetLiveEntity();
    ASSERT_NE(character, nullptr);
    EXPECT_EQ(character->SyncedValues().count("owner_ready"), 1u);
    EXPECT_EQ(static_cast<KelvoEntity*>(dynamic_cast<KelvoPlayerController&>(*controller).GetPawn()), character)
        << AllLines();
    EXPECT_FALSE(recorder.messages.empty());
}

TEST_F(EntityScriptTest, AutoCleanupDestroysThePackagesEntitiesOnUnload)
{
    ASSERT_NE(LoadScript("api-a", "Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-b", "Prop(Vector(), Rotator(), 'm')"), nullptr) << AllLines();
    ASSERT_EQ(ScriptObjects<SProp>().size(), 2u);
    FindLoadedPackage("api-a")->Unload(true, false);
    ASSERT_EQ(ScriptObjects<SProp>().size(), 1u);
    EXPECT_EQ(ScriptObjects<SProp>()[0]->GetOwningEngine(), FindLoadedPackage("api-b")->GetEngine());
    EXPECT_EQ(EvalInt("api-b", "return #Prop.GetAll()"), 1);
}

// What a "Destroy" handler spawns while its package's entities are destroyed at the unload is
// destroyed too, however many passes that takes and however the count grows on the way, as long as
// it ends: crates that drop pieces, a tree grown from one entity, a long chain. Only a handler that
// spawns at every destroy, without end, is stopped: within a second, with a bounded count left and an
// Error line that says the clean-up stopped to bound its work and what it left.
TEST_F(EntityScriptTest, AutoCleanupDestroysWhatItsDestroyHandlersSpawn)
{
    struct Case
    {
        const char* label;
        const char* script;
        std::size_t left; // live entities after the unload; a runaway's: at most this many
        bool runaway;     // the clean-up stops at its bound, with the Error line
    };
    const Case cases[] = {
        {"a handler that spawns once",
         "Prop.Subscribe('Destroy', function() Character() end)\n"
         "Prop(Vector(), Rotator(), 'm')",
         0, false},
        // Characters are walked before props: each spawn lands in a class this pass walked already.
        {"handlers that spawn each other a few times",
         "n = 0\n"
         "Prop.Subscribe('Destroy', function() if n < 3 then n = n + 1 Character() end end)\n"
         "Character.Subscribe('Destroy', function() Prop(Vector(), Rotator(), 'm') end)\n"
         "Prop(Vector(), Rotator(), 'm') Character()",
         0, false},
        {"a chain of props, each spawning one that spawns nothing",
         "Prop.Subscribe('Destroy', function(p) if not p:GetValue('last') then "
         "Prop(Vector(), Rotator(), 'm'):SetValue('last', true) end end)\n"
         "for i = 1, 5 do Prop(Vector(), Rotator(), 'm') end",
         0, false},
        // Each pass leaves more than it found: twenty pieces after the first.
        {"ten crates that drop two pieces each",
         "Prop.Subscribe('Destroy', function(p) if p:GetValue('crate') then for i = 1, 2 do "
         "Prop(Vector(), Rotator(), 'piece') end end end)\n"
         "for i = 1, 10 do Prop(Vector(), Rotator(), 'crate'):SetValue('crate', true) end",
         0, false},
        // 1 + 2 + ... + 512: every pass doubles the count, and the whole tree is 1,023 times the start.
        {"a tree of a thousand grown from one",
         "Prop.Subscribe('Destroy', function(p) local d = p:GetValue('depth') if d < 9 then for i = 1, 2 do "
         "Prop(Vector(), Rotator(), 'm'):SetValue('depth', d + 1) end end end)\n"
         "Prop(Vector(), Rotator(), 'm'):SetValue('depth', 0)",
         0, false},
        // One entity for 40 passes.
        {"a long chain from one",
         "n = 0\n"
         "Character.Subscribe('Destroy', function() if n < 40 then n = n + 1 Character() end end)\n"
         "Character()",
         0, false},
        {"a handler that spawns at every destroy",
         "Prop.Subscribe('Destroy', function() Prop(Vector(), Rotator(), 'm') end)\n"
         "Prop(Vector(), Rotator(), 'm') Prop(Vector(), Rotator(), 'm')",
         2, true},
        {"a handler that spawns two at every destroy",
         "Prop.Subscribe('Destroy', function() Prop(Vector(), Rotator(), 'm') Prop(Vector(), Rotator(), 'm') end)\n"
         "for i = 1, 5 do Prop(Vector(), Rotator(), 'm') end",
         5000, true},
        {"a handler that spawns three at every destroy",
         "Prop.Subscribe('Destroy', function() for i = 1, 3 do Character() end end)\n"
         "Character.Subscribe('Destroy', function() for i = 1, 3 do Prop(Vector(), Rotator(), 'm') end end)\n"
         "for i = 1, 5 do Prop(Vector(), Rotator(), 'm') end",
         5000, true},
    };
    const auto live = []
    {
        std::size_t n = 0;
        for (SProp* w : ScriptObjects<SProp>())
            n += w->GetLiveEntity() != nullptr ? 1 : 0;
        for (SCharacter* w : ScriptObjects<SCharacter>())
            n += w->GetLiveEntity() != nullptr ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        const std::string name = "clean-" + std::to_string(i);
        ASSERT_NE(LoadScript(name, c.script), nullptr) << c.label << "\n" << AllLines();
        ASSERT_GT(live(), 0u) << c.label;
        const int from = static_cast<int>(ApiLogLines().size());
        const auto start = std::chrono::steady_clock::now();
        FindLoadedPackage(name)->Unload(true, false);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::size_t left = live();
        EXPECT_LT(took, kelvo::e2e::Scaled(std::chrono::seconds(1))) << c.label;
        if (c.runaway)
        {
            EXPECT_GT(left, 0u) << c.label;
            EXPECT_LE(left, c.left) << c.label;
        }
        else
            EXPECT_EQ(left, 0u) << c.label;
        const int error =
            FindLine("Package '" + name + "' spawned entities while its entities were being destroyed", from);
        EXPECT_EQ(error >= 0, c.runaway) << c.label << "\n" << AllLines();
        if (error >= 0)
        {
            const auto& line = ApiLogLines()[static_cast<std::size_t>(error)];
            EXPECT_EQ(line.level, static_cast<int>(KelvoLog::Error));
            EXPECT_NE(line.text.find("the cleanup stopped to bound its work"), std::string::npos) << line.text;
            EXPECT_NE(line.text.find("and " + std::to_string(left) + " of them are left in the world."),
                      std::string::npos)
                << line.text;
        }
        kelvo::entities::DestroyAllEntities();
        kelvo::entities::ProcessPendingDestroys();
        ForgetStaleWrappers();
    }
}
} // namespace

namespace
{
// Nothing that cannot reach the clients is reported as done: each of these calls raises its error,
// sends nothing and changes nothing, and afterwards a player who joins still receives every
// entity. Calls that can be sent go out as sent (the limits of the wire, and entity references).
TEST_F(EntityScriptTest, CallsThatCannotReachTheClientsAreScriptErrorsAndChangeNothing)
{
    const char* world = R"(
p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')
q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')
c = Character()
tr = TextRender(Vector(), Rotator(), 'old')
big = string.rep('x', 2 * 1024 * 1024)
function Try(f) local ok, e = pcall(f) return ok and 'ok' or tostring(e) end
)";
    ASSERT_NE(LoadScript("api-a", world), nullptr) << AllLines();
    Join(3, "ann");
    auto* render = dynamic_cast<KelvoTextRender*>(ScriptObjects<STextRender>().at(0)->GetLiveEntity());
    ASSERT_NE(render, nullptr);
    struct Case
    {
        const char* call;
        const char* error; // a part of the script error; nullptr: the call succeeds
        const char* check; // a Lua expression true afterwards
    };
    const Case cases[] = {
        {"p:SetValue('big', big, true)", "does not fit the outgoing network buffer", "p:GetValue('big') == nil"},
        {"Player.GetAll()[1]:SetValue('big', big, true)", "does not fit the outgoing network buffer",
         "Player.GetAll()[1]:GetValue('big') == nil"},
        {"c:SetValue('k', {[File('y.txt')] = 1}, true)", "Invalid Entity!", "c:GetValue('k') == nil"},
        {"c:SetValue('i', 3000000000, true)", "outside the 32-bit range", "c:GetValue('i') == nil"},
        {"c:SetValue('i', {id = 12345678901234567}, true)", "outside the 32-bit range", "c:GetValue('i') == nil"},
        {"c:SetValue('i', 2147483647, true)", nullptr, "c:GetValue('i') == 2147483647"},
        // Ten values of 100 KB fit the spawn message that later joiners get; the eleventh would not.
        {"for i = 1, 12 do p:SetValue('v' .. i, string.rep('x', 100000), true) end",
         "cannot be sent to the clients: its spawn message would take",
         "p:GetValue('v10') ~= nil and p:GetValue('v11') == nil"},
        // Replacing or removing a value makes room again.
        {"p:SetValue('v10', nil, true) p:SetValue('v11', string.rep('y', 100000), true)", nullptr,
         "p:GetValue('v10') == nil and p:GetValue('v11') ~= nil"},
        {"TextRender(Vector(), Rotator(), big)", "cannot be sent to the clients", "TextRender.GetCount() == 1"},
        {"tr:SetText(big)", "cannot be sent to the clients", "TextRender.GetAll()[1] == tr"},
        {"tr:SetText('new')", nullptr, "TextRender.GetAll()[1] == tr"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.call);
        const std::size_t sent = recorder.messages.size();
        const std::string result = EvalString("api-a", std::string("return Try(function() ") + k.call + " end)");
        if (k.error == nullptr)
        {
            EXPECT_EQ(result, "ok");
            EXPECT_GT(recorder.messages.size(), sent);
        }
        else
        {
            EXPECT_NE(result.find(k.error), std::string::npos) << result;
            // A failing loop sent what succeeded before it; a single call sends nothing.
            if (std::string(k.call).find("for ") != 0)
            {
                EXPECT_EQ(recorder.messages.size(), sent);
            }
        }
        EXPECT_EQ(EvalString("api-a", std::string("return tostring(") + k.check + ")"), "true");
        EXPECT_EQ(render->Text.size(), 3u); // "old", later "new": never a refused text
    }
    EXPECT_EQ(render->Text, "new");

    // A player who joins now gets every entity, each in one message that fits.
    recorder.direct.clear();
    kelvo::entities::SendWorldToPlayer(9);
    std::set<uint32_t> reached;
    for (const auto& [target, bytes] : recorder.direct)
        if (target == 9 && bytes.size() >= 12 && bytes[0] == 1)
        {
            uint32_t id = 0;
            std::memcpy(&id, bytes.data() + 4, 4);
            reached.insert(id);
        }
    EXPECT_EQ(reached.size(), g_Entities.size());
    EXPECT_LT(FindLine("could not be written"), 0) << AllLines();
}

// Values that name entities reach the clients as references to them, not as nothing.
TEST_F(EntityScriptTest, SyncedEntityReferencesTravelAsEntities)
{
    ASSERT_NE(LoadScript("api-a", "p = Prop(Vector(), Rotator(), 'm')\nq = Prop(Vector(), Rotator(), 'm')"), nullptr)
        << AllLines();
    const uint32_t q = static_cast<uint32_t>(EvalInt("api-a", "return q:GetID()"));
    recorder.messages.clear();
    EvalString("api-a", "p:SetValue('other', q, true)");
    ASSERT_EQ(recorder.messages.size(), 1u);
    const auto& m = recorder.messages[0];
    // 6, the entity id, the key "other", then kind 4 and q's id.
    ASSERT_EQ(m.size(), 1u + 4 + 4 + 5 + 1 + 4);
    EXPECT_EQ(m[14], 4);
    uint32_t id = 0;
    std::memcpy(&id, m.data() + 15, 4);
    EXPECT_EQ(id, q);
    EXPECT_LT(FindLine("Sending invalid Scripting Value Data"), 0) << AllLines();
}
} // namespace
