// Script classes: the twenty classes in their order with their own bindings, Create, release, and
// the class-level and object-level Subscribe/Unsubscribe bindings.
#include "scripting/ScriptClass.h"

#include "../network/LogCapture.h"
#include "Fakes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kelvo::scripting;
using fakes::ErrorOf;
using fakes::FakeEngine;
using fakes::MakeFake;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace classes_tests
{
// Keeps list order, so comparing against a vector also checks the order of bindings.
std::vector<std::string> Names(const FunctionList& list)
{
    std::vector<std::string> out;
    for (const auto& f : list)
        out.push_back(f->GetName());
    return out;
}

using kelvo::scripting::fakes::S;

// Returns the first binding with the given name. A missing one throws std::logic_error, so the
// test fails cleanly instead of dereferencing nothing.
IFunction& Find(FunctionList& list, const std::string& name)
{
    for (auto& f : list)
        if (f->GetName() == name)
            return *f;
    throw std::logic_error("no binding " + name);
}

// Each test gets a fresh FakeEngine with its own registered classes. engine is declared before
// classes, so it is built first and classes' initializer can use its root namespace.
struct Engines : ::testing::Test
{
    FakeEngine engine;
    std::vector<IClass*> classes = RegisterScriptClasses(engine.GetRootNamespace());
    // Linear search by name. An unknown name throws std::logic_error.
    IClass& Named(const std::string& name)
    {
        for (auto* c : classes)
            if (c->GetName() == name)
                return *c;
        throw std::logic_error("no class " + name);
    }
};
} // namespace classes_tests
using namespace classes_tests;

TEST_F(Engines, TwentyClassesInTheirFixedOrderWithTheirOwnBindings)
{
    // The returned list and the namespace's own list must both hold kScriptClassCount entries, and
    // index i must line up with kScriptClassOrder[i].
    ASSERT_EQ(classes.size(), kScriptClassCount);
    ASSERT_EQ(engine.GetRootNamespace().classes.size(), kScriptClassCount);
    for (std::size_t i = 0; i < kScriptClassCount; ++i)
    {
        IClass& c = *classes[i];
        const ScriptClassEntry& e = kScriptClassOrder[i];
        // The namespace owns the classes. The returned raw pointers must alias those same objects
        // in the same order.
        EXPECT_EQ(engine.GetRootNamespace().classes[i].get(), &c);
        EXPECT_EQ(c.GetName(), e.name);
        EXPECT_EQ(c.GetTypeHash(), e.typeId);
        EXPECT_EQ(c.HasConstructor(), e.constructible) << e.name;
        // Only constructible classes carry Create, and it comes first. Every class has Subscribe
        // and Unsubscribe in both its instance and its static lists.
        const std::vector<std::string> instance =
            e.constructible ? std::vector<std::string>{"Create", "Subscribe", "Unsubscribe"}
                            : std::vector<std::string>{"Subscribe", "Unsubscribe"};
        EXPECT_EQ(Names(c.GetFunctions()), instance) << e.name;
        EXPECT_EQ(Names(c.GetStaticFunctions()), (std::vector<std::string>{"Subscribe", "Unsubscribe"}));
        EXPECT_TRUE(c.GetProperties().empty());
        EXPECT_TRUE(c.GetStaticValues().empty());
        EXPECT_TRUE(c.GetDeprecatedEvents().empty());
        for (auto& f : c.GetFunctions())
        {
            // Each of these bindings declares a single parameter, although Subscribe takes two
            // arguments and Unsubscribe one or two.
            EXPECT_EQ(f->GetParameterCount(), 1);
            EXPECT_TRUE(f->IsClassMember());
            EXPECT_FALSE(f->IsStatic());
            EXPECT_FALSE(f->IsReserved());
            EXPECT_EQ(f->IsConstructor(), f->GetName() == "Create");
        }
        for (auto& f : c.GetStaticFunctions())
        {
            EXPECT_EQ(f->GetParameterCount(), 1);
            EXPECT_TRUE(f->IsStatic());
            EXPECT_FALSE(f->IsConstructor());
        }
    }
    // The Character class sits at index 4 of the registration order.
    EXPECT_EQ(FindClass<SCharacter>(engine.GetRootNamespace()), classes[4]);
    EXPECT_TRUE(engine.GetRootNamespace().name.empty());

    // Without the service classes (their objects register them): the first seventeen.
    FakeEngine partial;
    // Passing false leaves out the classes that are registered elsewhere, giving 17, with Weapon
    // last.
    EXPECT_EQ(RegisterScriptClasses(partial.GetRootNamespace(), false).size(), 17u);
    EXPECT_EQ(partial.GetRootNamespace().classes.back()->GetName(), "Weapon");

    // Every engine owns its own classes.
    FakeEngine other;
    // A second engine gets separate class objects whose names start again from File.
    auto second = RegisterScriptClasses(other.GetRootNamespace());
    EXPECT_NE(second[0], classes[0]);
    EXPECT_EQ(second[0]->GetName(), "File");
}

