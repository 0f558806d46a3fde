// Bound native functions called from Lua: destroyed objects are named as what they were, a
// method called with '.' and no object says so, and the arguments read straight off the Lua
// stack give the same values and texts as the generic conversion.
#include "LuaTestSupport.h"

#include "scripting/binding/Binding.h"
#include "scripting/lua/LuaValues.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <sstream>

using namespace kelvo::scripting;
using kelvo::structs::Color;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;
using kelvo::test::TestEngine;

// Stand-ins for two entity wrappers and one class that is no entity (only this file defines them).
struct SCharacter
{
    bool alive = true;
    std::string name;
};

class SFile
{
public:
    std::string path;
};

struct SPlayer
{
    // The function checks what it is given, as the real ones do.
    std::string Possess(SCharacter* c)
    {
        if (!c->alive)
            throw std::runtime_error("Invalid Character!");
        return c->name;
    }
    std::string PickUp(UserdataPair item)
    {
        if (item.typeId != type_hash<SCharacter>())
            throw std::runtime_error("Invalid Picking Up Entity!");
        if (!static_cast<SCharacter*>(item.pointer)->alive)
            throw std::runtime_error("Invalid Entity!");
        return "picked";
    }
    std::string Follow(std::optional<SCharacter*> c)
    {
        if (!c)
            return "none";
        return (*c)->alive ? "follows" : "gone";
    }
    std::string Read(SFile* f) { return f->path; }
    // What a table argument arrived as: its kind and item count.
    std::string Items(std::vector<ScriptValue> items) { return "list of " + std::to_string(items.size()); }
    std::string Value(ScriptValue v)
    {
        if (v.Kind() == ScriptValueKind::Array)
            return "array of " + std::to_string(v.GetArray()->size());
        if (v.Kind() == ScriptValueKind::Map)
            return "map of " + std::to_string(v.GetMap()->size());
        return v.KindName();
    }
    std::string Name() { return "player"; }
    std::string Place(Vector v, Rotator r, Color c)
    {
        std::ostringstream out;
        out << v.X << ',' << v.Y << ',' << v.Z << '/' << r.Pitch << ',' << r.Yaw << ',' << r.Roll << '/' << c.R
            << ',' << c.G << ',' << c.B << ',' << c.A;
        return out.str();
    }
};

namespace
{
struct BindingFixture : ::testing::Test
{
    TestEngine t;
    SPlayer player;
    SCharacter alive{true, "ann"};
    SCharacter dead{true, "bob"};
    SFile file{"notes.txt"};
    SFile closed{"old.txt"};
    SPlayer gone;

