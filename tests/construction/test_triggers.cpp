// Triggers: the volume tests, the pass and its one-event-per-tick delivery, the forced test,
// actors that end inside, attached triggers, client reports, and the pass on its own thread.
#include "ConstructionTestSupport.h"

#include "entities/TriggerOverlaps.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace kelvo::entities
{
namespace
{
using namespace construction_test;
using test::CapturedLines;
using test::MethodCall;
using test::Receive;
using kelvo::scripting::UserdataPair;

// ---- geometry ----

struct VolumeCase
{
    const char* Name;
    uint8_t Type;
    // For a sphere only X is read, as the radius; for a box each component is the distance from
    // the centre to a face along the box's own axis, so an extent of 10 puts the faces 10 away, as
    // the on-the-face case shows.
    Vector Extent;
    Vector Center;
    Rotator Rotation;
    Vector Point;
    bool Inside;
};

// Each case builds one volume and asks whether one point lies inside it. For example, the box with
// extent {10,1,1} at {100,0,0} and yaw 90 has its long axis turned onto world Y. So (100,8,0) is 8
// along the long axis, within 10, and inside. But (108,0,0) is 8 along a short axis, beyond 1, and
// outside.
TEST(TriggerVolumes, InsideOrOutsideAsTheShapeAndItsTurnSay)
{
    const VolumeCase cases[] = {
        {"sphere: only X is the radius, the bound is inclusive", kTriggerSphere, {100, 5, 5}, {}, {}, {100, 0, 0}, true},
        {"sphere: just past the radius", kTriggerSphere, {100, 5, 5}, {}, {}, {100.01f, 0, 0}, false},
        {"sphere: Z within X", kTriggerSphere, {100, 5, 5}, {}, {}, {0, 0, 99}, true},
        {"sphere: around its centre", kTriggerSphere, {10, 0, 0}, {500, 0, 0}, {}, {505, 5, 5}, true},
        {"sphere: a negative radius holds nothing", kTriggerSphere, {-1, 0, 0}, {}, {}, {0, 0, 0}, false},
        {"box yaw 90: (5,15,0) outside", kTriggerBox, {10, 10, 10}, {}, {0, 90, 0}, {5, 15, 0}, false},
        {"box yaw 0: (5,15,0) outside", kTriggerBox, {10, 10, 10}, {}, {0, 0, 0}, {5, 15, 0}, false},
        {"box yaw 0: (5,5,5) inside", kTriggerBox, {10, 10, 10}, {}, {0, 0, 0}, {5, 5, 5}, true},
        {"box yaw 45: (5,5,5) inside", kTriggerBox, {10, 10, 10}, {}, {0, 45, 0}, {5, 5, 5}, true},
        {"box yaw 90: (5,5,5) inside", kTriggerBox, {10, 10, 10}, {}, {0, 90, 0}, {5, 5, 5}, true},
        {"box yaw -90: (5,5,5) inside", kTriggerBox, {10, 10, 10}, {}, {0, -90, 0}, {5, 5, 5}, true},
        {"box yaw 180: (5,5,5) inside", kTriggerBox, {10, 10, 10}, {}, {0, 180, 0}, {5, 5, 5}, true},
        // Turned by 90 degrees of yaw, a long thin box lies along world Y, around its centre.
        {"box yaw 90 off-centre: along Y inside", kTriggerBox, {10, 1, 1}, {100, 0, 0}, {0, 90, 0}, {100, 8, 0}, true},
        {"box yaw 90 off-centre: along X outside", kTriggerBox, {10, 1, 1}, {100, 0, 0}, {0, 90, 0}, {108, 0, 0}, false},
        // Pitch stands the box's X axis up along world Z.
        {"box pitch 90: long along Z", kTriggerBox, {20, 10, 10}, {}, {90, 0, 0}, {0, 0, 15}, true},
        {"box pitch 90: short along Z", kTriggerBox, {10, 20, 20}, {}, {90, 0, 0}, {0, 0, 15}, false},
        {"box: on the face is inside", kTriggerBox, {10, 10, 10}, {}, {}, {10, -10, 10}, true},
        {"unknown shape holds nothing", 2, {1000, 1000, 1000}, {}, {}, {0, 0, 0}, false},
    };
    for (const VolumeCase& c : cases)
    {
        const VolumeTest test(TriggerVolume{1, c.Type, c.Extent, c.Center, c.Rotation});
        // The case's Name follows a failed expectation, so the output says which case broke.
        EXPECT_EQ(test.Contains(c.Point.X, c.Point.Y, c.Point.Z), c.Inside) << c.Name;
    }
}

// ---- the world: a trigger, actors with script objects, a recorder of fired events ----

struct Fired
{
    // Only BeginOverlap and EndOverlap are recorded, so Name is always one of those two.
    std::string Name;
    void* Actor = nullptr; // the script object of the actor argument
};

// The fixture routes every overlap event fired by entities into Events, in firing order. It also
// gives each spawned trigger or actor its own script pointer, so a test can tell which actor an
// event was about.
class TriggerTest : public ConstructionTest
{
  protected:
    void SetUp() override
    {
        ConstructionTest::SetUp();
        // This replaces the FireEntityEvent hook that ConstructionTest installed. It records only
        // the two overlap events and reports success for every event, including the ignored ones.
        GetEntityHooks().FireEntityEvent = [this](const char*, const UserdataPair&, const std::string& name,
                                                  kelvo::scripting::ScriptArguments args)
        {
            if (name == "BeginOverlap" || name == "EndOverlap")
                Events.push_back({name, args.size() > 1 && !args[1].IsNil() ? args[1].GetUserdata().pointer : nullptr});
            return true;
        };
    }
    // Gives an entity a script object of its own (any address identifies it in the events).
    void* Script(KelvoEntity& e)
    {
        // The tag is the slot in Tags chosen by id modulo 64. Two entities whose ids differ by a
        // multiple of 64 would share an address and look alike in Events.
        void* tag = &Tags[e.GetId() % Tags.size()];
        e.SetScriptObject(UserdataPair{42, tag});
        return tag;
    }
    KelvoTrigger* MakeTrigger(const Vector& at, const Vector& extent, uint8_t type = kTriggerSphere,
                              const Rotator& rotation = {})
    {
        TriggerSpawn spawn;
        spawn.Location = at;
        spawn.Rotation = rotation;
        spawn.Extent = extent;
        spawn.TriggerType = type;
        KelvoTrigger* t = SpawnWithDefaults<KelvoTrigger>(spawn);
        Script(*t);
        return t;
    }
    KelvoProp* MakeActor(const Vector& at)
    {
        PropSpawn spawn;
        spawn.Location = at;
        KelvoProp* p = SpawnWithDefaults<KelvoProp>(spawn);
        Script(*p);
        return p;
    }
    // What the trigger thread does every 100 ms, on the world the last tick published.
    static void Pass()
    {
        // Publishing inside Pass, not only on a tick, lets a SetLocation made just before the pass
        // be seen by the check, as the moves in the tests rely on.
        PublishOverlapWorld();
        // The check only queues events per trigger; none fire until EntityTick delivers them, so
        // QueuedEvents is non-zero straight after a pass.
        CheckTriggerOverlaps();
    }
    std::vector<Fired> TakeEvents()
    {
        std::vector<Fired> out;
        // Swapping leaves Events empty, so each call returns only what fired since the previous
        // call.
        out.swap(Events);
        return out;
    }

    std::vector<Fired> Events;
    std::array<int, 64> Tags{};
};

TEST_F(TriggerTest, ThreeActorsEnteringFireOneEventPerTickThenLeavingFiresEnd)
{
    // An extent X of 100 makes a sphere of radius 100. The actors at distances 10, 20 and 30 are
    // inside, and the one at 500 is outside.
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoProp* a = MakeActor({10, 0, 0});
    KelvoProp* b = MakeActor({0, 20, 0});
    KelvoProp* c = MakeActor({0, 0, 30});
    MakeActor({500, 0, 0}); // never inside
    Pass();
    EXPECT_EQ(GetTriggerOverlaps().QueuedEvents(trigger->GetId()), 3u);
    std::vector<void*> entered;
    // One pass queued three begins, and each tick delivers one, so three ticks give three begins
    // and a fourth gives none. The order among the actors is not fixed, hence the unordered match.
    for (int tick = 0; tick < 3; ++tick)
    {
        EntityTick(0.01f);
        const std::vector<Fired> fired = TakeEvents();
        ASSERT_EQ(fired.size(), 1u) << "tick " << tick;
        EXPECT_EQ(fired[0].Name, "BeginOverlap");
        entered.push_back(fired[0].Actor);
    }
    EXPECT_THAT(entered, ::testing::UnorderedElementsAre(a->GetScriptObject().pointer, b->GetScriptObject().pointer,
                                                         c->GetScriptObject().pointer));
    EntityTick(0.01f);
    EXPECT_TRUE(TakeEvents().empty());

    // A second pass with nothing moved finds nothing new.
    Pass();
    // The overlap set still holds the three actors, so unchanged positions queue nothing.
    EXPECT_EQ(GetTriggerOverlaps().QueuedEvents(trigger->GetId()), 0u);

    // At 200 from the centre, b is outside the radius of 100, so the next pass queues its end.
    b->SetLocation({0, 200, 0}, true);
    Pass();
    EntityTick(0.01f);
    const std::vector<Fired> fired = TakeEvents();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].Name, "EndOverlap");
    EXPECT_EQ(fired[0].Actor, b->GetScriptObject().pointer);
}

