// The own script methods of Cable, Light, Particle, StaticMesh, TextRender and Trigger through the
// real Lua engine: every registered row is called once and shows its effect (state read back, the
// message sent, or its documented refusal); trigger events reach Lua handlers with the objects.
#include "ApiTestSupport.h"

#include "entities/KelvoClasses.h"
#include "entities/TriggerOverlaps.h"
#include "packages/KelvoPackage.h"
#include "scripting/api/SceneryRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace
{
using namespace kelvo::test;
using kelvo::api::ClassRows;
using kelvo::api::ScriptObjects;

// The objects every case may use, spawned by the package.
const char* kSceneryWorld = R"(
function try(f, ...) local ok, e = pcall(f, ...) if ok then return "ok" end return tostring(e) end
prop = Prop(Vector(0, 0, 0), Rotator(), "")
prop2 = Prop(Vector(0, 0, 100), Rotator(), "")
cable = Cable(Vector(0, 0, 0))
light = Light(Vector(), Rotator(), Color(1, 1, 1, 1))
particle = Particle(Vector(), Rotator(), "")
mesh = StaticMesh(Vector(), Rotator(), "kelvo-world::SM_Cube")
text = TextRender(Vector(), Rotator(), "hi")
trigger = Trigger(Vector(), Rotator(), Vector(100, 100, 100), TriggerType.Sphere)
)";

class SceneryScriptTest : public ApiTest
{
public:
    void SetUp() override
    {
        ApiTest::SetUp();
    }
    // Returns the native entity behind the i-th script object of class SX. `at` throws
    // std::out_of_range when there are fewer objects. A destroyed object or a cast to the wrong
    // type gives null, which is turned into an exception below. The cases rely on creation order:
    // in kSceneryWorld, index 0 of SProp is `prop` and index 1 is `prop2`.
    template <class SX> static typename kelvo::api::ScriptEntityTraits<SX>::Entity& Native(std::size_t i = 0)
    {
        auto* e = dynamic_cast<typename kelvo::api::ScriptEntityTraits<SX>::Entity*>(
            ScriptObjects<SX>().at(i)->GetLiveEntity());
        // Throwing instead of returning a null reference makes the gtest case fail with a message
        // rather than crash.
        if (e == nullptr) throw std::runtime_error("no live entity");
        return *e;
    }
    // The method calls sent for the entity since `from`, as (method id, argument bytes).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Calls(const KelvoEntity& e, std::size_t from = 0) const
    {
        // Scans the recorded messages from index `from`. Only messages whose first byte is 2 and
        // that are at least 12 bytes long count. In those, bytes 4 to 7 hold the entity id, byte 8
        // the method id, and the bytes from 12 on the arguments. For example, a 16-byte message
        // for this entity with 28 in byte 8 yields (28, its last 4 bytes).
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (std::size_t i = from; i < recorder.messages.size(); ++i)
        {
            const auto& m = recorder.messages[i];
            uint32_t id = 0;
            // The size check comes first so that copying the id and reading the method byte never
            // go past the end of a short message.
            if (m.size() < 12 || m[0] != 2) continue;
            std::memcpy(&id, m.data() + 4, 4);
            if (id == e.GetId()) out.emplace_back(m[8], std::vector<uint8_t>(m.begin() + 12, m.end()));
        }
        return out;
    }
    // The argument bytes of the one call of that method sent since `from` ("missing" fails).
    std::vector<uint8_t> OneCall(const KelvoEntity& e, uint8_t method, std::size_t from) const
    {
        // Collects the argument bytes of every call of `method`. EXPECT_EQ is non-fatal, so a
        // missing or repeated call is reported and the check goes on with an empty vector or with
        // the first call's bytes.
        std::vector<std::vector<uint8_t>> found;
        for (const auto& [m, args] : Calls(e, from))
            if (m == method) found.push_back(args);
        EXPECT_EQ(found.size(), 1u) << "method " << int(method);
        return found.empty() ? std::vector<uint8_t>{} : found[0];
    }
};

// Names of the rows a class registers on the server (its server block and its rows of both sides).
template <class SX> std::vector<std::string> OwnServerRows()
{
    // Builds the list of rows the walk must cover: the server-only rows, but only when the class
    // has a side flag, then the rows shared by both sides. Rows of no other block are added.
    std::vector<std::string> names;
    const auto add = [&names](const auto& rows) {
        rows.ForEach([&names](const auto& row) { names.push_back(row.name); });
    };
    if constexpr (ClassRows<SX>::kHasSideFlag) add(ClassRows<SX>::Server());
    add(ClassRows<SX>::Both());
    return names;
}

