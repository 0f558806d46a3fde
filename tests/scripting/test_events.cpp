// Event delivery: vetoes, snapshots, class before object, contained errors with their log texts,
// per-package timing under profiling, and the argument lists of object events.
#include "scripting/Events.h"

#include "Fakes.h"
#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace kelvo::scripting;
using fakes::FakeEngine;
using fakes::FakeFunction;
using fakes::MakeFake;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace events_tests
{
std::vector<std::pair<int, std::string>> g_Lines;
void CaptureLog(int level, const std::string& text)
{
    g_Lines.emplace_back(level, text);
}

std::int64_t g_Now = 0;
std::int64_t g_Step = 0;
int g_ClockReads = 0;
// Each read advances by the configured step, so one share takes exactly one step.
std::int64_t FakeClock()
{
    ++g_ClockReads;
    const std::int64_t now = g_Now;
    g_Now += g_Step;
    return now;
}

ScriptValue Bool(bool b)
{
    return ScriptValue::Boolean(b);
}

std::shared_ptr<FakeFunction> Throwing(const char* text)
{
    return MakeFake([text](const std::vector<ScriptValue>&) -> ScriptValue { throw std::runtime_error(text); });
}

std::shared_ptr<FakeFunction> Returning(ScriptValue v)
{
    return MakeFake([v](const std::vector<ScriptValue>&) { return v; });
}

// A loaded package: an engine with its twenty classes, entered in ClassesByPackage.
struct Package
{
    explicit Package(std::string n) : name(std::move(n))
    {
        RegisterScriptClasses(engine.GetRootNamespace());
        ClassesByPackage::AddPackage(this, name, engine.GetRootNamespace());
    }
    ~Package() { ClassesByPackage::RemovePackage(this); }
    template <class S>
    IClass& Cls()
    {
        return *FindClass<S>(engine.GetRootNamespace());
    }
    std::string name;
    FakeEngine engine;
};

struct Events : ::testing::Test
{
    void SetUp() override
    {
        g_Lines.clear();
        SetScriptEventLogSink(&CaptureLog);
        SetScriptEventClock(&FakeClock);
        SetScriptEventProfilingOverride(0);
        g_Now = 0;
        g_Step = 0;
        g_ClockReads = 0;
    }
    void TearDown() override
    {
        SetScriptEventLogSink(nullptr);
        SetScriptEventClock(nullptr);
        SetScriptEventProfilingOverride(-1);
    }
};
} // namespace events_tests
using namespace events_tests;

TEST_F(Events, EveryHandlerRunsAndAFalseVetoes)
{
    Package p("p");
    IClass& server = p.Cls<SServer>();
    const ScriptValue returns[] = {Bool(true), ScriptValue(), ScriptValue::Integer(0), ScriptValue::Integer(1),
                                   ScriptValue::String("false"), ScriptValue::NewArray()};
    std::vector<std::shared_ptr<FakeFunction>> handlers;
    for (const auto& r : returns)
    {
        handlers.push_back(Returning(r));
        server.GetEventSubscribers().Add("Tick", handlers.back());
    }
    EXPECT_TRUE(server.CallEvent("Tick", {}));
    EXPECT_TRUE(server.CallEvent("NoHandlers", {}));

    auto veto = Returning(Bool(false));
    server.GetEventSubscribers().Add("Chat", handlers[0]);
    server.GetEventSubscribers().Add("Chat", veto);
    server.GetEventSubscribers().Add("Chat", handlers[1]);
    EXPECT_FALSE(server.CallEvent("Chat", {ScriptValue::String("hi")}));
    EXPECT_EQ(handlers[1]->calls, 2);                 // the handler after the veto still ran
    EXPECT_EQ(veto->lastArgs[0].GetString(), "hi");   // every handler gets the same list
    // Names are case-sensitive.
    EXPECT_TRUE(server.CallEvent("chat", {}));
}

