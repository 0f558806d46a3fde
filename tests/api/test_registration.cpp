// The class table against the documented class order and list sizes, and what every package's
// engine receives from it.
#include "ApiTestSupport.h"

#include "scripting/ScriptClass.h"
#include "scripting/api/ScriptRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace
{
using namespace kelvo::test;
using kelvo::api::ListSizes;
using kelvo::api::ScriptClassTable;

// Sizes of the three lists in one engine as the binding layer counts them: the complete tables,
// including the entries that exist only where this side is not the server.
struct DocumentedSizes
{
    const char* name;
    uint16_t instance, statics, properties;
};
constexpr DocumentedSizes kAllSides[] = {
    {"Assets", 2, 11, 0},     {"Cable", 32, 2, 0},       {"Character", 146, 2, 0}, {"Events", 2, 5, 0},
    {"File", 16, 8, 0},       {"Grenade", 72, 2, 7},     {"HTTP_S", 4, 3, 0},      {"Light", 53, 2, 0},
    {"Melee", 70, 2, 0},      {"Package_S", 16, 2, 0},   {"Particle", 47, 2, 0},   {"Player", 35, 2, 0},
    {"Prop", 56, 2, 0},       {"Server", 2, 31, 0},      {"StaticMesh", 52, 2, 0}, {"TextRender", 57, 2, 0},
    {"Timer_I", 6, 2, 0},     {"Trigger", 44, 2, 0},     {"Vehicle", 72, 2, 0},    {"Weapon", 126, 2, 4},
};

const DocumentedSizes* Documented(const char* name)
{
    for (const auto& d : kAllSides)
        if (std::strcmp(d.name, name) == 0)
            return &d;
    return nullptr;
}

TEST(ScriptClassTable, FollowsTheEngineClassOrder)
{
    const auto table = ScriptClassTable();
    ASSERT_EQ(table.size(), kelvo::scripting::kScriptClassCount);
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        EXPECT_STREQ(table[i].name, kelvo::scripting::kScriptClassOrder[i].name) << i;
        EXPECT_EQ(table[i].typeId, kelvo::scripting::kScriptClassOrder[i].typeId) << table[i].name;
    }
}

TEST(ScriptClassTable, ServerSizesPlusOtherSideEntriesGiveTheFullTables)
{
    std::size_t instance = 0, statics = 0, properties = 0;
    for (const auto& spec : ScriptClassTable())
    {
        const DocumentedSizes* all = Documented(spec.name);
        ASSERT_NE(all, nullptr) << spec.name;
        EXPECT_EQ(spec.server.instance + spec.notOnServer, all->instance) << spec.name;
        EXPECT_EQ(spec.server.statics, all->statics) << spec.name;
        EXPECT_EQ(spec.server.properties, all->properties) << spec.name;
        instance += all->instance;
        statics += all->statics;
        properties += all->properties;
    }
    EXPECT_EQ(instance, 910u);
    EXPECT_EQ(statics, 88u);
    EXPECT_EQ(properties, 11u);
}

TEST(ScriptClassTable, RegistrationRowsGiveTheDocumentedSizes)
{
    for (const auto& spec : ScriptClassTable())
    {
        if (spec.builtSizes == nullptr)
            continue;
        const ListSizes built = spec.builtSizes();
        EXPECT_EQ(built.instance, spec.server.instance) << spec.name;
        EXPECT_EQ(built.statics, spec.server.statics) << spec.name;
        EXPECT_EQ(built.properties, spec.server.properties) << spec.name;
    }
}

class RegistrationTest : public ApiTest
{
};