// One snippet among a row's cases. When Check is set, it gets the fixture and the message count
// taken before the snippet ran, so OneCall and Calls see only what that snippet sent. A null Check
// means only the returned text is compared.
struct Case
{
    const char* Lua;      // run in the package; returns "ok" or the error's text
    const char* Expected; // what it returns
    std::function<void(SceneryScriptTest&, std::size_t messagesBefore)> Check;
};

TEST_F(SceneryScriptTest, EveryOwnMethodOfTheRegistrationTablesDoesItsWork)
{
    // Every case runs in this one package, so globals and entity state carry over from case to
    // case in walk order.
    ASSERT_NE(LoadScript("scn", kSceneryWorld), nullptr) << AllLines();
    using V = Vector;
    // Keyed "Class.Row". A row may have several cases, and they run in vector order.
    std::map<std::string, std::vector<Case>> cases;
    // Passed to each Check as the fixture, because the lambdas capture nothing.
    auto& t = *this;

    // ---- Cable ----
    cases["Cable.SetLocation"] = {{"return try(cable.SetLocation, cable, Vector(1, 2, 3))", "ok",
                                   [](SceneryScriptTest&, std::size_t) {
                                       // Native<SCable>() with no index is `cable`, the first
                                       // cable the world spawns. Cables made by later snippets
                                       // come after it.
                                       EXPECT_EQ(Native<SCable>().GetLocation(), (V{1, 2, 3}));
                                   }}};
    // Expects the Z of 3 that the SetLocation case left behind, so it passes only when that row is
    // walked first.
    cases["Cable.GetLocation"] = {{"return tostring(cable:GetLocation().Z)", "3.0", nullptr}};
    // Three outcomes. A prop attaches. A cable as the target is refused as an invalid entity. A
    // number fails the type check, which calls it the 1st parameter because `cable` is the self
    // argument.
    cases["Cable.AttachStartTo"] = {
        {"return try(cable.AttachStartTo, cable, prop)", "ok",
         [](SceneryScriptTest&, std::size_t) {
             EXPECT_EQ(Native<SCable>().GetStartActor(), &Native<SProp>(0));
         }},
        {"return try(cable.AttachStartTo, cable, Cable(Vector()))", "Error on calling method 'AttachStartTo': Invalid Entity!",
         nullptr},
        {"return try(cable.AttachStartTo, cable, 5)",
         "Error on calling method 'AttachStartTo': Expected 'object', got 'number' in the 1st parameter.", nullptr}};
    // Attaching with an offset and a socket name stores prop2 (SProp index 1) as the end actor and
    // keeps the socket as text.
    cases["Cable.AttachEndTo"] = {{"return try(cable.AttachEndTo, cable, prop2, Vector(0, 0, 10), 'bone')", "ok",
                                   [](SceneryScriptTest&, std::size_t) {
                                       EXPECT_EQ(Native<SCable>().GetEndActor(), &Native<SProp>(1));
                                       EXPECT_STREQ(Native<SCable>().Record.EndSocket, "bone");
                                   }}};
    // Compares against the attachment made by the AttachStartTo case. A new, unattached cable
    // reads nil.
    cases["Cable.GetAttachedStartTo"] = {
        {"return tostring(cable:GetAttachedStartTo() == prop)", "true", nullptr},
        {"return tostring(Cable(Vector()):GetAttachedStartTo())", "nil", nullptr}};
    cases["Cable.GetAttachedEndTo"] = {{"return tostring(cable:GetAttachedEndTo() == prop2)", "true", nullptr}};
    // The three arguments are stored as 0, 10 and 16: -5 is raised to 0, 10 is kept, and 40 is
    // lowered to 16. Method 32 sends these stored values, a float then two unsigned ints, not the
    // raw inputs.
    cases["Cable.SetCableSettings"] = {{"return try(cable.SetCableSettings, cable, -5, 10, 40)", "ok",
                                        [](SceneryScriptTest& s, std::size_t from) {
                                            auto& c = Native<SCable>();
                                            EXPECT_EQ(c.Record.CableSetting1, 0.0f);
                                            EXPECT_EQ(c.Record.CableSetting2, 10u);
                                            EXPECT_EQ(c.Record.CableSetting3, 16u);
                                            EXPECT_EQ(s.OneCall(c, 32, from), Le<float>({0}) + Le<uint32_t>({10, 16}));
                                        }}};
    // Zeros come back as 0.01, 1 and 0.1, so each setting has a lower limit.
    cases["Cable.SetRenderingSettings"] = {{"return try(cable.SetRenderingSettings, cable, 0, 0, 0)", "ok",
                                            [](SceneryScriptTest&, std::size_t) {
                                                auto& r = Native<SCable>().Record;
                                                EXPECT_EQ(r.Rendering1, 0.01f);
                                                EXPECT_EQ(r.Rendering2, 1u);
                                                EXPECT_EQ(r.Rendering3, 0.1f);
                                            }}};
    // Setting a force also sets ForceSetting to 1.0.
    cases["Cable.SetForces"] = {{"return try(cable.SetForces, cable, Vector(1, 2, 3))", "ok",
                                 [](SceneryScriptTest&, std::size_t) {
                                     EXPECT_EQ(Native<SCable>().Record.Force, (V{1, 2, 3}));
                                     EXPECT_EQ(Native<SCable>().Record.ForceSetting, 1.0f);
                                 }}};
    // Of the inputs 3, 1, 7 and -2, only the 1 reaches method 34 unchanged. The call carries the
    // ints 0, 1, 0 and three zero floats.
    cases["Cable.SetAngularLimits"] = {{"return try(cable.SetAngularLimits, cable, 3, 1, 7, -2)", "ok",
                                        [](SceneryScriptTest& s, std::size_t from) {
                                            EXPECT_EQ(s.OneCall(Native<SCable>(), 34, from),
                                                      Le<int32_t>({0, 1, 0}) + Le<float>({0, 0, 0}));
                                        }}};
    // Method 33 carries the ints 2, 1, 2 (3 and 7 both arrive as 2), then the floats 0 and -2 (-1
    // arrives as 0), one byte 1 for true, and finally two zero floats.
    cases["Cable.SetLinearLimits"] = {{"return try(cable.SetLinearLimits, cable, 3, 1, 7, -1, -2, true)", "ok",
                                       [](SceneryScriptTest& s, std::size_t from) {
                                           std::vector<uint8_t> expected = Le<int32_t>({2, 1, 2}) + Le<float>({0, -2});
                                           expected.push_back(1);
                                           expected = expected + Le<float>({0, 0});
                                           EXPECT_EQ(s.OneCall(Native<SCable>(), 33, from), expected);
                                       }}};
    // Each detach ends its cable, so each has its own.
    const auto detachSends = [](uint8_t start) {
        // The snippet stores its cable's id in the Lua global `id`, and the check finds the entity
        // by that network id. It expects exactly one method 29 call whose single byte names the
        // end: 1 for the start, which Detach on a start-attached cable also sends, and 0 for the
        // end.
        return [start](SceneryScriptTest& s, std::size_t from) {
            // The cable is gone from the scripts but stays registered until the next tick.
            KelvoEntity* c = kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(EvalInt("scn", "return id")));
            // ASSERT returns from this lambda only, so the walk goes on with the next case.
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(c->IsBeingDestroyed());
            EXPECT_EQ(s.OneCall(*c, 29, from), std::vector<uint8_t>{start});
        };
    };
    cases["Cable.DetachStart"] = {
        {"local c = Cable(Vector()) id = c:GetID() c:AttachStartTo(prop) return try(c.DetachStart, c)", "ok", detachSends(1)}};
    cases["Cable.Detach"] = {{"local c = Cable(Vector()) id = c:GetID() c:AttachStartTo(prop) return try(c.Detach, c)", "ok", detachSends(1)}};
    cases["Cable.DetachEnd"] = {
        {"local c = Cable(Vector()) id = c:GetID() c:AttachEndTo(prop) return try(c.DetachEnd, c)", "ok", detachSends(0)}};

    // ---- Light ----
    cases["Light.SetColor"] = {{"return try(light.SetColor, light, Color(1, 0, 0, 1))", "ok",
                                [](SceneryScriptTest& s, std::size_t from) {
                                    // The colour is kept in the record and sent as method 28 with
                                    // four floats in R, G, B, A order.
                                    EXPECT_EQ(Native<SLight>().Record.LightColor, (Color{1, 0, 0, 1}));
                                    EXPECT_EQ(s.OneCall(Native<SLight>(), 28, from), Le<float>({1, 0, 0, 1}));
                                }}};
    // Method 29 is the light's profile call here. Calls compares method ids only within one
    // entity's messages, so it does not clash with the cable's detach id 29.
    cases["Light.SetTextureLightProfile"] = {{"return try(light.SetTextureLightProfile, light, 99)", "ok",
                                              [](SceneryScriptTest& s, std::size_t from) {
                                                  EXPECT_EQ(Native<SLight>().Record.LightProfile, 99);
                                                  EXPECT_EQ(s.OneCall(Native<SLight>(), 29, from), Le<int32_t>({99}));
                                              }}};

    // ---- Particle ----
    cases["Particle.Reset"] = {{"return try(particle.Reset, particle)", "ok",
                                [](SceneryScriptTest& s, std::size_t from) {
                                    // Reset sends method 21 with no argument bytes.
                                    EXPECT_TRUE(s.OneCall(Native<SParticle>(), 21, from).empty());
                                }}};
    cases["Particle.SetParameterFloat"] = {
        {"return try(particle.SetParameterFloat, particle, 'f', 2)", "ok",
         [](SceneryScriptTest&, std::size_t) { EXPECT_EQ(Native<SParticle>().FloatParameters.at("f"), 2.0f); }}};
    // The first call sets n to 3. The second overwrites the same key with -2.9 cut to -2, so the
    // map holds one entry.
    cases["Particle.SetParameterInt"] = {
        {"particle:SetParameterInt('n', 3) return try(particle.SetParameterInt, particle, 'n', -2.9)", "ok",
         [](SceneryScriptTest&, std::size_t) {
             ASSERT_EQ(Native<SParticle>().IntParameters.size(), 1u);
             EXPECT_EQ(Native<SParticle>().IntParameters.at("n"), -2);
         }}};
    // A number in the boolean's place is reported as the 2nd parameter, because the name is the
    // 1st.
    cases["Particle.SetParameterBool"] = {
        {"return try(particle.SetParameterBool, particle, 'b', true)", "ok",
         [](SceneryScriptTest&, std::size_t) { EXPECT_TRUE(Native<SParticle>().BoolParameters.at("b")); }},
        {"return try(particle.SetParameterBool, particle, 'b', 1)",
         "Error on calling method 'SetParameterBool': Expected 'boolean', got 'number' in the 2nd parameter.", nullptr}};
    cases["Particle.SetParameterVector"] = {{"return try(particle.SetParameterVector, particle, 'v', Vector(1, 2, 3))",
                                             "ok", [](SceneryScriptTest&, std::size_t) {
                                                 EXPECT_EQ(Native<SParticle>().VectorParameters.at("v"), (V{1, 2, 3}));
                                             }}};
    cases["Particle.SetParameterColor"] = {{"return try(particle.SetParameterColor, particle, 'c', Color(0, 1, 0, 1))",
                                            "ok", [](SceneryScriptTest&, std::size_t) {
                                                EXPECT_EQ(Native<SParticle>().ColorParameters.at("c"),
                                                          (Color{0, 1, 0, 1}));
                                            }}};

    // ---- StaticMesh ----
    cases["StaticMesh.GetMesh"] = {{"return mesh:GetMesh()", "kelvo-world::SM_Cube", nullptr}};

    // ---- TextRender ----
    cases["TextRender.SetText"] = {{"return try(text.SetText, text, 'hello')", "ok",
                                    [](SceneryScriptTest&, std::size_t) { EXPECT_EQ(Native<STextRender>().Text, "hello"); }}};
    // The deprecated setter logs a warning and stores the colour as the "Tint" vector parameter.
    // The loop checks that no method 28 call went out for the text.
    cases["TextRender.SetColor"] = {{"return try(text.SetColor, text, Color(1, 0, 0, 1))", "ok",
                                     [](SceneryScriptTest& s, std::size_t from) {
                                         EXPECT_NE(FindLine("Using deprecated function TextRender:SetColor()!"), -1);
                                         EXPECT_EQ(Native<STextRender>().VectorParameters.at("Tint"), (Color{1, 0, 0, 1}));
                                         for (const auto& [m, args] : s.Calls(Native<STextRender>(), from))
                                             EXPECT_NE(m, 28);
                                     }}};
    // 5 is accepted, while 6 and -1 are refused. The second case checks that the refusal left 5 in
    // place.
    cases["TextRender.SetFont"] = {
        {"return try(text.SetFont, text, 5)", "ok",
         [](SceneryScriptTest&, std::size_t) { EXPECT_EQ(Native<STextRender>().Record.FontType, 5u); }},
        {"return try(text.SetFont, text, 6)", "Error on calling method 'SetFont': Invalid FontType!",
         [](SceneryScriptTest&, std::size_t) { EXPECT_EQ(Native<STextRender>().Record.FontType, 5u); }},
        {"return try(text.SetFont, text, -1)", "Error on calling method 'SetFont': Invalid FontType!", nullptr}};
    // Called with no arguments, it sends method 31 with the floats 0, 0 and a byte 1.
    cases["TextRender.SetMaxSize"] = {{"return try(text.SetMaxSize, text)", "ok",
                                       [](SceneryScriptTest& s, std::size_t from) {
                                           std::vector<uint8_t> expected = Le<float>({0, 0});
                                           expected.push_back(1);
                                           EXPECT_EQ(s.OneCall(Native<STextRender>(), 31, from), expected);
                                       }}};
    // The defaults send the floats 0, 0, 0 and the unsigned values 1, 2 on method 33. With (3, 9),
    // only the horizontal error is reported although 9 is also bad, so horizontal is checked
    // first. The (2, 4) case shows that 2 is a valid horizontal value.
    cases["TextRender.SetTextSettings"] = {
        {"return try(text.SetTextSettings, text)", "ok",
         [](SceneryScriptTest& s, std::size_t from) {
             EXPECT_EQ(s.OneCall(Native<STextRender>(), 33, from), Le<float>({0, 0, 0}) + Le<uint32_t>({1, 2}));
         }},
        {"return try(text.SetTextSettings, text, 0, 0, 0, 3, 9)",
         "Error on calling method 'SetTextSettings': Invalid HorizontalAlignment!", nullptr},
        {"return try(text.SetTextSettings, text, 0, 0, 0, 2, 4)",
         "Error on calling method 'SetTextSettings': Invalid VerticalAlignment!", nullptr}};
    // With only 1 and 2 given, method 32 carries those floats, then int 2, unsigned 8 and byte 0
    // for the omitted arguments. A bevel type of 7 is refused.
    cases["TextRender.SetGlyphSettings"] = {
        {"return try(text.SetGlyphSettings, text, 1, 2)", "ok",
         [](SceneryScriptTest& s, std::size_t from) {
             std::vector<uint8_t> expected = Le<float>({1, 2}) + Le<int32_t>({2}) + Le<uint32_t>({8});
             expected.push_back(0);
             EXPECT_EQ(s.OneCall(Native<STextRender>(), 32, from), expected);
         }},
        {"return try(text.SetGlyphSettings, text, 1, 2, 7)", "Error on calling method 'SetGlyphSettings': Invalid BevelType!",
         nullptr}};

    // ---- Trigger ----
    cases["Trigger.SetRadius"] = {{"return try(trigger.SetRadius, trigger, 250)", "ok",
                                   [](SceneryScriptTest&, std::size_t) {
                                       // SetRadius(250) stores the extent (250, 0, 0), so the
                                       // radius goes into X alone.
                                       EXPECT_NE(FindLine("Using deprecated 'Trigger:SetRadius()' method! Please replace "
                                                          "it with: 'Trigger:SetExtent()'."),
                                                 -1);
                                       EXPECT_EQ(Native<STrigger>().Record.Extent, (V{250, 0, 0}));
                                   }}};
    cases["Trigger.SetExtent"] = {{"return try(trigger.SetExtent, trigger, Vector(100, 100, 100))", "ok",
                                   [](SceneryScriptTest&, std::size_t) {
                                       EXPECT_EQ(Native<STrigger>().Record.Extent, (V{100, 100, 100}));
                                   }}};
    // A trigger far from the world's other objects keeps this check isolated. The prop at 10005 is
    // inside the 10-unit sphere, so the first forced check fires BeginOverlap once with it. The
    // second check adds nothing, so a repeated check does not begin the same overlap again, giving
    // "true 1".
    cases["Trigger.ForceOverlapChecking"] = {
        {R"(seen = {}
            local far = Trigger(Vector(10000, 0, 0), Rotator(), Vector(10, 10, 10), TriggerType.Sphere)
            far:Subscribe("BeginOverlap", function(t, a) table.insert(seen, a) end)
            local p = Prop(Vector(10005, 0, 0), Rotator(), "")
            far:ForceOverlapChecking()
            local first = #seen == 1 and seen[1] == p
            far:ForceOverlapChecking()
            return tostring(first) .. " " .. #seen)",
         "true 1", nullptr}};

    // One class and the rows it registers on the server, as OwnServerRows lists them.
    struct Walk
    {
        const char* Class;
        std::vector<std::string> Rows;
    };
    const Walk walks[] = {{"Cable", OwnServerRows<SCable>()},         {"Light", OwnServerRows<SLight>()},
                          {"Particle", OwnServerRows<SParticle>()},   {"StaticMesh", OwnServerRows<SStaticMesh>()},
                          {"TextRender", OwnServerRows<STextRender>()}, {"Trigger", OwnServerRows<STrigger>()}};
    // Records every key visited. The final loop uses it to reject cases written for rows that no
    // walk reached.
    std::set<std::string> walked;
    // The Lua engine's classes, used to confirm that each row really is a bound function.
    auto& classes = FindLoadedPackage("scn")->GetEngine()->GetRootNamespace().classes;
    for (const Walk& w : walks)
    {
        // Function names bound on every engine class with this name, merged into one set.
        std::set<std::string> registered;
        for (const auto& cls : classes)
            if (cls->GetName() == w.Class)
                for (const auto& f : cls->GetFunctions())
                    registered.insert(f->GetName());
        for (const std::string& row : w.Rows)
        {
            const std::string key = std::string(w.Class) + "." + row;
            walked.insert(key);
            EXPECT_EQ(registered.count(row), 1u) << key << " is not registered";
            const auto found = cases.find(key);
            // ASSERT ends the whole test, so a row cannot be registered without a case.
            ASSERT_NE(found, cases.end()) << key << " has no case";
            for (const Case& c : found->second)
            {
                // Taken before the snippet runs, so the check sees only that snippet's own
                // messages.
                const std::size_t before = t.recorder.messages.size();
                EXPECT_EQ(EvalString("scn", c.Lua), c.Expected) << key << ": " << c.Lua;
                if (c.Check) c.Check(t, before);
            }
        }
    }
    // The reverse check: any case key that no walk reached fails here.
    for (const auto& [key, list] : cases)
        EXPECT_EQ(walked.count(key), 1u) << key << " is not a registered row";
}