TEST_F(Events, HandlersWorkOnASnapshot)
{
    Package p("p");
    EventSubscriberMap& subs = p.Cls<SServer>().GetEventSubscribers();
    auto third = MakeFake();
    auto late = MakeFake();
    auto first = MakeFake([&](const std::vector<ScriptValue>&) {
        subs.Remove("Tick", third->GetIdentity()); // unsubscribed: still runs this time
        subs.Add("Tick", late);                    // subscribed: runs only next time
        return ScriptValue();
    });
    subs.Add("Tick", first);
    subs.Add("Tick", MakeFake());
    subs.Add("Tick", third);
    p.Cls<SServer>().CallEvent("Tick", {});
    EXPECT_EQ(third->calls, 1);
    EXPECT_EQ(late->calls, 0);
    p.Cls<SServer>().CallEvent("Tick", {});
    EXPECT_EQ(third->calls, 1);
    EXPECT_EQ(late->calls, 1);
}

// Dispatches walk the live list: a dispatch nested in a handler already misses a handler removed
// before it started, and handlers forgotten with their object's whole map finish the dispatch
// that was under way.
TEST_F(Events, NestedDispatchesAndForgottenListsKeepTheSnapshotRule)
{
    Package p("p");
    IClass& server = p.Cls<SServer>();
    EventSubscriberMap& subs = server.GetEventSubscribers();
    auto removed = MakeFake();
    int depth = 0;
    subs.Add("Tick", MakeFake([&](const std::vector<ScriptValue>&) {
        if (depth++ == 0)
        {
            subs.Remove("Tick", removed->GetIdentity());
            server.CallEvent("Tick", {}); // nested: starts after the removal
        }
        return ScriptValue();
    }));
    subs.Add("Tick", removed);
    server.CallEvent("Tick", {});
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(removed->calls, 1); // the outer dispatch only
    EXPECT_EQ(subs.Count("Tick"), 1u);

    auto* object = reinterpret_cast<SCharacter*>(0x400);
    auto last = MakeFake();
    auto& objects = p.engine.GetEntityEventSubscribers();
    objects[object].Add("Death", MakeFake([&](const std::vector<ScriptValue>&) {
        objects.erase(object); // the object's handlers are forgotten while they run
        return Bool(false);
    }));
    objects[object].Add("Death", last);
    EXPECT_FALSE(p.Cls<SCharacter>().CallEntityEvent("Death", object, {}));
    EXPECT_EQ(last->calls, 1);
    EXPECT_TRUE(objects.empty());
}

TEST_F(Events, ClassLevelHandlersRunBeforeObjectLevelOnes)
{
    Package p("p");
    IClass& character = p.Cls<SCharacter>();
    auto* object = reinterpret_cast<SCharacter*>(0x100);
    auto* other = reinterpret_cast<SCharacter*>(0x200);
    std::vector<std::string> order;
    auto objectLate = MakeFake([&](const std::vector<ScriptValue>&) {
        order.push_back("object-added");
        return ScriptValue();
    });
    // The class-level handler vetoes and adds an object-level handler for this very event.
    character.GetEventSubscribers().Add("Death", MakeFake([&](const std::vector<ScriptValue>&) {
        order.push_back("class");
        p.engine.GetEntityEventSubscribers()[object].Add("Death", objectLate);
        return Bool(false);
    }));
    p.engine.GetEntityEventSubscribers()[object].Add("Death", MakeFake([&](const std::vector<ScriptValue>&) {
        order.push_back("object");
        return ScriptValue();
    }));
    auto otherHandler = MakeFake();
    p.engine.GetEntityEventSubscribers()[other].Add("Death", otherHandler);

    EXPECT_FALSE(character.CallEntityEvent("Death", object, {ScriptValue::From(object)}));
    EXPECT_EQ(order, (std::vector<std::string>{"class", "object", "object-added"}));
    EXPECT_EQ(otherHandler->calls, 0);
    EXPECT_TRUE(character.CallEntityEvent("Unknown", object, {}));
}

