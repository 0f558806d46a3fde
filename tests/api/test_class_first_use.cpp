// Class tables and library texts that a package's state makes on their first use: every way a
// class can first reach a package (its name read, an object of it announced, a script's own value
// under its name, a walk over the globals) must give what a table made at start gave.
#include "ApiTestSupport.h"

#include "packages/KelvoPackage.h"

#include <gtest/gtest.h>

namespace
{
using namespace kelvo::test;

class ClassFirstUseTest : public ApiTest
{
protected:
    // Each check is a Lua expression that must be true in the package.
    void ExpectAll(const std::string& package, std::initializer_list<const char*> checks)
    {
        for (const char* check : checks)
            EXPECT_EQ(EvalString(package, std::string("return tostring(") + check + ")"), "true") << check << "\n"
                                                                                                << AllLines();
    }
    static constexpr const char* kSpawnProp = "Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')";
};

// A package that names nothing holds no class table and no JSON until it reads them; reading one
// makes it complete.
TEST_F(ClassFirstUseTest, AnIdlePackageMakesAClassOrJSONWhenItFirstReadsTheName)
{
    ASSERT_NE(LoadScript("idle", "local idle = true\n"), nullptr) << AllLines();
    ExpectAll("idle", {
                          "rawget(_G, 'Vehicle') == nil",
                          "rawget(_G, 'JSON') == nil",
                          "rawget(_G, 'Item') == nil",
                          "type(Vehicle) == 'table' and rawget(_G, 'Vehicle') == Vehicle",
                          "type(Vehicle.GetAll) == 'function' and #Vehicle.GetAll() == 0",
                          "Vehicle.GetCount() == 0 and Vehicle.__name == 'Vehicle'",
                          "JSON.stringify({a = 1}) == '{\"a\":1}'",
                          "JSON.parse('[1,2]')[2] == 2",
                          // Item is made from Melee, which it makes on the way.
                          "Item.GetAll == Melee.GetAll",
                          "KelvoWorld.GetProps ~= nil",
                          // A name nobody defines is nil, not an error.
                          "NotAGlobal == nil",
                      });
}

// An object of a class the package never named reaches it through another package: the class is
// made then, so the object answers its methods, counts in the class's lists, and its values
// (set before and after) are kept by the package's "ValueChange" bookkeeping.
TEST_F(ClassFirstUseTest, AnObjectOfAClassNeverNamedHandedOverByAnotherPackage)
{
    ASSERT_NE(LoadScript("watcher", "Events.Subscribe('give', function(o) got = o end)\n"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("spawner", std::string("p = ") + kSpawnProp + "\n"), nullptr) << AllLines();
    EXPECT_EQ(EvalString("spawner", "p:SetValue('hp', 10) Events.Call('give', p) return p:GetType()"), "Prop");
    ExpectAll("watcher", {
                             "got ~= nil and got:IsValid()",
                             "got:GetType() == 'Prop'",
                             "got:GetValue('hp') == 10",
                             "__EntityValues[got].hp == 10",
                             "rawget(_G, 'Prop') ~= nil and getmetatable(got) == Prop",
                             "Prop.GetCount() == 1 and Prop.GetAll()[1] == got",
                         });
    EvalString("spawner", "p:SetValue('hp', 11)");
    ExpectAll("watcher", {"__EntityValues[got].hp == 11"});
    // A package that loads later gets the object announced with its class, values readable.
    ASSERT_NE(LoadScript("late", "local idle = true\n"), nullptr) << AllLines();
    ExpectAll("late", {"rawget(_G, 'Prop') ~= nil", "Prop.GetCount() == 1", "Prop.GetAll()[1]:GetValue('hp') == 11"});
    EvalString("spawner", "p:Destroy()");
    ExpectAll("watcher", {"not got:IsValid()", "Prop.GetCount() == 0"});
}

// What a package puts on a class before any object of it exists (handlers, script methods, a
// class of its own over it) is there when the first object arrives from elsewhere.
TEST_F(ClassFirstUseTest, HandlersMethodsAndScriptClassesOnAClassBeforeItsFirstObject)
{
    ASSERT_NE(LoadScript("early", "spawned = 0\n"
                                  "Prop.Subscribe('Spawn', function(p) spawned = spawned + 1 end)\n"
                                  "function Prop:Kind() return 'kind of ' .. self:GetType() end\n"
                                  "Crate = setmetatable({}, { __index = Prop })\n"
                                  "function Crate.Count() return Prop.GetCount() end\n"
                                  "Events.Subscribe('give', function(o) got = o end)\n"),
              nullptr)
        << AllLines();
    ASSERT_NE(LoadScript("spawner", std::string("Events.Call('give', ") + kSpawnProp + ")\n"), nullptr) << AllLines();
    ExpectAll("early", {"spawned == 1", "got:Kind() == 'kind of Prop'", "Crate.Count() == 1",
                        "Crate.GetAll()[1] == got"});
}

// A script's own value under a class's name before the class was made stays its own; objects of
// the class still work in that package.
TEST_F(ClassFirstUseTest, AScriptsOwnGlobalUnderAClassNameIsKept)
{
    ASSERT_NE(LoadScript("shadow", "Prop = 'mine'\nEvents.Subscribe('give', function(o) got = o end)\n"), nullptr)
        << AllLines();
    ASSERT_NE(LoadScript("spawner", std::string("Events.Call('give', ") + kSpawnProp + ")\n"), nullptr) << AllLines();
    ExpectAll("shadow", {"Prop == 'mine'", "got:GetType() == 'Prop'", "getmetatable(got).GetCount() == 1",
                         "type(getmetatable(got).GetAll) == 'function'"});
    // One global of a library text replaced before the text ran: the text's other globals come
    // as they always did, and never overwrite the script's value.
    ASSERT_NE(LoadScript("values", "Vector = 'mine'\nrot = Rotator(1, 2, 3)\n"), nullptr) << AllLines();
    ExpectAll("values", {"Vector == 'mine'", "rot.Yaw == 2", "getmetatable(Color(1, 0, 0)) == Color",
                         "Vector == 'mine'"});
}

// Walking the globals, or taking over their metatable (a strict-globals module), sees every
// global as if all had been made at start.
TEST_F(ClassFirstUseTest, WalkingOrTakingOverTheGlobalsMakesEverythingFirst)
{
    ASSERT_NE(LoadScript("walker", "names = {}\n"
                                   "for k in pairs(_G) do names[k] = true end\n"),
              nullptr)
        << AllLines();
    ExpectAll("walker", {"names.Vehicle and names.JSON and names.Item and names.Weapon",
                         "getmetatable(_G) == nil",
                         // The engine's setmetatable and getmetatable keep the standard answers.
                         "getmetatable(setmetatable({}, { __metatable = 'locked' })) == 'locked'",
                         "not pcall(setmetatable, setmetatable({}, { __metatable = 1 }), {})",
                         "not pcall(setmetatable, 5, {}) and not pcall(setmetatable, {}, 5)",
                         "debug.getmetatable(setmetatable({}, { __metatable = 2 })).__metatable == 2",
                         "getmetatable('text').__index == string"});
    ASSERT_NE(LoadScript("strict", "setmetatable(_G, { __index = function(_, k) error('undeclared ' .. k, 2) end })\n"),
              nullptr)
        << AllLines();
    ExpectAll("strict", {"type(Vehicle.GetAll) == 'function'", "type(JSON.parse) == 'function'",
                         "not pcall(function() return Nothing end)"});
    ASSERT_NE(LoadScript("asks", "mt = getmetatable(_G)\n"), nullptr) << AllLines();
    ExpectAll("asks", {"mt == nil", "rawget(_G, 'Trigger') ~= nil"});
}

// Hot reload and unload with classes made late, and with objects of classes a package never made.
TEST_F(ClassFirstUseTest, HotReloadAndUnloadWithClassesMadeLate)
{
    ASSERT_NE(LoadScript("reloaded", "Events.Subscribe('give', function(o) got = o end)\n"), nullptr) << AllLines();
    ASSERT_NE(LoadScript("spawner", "local idle = true\n"), nullptr) << AllLines();
    FindLoadedPackage("reloaded")->HotReload();
    EvalString("spawner", std::string("p = ") + kSpawnProp + " p:SetValue('hp', 3) Events.Call('give', p)");
    ExpectAll("reloaded", {"got:GetValue('hp') == 3", "Prop.GetCount() == 1", "__EntityValues[got].hp == 3"});
    FindLoadedPackage("reloaded")->Unload(true, false);
    ExpectAll("spawner", {"p:IsValid()", "Prop.GetCount() == 1"});
    EvalString("spawner", "p:Destroy()");
    ExpectAll("spawner", {"Prop.GetCount() == 0"});
}
} // namespace