TEST_F(TriggerTest, AnActorDestroyedInsideEndsItsOverlapAtOnce)
{
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoProp* a = MakeActor({10, 0, 0});
    void* script = a->GetScriptObject().pointer;
    Pass();
    EntityTick(0.01f);
    ASSERT_EQ(TakeEvents().size(), 1u);

    // Destroying an actor that scripts were told is inside fires its EndOverlap at once, with no
    // pass or tick, and drops it from the overlap set.
    a->Destroy();
    const std::vector<Fired> fired = TakeEvents();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].Name, "EndOverlap");
    EXPECT_EQ(fired[0].Actor, script);
    EXPECT_FALSE(GetTriggerOverlaps().IsOverlapping(trigger->GetId(), a->GetId()));
    // Nothing more later: the pass no longer sees it.
    Pass();
    EntityTick(0.01f);
    EntityTick(0.01f);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TriggerTest, AnActorDestroyedBeforeItsBeginIsDeliveredIsSkippedWithoutAnEnd)
{
    MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoProp* a = MakeActor({10, 0, 0});
    const uint32_t id = a->GetId();
    // The begin is queued here, but the actor is gone before any tick delivers it.
    Pass();
    a->Destroy();
    EntityTick(0.01f);
    EntityTick(0.01f);
    EXPECT_TRUE(TakeEvents().empty());
    // Delivery finds the id invalid and logs this line exactly once. No EndOverlap follows,
    // because scripts never saw the begin.
    EXPECT_EQ(CountLines("Invalid entity '" + std::to_string(id) +
                         "' when attempting to call Trigger Overlap (1) event! Was it already destroyed?"),
              1);
}