TEST_F(Events, AnErrorEndsThatPackagesHandlersOnly)
{
    Package a("a"), b("b");
    auto after = MakeFake();
    auto objectHandler = MakeFake();
    auto* object = reinterpret_cast<SCharacter*>(0x300);
    IClass& ca = a.Cls<SCharacter>();
    ca.GetEventSubscribers().Add("Death", Returning(Bool(false)));
    ca.GetEventSubscribers().Add("Death", Throwing("boom"));
    ca.GetEventSubscribers().Add("Death", after);
    a.engine.GetEntityEventSubscribers()[object].Add("Death", objectHandler);
    // Without the guard the exception reaches the caller and skips everything after it.
    EXPECT_THROW(ca.CallEntityEvent("Death", object, {}), std::runtime_error);
    EXPECT_EQ(after->calls, 0);
    EXPECT_EQ(objectHandler->calls, 0);

    auto inB = MakeFake();
    b.Cls<SCharacter>().GetEventSubscribers().Add("Death", inB);
    // The failing package counts as not cancelling, although its first handler vetoed.
    EXPECT_TRUE(FireEntityEvent("Death", object));
    EXPECT_EQ(inB->calls, 1);
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_EQ(g_Lines[0].first, KelvoLog::Error);
    EXPECT_EQ(g_Lines[0].second, "Lua Error on Class 'Character' Event 'Death':\n\tboom\n");
}

TEST_F(Events, ClassEventErrorTexts)
{
    Package a("a"), b("b"), c("c");
    // Packages are visited in load order.
    ASSERT_EQ(ClassesByPackage::Of<SServer>().size(), 3u);
    EXPECT_EQ(ClassesByPackage::Of<SServer>()[0].packageName, "a");
    EXPECT_EQ(ClassesByPackage::Of<SServer>()[2].packageName, "c");
    a.Cls<SServer>().GetEventSubscribers().Add("Tick", Throwing("bad tick"));
    auto inB = Returning(Bool(false));
    auto inC = MakeFake();
    b.Cls<SServer>().GetEventSubscribers().Add("Tick", inB);
    c.Cls<SServer>().GetEventSubscribers().Add("Tick", inC);
    EXPECT_FALSE(CallEventInPackagesWith<SServer>("Tick", 0.5f));
    EXPECT_EQ(inC->calls, 1); // the package after a veto still hears the event
    EXPECT_EQ(inC->lastArgs[0].GetNumber(), 0.5);

    a.Cls<SEvents>().GetEventSubscribers().Add("MyEvent", Throwing("oops"));
    EXPECT_TRUE(CallEventInPackages<SEvents>("MyEvent", {ScriptValue::Integer(1)}));
    ASSERT_EQ(g_Lines.size(), 2u);
    EXPECT_EQ(g_Lines[0].second, "Lua Error on Class 'Server' Event: 'Tick':\n\tbad tick\n");
    EXPECT_EQ(g_Lines[1].second, "Lua Error on User Defined Event: 'MyEvent':\n\toops\n");
    EXPECT_EQ(g_Lines[1].first, KelvoLog::Error);
}