TEST_F(RegistrationTest, EveryEngineHoldsTheTwentyClassesWithTheirTables)
{
    KelvoPackage* p = LoadScript("api-reg", "");
    ASSERT_NE(p, nullptr) << AllLines();
    auto& classes = p->GetEngine()->GetRootNamespace().classes;
    ASSERT_EQ(classes.size(), kelvo::scripting::kScriptClassCount);
    for (std::size_t i = 0; i < classes.size(); ++i)
    {
        const auto& spec = ScriptClassTable()[i];
        auto& cls = *classes[i];
        EXPECT_EQ(cls.GetName(), spec.name);
        EXPECT_EQ(cls.GetTypeHash(), spec.typeId) << spec.name;
        // The lists the engine really holds, against the documented complete tables less the
        // entries that exist only on the other side.
        const DocumentedSizes* all = Documented(spec.name);
        ASSERT_NE(all, nullptr) << spec.name;
        EXPECT_EQ(cls.GetFunctions().size(), std::size_t{all->instance} - spec.notOnServer) << spec.name;
        EXPECT_EQ(cls.GetStaticFunctions().size(), std::size_t{all->statics}) << spec.name;
        EXPECT_EQ(cls.GetProperties().size(), std::size_t{all->properties}) << spec.name;
        // The constructor's own entries come first.
        ASSERT_GE(cls.GetStaticFunctions().size(), 2u);
        EXPECT_EQ(cls.GetStaticFunctions()[0]->GetName(), "Subscribe");
        EXPECT_EQ(cls.GetStaticFunctions()[1]->GetName(), "Unsubscribe");
        if (spec.shared == kelvo::api::SharedKind::None)
            continue;
        std::vector<std::string> names;
        for (const auto& f : cls.GetFunctions())
            names.push_back(f->GetName());
        ASSERT_GE(names.size(), 8u) << spec.name;
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                  (std::vector<std::string>{"Create", "Subscribe", "Unsubscribe"}))
            << spec.name;
        // The entity table, then the actor table where the class has one: right after the
        // constructor's entries, or last for Character and Player.
        const std::vector<std::string> entity{"SetValue", "GetValue", "GetID", "Destroy", "GetType"};
        const std::size_t actor = spec.shared == kelvo::api::SharedKind::Entity ? 0 : kelvo::api::kActorMethodCount;
        const auto at = spec.sharedLast ? names.end() - static_cast<std::ptrdiff_t>(5 + actor) : names.begin() + 3;
        EXPECT_EQ(std::vector<std::string>(at, at + 5), entity) << spec.name;
        if (actor != 0)
        {
            EXPECT_EQ(at[5], "IsBeingDestroyed") << spec.name;
            EXPECT_EQ(at[5 + actor - 1], "GetLifeSpan") << spec.name;
        }
    }
    for (const auto& spec : ScriptClassTable())
        if (spec.pass != kelvo::api::RegistrationPass::ServiceObject)
        {
            const auto& list = kelvo::scripting::ClassesByPackage::ForType(spec.typeId);
            ASSERT_EQ(list.size(), 1u) << spec.name;
            EXPECT_EQ(list[0].package, p) << spec.name;
        }
}

TEST_F(RegistrationTest, ScriptsSeeTwentyClassTablesAndTheConstructorRefusals)
{
    ASSERT_NE(LoadScript("api-reg", ""), nullptr) << AllLines();
    for (const auto& spec : ScriptClassTable())
        EXPECT_EQ(EvalString("api-reg", std::string("return type(_G['") + spec.name + "'])"), "table") << spec.name;

    struct Case
    {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"Player()", "Error on spawning entity 'Player': You cannot spawn Players!"},
        {"Package_S()", "You cannot instantiate Packages! How did you find that??"},
        {"HTTP_S()", "You cannot instantiate HTTP! How did you find that??"},
        {"Timer_I()", "You cannot instantiate Timers! How did you find that??"},
        {"Server()", "attempt to call a table value"},
        {"Assets()", "attempt to call a table value"},
        {"Events()", "attempt to call a table value"},
    };
    for (const Case& c : cases)
    {
        const std::string message =
            EvalString("api-reg", std::string("local ok, e = pcall(function() ") + c.code + " end) return tostring(e)");
        EXPECT_NE(message.find(c.error), std::string::npos) << c.code << " gave: " << message;
    }
    EXPECT_TRUE(kelvo::api::ScriptObjects<SPlayer>().empty());
}

// The built-in texts' compiled top-level code is garbage once it has run: it is collected after
// the default library and again at the end of the series, so what the package allocates
// afterwards reuses that memory instead of growing its state.
TEST_F(RegistrationTest, ALoadedPackageHoldsLittleGarbageOfTheBuiltInTexts)
{
    ASSERT_NE(LoadScript("api-gc", ""), nullptr) << AllLines();
    const std::string kb = EvalString(
        "api-gc", "local before = collectgarbage('count') collectgarbage() "
                  "return tostring(math.floor(before - collectgarbage('count')))");
    ASSERT_FALSE(kb.empty()) << AllLines();
    EXPECT_LT(std::stoi(kb), 4) << "KB of garbage left by loading";
}

TEST_F(RegistrationTest, EachPackageHasItsOwnClassesAndLibrariesAddNone)
{
    ASSERT_NE(LoadScript("api-one", ""), nullptr) << AllLines();
    ASSERT_NE(LoadScript("api-two", ""), nullptr) << AllLines();
    const auto& list = kelvo::scripting::ClassesByPackage::Of<SCharacter>();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].cls, list[1].cls);
    // The bindings made from registration rows hold no package state: both classes hold the same
    // objects (one copy per process, not per package). The constructor's entries and the
    // subscription functions belong to their class and stay apart.
    auto& one = *list[0].cls;
    auto& two = *list[1].cls;
    ASSERT_EQ(one.GetFunctions().size(), two.GetFunctions().size());
    for (std::size_t i = 0; i < one.GetFunctions().size(); ++i)
    {
        const std::string& name = one.GetFunctions()[i]->GetName();
        const bool own = name == "Create" || name == "Subscribe" || name == "Unsubscribe";
        EXPECT_EQ(one.GetFunctions()[i] == two.GetFunctions()[i], !own) << name;
    }
    for (std::size_t i = 2; i < one.GetStaticFunctions().size(); ++i)
        EXPECT_EQ(one.GetStaticFunctions()[i], two.GetStaticFunctions()[i]) << one.GetStaticFunctions()[i]->GetName();
    EXPECT_NE(one.GetStaticFunctions()[0], two.GetStaticFunctions()[0]);
    // Each package's scripts still reach their own objects through the shared methods.
    EXPECT_EQ(EvalString("api-one", "return Character.GetCount() .. type(Character.__function.GetValue)"), "0function");
    fs::create_directories(root_ / "Packages" / "api-lib" / "Shared");
    std::ofstream(root_ / "Packages" / "api-lib" / "Shared" / "Index.lua") << "";
    ASSERT_NE(LoadPackage("api-lib", true, false, ""), nullptr) << AllLines();
    EXPECT_EQ(kelvo::scripting::ClassesByPackage::Of<SCharacter>().size(), 2u);
}
} // namespace