// Three objects start inside the box together, yet each EntityTick hands one queued BeginOverlap
// to Lua, so after tick n exactly n events have arrived.
TEST_F(SceneryScriptTest, QueuedOverlapsReachLuaHandlersWithTheActorObjectsOnePerTick)
{
    const std::string script = R"(
events = {}
Trigger.Subscribe("BeginOverlap", function(t, a) table.insert(events, "begin " .. a:GetType()) end)
Trigger.Subscribe("EndOverlap", function(t, a) table.insert(events, "end " .. a:GetType()) end)
zone = Trigger(Vector(5000, 0, 0), Rotator(), Vector(10, 10, 10), TriggerType.Box)
a = Prop(Vector(5001, 0, 0), Rotator(), "")
b = Light(Vector(5002, 0, 0), Rotator(), Color(1, 1, 1, 1))
c = Prop(Vector(5003, 0, 0), Rotator(), "")
)";
    ASSERT_NE(LoadScript("scn", script), nullptr) << AllLines();
    // Publishing and then checking queues the overlaps. The same sequence is repeated after the
    // move below, before its tick.
    kelvo::entities::PublishOverlapWorld();
    kelvo::entities::CheckTriggerOverlaps();
    for (int tick = 1; tick <= 3; ++tick)
    {
        kelvo::entities::EntityTick(0.01f);
        EXPECT_EQ(EvalInt("scn", "return #events"), tick);
    }
    // Sorted because the delivery order is not what is checked. The light counts as an overlapping
    // object just like the props.
    EXPECT_EQ(EvalString("scn", "table.sort(events) return table.concat(events, ',')"),
              "begin Light,begin Prop,begin Prop");
    // Destroyed inside: its end comes at once; moved out: at the tick after the pass.
    EXPECT_EQ(EvalString("scn", "events = {} a:Destroy() return table.concat(events, ',')"), "end Prop");
    // b is the newest Light script object, so it has the last index. Moving it to the origin takes
    // it out of the box at 5000.
    Native<SLight>(ScriptObjects<SLight>().size() - 1).SetLocation({0, 0, 0}, true);
    kelvo::entities::PublishOverlapWorld();
    kelvo::entities::CheckTriggerOverlaps();
    kelvo::entities::EntityTick(0.01f);
    // events still holds the "end Prop" from the destroy. The light's end is appended by the
    // single tick after the pass.
    EXPECT_EQ(EvalString("scn", "return table.concat(events, ',')"), "end Prop,end Light");
}
} // namespace
