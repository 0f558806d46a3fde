// The timer object without a script engine: fake handlers answer "Trigger_I" and record
// "Clear_I", and the timer pass is driven with fixed steps.
#include "../scripting/Fakes.h"
#include "NativesTestSupport.h"

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/construction/Construction.h"
#include "scripting/ScriptClass.h"
#include "scripting/api/STimer.h"
#include "scripting/api/ScriptApiHooks.h"
#include "scripting/api/ScriptEntity.h"
#include "scripting/binding/Binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

using namespace kelvo::scripting;
using kelvo::scripting::fakes::FakeEngine;
using kelvo::scripting::fakes::MakeFake;

static_assert(std::is_same_v<STimer::TimerId, std::int64_t>, "timer ids are 64-bit");

namespace
{
constexpr float kTick = 0.033f; // the default tick period in seconds

class TimerTest : public kelvo::test::ServerFolderTest
{
protected:
    void SetUp() override
    {
        ServerFolderTest::SetUp();
        // Entities get their real script objects, as a package's script would hold them.
        kelvo::entities::ResetEntityWorld();
        kelvo::entities::ResetEntityHooks();
        kelvo::api::InstallScriptApiHooks();
        timer = std::make_unique<STimer>(engine);
        // By default every trigger answers true; tests swap the answer per id.
        trigger = MakeFake([this](const std::vector<ScriptValue>& args) {
            const auto id = args.at(0).GetInteger();
            fired.push_back(id);
            if (onTrigger)
                return onTrigger(id);
            return ScriptValue::Boolean(true);
        });
        clear = MakeFake([this](const std::vector<ScriptValue>& args) {
            cleared.push_back(args.at(0).GetInteger());
            return ScriptValue();
        });
        timer->GetClass()->GetEventSubscribers().Add("Trigger_I", trigger);
        timer->GetClass()->GetEventSubscribers().Add("Clear_I", clear);
    }

    void TearDown() override
    {
        kelvo::entities::DestroyAllEntities();
        kelvo::entities::ProcessPendingDestroys();
        for (SProp* kept : keptObjects)
            kept->Release();
        kelvo::entities::ResetEntityWorld();
        kelvo::entities::ResetEntityHooks();
        ServerFolderTest::TearDown();
    }

    // The script object of a new live entity.
    template <class T, class Spawn> UserdataPair Live(const Spawn& spawn)
    {
        T* entity = kelvo::entities::SpawnWithDefaults<T>(spawn);
        if (entity == nullptr || entity->GetScriptObject().pointer == nullptr)
            throw std::runtime_error("the test entity has no script object");
        return entity->GetScriptObject();
    }
    // The script object of a prop that was destroyed while a script still held the object.
    UserdataPair Destroyed()
    {
        const UserdataPair object = Live<KelvoProp>(kelvo::entities::PropSpawn{});
        auto* wrapper = static_cast<SProp*>(object.pointer);
        wrapper->AddReferences(1);
        keptObjects.push_back(wrapper);
        kelvo::api::DestroyEntityFromScript(*wrapper->GetLiveEntity());
        kelvo::entities::ProcessPendingDestroys();
        if (wrapper->GetLiveEntity() != nullptr)
            throw std::runtime_error("the test prop is still live");
        return object;
    }

    // The ticks (1-based) on which id fired during n ticks.
    std::vector<int> FiringTicks(STimer::TimerId id, int n)
    {
        std::vector<int> ticks;
        for (int t = 1; t <= n; ++t)
        {
            fired.clear();
            timer->Tick(kTick);
            for (auto f : fired)
                if (f == id)
                    ticks.push_back(t);
        }
        return ticks;
    }

    IFunction& Method(const std::string& name)
    {
        for (auto& f : timer->GetClass()->GetFunctions())
            if (f->GetName() == name)
                return *f;
        throw std::runtime_error("no method " + name);
    }