// With many packages the fan-out reads each group of packages ahead before it calls them. What an
// earlier package's handler changes in later packages must count as it would without the
// read-ahead: each package's handlers are looked up when its turn comes, in load order, and an
// error or a veto in one package leaves the others to run.
TEST_F(Events, ChangesMadeDuringAReadAheadFanOutCountAtEachPackagesTurn)
{
    constexpr int kPackages = 100; // more than one read-ahead group
    std::vector<std::unique_ptr<Package>> packages;
    std::vector<int> order;
    std::vector<std::shared_ptr<FakeFunction>> first(kPackages), added(kPackages);
    const auto subs = [&](int i) -> EventSubscriberMap& { return packages[i]->Cls<SServer>().GetEventSubscribers(); };
    for (int i = 0; i < kPackages; ++i)
    {
        packages.push_back(std::make_unique<Package>("p" + std::to_string(i)));
        first[i] = MakeFake([&order, i](const std::vector<ScriptValue>&) {
            order.push_back(i);
            if (i == 9)
                throw std::runtime_error("nine");
            return i == 12 ? Bool(false) : ScriptValue();
        });
        added[i] = MakeFake([&order, i](const std::vector<ScriptValue>&) {
            order.push_back(1000 + i);
            return ScriptValue();
        });
    }
    // Package 0 replaces the handler of every third package after it and drops the whole list of
    // the packages next to those, in both groups.
    subs(0).Add("Tick", MakeFake([&](const std::vector<ScriptValue>&) {
        order.push_back(0);
        for (int i = 1; i < kPackages; ++i)
            if (i % 3 == 1)
            {
                subs(i).Remove("Tick", first[i]->GetIdentity());
                subs(i).Add("Tick", added[i]);
            }
            else if (i % 3 == 2)
                subs(i).RemoveAll("Tick");
        return ScriptValue();
    }));
    for (int i = 1; i < kPackages; ++i)
        subs(i).Add("Tick", first[i]);

    EXPECT_FALSE(CallEventInPackages<SServer>("Tick", {}));
    std::vector<int> expected{0};
    for (int i = 1; i < kPackages; ++i)
        if (i % 3 == 0)
            expected.push_back(i);
        else if (i % 3 == 1)
            expected.push_back(1000 + i);
    EXPECT_EQ(order, expected);
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_EQ(g_Lines[0].second, "Lua Error on Class 'Server' Event: 'Tick':\n\tnine\n");
}

TEST_F(Events, NoPackageHoldsTheClass)
{
    EXPECT_TRUE(ClassesByPackage::Of<SVehicle>().empty());
    EXPECT_TRUE(FireEntityEvent("Horn", reinterpret_cast<SVehicle*>(0x10), true));
    EXPECT_TRUE(g_Lines.empty());
}

TEST_F(Events, ServiceClassesStayOutOfTheFanOutAndPackagesLeaveOnRemoval)
{
    {
        Package p("p");
        EXPECT_EQ(ClassesByPackage::Of<SServer>().size(), 1u);
        EXPECT_TRUE(ClassesByPackage::Of<SPackage>().empty());
        EXPECT_TRUE(ClassesByPackage::Of<STimer>().empty());
        EXPECT_TRUE(ClassesByPackage::Of<SHTTP>().empty());
        EXPECT_EQ(ClassesByPackage::Of<SServer>()[0].packageName, "p");
    }
    EXPECT_TRUE(ClassesByPackage::Of<SServer>().empty());
}

TEST_F(Events, ReleasingAnObjectForgetsItsHandlersInEveryPackage)
{
    Package a("a"), b("b");
    auto* object = reinterpret_cast<SProp*>(0x800);
    auto* other = reinterpret_cast<SProp*>(0x900);
    for (Package* p : {&a, &b})
    {
        p->engine.GetEntityEventSubscribers()[object].Add("Hit", MakeFake());
        p->engine.GetEntityEventSubscribers()[other].Add("Hit", MakeFake());
    }
    EraseObjectSubscriptions(type_hash<SProp>(), object);
    for (Package* p : {&a, &b})
    {
        EXPECT_EQ(p->engine.GetEntityEventSubscribers().count(object), 0u);
        EXPECT_EQ(p->engine.GetEntityEventSubscribers().count(other), 1u);
    }
}