namespace
{
// A script object travels as {type id, address}; the entity layer tags it with the common entity
// type when it knows only the entity. Both must name the same address for every wrapper type.
TEST(ScriptEntityWrappers, EveryWrapperStartsWithItsBase)
{
    kelvo::api::ForEachEntityWrapperType([]<class SX>() {
        SX wrapper;
        EXPECT_EQ(static_cast<void*>(static_cast<KelvoScriptingEntityBase*>(&wrapper)), static_cast<void*>(&wrapper))
            << kelvo::api::ScriptEntityTraits<SX>::kName;
        EXPECT_EQ(wrapper.GetType(), kelvo::api::ScriptEntityTraits<SX>::kName);
        // A wrapper without an entity answers id 0 and refuses every entity method.
        EXPECT_EQ(wrapper.GetEntityID(), 0u);
        EXPECT_THROW(wrapper.GetID(), std::runtime_error);
    });
}

// A game client's engines: the classes whose entities come from the server register their client
// blocks, and every class that carries materials gains the two material sources. Each of those
// rows is present, the tables have the client's sizes, and the client answers them.
TEST_F(RegistrationTest, AClientRegistersEveryClientRow)
{
    using namespace kelvo::api;
    const auto setFlags = [](bool client) {
        ClientSideFlag<SCable> = ClientSideFlag<SCharacter> = ClientSideFlag<SGrenade> = ClientSideFlag<SMelee> = client;
        ClientSideFlag<SPlayer> = ClientSideFlag<SProp> = ClientSideFlag<SVehicle> = ClientSideFlag<SWeapon> = client;
        g_EventsServerSide = !client;
        g_IsServerSide = !client;
    };
    setFlags(true);
    KelvoPackage* p = LoadScript("api-client", "");
    const struct
    {
        const char* name;
        std::size_t instance;
        std::vector<std::string> clientRows;
    } cases[] = {
        {"Player", 30, {"IsLocalPlayer", "GetCameraLocation", "GetCameraRotation"}},
        {"Character", 96, {"SetCameraOffset", "SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"Vehicle", 60, {"GetRPM", "GetGear", "SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"Cable", 21, {"SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"Light", 53, {"SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"Prop", 55, {"SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"StaticMesh", 52, {"SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"TextRender", 57, {"SetMaterialFromWebUI", "SetMaterialFromSceneCapture"}},
        {"Particle", 47, {}},
        {"Trigger", 44, {}},
        {"Grenade", 65, {}},
        {"Melee", 62, {}},
        {"Weapon", 91, {}},
    };
    std::map<std::string, std::vector<std::string>> tables;
    if (p != nullptr)
        for (const auto& cls : p->GetEngine()->GetRootNamespace().classes)
            for (const auto& f : cls->GetFunctions())
                tables[cls->GetName()].push_back(f->GetName());
    // The client's own answers: without a screen there is no web UI or scene capture to draw
    // from, so both sources refuse loudly (a static mesh is one a client's script may make).
    const auto refusal = [&](const char* method) {
        return p ? EvalString("api-client", std::string("local ok, sm = pcall(StaticMesh, Vector(0, 0, 0), "
                                                        "Rotator(0, 0, 0), 'kelvo-world::SM_Cube') "
                                                        "if not ok then return 'spawn: ' .. tostring(sm) end "
                                                        "local _, err = pcall(sm.") +
                                                method + ", sm, sm) sm:Destroy() return tostring(err)")
                 : AllLines();
    };
    const std::string webUI = refusal("SetMaterialFromWebUI");
    const std::string sceneCapture = refusal("SetMaterialFromSceneCapture");
    UnloadAllPackages();
    setFlags(false);
    ASSERT_NE(p, nullptr) << AllLines();
    for (const auto& c : cases)
    {
        const std::vector<std::string>& names = tables[c.name];
        EXPECT_EQ(names.size(), c.instance) << c.name;
        for (const std::string& row : c.clientRows)
            EXPECT_EQ(std::count(names.begin(), names.end(), row), 1) << c.name << " " << row;
    }
    EXPECT_NE(webUI.find("no web UI"), std::string::npos) << webUI;
    EXPECT_NE(sceneCapture.find("no scene capture"), std::string::npos) << sceneCapture;
}
} // namespace