    FakeEngine engine;
    std::unique_ptr<STimer> timer;
    std::shared_ptr<kelvo::scripting::fakes::FakeFunction> trigger;
    std::shared_ptr<kelvo::scripting::fakes::FakeFunction> clear;
    std::function<ScriptValue(std::int64_t)> onTrigger;
    std::vector<std::int64_t> fired;
    std::vector<std::int64_t> cleared;
    std::vector<SProp*> keptObjects; // released at the end
};

TEST_F(TimerTest, IdsStartAtOnePerObjectAndAreNeverReused)
{
    EXPECT_EQ(timer->Set_I(0, true), 1);
    EXPECT_EQ(timer->Set_I(10, false), 2);
    timer->Tick(kTick); // the timeout ends
    FakeEngine other;
    STimer second(other);
    EXPECT_EQ(second.Set_I(5, true), 1);
    EXPECT_EQ(timer->Set_I(5, true), 3);
}

TEST_F(TimerTest, FiringScheduleWithFixedTicks)
{
    struct Case
    {
        float ms;
        bool once;
        int ticks;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, true, 3, {1}},                  // a timeout of 0 fires on the next tick, once
        {0, false, 3, {1, 2, 3}},           // an interval of 0 fires every tick
        {100, false, 12, {4, 8, 12}},       // overshoot is dropped: every fourth 33 ms tick
        {100, true, 12, {4}},               // a timeout fires once
        {-5, true, 2, {1}},                 // negative times are due at once
        {33, false, 3, {1, 2, 3}},          // exactly due counts as due
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("ms " + std::to_string(c.ms) + (c.once ? " timeout" : " interval"));
        cleared.clear();
        const auto id = timer->Set_I(c.ms, c.once);
        EXPECT_EQ(FiringTicks(id, c.ticks), c.expected);
        if (c.once)
        {
            EXPECT_EQ(cleared, std::vector<std::int64_t>{id}); // the script side hears of the end
            EXPECT_EQ(timer->Find(id), nullptr);
        }
        timer->Clear_I(id);
        timer->Tick(0);
    }
}

TEST_F(TimerTest, AnIntervalAnsweringFalseStops)
{
    const auto id = timer->Set_I(0, false);
    onTrigger = [](std::int64_t) { return ScriptValue::Boolean(false); };
    EXPECT_EQ(FiringTicks(id, 3), std::vector<int>{1});
    EXPECT_EQ(cleared, std::vector<std::int64_t>{id});
    EXPECT_EQ(timer->Count(), 0u);
}

TEST_F(TimerTest, AHandlerErrorIsLoggedAndKeepsTheInterval)
{
    const auto id = timer->Set_I(0, false);
    onTrigger = [](std::int64_t) -> ScriptValue { throw std::runtime_error("boom"); };
    EXPECT_EQ(FiringTicks(id, 2), (std::vector<int>{1, 2}));
    EXPECT_TRUE(cleared.empty());
    EXPECT_GE(kelvo::test::LogRecorder::Get().Count(KelvoLog::Error, "boom"), 1);
}

TEST_F(TimerTest, ClearedTimerStillDueInThatPassFiresOnceThenEnds)
{
    const auto a = timer->Set_I(0, false);
    timer->Clear_I(a);      // asked before the pass: the timer is due in it
    timer->Clear_I(12345);  // an id that names no timer is no error
    EXPECT_EQ(FiringTicks(a, 3), std::vector<int>{1});
    EXPECT_EQ(timer->Count(), 0u);
}