TEST_F(Engines, CreateRefusesOrSpawnsThroughTheWrapperHook)
{
    const struct
    {
        const char* cls;
        const char* text;
    } refusals[] = {
        {"Player", "Error on spawning entity 'Player': You cannot spawn Players!"},
        {"Package_S", "You cannot instantiate Packages! How did you find that??"},
        {"HTTP_S", "You cannot instantiate HTTP! How did you find that??"},
        {"Timer_I", "You cannot instantiate Timers! How did you find that??"},
    };
    // Each refusal throws std::runtime_error. Only Player's text carries the spawning prefix.
    for (const auto& r : refusals)
        EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Find(Named(r.cls).GetFunctions(), "Create").Call({}); }), r.text);

    // Without a wrapper hook a spawn fails with the spawning error; with one, the object comes
    // back as a userdata of the class, and the hook receives every argument and the engine.
    EXPECT_EQ(ErrorOf([&] { Find(Named("Prop").GetFunctions(), "Create").Call({}); }).rfind(
                  "Error on spawning entity 'Prop': ", 0),
              0u);
    // The hook lambda captures nothing, so it reports what it received through these
    // function-local statics.
    static Engine* seenEngine = nullptr;
    static std::size_t seenCount = 0;
    ScriptInstanceHooks<SProp>::spawn = [](const ScriptVariadicArray<ScriptValue>& args, Engine* e) {
        seenEngine = e;
        seenCount = args.Size();
        // The returned pointer is only compared with the userdata that Create produces.
        return reinterpret_cast<SProp*>(0x50);
    };
    const ScriptValue made = Find(Named("Prop").GetFunctions(), "Create").Call({S("a"), S("b")});
    // Cleared straight after the call, because the hook is shared static state that other tests
    // expect to be empty.
    ScriptInstanceHooks<SProp>::spawn = nullptr;
    EXPECT_EQ(made.GetUserdata().typeId, type_hash<SProp>());
    EXPECT_EQ(made.GetUserdata().pointer, reinterpret_cast<void*>(0x50));
    EXPECT_EQ(seenEngine, &engine);
    // Create passes both script arguments to the hook, without any object.
    EXPECT_EQ(seenCount, 2u);
}

TEST_F(Engines, ReleaseInstanceReachesTheWrapperOnlyForEntitiesAndFiles)
{
    // Static so that the captureless hooks can reach it, and cleared because it outlives a single
    // test.
    static std::vector<void*> released;
    released.clear();
    ScriptInstanceHooks<SCharacter>::release = [](SCharacter* p) { released.push_back(p); };
    ScriptInstanceHooks<SFile>::release = [](SFile* p) { released.push_back(p); };
    void* obj = reinterpret_cast<void*>(0x60);
    Named("Character").ReleaseInstance(obj);
    Named("File").ReleaseInstance(obj);
    Named("File").ReleaseInstance(nullptr); // a null file is ignored
    // These classes never call a release hook, so released still holds just the two entries from
    // Character and File.
    for (const char* none : {"Server", "Assets", "Events", "Package_S", "HTTP_S", "Timer_I"})
        Named(none).ReleaseInstance(obj);
    ScriptInstanceHooks<SCharacter>::release = nullptr;
    ScriptInstanceHooks<SFile>::release = nullptr;
    EXPECT_EQ(released, (std::vector<void*>{obj, obj}));

    // Without the wrapper's release the object would leak unseen: the missing hook is named, once.
    LogCapture log;
    // Resets the memory of hooks already reported, so the count below does not depend on earlier
    // tests.
    ForgetReportedHooks();
    Named("Character").ReleaseInstance(obj);
    Named("Character").ReleaseInstance(obj);
    // Two releases without a provider log the error only once.
    EXPECT_EQ(log.Count("No provider for the hook 'ScriptInstanceHooks<Character>::release'", "[error]"), 1);
}