TEST_F(TriggerTest, ForcedCheckFiresBeforeReturningAndOnlyOnce)
{
    // A box with extent 10 turned by 90 degrees of yaw holds (5,5,5) but not (5,15,0), matching
    // the volume cases above.
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {10, 10, 10}, kTriggerBox, {0, 90, 0});
    KelvoProp* inside = MakeActor({5, 5, 5});
    MakeActor({5, 15, 0});
    // A forced check tests and fires before returning, without a pass or a tick.
    trigger->CheckOverlaps();
    std::vector<Fired> fired = TakeEvents();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].Name, "BeginOverlap");
    EXPECT_EQ(fired[0].Actor, inside->GetScriptObject().pointer);

    // Nothing changed since the last forced check, so a second one fires nothing.
    trigger->CheckOverlaps();
    EXPECT_TRUE(TakeEvents().empty());
    // The pass shares the set: it does not report the actor a second time.
    Pass();
    EXPECT_EQ(GetTriggerOverlaps().QueuedEvents(trigger->GetId()), 0u);

    // At 50 along X the actor is past the box's extent of 10 on every axis direction, so the next
    // forced check ends its overlap.
    inside->SetLocation({50, 0, 0}, true);
    trigger->CheckOverlaps();
    fired = TakeEvents();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].Name, "EndOverlap");
}