    void SetUp() override
    {
        // The objects belong to the test: a state letting go of them has nothing to free.
        ScriptInstanceHooks<SPlayer>::release = [](SPlayer*) {};
        ScriptInstanceHooks<SCharacter>::release = [](SCharacter*) {};
        ScriptInstanceHooks<SFile>::release = [](SFile*) {};
        Namespace& root = t.engine->GetRootNamespace();
        auto* players = root.RegisterClass<SPlayer>("Player");
        players->AddFunction("Possess", &SPlayer::Possess);
        players->AddFunction("PickUp", &SPlayer::PickUp);
        players->AddFunction("Follow", &SPlayer::Follow);
        players->AddFunction("Read", &SPlayer::Read);
        players->AddFunction("Name", &SPlayer::Name);
        players->AddFunction("Place", &SPlayer::Place);
        players->AddFunction("Items", &SPlayer::Items);
        players->AddFunction("Value", &SPlayer::Value);
        root.RegisterClass<SCharacter>("Character");
        root.RegisterClass<SFile>("File");
        t.Start();
        Publish("p", type_hash<SPlayer>(), &player);
        Publish("alive", type_hash<SCharacter>(), &alive);
        Publish("dead", type_hash<SCharacter>(), &dead);
        Publish("file", type_hash<SFile>(), &file);
        Publish("closed", type_hash<SFile>(), &closed);
        Publish("gone", type_hash<SPlayer>(), &gone);
        t.Run("Vector.__index = Vector Rotator.__index = Rotator Color.__index = Color "
              "goneName = gone.Name "
              "function Try(f) local ok, e = pcall(f) return ok and ('ok:' .. tostring(e)) or tostring(e) end");
        // Both go the way an entity and a closed file go: their objects turn into destroyed ones.
        dead.alive = false;
        t.engine->OnEntityDestroyed(UserdataPair{type_hash<SCharacter>(), &dead});
        t.engine->OnEntityDestroyed(UserdataPair{type_hash<SFile>(), &closed});
        t.engine->OnEntityDestroyed(UserdataPair{type_hash<SPlayer>(), &gone});
    }
    void Publish(const char* name, std::uint64_t type, void* object)
    {
        t.engine->OnEntityCreated(UserdataPair{type, object});
        lua::PushScriptValue(t.engine->GetState(), ScriptValue::Userdata(type, object));
        lua_setglobal(t.engine->GetState(), name);
    }
    std::string Try(const std::string& code)
    {
        ScriptValue v = t.Run("return Try(function() return " + code + " end)");
        return v.Kind() == ScriptValueKind::String ? v.GetString() : "<" + std::string(v.KindName()) + "> " + t.LastError();
    }
};

TEST_F(BindingFixture, DestroyedObjectsAreNamedByTheirClass)
{
    const std::pair<const char*, const char*> cases[] = {
        // A parameter typed as an entity class refuses a destroyed object of it with the class's
        // text, also where the function would not have checked (Follow would answer "gone").
        {"p:Possess(dead)", "Error on calling method 'Possess': Invalid Character!"},
        {"p:Follow(dead)", "Error on calling method 'Follow': Invalid Character!"},
        // An entity reference of any class reaches the function, which names what is wrong.
        {"p:PickUp(dead)", "Error on calling method 'PickUp': Invalid Entity!"},
        // Live objects, nil and objects of another class keep their results and texts.
        {"p:Possess(alive)", "ok:ann"},
        {"p:PickUp(alive)", "ok:picked"},
        {"p:PickUp(file)", "Error on calling method 'PickUp': Invalid Picking Up Entity!"},
        {"p:Follow(nil)", "ok:none"},
        {"p:Possess(nil)", "Error on calling method 'Possess': Expected 'Character', got 'nil' in the 1st parameter."},
        {"p:Possess(file)",
         "Error on calling method 'Possess': Expected 'Character', got 'userdata' in the 1st parameter."},
        // A class that is no entity never hands a destroyed object to its functions.
        {"p:Read(file)", "ok:notes.txt"},
        {"p:Read(closed)", "Error on calling method 'Read': This entity has been destroyed and cannot be used."},
        // No method runs on a destroyed object (reached through a method saved before).
        {"goneName(gone)", "Error on calling method 'Name': This entity has been destroyed and cannot be used."},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(Try(code), expected) << code;
}

// Only a call with no value at all where the object belongs gets the hint about '.' and ':'; a
// value in the object's place, whatever it is, gets the count and conversion texts, true for it.
TEST_F(BindingFixture, AMethodCalledWithADotSaysItsObjectIsMissing)
{
    const std::pair<const char*, const char*> cases[] = {
        {"p.Name()", "Method 'Name' expected an object, called with '.' instead of ':'?"},
        {"p.Possess()", "Method 'Possess' expected an object, called with '.' instead of ':'?"},
        {"p.Possess(p, alive)", "ok:ann"}, // the object given by hand is the object
        {"p.Read('notes.txt')", "Incorrect number of arguments. Method 'Read'. Expected at least 1, got 0."},
        {"p.Name(5)", "Error on calling method 'Name': Expected 'Player', got 'number' in the 0th parameter."},
        {"p.Name(nil)", "Error on calling method 'Name': Expected 'Player', got 'nil' in the 0th parameter."},
        {"p.Name(alive)", "Error on calling method 'Name': Expected 'Player', got 'userdata' in the 0th parameter."},
        {"p.Name(p, 1)", "Incorrect number of arguments. Method 'Name'. Expected only 0, got 1."},
        {"p:Name()", "ok:player"},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(Try(code), expected) << code;
}

// Value-type arguments are read off the stack without the generic value; what they give, and every
// text they fail with, is what the generic conversion gives.
TEST_F(BindingFixture, ValueTypeArgumentsReadOffTheStackAsTheGenericConversionReadsThem)
{
    const char* arguments[] = {
        ("setmetatable({X = 1, Y = 2, Z = 3}, Vector), setmetatable({Pitch = 4, Yaw = 5, Roll = 6}, Rotator), "
         "setmetatable({R = 0.5, G = 1, B = 0, A = 1}, Color)"),
        // missing fields, numeric texts and other values in fields
        "setmetatable({X = '7', Z = {}}, Vector), setmetatable({}, Rotator), setmetatable({A = 2}, Color)",
        // a number is the first component
        "5, 6, 7",
        // wrong value types and plain tables
        "setmetatable({}, Rotator), setmetatable({}, Rotator), setmetatable({}, Color)",
        "setmetatable({}, Vector), setmetatable({}, Color), setmetatable({}, Color)",
        "setmetatable({}, Vector), setmetatable({}, Rotator), setmetatable({}, Vector2D)",
        "{X = 1}, setmetatable({}, Rotator), setmetatable({}, Color)",
        "'text', setmetatable({}, Rotator), setmetatable({}, Color)",
    };
    auto* cls = FindClass<SPlayer>(t.engine->GetRootNamespace());
    ASSERT_NE(cls, nullptr);
    IFunction* place = nullptr;
    for (auto& f : cls->GetFunctions())
        if (f->GetName() == "Place")
            place = f.get();
    ASSERT_NE(place, nullptr);
    for (const char* args : arguments)
    {
        const std::string fast = Try(std::string("p:Place(") + args + ")");
        // The generic path: the same arguments read as values, then the list call.
        ScriptValue list = t.Run(std::string("return {p, ") + args + "}");
        ASSERT_EQ(list.Kind(), ScriptValueKind::Array) << args;
        std::string generic;
        try
        {
            generic = "ok:" + place->Call(*list.GetArray()).GetString();
        }
        catch (const std::exception& e)
        {
            generic = e.what();
        }
        EXPECT_EQ(fast, generic) << args;
    }
    EXPECT_EQ(Try("p:Place(setmetatable({X = 1, Y = 2, Z = 3}, Vector), 4, setmetatable({R = 1}, Color))"),
              "ok:1,2,3/4,0,0/1,0,0,0");
    EXPECT_EQ(Try("p:Place(setmetatable({}, Rotator), 1, 1)"),
              "Error on calling method 'Place': Expected 'Vector', got 'Rotator' in the 1st parameter.");
}

// A script that made two value-type globals one table: the first in the comparison order names it,
// on the stack as in the generic conversion.
TEST_F(BindingFixture, ValueTypeGlobalsThatAreOneTableNameTheFirstType)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Rotator = Vector", "Error on calling method 'Place': Expected 'Rotator', got 'Vector' in the 2nd parameter."},
        {"Color = Vector", "Error on calling method 'Place': Expected 'Color', got 'Vector' in the 3rd parameter."},
        {"Color = Rotator", "Error on calling method 'Place': Expected 'Color', got 'Rotator' in the 3rd parameter."},
    };
    for (const auto& [alias, expected] : cases)
    {
        t.Run("SavedV, SavedR, SavedC = Vector, Rotator, Color " + std::string(alias));
        EXPECT_EQ(Try("p:Place(setmetatable({X = 1}, Vector), setmetatable({}, Rotator), setmetatable({}, Color))"),
                  expected)
            << alias;
        t.Run("Vector, Rotator, Color = SavedV, SavedR, SavedC");
    }
}

// Table arguments: a list, a map, nesting and the tables that cannot be passed, with the texts
// their refusals carry (a cycle is found at any depth, also when it returns to a middle table).
TEST_F(BindingFixture, TableArgumentsArriveWholeAndRefuseWhatCannotCross)
{
    const std::pair<const char*, const char*> cases[] = {
        {"p:Items({1, 2.5, 'x', true, {}})", "ok:list of 5"},
        {"p:Items({})", "ok:list of 0"},
        {"p:Items({1, 2, n = 3})", "Error on calling method 'Items': Expected 'table', got 'map' in the 1st parameter."},
        {"p:Items({[2] = 1})", "ok:list of 2"},
        {"p:Items(5)", "Error on calling method 'Items': Expected 'table', got 'number' in the 1st parameter."},
        {"p:Value({1, 2, 3})", "ok:array of 3"},
        {"p:Value({a = 1, b = {1}})", "ok:map of 2"},
        {"p:Value((function() local s = {1} return {s, s, {s}} end)())", "ok:array of 3"},
        {"p:Value((function() local a = {} a[1] = {{a}} return a end)())",
         "Error on calling method 'Value': Cannot pass a table that contains itself."},
        {"p:Value((function() local a = {{}} a[1][1] = {a[1]} return a end)())",
         "Error on calling method 'Value': Cannot pass a table that contains itself."},
        {"p:Value((function() local a = {} a.k = a return a end)())",
         "Error on calling method 'Value': Cannot pass a table that contains itself."},
        {"p:Value((function() local t = {} for i = 1, 64 do t = {t} end return t end)())",
         "Error on calling method 'Value': Cannot pass a table nested deeper than 64 levels."},
        {"p:Value((function() local t = {} for i = 1, 63 do t = {t} end return t end)())", "ok:array of 1"},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(Try(code), expected) << code;
}
} // namespace