TEST_F(Engines, ClassLevelSubscriptions)
{
    IClass& character = Named("Character");
    IFunction& subscribe = Find(character.GetStaticFunctions(), "Subscribe");
    IFunction& unsubscribe = Find(character.GetStaticFunctions(), "Unsubscribe");
    auto f = MakeFake();
    const ScriptValue fv = ScriptValue::Function(f);

    const struct
    {
        std::function<void()> call;
        const char* text;
    } errors[] = {
        {[&] { subscribe.Call({S("Tick")}); }, "Incorrect number of arguments. Method 'Subscribe'. Expected 2, got 1."},
        {[&] { subscribe.Call({S("a"), S("Spawn"), fv}); },
         "Incorrect number of arguments. Method 'Subscribe'. Expected 2, got 3."},
        {[&] { unsubscribe.Call({}); }, "Incorrect number of arguments. Method 'Unsubscribe'. Expected 1 or 2, got 0."},
        {[&] { subscribe.Call({ScriptValue::Integer(7), fv}); }, "Expected 'string', got 'number' in the 1st parameter."},
        {[&] { subscribe.Call({S("Spawn"), ScriptValue()}); }, "Expected 'function', got 'nil' in the 2nd parameter."},
    };
    for (const auto& e : errors)
        EXPECT_EQ(ErrorOf(e.call), e.text);
    // Failed calls register nothing.
    EXPECT_TRUE(character.GetEventSubscribers().Empty());

    // Subscribe gives the function back; twice means two entries; Unsubscribe by identity removes both.
    EXPECT_EQ(subscribe.Call({S("Spawn"), fv}), fv);
    subscribe.Call({S("Spawn"), fv});
    subscribe.Call({S("Destroy"), fv});
    // Subscribing the same function twice to one event stores two entries.
    EXPECT_EQ(character.GetEventSubscribers().Count("Spawn"), 2u);
    // Another reference to the same function (same identity) matches.
    const ScriptValue sameFunction = ScriptValue::Function(MakeFake({}, f.get()));
    // Both Spawn entries go in one call.
    EXPECT_TRUE(unsubscribe.Call({S("Spawn"), sameFunction}).GetBoolean());
    EXPECT_EQ(character.GetEventSubscribers().Count("Spawn"), 0u);
    EXPECT_EQ(character.GetEventSubscribers().Count("Destroy"), 1u);
    // A closure never subscribed, or a name without handlers: nothing removed, still true.
    EXPECT_TRUE(unsubscribe.Call({S("Destroy"), ScriptValue::Function(MakeFake())}).GetBoolean());
    EXPECT_TRUE(unsubscribe.Call({S("Nothing")}).GetBoolean());
    EXPECT_EQ(character.GetEventSubscribers().Count("Destroy"), 1u);
    // Unsubscribe with a name alone removes every handler for that name.
    EXPECT_TRUE(unsubscribe.Call({S("Destroy")}).GetBoolean());
    EXPECT_TRUE(character.GetEventSubscribers().Empty());
}