TEST_F(Events, ProfilingTimesEachPackageShare)
{
    Package p("sandbox");
    p.Cls<SServer>().GetEventSubscribers().Add("Tick", MakeFake());
    p.Cls<SCharacter>().GetEventSubscribers().Add("Destroy", MakeFake());

    // Profiling off: no clock read, no line, however slow.
    g_Step = 5'000'000;
    CallEventInPackagesWith<SServer>("Tick", 1.0f);
    EXPECT_EQ(g_ClockReads, 0);
    EXPECT_TRUE(g_Lines.empty());

    SetScriptEventProfilingOverride(1);
    const struct
    {
        std::int64_t ns;
        int level; // -1: no line
        const char* ms;
    } cases[] = {
        {150'000, -1, ""},
        {200'999, -1, ""}, // 200 whole microseconds
        {201'000, KelvoLog::Debug, "0.201"},
        {500'000, KelvoLog::Debug, "0.500"},
        {999'999, KelvoLog::Debug, "0.999"},
        {1'000'000, KelvoLog::Warning, "1.000"},
        {2'500'000, KelvoLog::Warning, "2.500"},
    };
    for (const auto& c : cases)
    {
        g_Lines.clear();
        g_Step = c.ns;
        CallEventInPackagesWith<SServer>("Tick", 1.0f);
        if (c.level < 0)
        {
            EXPECT_TRUE(g_Lines.empty()) << c.ns;
            continue;
        }
        ASSERT_EQ(g_Lines.size(), 1u) << c.ns;
        EXPECT_EQ(g_Lines[0].first, c.level);
        EXPECT_EQ(g_Lines[0].second,
                  std::string("Operation 'Package 'sandbox' - Class 'Server' - Event 'Tick'' took ") + c.ms + "ms.");
    }
    g_Lines.clear();
    g_Step = 500'000;
    FireEntityEvent("Destroy", reinterpret_cast<SCharacter*>(0x10));
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_EQ(g_Lines[0].second, "Operation 'Package 'sandbox' - Entity 'Character' - Event 'Destroy'' took 0.500ms.");
}

TEST_F(Events, ObjectEventListsStartWithTheObject)
{
    Package p("p");
    auto grenadeHandler = MakeFake();
    p.Cls<SGrenade>().GetEventSubscribers().Add("Destroy", grenadeHandler);
    p.Cls<SGrenade>().GetEventSubscribers().Add("Drop", grenadeHandler);
    auto* grenade = reinterpret_cast<SGrenade*>(0x400);
    auto* character = reinterpret_cast<SCharacter*>(0x500);
    FireEntityEvent("Destroy", grenade);
    ASSERT_EQ(grenadeHandler->lastArgs.size(), 1u);
    EXPECT_EQ(grenadeHandler->lastArgs[0], ScriptValue::Userdata(type_hash<SGrenade>(), grenade));
    FireEntityEvent("Drop", grenade, character, true);
    ASSERT_EQ(grenadeHandler->lastArgs.size(), 3u);
    EXPECT_EQ(grenadeHandler->lastArgs[1], ScriptValue::Userdata(type_hash<SCharacter>(), character));
    EXPECT_TRUE(grenadeHandler->lastArgs[2].GetBoolean());

    // A key/value event shares an array value with the caller's value.
    const ScriptValue list = ScriptValue::NewArray();
    const auto args = MakeEventArguments(grenade, std::string("key"), list);
    EXPECT_EQ(args[1].GetString(), "key");
    EXPECT_EQ(args[2].GetArray().get(), list.GetArray().get());
    // "Chat" without a sender: the null constant becomes nil.
    const auto chat = MakeArguments(std::string("hi"), nullptr);
    EXPECT_TRUE(chat[1].IsNil());
}

TEST_F(Events, DeathAlwaysCarriesSevenValues)
{
    auto* character = reinterpret_cast<SCharacter*>(0x10);
    auto* player = reinterpret_cast<SPlayer*>(0x20);
    auto* causer = reinterpret_cast<KelvoScriptingEntityBase*>(0x30);
    const struct
    {
        SPlayer* instigator;
        KelvoScriptingEntityBase* causer;
    } cases[] = {{nullptr, nullptr}, {player, nullptr}, {nullptr, causer}, {player, causer}};
    for (const auto& c : cases)
    {
        const auto args = MakeDamageEventArguments(character, 50, "head", 2, {1, 0, 0}, c.instigator, c.causer);
        ASSERT_EQ(args.size(), 7u);
        EXPECT_EQ(args[0], ScriptValue::Userdata(type_hash<SCharacter>(), character));
        EXPECT_EQ(args[1].GetInteger(), 50);
        EXPECT_EQ(args[2].GetString(), "head");
        EXPECT_EQ(args[3].GetInteger(), 2);
        EXPECT_EQ(args[4].GetVector(), (kelvo::structs::Vector{1, 0, 0}));
        EXPECT_EQ(args[5].IsNil(), c.instigator == nullptr);
        EXPECT_EQ(args[6].IsNil(), c.causer == nullptr);
        if (c.instigator)
        {
            EXPECT_EQ(args[5].GetUserdata().typeId, type_hash<SPlayer>());
        }
        if (c.causer)
        {
            EXPECT_EQ(args[6].GetUserdata().typeId, type_hash<KelvoScriptingEntityBase>());
        }
    }
}

TEST_F(Events, SpawnIsAClassEventThatReachesClassLevelHandlersOnly)
{
    Package p("p");
    auto* cable = reinterpret_cast<SCable*>(0x600);
    auto classLevel = MakeFake();
    auto objectLevel = MakeFake();
    p.Cls<SCable>().GetEventSubscribers().Add("Spawn", classLevel);
    p.engine.GetEntityEventSubscribers()[cable].Add("Spawn", objectLevel);
    SetScriptEventProfilingOverride(1);
    g_Step = 300'000;
    EXPECT_TRUE(CallEventInPackagesWith<SCable>("Spawn", cable));
    EXPECT_EQ(classLevel->calls, 1);
    EXPECT_EQ(objectLevel->calls, 0);
    EXPECT_EQ(classLevel->lastArgs[0], ScriptValue::Userdata(type_hash<SCable>(), cable));
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_EQ(g_Lines[0].second, "Operation 'Package 'p' - Class 'Cable' - Event 'Spawn'' took 0.300ms.");
}

TEST_F(Events, GuardedCallsOnOnePackagesOwnClass)
{
    Package p("p");
    IClass& timer = p.Cls<STimer>();
    timer.GetEventSubscribers().Add("Trigger_I", Throwing("late"));
    EXPECT_TRUE(CallEventGuarded(timer, "Trigger_I", {ScriptValue::Integer(3)}));
    timer.GetEventSubscribers().Add("Clear_I", Returning(Bool(false)));
    EXPECT_FALSE(CallEventGuarded(timer, "Clear_I", {ScriptValue::Integer(3)}));
    // The package's own object hears "Load" through the entity form, with no arguments.
    auto load = MakeFake();
    auto* package = reinterpret_cast<SPackage*>(0x700);
    p.engine.GetEntityEventSubscribers()[package].Add("Load", load);
    EXPECT_TRUE(CallEntityEventGuarded(p.Cls<SPackage>(), "Load", package, {}));
    EXPECT_EQ(load->calls, 1);
    EXPECT_TRUE(load->lastArgs.empty());
    ASSERT_EQ(g_Lines.size(), 1u);
    EXPECT_EQ(g_Lines[0].second, "Lua Error on Class 'Timer_I' Event: 'Trigger_I':\n\tlate\n");
}

namespace
{
// The process-wide registry follows every way a handler comes and goes: class-level and object
// handlers, removal of one function or of every handler of a name, a cleared engine, an object
// whose handlers are erased, an engine that ends. An event with none anywhere reaches no class.
TEST(EventRegistry, CountsFollowSubscriptionsEverywhere)
{
    const std::string event = "RegistryProbe";
    EXPECT_FALSE(HasEventSubscribers(event));
    auto first = MakeFake();
    auto second = MakeFake();
    {
        Package a("reg-a");
        Package b("reg-b");
        IClass& serverA = *a.engine.GetRootNamespace().classes[1];
        IClass& serverB = *b.engine.GetRootNamespace().classes[1];
        serverA.GetEventSubscribers().Add(event, first);
        serverB.GetEventSubscribers().Add(event, second);
        serverB.GetEventSubscribers().Add(event, second);
        EXPECT_TRUE(HasEventSubscribers(event));
        serverB.GetEventSubscribers().Remove(event, second->GetIdentity());
        EXPECT_TRUE(HasEventSubscribers(event));
        serverA.GetEventSubscribers().RemoveAll(event);
        EXPECT_FALSE(HasEventSubscribers(event));

        int object = 0;
        b.engine.GetEntityEventSubscribers()[&object].Add(event, first);
        EXPECT_TRUE(HasEventSubscribers(event));
        b.engine.GetEntityEventSubscribers().erase(&object);
        EXPECT_FALSE(HasEventSubscribers(event));

        serverA.GetEventSubscribers().Add(event, first);
        a.engine.ClearSubscriptions();
        EXPECT_FALSE(HasEventSubscribers(event));

        // Handlers still held when their engine ends leave the count with it.
        serverB.GetEventSubscribers().Add(event, second);
        b.engine.GetEntityEventSubscribers()[&object].Add(event, first);
        EXPECT_TRUE(HasEventSubscribers(event));
        EXPECT_TRUE(CallEventInPackages<SServer>(event, {}));
        EXPECT_EQ(second->calls, 1);
    }
    EXPECT_FALSE(HasEventSubscribers(event));
    EXPECT_TRUE(CallEventInPackages<SServer>(event, {}));
    EXPECT_EQ(second->calls, 1);
}
} // namespace

namespace
{
// A subscriber map against a plain reference under a long mixed run of subscriptions and removals:
// enough names to grow the map several times and to crowd its slots, so that every lookup after a
// removal has to find names whose slot was moved to close the gap. Names of all lengths around a
// whole word, and prefixes of each other, so equal hashes of unequal texts are told apart too.
TEST(EventSubscriberMapTable, AgreesWithAReferenceThroughGrowthAndRemovals)
{
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i)
        names.push_back(std::string(static_cast<std::size_t>(i % 19), 'n') + "ev" + std::to_string(i));
    names.push_back("");
    names.push_back("ev1"); // a suffix of others
    EventSubscriberMap map;
    std::map<std::string, std::vector<ScriptFunctionRef>> reference;
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (int step = 0; step < 4000; ++step)
    {
        const std::string& name = names[next(static_cast<std::uint32_t>(names.size()))];
        auto& handlers = reference[name];
        const std::uint32_t action = next(10);
        if (action < 6 || handlers.empty())
        {
            handlers.push_back(MakeFake());
            map.Add(name, handlers.back());
        }
        else if (action < 9)
        {
            const ScriptFunctionRef gone = handlers[next(static_cast<std::uint32_t>(handlers.size()))];
            std::erase(handlers, gone);
            map.Remove(name, gone->GetIdentity());
        }
        else
        {
            handlers.clear();
            map.RemoveAll(name);
        }
        if (step % 50 == 0 || step > 3900)
            for (const std::string& n : names)
            {
                ASSERT_EQ(map.Count(n), reference[n].size()) << "name '" << n << "' at step " << step;
                ASSERT_EQ(map.Find(n) != nullptr, !reference[n].empty()) << n;
                ASSERT_EQ(HasEventSubscribers(n), !reference[n].empty()) << n;
                if (!reference[n].empty())
                {
                    ASSERT_TRUE(MayHaveEventSubscribers(n)) << n;
                }
            }
    }
    EXPECT_FALSE(map.Empty());
    EXPECT_EQ(map.Count("not subscribed"), 0u);
    map.Clear();
    for (const std::string& n : names)
        EXPECT_FALSE(HasEventSubscribers(n)) << n;
    EXPECT_TRUE(map.Empty());
}
} // namespace
