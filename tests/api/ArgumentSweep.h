// Walks of the binding tables: Lua makers of one entity of every script-spawnable class, a value
// that converts for each parameter word, and the calls of every registered method and static
// function, so a test can try one kind of argument in every position that takes it.
#pragma once

#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "scripting/ScriptClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo::test
{
// Lua: Makers[class]() spawns one entity of every class that scripts can spawn.
inline constexpr const char* kEntityMakers = R"(
Makers = {
    Cable = function() return Cable(Vector()) end,
    Character = function() return Character(Vector(), Rotator()) end,
    Grenade = function() return Grenade(Vector(), Rotator()) end,
    Light = function() return Light(Vector(), Rotator()) end,
    Melee = function() return Melee(Vector(), Rotator(), 'kelvo-world::SM_Cube') end,
    Particle = function() return Particle(Vector(), Rotator(), 'kelvo-world::P_Grenade_Special') end,
    Prop = function() return Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') end,
    StaticMesh = function() return StaticMesh(Vector(), Rotator(), 'kelvo-world::SM_Cube') end,
    TextRender = function() return TextRender(Vector(), Rotator(), 'text') end,
    Trigger = function() return Trigger(Vector(), Rotator(), Vector(10, 10, 10)) end,
    Vehicle = function() return Vehicle(Vector(), Rotator(), 'kelvo-world::SK_Mannequin') end,
    Weapon = function() return Weapon(Vector(), Rotator(), 'kelvo-world::SK_Mannequin') end,
}
function Try(f) local ok, e = pcall(f) return ok and 'ok' or tostring(e) end
)";

inline const std::set<std::string>& EntityClassNames()
{
    static const std::set<std::string> names = {"Cable",      "Character",  "Grenade", "Light",  "Melee",
                                                "Particle",   "Player",     "Prop",    "StaticMesh",
                                                "TextRender", "Trigger",    "Vehicle", "Weapon"};
    return names;
}

// A Lua value the conversion of a parameter takes, by the word the parameter's conversion names;
// entities are `<objects>.<Class>` ("object": the table's Prop), flags `flag`. False for a word
// without one.
inline bool ArgumentFiller(const std::string& word, const std::string& objects, std::string& out,
                           const std::string& flag = "false")
{
    if (word == "boolean")
    {
        out = flag;
        return true;
    }
    static const std::map<std::string, std::string> fillers = {
        {"number", "0"},          {"unknown", "0"},           {"string", "''"},
        {"Vector", "Vector()"},   {"Rotator", "Rotator()"},   {"Color", "Color()"},       {"Vector2D", "Vector2D()"},
        {"function", "function() end"}, {"table", "{}"},
    };
    if (EntityClassNames().count(word) != 0 || word == "object")
    {
        out = objects + "." + (word == "object" ? std::string("Prop") : word);
        return true;
    }
    const auto found = fillers.find(word);
    if (found == fillers.end())
        return false;
    out = found->second;
    return true;
}

// One registered function, as the walk hands it to a test.
struct SweptFunction
{
    std::string className; // empty for a global function
    std::string name;
    bool isStatic;
    std::vector<const char*> words; // the declared parameters, the object of a method not included
};

// The object of an instance method of the class: `<objects>.<Class>` for an entity class, the
// package's own object for a service class; empty for none.
inline std::string SweptObject(const std::string& className, const std::string& objects)
{
    static const std::map<std::string, std::string> services = {
        {"Package_S", "Package_I"}, {"Timer_I", "Timer_Inst"}, {"HTTP_S", "HTTP_I"}};
    if (EntityClassNames().count(className) != 0)
        return objects + "." + className;
    const auto found = services.find(className);
    return found == services.end() ? std::string() : found->second;
}

// The Lua tables a swept call takes its objects from, and the value of its flags.
struct SweptValues
{
    std::string objects = "live"; // the entities passed as arguments
    std::string self = "live";    // the entity a method is called on
    std::string flag = "false";   // every boolean parameter
};

// The Lua expression of a call of f with `value` at parameter `at` and a filler everywhere else: a
// global function by its name, a static function through its class, a method as the native itself
// (under any built-in script method of the name) on its SweptObject. Empty, with the reason in
// `why`, where a parameter or the object has no value.
inline std::string SweptCall(const SweptFunction& f, std::size_t at, const std::string& value,
                             const SweptValues& values, std::string& why)
{
    std::string list;
    if (!f.isStatic)
    {
        list = SweptObject(f.className, values.self);
        if (list.empty())
        {
            why = "no object for the class " + f.className;
            return {};
        }
    }
    for (std::size_t i = 0; i < f.words.size(); ++i)
    {
        std::string arg = value;
        if (i != at && !ArgumentFiller(f.words[i], values.objects, arg, values.flag))
        {
            why = std::string("no value for the word ") + f.words[i];
            return {};
        }
        list += (list.empty() ? "" : ", ") + arg;
    }
    if (f.className.empty())
        return f.name + "(" + list + ")";
    return f.isStatic ? f.className + "." + f.name + "(" + list + ")"
                      : f.className + ".__function." + f.name + "(" + list + ")";
}

// Calls visit with every method and static function the package's engine registers, and every
// global function (a static one of no class). The constructors, whose arguments the construction
// table describes, are not among them. A namespace of bindings would escape the walk, so one fails it.
inline void ForEachRegisteredFunction(const std::string& package, const std::function<void(const SweptFunction&)>& visit)
{
    const auto& root = FindLoadedPackage(package)->GetEngine()->GetRootNamespace();
    EXPECT_TRUE(root.namespaces.empty()) << "bindings in namespaces are not walked";
    for (const auto& f : root.functions)
        visit({"", f->GetName(), true, f->GetParameterWords()});
    for (const auto& cls : root.classes)
        for (const bool statics : {false, true})
            for (const auto& f : statics ? cls->GetStaticFunctions() : cls->GetFunctions())
                if (!f->IsConstructor())
                    visit({cls->GetName(), f->GetName(), statics, f->GetParameterWords()});
}
} // namespace kelvo::test