TEST_F(Engines, ObjectLevelSubscriptions)
{
    IClass& character = Named("Character");
    IFunction& subscribe = Find(character.GetFunctions(), "Subscribe");
    IFunction& unsubscribe = Find(character.GetFunctions(), "Unsubscribe");
    // The address is only used as a key in the engine's subscriber map.
    auto* object = reinterpret_cast<SCharacter*>(0x70);
    const ScriptValue self = ScriptValue::From(object);
    const ScriptValue fv = ScriptValue::Function(MakeFake());

    const struct
    {
        std::function<void()> call;
        const char* text;
    } errors[] = {
        {[&] { subscribe.Call({S("Death"), fv}); }, "Incorrect number of arguments. Method 'Subscribe'. Expected 2, got 1."},
        {[&] { subscribe.Call({}); }, "Incorrect number of arguments. Method 'Subscribe'. Expected 2, got 0."},
        {[&] { unsubscribe.Call({self}); }, "Incorrect number of arguments. Method 'Unsubscribe'. Expected 1 or 2, got 0."},
        {[&] { subscribe.Call({ScriptValue(), S("Death"), fv}); }, "Expected 'object', got 'nil' in the 1st parameter."},
        {[&] { subscribe.Call({self, S("Death"), S("f")}); }, "Expected 'function', got 'string' in the 3rd parameter."},
    };
    for (const auto& e : errors)
        EXPECT_EQ(ErrorOf(e.call), e.text);
    // Object-level subscriptions live in the engine, keyed by the object pointer.
    EXPECT_TRUE(engine.GetEntityEventSubscribers().empty());

    // No entry: false, even with a wrong third argument.
    EXPECT_FALSE(unsubscribe.Call({self, S("Spawn")}).GetBoolean());
    EXPECT_FALSE(unsubscribe.Call({self, S("Death"), ScriptValue::Integer(42)}).GetBoolean());

    EXPECT_EQ(subscribe.Call({self, S("Death"), fv}), fv);
    EXPECT_EQ(engine.GetEntityEventSubscribers().at(object).Count("Death"), 1u);
    // Once an entry exists, the third argument is converted and 42 is rejected.
    EXPECT_EQ(ErrorOf([&] { unsubscribe.Call({self, S("Death"), ScriptValue::Integer(42)}); }),
              "Expected 'function', got 'number' in the 3rd parameter.");
    EXPECT_TRUE(unsubscribe.Call({self, S("Death"), fv}).GetBoolean());
    // The entry stays after its last handler went, so a further Unsubscribe answers true.
    EXPECT_TRUE(unsubscribe.Call({self, S("Death")}).GetBoolean());
    // The entry for the object is kept after its handlers are gone.
    EXPECT_EQ(engine.GetEntityEventSubscribers().count(object), 1u);

    // The object's class is not compared with the binding's class.
    const ScriptValue prop = ScriptValue::From(reinterpret_cast<SProp*>(0x80));
    // Subscribing a Prop through Character's binding works, and the Prop is stored under its own
    // pointer.
    subscribe.Call({prop, S("Hit"), fv});
    EXPECT_EQ(engine.GetEntityEventSubscribers().count(reinterpret_cast<void*>(0x80)), 1u);

    // Clearing the engine's subscriptions empties both stores.
    Find(character.GetStaticFunctions(), "Subscribe").Call({S("Spawn"), fv});
    // Clears the engine's per-object map and the class's subscribers alike. FakeEngine::Shutdown
    // calls the same method.
    engine.ClearSubscriptions();
    EXPECT_TRUE(engine.GetEntityEventSubscribers().empty());
    EXPECT_TRUE(character.GetEventSubscribers().Empty());
}

TEST_F(Engines, DeprecatedEventsWarnThroughTheEngineAndStillSubscribe)
{
    std::vector<std::pair<unsigned, std::string>> lines;
    // Collects each logged level and text so the deprecation warning can be checked.
    engine.SetLogCallback([&](unsigned level, const std::string& text) { lines.emplace_back(level, text); });
    IClass& server = Named("Server");
    Find(server.GetStaticFunctions(), "Subscribe").Call({S("Tick"), ScriptValue::Function(MakeFake())});
    EXPECT_TRUE(lines.empty());
    // The map links an old event name to its replacement. Adding an entry is what makes
    // subscribing to OldTick warn.
    server.GetDeprecatedEvents()["OldTick"] = "Tick";
    Find(server.GetStaticFunctions(), "Subscribe").Call({S("OldTick"), ScriptValue::Function(MakeFake())});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second,
              "Subscribing for Deprecated Event 'OldTick' of class 'Server'. Please replace it with 'Tick'.");
    // The handler is still stored under the old name and is not moved to Tick.
    EXPECT_EQ(server.GetEventSubscribers().Count("OldTick"), 1u);
}