TEST_F(TriggerTest, AHandlerThatDestroysTheNextActorDuringAForcedCheckSkipsIt)
{
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoProp* a = MakeActor({1, 0, 0});
    KelvoProp* b = MakeActor({2, 0, 0});
    // This hook records every event with no actor. On the first event it destroys both actors, so
    // the forced check then meets the second actor while it is being destroyed.
    GetEntityHooks().FireEntityEvent = [&](const char*, const UserdataPair&, const std::string& name,
                                           kelvo::scripting::ScriptArguments)
    {
        Events.push_back({name, nullptr});
        // Whichever is reported first destroys both.
        a->Destroy();
        b->Destroy();
        return true;
    };
    trigger->CheckOverlaps();
    ASSERT_FALSE(Events.empty());
    EXPECT_EQ(Events[0].Name, "BeginOverlap");
    // The second begin was skipped (its actor is going); the first one's end came with its destruction.
    EXPECT_EQ(CountLines("when attempting to call Trigger Overlap (1) event!"), 1);
}

TEST_F(TriggerTest, ATriggerNeverOverlapsItselfButAnotherTriggerIsAnActor)
{
    // Two spheres of radius 100 with centres 10 apart each contain the other's centre. So each
    // trigger counts the other as an actor, but never itself.
    KelvoTrigger* first = MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoTrigger* second = MakeTrigger({10, 0, 0}, {100, 0, 0});
    Pass();
    EXPECT_FALSE(GetTriggerOverlaps().IsOverlapping(first->GetId(), first->GetId()));
    EXPECT_TRUE(GetTriggerOverlaps().IsOverlapping(first->GetId(), second->GetId()));
    EXPECT_TRUE(GetTriggerOverlaps().IsOverlapping(second->GetId(), first->GetId()));
}

TEST_F(TriggerTest, AnAttachedTriggerFollowsItsMovingParent)
{
    KelvoProp* parent = MakeActor({1000, 0, 0});
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {50, 0, 0});
    // The trigger's own spawn location no longer matters once it is attached; its world position
    // becomes the parent's plus the relative offset.
    trigger->SetAttachParent(parent);
    trigger->SetRelativeLocation(Vector_NetQuantize100{Vector{0, 0, 100}});
    KelvoProp* actor = MakeActor({2000, 0, 100});
    // The parent at (1000,0,0) plus (0,0,100) gives (1000,0,100). The actor at (2000,0,100) is
    // 1000 away, outside the radius of 50.
    EXPECT_EQ(trigger->GetLocation(), (Vector{1000, 0, 100}));
    Pass();
    EXPECT_FALSE(GetTriggerOverlaps().IsOverlapping(trigger->GetId(), actor->GetId()));

    parent->SetLocation({2000, 10, 0}, true);
    // Moving the parent to (2000,10,0) carries the trigger to (2000,10,100). That is 10 from the
    // actor, so the next pass finds it inside.
    EXPECT_EQ(trigger->GetLocation(), (Vector{2000, 10, 100}));
    Pass();
    EXPECT_TRUE(GetTriggerOverlaps().IsOverlapping(trigger->GetId(), actor->GetId()));
    EntityTick(0.01f);
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].Name, "BeginOverlap");
}