TEST_F(TimerTest, HandlersThatSetAndClearTimersDuringThePassAreSafe)
{
    // Every due timer sets many new ones (forcing the table to grow) and clears its neighbour.
    std::vector<STimer::TimerId> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(timer->Set_I(0, false));
    int calls = 0;
    onTrigger = [&](std::int64_t id) {
        ++calls;
        for (int i = 0; i < 64; ++i)
            timer->Set_I(1000, true);
        timer->Clear_I(id % 2 == 0 ? id - 1 : id + 1);
        return ScriptValue::Boolean(true);
    };
    timer->Tick(kTick);
    // The eight were walked from the snapshot; none of the timers set meanwhile fired.
    EXPECT_EQ(calls, 8);
    for (auto id : ids)
        EXPECT_EQ(timer->Find(id), nullptr) << id;
    EXPECT_EQ(timer->Count(), 8u * 64u);
    for (auto f : fired)
        EXPECT_LE(f, ids.back());
}

TEST_F(TimerTest, TimersBoundToAnEntityEndWithIt)
{
    const UserdataPair character = Live<KelvoCharacter>(kelvo::entities::CharacterSpawn{});
    const UserdataPair prop = Live<KelvoProp>(kelvo::entities::PropSpawn{});
    const auto a = timer->Set_I(100, false);
    const auto b = timer->Set_I(100, false);
    const auto c = timer->Set_I(100, false);
    timer->Bind_I(a, character);
    timer->Bind_I(b, character);
    timer->Bind_I(c, prop);

    timer->OnObjectReleased(character.pointer);
    EXPECT_EQ(cleared, (std::vector<std::int64_t>{a, b}));
    timer->Tick(1.0f); // all would be due: only c fires
    EXPECT_EQ(fired, std::vector<std::int64_t>{c});
    EXPECT_EQ(timer->Find(a), nullptr);
    EXPECT_EQ(timer->Find(b), nullptr);
    // Released twice, or an object with nothing bound: nothing happens.
    cleared.clear();
    timer->OnObjectReleased(character.pointer);
    timer->OnObjectReleased(&fired);
    EXPECT_TRUE(cleared.empty());
}

TEST_F(TimerTest, BindingsThroughTheScriptClass)
{
    const ScriptValue self = ScriptValue::Userdata(type_hash<STimer>(), timer.get());
    // Set_I(number, boolean) gives an integer id; the time may be a whole or a fractional number.
    EXPECT_EQ(Method("Set_I").Call({self, ScriptValue::Integer(100), ScriptValue::Boolean(true)}).GetInteger(), 1);
    EXPECT_EQ(Method("Set_I").Call({self, ScriptValue::Number(2.5), ScriptValue::Boolean(false)}).GetInteger(), 2);
    ASSERT_NE(timer->Find(2), nullptr);
    EXPECT_FLOAT_EQ(timer->Find(2)->interval, 2.5f);

    int file = 0;
    struct Case
    {
        ScriptValue object;
        std::string error;
    };
    // Called natively, Bind_I refuses what Timer.Bind refuses, with the same text: a timer bound to
    // an object whose entity is gone would never end with it.
    const Case cases[] = {
        {ScriptValue::Userdata(type_hash<SFile>(), &file), "Error on calling method 'Bind_I': Invalid Entity!"},
        {ScriptValue::Userdata(type_hash<SCharacter>(), nullptr), "Error on calling method 'Bind_I': Invalid Entity!"},
        {ScriptValue::Userdata(Destroyed()), "Error on calling method 'Bind_I': Invalid Entity!"},
        {ScriptValue::String("x"),
         "Error on calling method 'Bind_I': Expected 'object', got 'string' in the 2nd parameter."},
        {ScriptValue::Userdata(Live<KelvoCharacter>(kelvo::entities::CharacterSpawn{})), "<no error>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kelvo::scripting::fakes::ErrorOf([&] { Method("Bind_I").Call({self, ScriptValue::Integer(1), c.object}); }),
                  c.error);
    Method("Clear_I").Call({self, ScriptValue::Integer(1)});
    timer->Tick(0);
    EXPECT_EQ(timer->Find(1), nullptr);
    // The class refuses to make another object.
    EXPECT_EQ(kelvo::scripting::fakes::ErrorOf([&] { Method("Create").Call({}); }),
              "You cannot instantiate Timers! How did you find that??");
}
} // namespace