TEST_F(TriggerTest, ADestroyedTriggerLeavesTheRegistryAndItsQueue)
{
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    MakeActor({1, 0, 0});
    MakeActor({2, 0, 0});
    Pass();
    const uint32_t id = trigger->GetId();
    // Both actors are inside, so the pass queued two begins for this trigger.
    ASSERT_EQ(GetTriggerOverlaps().QueuedEvents(id), 2u);
    // Destroying the trigger removes it from g_Triggers and drops its queue, so no later tick
    // delivers those begins.
    trigger->Destroy();
    EXPECT_EQ(g_Triggers.count(id), 0u);
    EXPECT_EQ(GetTriggerOverlaps().QueuedEvents(id), 0u);
    Pass();
    EntityTick(0.01f);
    EntityTick(0.01f);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TriggerTest, ClientReportsFireAtOnceForTheAuthorityOnlyAndTheServerNeverSendsThem)
{
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    KelvoProp* actor = MakeActor({1000, 0, 0});
    // Caller 7 is the client the reports below treat as the authority; caller 8 is not.
    trigger->SetHasNetworkAuthority(true, 7, 0);
    const uint8_t begin = trigger->IdOf(KelvoTrigger::Method::OnBeginOverlap);
    const uint8_t end = trigger->IdOf(KelvoTrigger::Method::OnEndOverlap);
    ASSERT_EQ(begin, 23);
    ASSERT_EQ(end, 24);
    Take();

    struct Report
    {
        uint32_t Caller;
        uint8_t Method;
        uint32_t Actor;
        const char* Expected; // event name, or the Debug line's start
    };
    // Reports from the authority fire their event at once, with no pass or tick. An actor id that
    // names no entity logs a Debug line instead, and a non-authority caller gets neither.
    const Report reports[] = {
        {7, begin, actor->GetId(), "BeginOverlap"},
        {7, end, actor->GetId(), "EndOverlap"},
        {7, begin, 0, "BeginOverlap: Invalid Entity! Is it being destroyed? ID 0."},
        {7, end, 9999, "EndOverlap: Invalid Entity! Is it being destroyed? ID 9999."},
        {8, begin, actor->GetId(), nullptr}, // not the authority: refused
    };
    for (const Report& r : reports)
    {
        CapturedLines().clear();
        // The payload is only the actor id, written as a 32-bit value.
        Receive(r.Caller, MethodCall(trigger->GetId(), r.Method, Bytes().U32(r.Actor).Data));
        const std::vector<Fired> fired = TakeEvents();
        if (r.Expected == nullptr)
            EXPECT_TRUE(fired.empty());
        else if (std::string(r.Expected).find(':') == std::string::npos)
        {
            ASSERT_EQ(fired.size(), 1u) << r.Expected;
            EXPECT_EQ(fired[0].Name, r.Expected);
            EXPECT_EQ(fired[0].Actor, actor->GetScriptObject().pointer);
        }
        else
        {
            EXPECT_TRUE(fired.empty()) << r.Expected;
            EXPECT_EQ(CountLines(r.Expected, KelvoLog::Debug), 1) << r.Expected;
        }
    }
    // The server's own overlap set is not changed by reports, and it sends no overlap methods.
    EXPECT_FALSE(GetTriggerOverlaps().IsOverlapping(trigger->GetId(), actor->GetId()));
    // Moving the actor to the centre makes the server's own pass and tick fire a begin. The loop
    // then checks that no message to this trigger carries either overlap method id.
    actor->SetLocation({0, 0, 0}, true);
    Pass();
    EntityTick(0.01f);
    for (const Sent& s : Take())
    {
        if (s.Bytes.size() > 8 && s.Bytes[0] == 2 && s.Bytes[4] == trigger->GetId())
        {
            EXPECT_TRUE(s.Bytes[8] != begin && s.Bytes[8] != end);
        }
    }
}

// CheckTriggerOverlaps runs in a loop on a second thread, without publishing, while the main
// thread moves actors and ticks. Afterwards each actor's delivered events must still alternate.
TEST_F(TriggerTest, ThePassOnItsOwnThreadWhileTheMainThreadMovesActors)
{
    KelvoTrigger* trigger = MakeTrigger({0, 0, 0}, {100, 0, 0});
    std::vector<KelvoProp*> actors;
    for (int i = 0; i < 20; ++i)
        actors.push_back(MakeActor({static_cast<float>(i * 20), 0, 0}));
    std::atomic<bool> done{false};
    std::thread pass([&] {
        while (!done) CheckTriggerOverlaps();
    });
    // Every actor crosses the sphere's edge back and forth; the main thread ticks and delivers.
    for (int step = 0; step < 200; ++step)
    {
        for (std::size_t i = 0; i < actors.size(); ++i)
            actors[i]->SetLocation({static_cast<float>(((step + static_cast<int>(i)) % 20) * 20), 0, 0}, false);
        EntityTick(0.01f);
    }
    done = true;
    pass.join();
    // Begins and ends of each actor alternate, starting with a begin.
    std::unordered_map<void*, int> inside;
    // Queued events left after the thread stops are delivered one per tick. The bound of 10000
    // only caps the loop.
    for (int drain = 0; drain < 10000 && GetTriggerOverlaps().QueuedEvents(trigger->GetId()) > 0; ++drain)
        EntityTick(0.01f);
    for (const Fired& f : Events)
    {
        // A missing entry starts at 0, so every actor starts outside and must begin with a
        // BeginOverlap.
        int& state = inside[f.Actor];
        // A begin is only valid from state 0, meaning outside, and an end only from state 1,
        // meaning inside.
        EXPECT_EQ(state, f.Name == "BeginOverlap" ? 0 : 1);
        state = f.Name == "BeginOverlap" ? 1 : 0;
    }
}
} // namespace
} // namespace kelvo::entities
