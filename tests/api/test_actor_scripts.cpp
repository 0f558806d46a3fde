// Actors driven from scripts through the real Lua engine: attachment and its relative transforms,
// the side rules of the actor methods, materials, asset checks at construction, walking orders,
// and a walk over the registration table that calls every actor method once.
#include "ApiTestSupport.h"

#include "content/AssetReference.h"
#include "content/Requirements.h"
#include "entities/KelvoClasses.h"
#include "network/AuthorityBalancer.h"
#include "scripting/api/ScriptRegistration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace
{
using namespace kelvo::test;
using Method = KelvoActor::Method;

// Tests the script side of actors by loading a one-file package named by kPackage and running Lua
// through ErrorOf, EvalString and EvalInt. Each result is checked in three ways: the native entity
// found through the script object's GetID, the log lines recorded from a position, and the
// method-call messages the broadcast recorder caught. Mark, MethodsSince and LastCall read those
// messages by position, so each check takes its mark just before the call it judges. All cases of
// a test share one Lua state, so globals such as p, c and x are reassigned from case to case, and
// earlier objects stay alive unless a case destroys them. The fixture resets the used-asset lists
// and the content-server flag around every test, because construction fills them.
constexpr const char* kPackage = "api-actor";

// Adds asset bookkeeping to the API world's fixture: every test starts with empty used-asset
// lists, a content server present and the requirements flag cleared.
class ActorScriptTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        g_UsedAssets.clear();
        g_UsedAssetCounts.clear();
        SetContentServerPresent(true);
        // Cleared here so that a later EXPECT_TRUE(g_RequirementsDirty) can only pass because
        // something in the test set it.
        g_RequirementsDirty = false;
    }
    void TearDown() override
    {
        // The base teardown unloads the packages and destroys the remaining entities, which
        // releases asset references; the lists are cleared only afterwards, so nothing that
        // teardown leaves in them reaches the next test.
        ApiTest::TearDown();
        SetContentServerPresent(false);
        g_UsedAssets.clear();
        g_UsedAssetCounts.clear();
    }

    void Load(const std::string& script = "")
    {
        // A package that failed to load prints the whole recorded log, which holds the loader's
        // report.
        ASSERT_NE(LoadScript(kPackage, script), nullptr) << AllLines();
    }
    // Runs code and gives the error text it raised ("" when none).
    static std::string ErrorOf(const std::string& code)
    {
        // The code runs inside a function under pcall, so a raised error becomes the return value;
        // an error value that is not a string comes back from EvalString as "<kind>" rather than
        // as its text.
        return EvalString(kPackage, "local ok, e = pcall(function() " + code + " end) return ok and '' or e");
    }
    template <class T>
    static T* Native(const std::string& global)
    {
        // The id comes from the script object's GetID. A failed evaluation gives EvalInt's
        // -999999, which is cast to uint32_t and looked up like any other id. dynamic_cast yields
        // null when the entity found is not a T.
        const int64_t id = EvalInt(kPackage, "return " + global + ":GetID()");
        return dynamic_cast<T*>(kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(id)));
    }
    // A position in the recorder's message list; MethodsSince reads only the messages recorded
    // after it.
    std::size_t Mark() const { return recorder.messages.size(); }
    // The method ids of the method calls sent since mark for entity id.
    std::vector<uint8_t> MethodsSince(std::size_t mark, uint32_t entity) const
    {
        std::vector<uint8_t> ids;
        for (std::size_t i = mark; i < recorder.messages.size(); ++i)
        {
            const auto& m = recorder.messages[i];
            uint32_t target = 0;
            // A message is taken as a method call when it has at least 12 bytes and its first byte
            // is 2; bytes 4 to 7 hold the target entity's id and byte 8 the method id, and
            // LastCall reads them the same way.
            if (m.size() >= 12 && m[0] == 2)
                std::memcpy(&target, m.data() + 4, 4);
            if (m.size() >= 12 && m[0] == 2 && target == entity)
                ids.push_back(m[8]);
        }
        return ids;
    }
    // The last method call sent for entity id with the method id, or empty.
    std::vector<uint8_t> LastCall(uint32_t entity, uint8_t method) const
    {
        // Walks backwards so that the newest matching message wins; a test that needs one case's
        // message alone clears the recorder between cases.
        for (auto it = recorder.messages.rbegin(); it != recorder.messages.rend(); ++it)
        {
            uint32_t target = 0;
            if (it->size() >= 12 && (*it)[0] == 2)
                std::memcpy(&target, it->data() + 4, 4);
            if (it->size() >= 12 && (*it)[0] == 2 && target == entity && (*it)[8] == method)
                return *it;
        }
        return {};
    }
    // The actor's method ids follow the enum with an offset of 2: the enumerator with value 0 is
    // sent as id 2, and value 3 as id 5.
    static uint8_t ActorId(Method m) { return static_cast<uint8_t>(2 + static_cast<uint8_t>(m)); }
};

// One object of each actor class, as scripts make them.
struct Spawn
{
    const char* cls;
    const char* code;
};
// Eleven actor classes, each with the arguments its constructor takes; Cable and Player are not
// actors, and the shadow-method test adds them separately.
constexpr Spawn kActorSpawns[] = {
    {"Character", "Character(Vector(), Rotator())"},
    {"Grenade", "Grenade(Vector(), Rotator())"},
    {"Light", "Light(Vector(), Rotator())"},
    {"Melee", "Melee(Vector(), Rotator(), 'kelvo-world::SM_Cube')"},
    {"Particle", "Particle(Vector(), Rotator(), 'kelvo-world::P_Grenade_Special')"},
    {"Prop", "Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')"},
    {"StaticMesh", "StaticMesh(Vector(), Rotator(), 'kelvo-world::SM_Cube')"},
    {"TextRender", "TextRender(Vector(), Rotator(), 'text')"},
    {"Trigger", "Trigger(Vector(), Rotator(), Vector(10, 10, 10))"},
    {"Vehicle", "Vehicle(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')"},
    {"Weapon", "Weapon(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')"},
};

// Compares each component within 1e-3, for the relative transforms that attaching computes in
// floating point.
bool Near(const Vector& a, const Vector& b)
{
    return std::fabs(a.X - b.X) < 1e-3f && std::fabs(a.Y - b.Y) < 1e-3f && std::fabs(a.Z - b.Z) < 1e-3f;
}
bool Near(const Rotator& a, const Rotator& b)
{
    return std::fabs(a.Pitch - b.Pitch) < 1e-3f && std::fabs(a.Yaw - b.Yaw) < 1e-3f &&
           std::fabs(a.Roll - b.Roll) < 1e-3f;
}

TEST_F(ActorScriptTest, EachAttachmentRuleSendsAndStoresItsRelativeTransform)
{
    // Each case builds a parent p and a child c, attaches them with a rule number, and states
    // which actor methods the child must send and which relative transform it must store.
    struct Case
    {
        const char* name;
        const char* setup; // makes parent p and child c
        const char* attach;
        std::vector<Method> sent;
        Vector relative;
        Rotator relativeRotation;
    };
    // An attachment that places the child sends three calls in this order: the attach itself, then
    // its relative location, then its relative rotation.
    const std::vector<Method> full{Method::AttachTo, Method::SetRelativeLocation, Method::SetRelativeRotation};
    // Worked cases. Rule 1 with the parent at X 100 scaled by 2 and the child at X 300 stores (300
    // - 100) / 2 = 100. With an X scale of 0 the X offset stays undivided at 200. With both at yaw
    // 90, the world offset (0, 100, 0) turns back into (100, 0, 0) and the rotations cancel. Rule
    // 0 keeps the (5, 5, 5) and yaw 10 set under an earlier parent. Rule 7 sends only AttachTo and
    // stores zeros.
    const Case cases[] = {
        {"keep world, scaled parent",
         "p = Prop(Vector(100, 0, 0), Rotator(), 'kelvo-world::SM_Cube') p:SetScale(Vector(2, 2, 2))\n"
         "c = Prop(Vector(300, 0, 0), Rotator(), 'kelvo-world::SM_Cube')",
         "c:AttachTo(p, 1)", full, {100, 0, 0}, {}},
        {"keep world, turned parent and child",
         "p = Prop(Vector(0, 0, 0), Rotator(0, 90, 0), 'kelvo-world::SM_Cube')\n"
         "c = Prop(Vector(0, 100, 0), Rotator(0, 90, 0), 'kelvo-world::SM_Cube')",
         "c:AttachTo(p, 1)", full, {100, 0, 0}, {0, 0, 0}},
        {"keep world, a zero scale component never divides",
         "p = Prop(Vector(100, 0, 0), Rotator(), 'kelvo-world::SM_Cube') p:SetScale(Vector(0, 1, 1))\n"
         "c = Prop(Vector(300, 0, 0), Rotator(), 'kelvo-world::SM_Cube')",
         "c:AttachTo(p, 1)", full, {200, 0, 0}, {}},
        {"snap to target is the default rule",
         "p = Prop(Vector(5, 6, 7), Rotator(0, 30, 0), 'kelvo-world::SM_Cube')\n"
         "c = Prop(Vector(300, 0, 0), Rotator(), 'kelvo-world::SM_Cube')",
         "c:AttachTo(p)", full, {0, 0, 0}, {}},
        {"keep relative keeps what the actor had",
         "p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
         "c = Prop(Vector(300, 0, 0), Rotator(), 'kelvo-world::SM_Cube')\n"
         "c:AttachTo(q) c:SetRelativeLocation(Vector(5, 5, 5)) c:SetRelativeRotation(Rotator(0, 10, 0)) c:Detach()",
         "c:AttachTo(p, 0)", full, {5, 5, 5}, {0, 10, 0}},
        {"an unknown rule places nothing",
         "p = Prop(Vector(100, 0, 0), Rotator(), 'kelvo-world::SM_Cube')\n"
         "c = Prop(Vector(300, 0, 0), Rotator(), 'kelvo-world::SM_Cube')",
         "c:AttachTo(p, 7)", {Method::AttachTo}, {0, 0, 0}, {}},
    };
    Load();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The same globals are used in every case; the previous case destroyed its p and c at its
        // end, so these names always point at this case's pair.
        EXPECT_EQ(ErrorOf(c.setup), "");
        auto* parent = Native<KelvoProp>("p");
        auto* child = Native<KelvoProp>("c");
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(child, nullptr);
        // The mark is taken after the setup, so the spawn and scale messages of the setup are not
        // counted.
        const std::size_t mark = Mark();
        EXPECT_EQ(ErrorOf(c.attach), "");
        std::vector<uint8_t> expected;
        for (Method m : c.sent)
            expected.push_back(ActorId(m));
        EXPECT_EQ(MethodsSince(mark, child->GetId()), expected);
        EXPECT_EQ(child->GetAttachParent(), parent);
        EXPECT_EQ(parent->Children().count(child->GetId()), 1u);
        // Attaching takes the child out of network distribution.
        EXPECT_FALSE(child->IsNetworkDistributed());
        EXPECT_TRUE(Near(child->GetRelativeLocation(), c.relative))
            << child->GetRelativeLocation().X << " " << child->GetRelativeLocation().Y;
        EXPECT_TRUE(Near(child->GetRelativeRotation(), c.relativeRotation));
        EXPECT_EQ(EvalString(kPackage, "return c:GetAttachedTo() == p and 'parent' or 'other'"), "parent");
        EXPECT_EQ(EvalInt(kPackage, "return #p:GetAttachedEntities()"), 1);
        // Destroying the pair keeps later cases from finding a leftover child in a parent's
        // Children or a second attachment.
        EXPECT_EQ(ErrorOf("p:Destroy() c:Destroy()"), "");
    }

    // The "AttachTo" message: parent id, rule, socket, detach life span.
    EXPECT_EQ(ErrorOf("p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') "
                      "c = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:AttachTo(p, 2, 'hand', 4.5)"),
              "");
    const uint32_t childId = Native<KelvoProp>("c")->GetId();
    const std::vector<uint8_t> m = LastCall(childId, ActorId(Method::AttachTo));
    // The 32 bytes are the 12-byte header, then the parent id at 12, the rule at 16, the socket's
    // length at 20, its four bytes "hand" at 24, and the life span as a float at 28.
    ASSERT_EQ(m.size(), 28u + 4u);
    uint32_t parentId = 0;
    int32_t rule = 0, socketLength = 0;
    float lifeSpan = 0;
    std::memcpy(&parentId, m.data() + 12, 4);
    std::memcpy(&rule, m.data() + 16, 4);
    std::memcpy(&socketLength, m.data() + 20, 4);
    std::memcpy(&lifeSpan, m.data() + 28, 4);
    EXPECT_EQ(parentId, Native<KelvoProp>("p")->GetId());
    EXPECT_EQ(rule, 2);
    EXPECT_EQ(socketLength, 4);
    EXPECT_EQ(std::string(m.begin() + 24, m.begin() + 28), "hand");
    EXPECT_EQ(lifeSpan, 4.5f);
}

TEST_F(ActorScriptTest, RefusedAttachmentsLogOrRaiseAndChangeNothing)
{
    Load("a = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
         "b = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
         "cable = Cable(Vector())\n");
    // Each refused call either returns normally and logs a line, or raises a text. Logged lines
    // are searched only from the position recorded before the call, so an older identical line
    // cannot satisfy a case.
    struct Case
    {
        const char* code;
        const char* raised; // "" when the call returns normally
        const char* logged;
    };
    // The second case leaves b attached to a, because only the reverse attachment is refused. The
    // third case then finds that attachment already in place, and the last case relies on it to
    // refuse translating b.
    const Case cases[] = {
        {"a:AttachTo(a)", "", "AttachTo: You can't attach an Actor to itself!"},
        {"b:AttachTo(a) a:AttachTo(b)", "",
         "AttachTo: (Circular Attachment) You can't attach an Actor to other Actor which is attached in chain to the "
         "first."},
        {"b:AttachTo(a)", "", "AttachTo: Actor is already attached to that Actor! Ignoring it."},
        {"a:AttachTo(cable)", "Error on calling method 'AttachTo': Invalid Entity!", nullptr},
        {"a:AttachTo(Vector())", "Expected 'object', got 'Vector' in the 1st parameter.", nullptr},
        {"b:TranslateTo(Vector(1, 1, 1), 2)", "", "Can't Translate an Actor if it's attached!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        const int from = static_cast<int>(ApiLogLines().size());
        const std::string error = ErrorOf(c.code);
        // An empty expected text demands no error at all; otherwise the raised text only needs to
        // contain the expected one.
        if (*c.raised == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.raised), std::string::npos) << error;
        if (c.logged != nullptr)
        {
            EXPECT_GE(FindLine(c.logged, from), 0) << AllLines();
        }
    }
    // Only b's attachment to a stands.
    EXPECT_FALSE(Native<KelvoProp>("a")->IsAttached());
    EXPECT_EQ(Native<KelvoProp>("b")->GetAttachParent(), Native<KelvoProp>("a"));

    // The script-level TranslateTo reaches the native method once the actor is free.
    EXPECT_EQ(ErrorOf("b:Detach()"), "");
    const std::size_t mark = Mark();
    EXPECT_EQ(ErrorOf("b:TranslateTo(Vector(1, 2, 3), 2)"), "");
    EXPECT_EQ(MethodsSince(mark, Native<KelvoProp>("b")->GetId()),
              std::vector<uint8_t>{ActorId(Method::TranslateTo)});
    EXPECT_EQ(Native<KelvoProp>("b")->GetTranslateTarget(), (Vector{1, 2, 3}));
    // No exponent was given to TranslateTo, so the stored exponent is 0.
    EXPECT_EQ(Native<KelvoProp>("b")->GetTranslateExponent(), 0.0f);
}

TEST_F(ActorScriptTest, DetachLifeSpansDecideWhatDetachingDoes)
{
    Load("p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
         "q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n");
    // Default life span: the actor lives on.
    EXPECT_EQ(ErrorOf("c = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:AttachTo(p) c:Detach()"), "");
    EXPECT_FALSE(Native<KelvoProp>("c")->IsBeingDestroyed());
    EXPECT_EQ(ErrorOf("c:Destroy()"), "");

    // 0: destroyed at once by the detach.
    EXPECT_EQ(ErrorOf("c = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:AttachTo(p, 0, '', 0)"), "");
    // Kept as a native pointer so that its state can still be read after the detach has started
    // destroying it.
    KelvoProp* doomed = Native<KelvoProp>("c");
    EXPECT_EQ(ErrorOf("c:Detach()"), "");
    EXPECT_TRUE(doomed->IsBeingDestroyed());

    // 0 and a new parent: the detach destroys it and no attachment completes on the dying actor.
    EXPECT_EQ(ErrorOf("c = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:AttachTo(p, 0, '', 0)"), "");
    KelvoProp* reattached = Native<KelvoProp>("c");
    // Attaching an actor that is already attached detaches it first. With life span 0 that detach
    // destroys it, so neither q nor p ends up with a child.
    EXPECT_EQ(ErrorOf("c:AttachTo(q)"), "");
    EXPECT_TRUE(reattached->IsBeingDestroyed());
    EXPECT_FALSE(reattached->IsAttached());
    EXPECT_TRUE(Native<KelvoProp>("q")->Children().empty());
    EXPECT_TRUE(Native<KelvoProp>("p")->Children().empty());

    // A parent's destruction hands its children their life spans.
    EXPECT_EQ(ErrorOf("c = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:AttachTo(p, 2, '', 2.5) p:Destroy()"),
              "");
    // Destroying p detached c with its life span of 2.5: c survives, returns to network
    // distribution, and reports 2.5 both natively and from the script.
    KelvoProp* survivor = Native<KelvoProp>("c");
    EXPECT_FALSE(survivor->IsBeingDestroyed());
    EXPECT_FALSE(survivor->IsAttached());
    EXPECT_TRUE(survivor->IsNetworkDistributed());
    EXPECT_EQ(survivor->GetLifeSpan(), 2.5f);
    EXPECT_EQ(EvalString(kPackage, "return tostring(c:GetLifeSpan())"), "2.5");
}

TEST_F(ActorScriptTest, SideRulesRaiseTheirTexts)
{
    Load("p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
         "q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n");
    // Handed to the balancer, as a free actor of the world is.
    Native<KelvoProp>("p")->SetNetworkDistributed(true);
    struct Case
    {
        const char* code;
        const char* error; // "" when nothing is raised
    };
    // On the server, the client-only methods raise. SetNetworkAuthority succeeds on p, which was
    // made distributed above, and fails on q once q is attached. The argument count and type are
    // checked with their own texts.
    const Case onTheServer[] = {
        {"p:HasNetworkAuthority()", "Error on calling method 'HasNetworkAuthority': This method is client-side only!"},
        {"p:SetHighlightEnabled(true, 7)", "Error on calling method 'SetHighlightEnabled': This method is client-side only!"},
        {"p:GetVelocity()", "Error on calling method 'GetVelocity': This method is client-side only!"},
        {"p:GetBounds()", "Error on calling method 'GetBounds': This method is client-side only!"},
        {"p:SetNetworkAuthority()", ""},
        {"q:AttachTo(p) q:SetNetworkAuthority()",
         "Error on calling method 'SetNetworkAuthority': You cannot set the Network Ownership for this entity as it "
         "isn't being Network Distributed."},
        {"p:SetInitialLocation(Vector(4, 5, 6)) assert(p:GetInitialLocation() == Vector(4, 5, 6))", ""},
        {"p:AddImpulse()", "Incorrect number of arguments. Method 'AddImpulse'. Expected at least 1, got 0."},
        {"p:SetLifeSpan('x')", "Expected 'number', got 'string' in the 1st parameter."},
    };
    for (const Case& c : onTheServer)
    {
        SCOPED_TRACE(c.code);
        const std::string error = ErrorOf(c.code);
        if (*c.error == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The deprecated SetInitialLocation still works but leaves a warning, which is searched from
    // the start of the log.
    EXPECT_GE(FindLine("Using deprecated ':SetInitialLocation()'!"), 0);

    // An actor another side spawned: the spawned-here rule raises, visibility still applies.
    Native<KelvoProp>("p")->SetSpawnedHere(false);
    const char* authority =
        "You don't have authority to call this method on this side (maybe this was spawned by the server?)";
    // With SpawnedHere false, the actor counts as made on another side: location, life span and
    // attachment calls raise the authority text, while SetVisibility goes through and changes the
    // native flag.
    for (const char* code : {"p:SetLocation(Vector())", "p:GetLifeSpan()", "p:AttachTo(q)", "p:Detach()"})
        EXPECT_NE(ErrorOf(code).find(authority), std::string::npos) << code;
    EXPECT_EQ(ErrorOf("p:SetVisibility(false)"), "");
    EXPECT_FALSE(Native<KelvoProp>("p")->IsVisible());
    // Puts the flag back to its spawned-here state for the rest of the test and its teardown.
    Native<KelvoProp>("p")->SetSpawnedHere(true);
}

TEST_F(ActorScriptTest, MaterialsReachTheClientsAsTheEntityKeepsThem)
{
    Load("p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n");
    KelvoProp* prop = Native<KelvoProp>("p");
    const uint32_t id = prop->GetId();
    // SetMaterial's id is asked from the materialable part's own IdOf rather than computed with
    // ActorId.
    const uint8_t setMaterial = prop->KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial);

    // A vector parameter is a colour with alpha 0.
    EXPECT_EQ(ErrorOf("p:SetMaterialVectorParameter('p', Vector(1, 2, 3))"), "");
    std::vector<uint8_t> m =
        LastCall(id, prop->KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterialVectorParameter));
    // The message is the 12-byte header, a 4-byte length of the name, the 1-byte name "p", then
    // four floats from offset 17: the vector's three components and an alpha of 0.
    ASSERT_EQ(m.size(), 12u + 4u + 1u + 16u);
    float color[4];
    std::memcpy(color, m.data() + 17, sizeof color);
    EXPECT_EQ(color[0], 1.0f);
    EXPECT_EQ(color[1], 2.0f);
    EXPECT_EQ(color[2], 3.0f);
    EXPECT_EQ(color[3], 0.0f);
    EXPECT_EQ(prop->VectorParameters.at("p"), (Color{1, 2, 3, 0}));

    struct Case
    {
        const char* code;
        const char* sentText;
        int32_t index;
        const char* logged;
    };
    // SetMaterial's message is the header, a 4-byte text length, the text and a 4-byte index. A
    // name that does not resolve sends and stores an empty text. With no index given, the index is
    // -1, as it is for SetDefaultMaterial, whose number picks a built-in material: none gives the
    // masked one, and 2 and 3 the two translucent ones.
    const Case cases[] = {
        {"p:SetMaterial('kelvo-world::M_KelvoMasked', 2)", "kelvo-world::M_KelvoMasked", 2, nullptr},
        {"p:SetMaterial('kelvo-world::NoSuchMaterial')", "", -1, "Asset 'NoSuchMaterial' of type 'Material' not found"},
        {"p:SetDefaultMaterial()", "kelvo-world::M_KelvoMasked", -1,
         "Using deprecated ':SetDefaultMaterial()'! Please replace it with :SetMaterial()."},
        {"p:SetDefaultMaterial(2)", "kelvo-world::M_KelvoTranslucent", -1, nullptr},
        {"p:SetDefaultMaterial(3)", "kelvo-world::M_KelvoTranslucent_Depth", -1, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        const int from = static_cast<int>(ApiLogLines().size());
        EXPECT_EQ(ErrorOf(c.code), "");
        m = LastCall(id, setMaterial);
        const std::string text = c.sentText;
        ASSERT_EQ(m.size(), 12u + 4u + text.size() + 4u);
        EXPECT_EQ(std::string(m.begin() + 16, m.begin() + 16 + static_cast<std::ptrdiff_t>(text.size())), text);
        int32_t index = 0;
        std::memcpy(&index, m.data() + 16 + text.size(), 4);
        EXPECT_EQ(index, c.index);
        // Materials is keyed by the index, so the -1 cases are read back under key -1.
        EXPECT_EQ(prop->Materials.at(c.index), text);
        if (c.logged != nullptr)
        {
            EXPECT_GE(FindLine(c.logged, from), 0) << AllLines();
        }
        // Cleared so that the next case's LastCall cannot find this case's message if that case
        // sent none.
        recorder.messages.clear();
    }
}

TEST_F(ActorScriptTest, ConstructionChecksAndCountsItsAssets)
{
    Load();
    struct Case
    {
        const char* code;
        const char* kept;   // the mesh the prop keeps and sends
        const char* logged; // the resolver's report, or null
    };
    // A construction keeps a mesh only if it resolves. An empty path and an unknown pack asset
    // leave Mesh empty; a full engine path is kept with a deprecation warning; a pack reference is
    // kept and named in the spawn line.
    const Case cases[] = {
        {"p = Prop(Vector(), Rotator(), '')", "", "Failed to load asset of type 'StaticMesh'! The path was empty!"},
        {"p = Prop(Vector(), Rotator(), 'kelvo-world::NotAMesh')", "",
         "Asset 'NotAMesh' of type 'StaticMesh' not found in"},
        {"p = Prop(Vector(), Rotator(), '/Game/Some/Path')", "/Game/Some/Path",
         "Using deprecated way of loading assets with full paths (/Game/Some/Path)."},
        {"p = Prop(Vector(1, 2, 3), Rotator(), 'kelvo-world::SM_Cube')", "kelvo-world::SM_Cube",
         "Spawning 'Prop' #"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        const int from = static_cast<int>(ApiLogLines().size());
        EXPECT_EQ(ErrorOf(c.code), "");
        EXPECT_EQ(Native<KelvoProp>("p")->Mesh, c.kept);
        EXPECT_GE(FindLine(c.logged, from), 0) << AllLines();
    }
    // The spawn line names the mesh, and only a pack reference counts as in use.
    EXPECT_GE(FindLine("- (kelvo-world::SM_Cube) - L(1.0, 2.0, 3.0) - R(0.0, 0.0, 0.0)."), 0) << AllLines();
    // Only the pack reference counts as used: the full path is kept but not listed, and the failed
    // constructions add nothing.
    EXPECT_EQ(g_UsedAssets, std::vector<std::string>{"kelvo-world::SM_Cube"});
    EXPECT_TRUE(g_RequirementsDirty);

    // Every class checks its references with its kinds: a sound where a mesh belongs is refused.
    g_RequirementsDirty = false;
    EXPECT_EQ(ErrorOf("v = Vehicle(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')"), "");
    EXPECT_EQ(ErrorOf("ch = Character(Vector(), Rotator(), 'kelvo-world::SM_Cube')"), "");
    EXPECT_EQ(Native<KelvoVehicle>("v")->Mesh, "kelvo-world::SK_Mannequin");
    // The Character was given a static mesh where its mesh belongs, which is refused: Mesh stays
    // empty, while its death sound still takes its default.
    EXPECT_EQ(Native<KelvoCharacter>("ch")->Mesh, "");
    EXPECT_EQ(Native<KelvoCharacter>("ch")->DeathSound, "kelvo-world::A_Male_01_Death");
    EXPECT_TRUE(g_RequirementsDirty);

    // The last user of a reference going takes it off the list.
    const auto used = [] { return std::count(g_UsedAssets.begin(), g_UsedAssets.end(), "kelvo-world::SM_Cube"); };
    EXPECT_EQ(ErrorOf("q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')"), "");
    EXPECT_EQ(ErrorOf("p:Destroy()"), "");
    EXPECT_EQ(used(), 1);
    g_RequirementsDirty = false;
    EXPECT_EQ(ErrorOf("q:Destroy()"), "");
    EXPECT_EQ(used(), 0);
    EXPECT_TRUE(g_RequirementsDirty);
}

TEST_F(ActorScriptTest, ItemsTakeTheMeshKindTheirModelNeeds)
{
    Load();
    // A melee weapon shows a skeletal mesh on an invisible static one; a weapon the other way round.
    EXPECT_EQ(ErrorOf("m = Melee(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')"), "");
    auto* melee = Native<KelvoMelee>("m");
    EXPECT_EQ(melee->ItemMesh, "kelvo-world::SM_None");
    // The skeletal mesh moves under the "default" key of the attached skeletal meshes; the weapon
    // case below mirrors this with a static mesh and SK_None.
    EXPECT_EQ(melee->AttachedSkeletalMeshes.at("default"), "kelvo-world::SK_Mannequin");
    EXPECT_GE(FindLine("Using SkeletalMesh on Melee. This will use an invisible StaticMesh (SM_None) as main model "
                       "and add the SkeletalMesh as an AttachedSkeletalMesh (kelvo-world::SK_Mannequin) instead."),
              0);

    EXPECT_EQ(ErrorOf("w = Weapon(Vector(), Rotator(), 'kelvo-world::SM_Cube')"), "");
    auto* weapon = Native<KelvoWeapon>("w");
    EXPECT_EQ(weapon->ItemMesh, "kelvo-world::SK_None");
    ASSERT_EQ(weapon->AttachedStaticMeshes.count("default"), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(weapon->AttachedStaticMeshes.at("default").Image),
                 "kelvo-world::SM_Cube");
    // A weapon given a skeletal mesh keeps it as its own mesh and attaches nothing.
    EXPECT_EQ(ErrorOf("w2 = Weapon(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')"), "");
    EXPECT_EQ(Native<KelvoWeapon>("w2")->ItemMesh, "kelvo-world::SK_Mannequin");
    EXPECT_TRUE(Native<KelvoWeapon>("w2")->AttachedStaticMeshes.empty());

    // The grenade's built-in explosion is kept as it is and not counted; its mesh and sound are.
    EXPECT_EQ(ErrorOf("g = Grenade(Vector(), Rotator())"), "");
    EXPECT_EQ(Native<KelvoGrenade>("g")->Particle, "kelvo-world::P_Grenade_Special");
    const auto listed = [](const char* reference) {
        return std::count(g_UsedAssets.begin(), g_UsedAssets.end(), reference);
    };
    // listed counts entries of g_UsedAssets: the grenade's particle appears 0 times, while its
    // mesh and its explosion sound appear once each.
    EXPECT_EQ(listed("kelvo-world::P_Grenade_Special"), 0);
    EXPECT_EQ(listed("kelvo-world::SM_Grenade_G67"), 1);
    EXPECT_EQ(listed("kelvo-world::A_Explosion_Large"), 1);

    // Optional sounds may be empty without a report; a required mesh may not.
    EXPECT_EQ(ErrorOf("v = Vehicle(Vector(), Rotator(), '')"), "");
    // The vehicle's empty path skips its optional sounds silently; the only report is the one for
    // the missing skeletal mesh.
    EXPECT_EQ(FindLine("Failed to load asset of type 'Sound'!"), -1);
    EXPECT_GE(FindLine("Failed to load asset of type 'SkeletalMesh'! The path was empty!"), 0);
}

// The table of the shared actor methods: each one called once with valid arguments on every actor
// class, and each either changes what its getter reads, sends its method, or raises its text.
TEST_F(ActorScriptTest, EveryActorMethodOfEveryActorClassIsCallable)
{
    // How each method proves it ran: a check after the call, a method id sent, or a raised text.
    struct Call
    {
        const char* name;
        const char* code;  // x is the actor, o another actor
        const char* check; // Lua expression that must be true afterwards ("" for none)
        int sends;         // actor method sent (-1 none)
        const char* raises;
    };
    const char* client = "This method is client-side only!";
    // The cases run in this order on one actor and share its state. SetInitialLocation, SetScale,
    // SetCollision and SetLifeSpan feed the getters listed after them. AttachTo snaps x onto o and
    // Detach frees it again, so the attachment getters read empty while GetLocation reads o's
    // location. SetNetworkAuthority(nil, 500) sets the cooldown that is read natively at the end.
    const Call calls[] = {
        {"IsBeingDestroyed", "r = x:IsBeingDestroyed()", "r == false", -1, nullptr},
        {"IsNetworkDistributed", "r = x:IsNetworkDistributed()", "type(r) == 'boolean'", -1, nullptr},
        {"HasNetworkAuthority", "x:HasNetworkAuthority()", "", -1, client},
        {"AddImpulse", "x:AddImpulse(Vector(1, 0, 0))", "", static_cast<int>(Method::AddImpulse), nullptr},
        {"SetForce", "x:SetForce(Vector(1, 0, 0))", "", static_cast<int>(Method::SetForce), nullptr},
        {"SetRelativeRotation", "x:AttachTo(o) x:SetRelativeRotation(Rotator(0, 5, 0)) x:Detach()", "",
         static_cast<int>(Method::SetRelativeRotation), nullptr},
        {"SetRelativeLocation", "x:AttachTo(o) x:SetRelativeLocation(Vector(0, 5, 0)) x:Detach()", "",
         static_cast<int>(Method::SetRelativeLocation), nullptr},
        {"SetInitialLocation", "x:SetInitialLocation(Vector(1, 2, 3))", "x:GetInitialLocation() == Vector(1, 2, 3)",
         -1, nullptr},
        {"SetLocation", "x:SetLocation(Vector(7, 8, 9))", "x:GetLocation() == Vector(7, 8, 9)",
         static_cast<int>(Method::SetLocation), nullptr},
        {"SetRotation", "x:SetRotation(Rotator(0, 45, 0))", "x:GetRotation().Yaw == 45",
         static_cast<int>(Method::SetRotation), nullptr},
        {"SetScale", "x:SetScale(Vector(2, 2, 2))", "x:GetScale() == Vector(2, 2, 2)",
         static_cast<int>(Method::SetScale), nullptr},
        {"SetCollision", "x:SetCollision(7)", "x:GetCollision() == 7", static_cast<int>(Method::SetCollision),
         nullptr},
        {"SetGravityEnabled", "x:SetGravityEnabled(true)", "", -1, nullptr},
        {"SetVisibility", "x:SetVisibility(false)", "", static_cast<int>(Method::SetVisibility), nullptr},
        {"TranslateTo", "x:TranslateTo(Vector(1, 1, 1), 2)", "", static_cast<int>(Method::TranslateTo), nullptr},
        {"RotateTo", "x:RotateTo(Rotator(0, 1, 0), 2)", "", static_cast<int>(Method::RotateTo), nullptr},
        {"AttachTo", "x:AttachTo(o)", "x:GetAttachedTo() == o", static_cast<int>(Method::AttachTo), nullptr},
        {"Detach", "x:Detach()", "x:GetAttachedTo() == nil", static_cast<int>(Method::Detach), nullptr},
        {"GetAttachedEntities", "r = x:GetAttachedEntities()", "#r == 0", -1, nullptr},
        {"GetAttachedTo", "r = x:GetAttachedTo()", "r == nil", -1, nullptr},
        {"GetInitialLocation", "r = x:GetInitialLocation()", "r == Vector(1, 2, 3)", -1, nullptr},
        {"SetHighlightEnabled", "x:SetHighlightEnabled(true)", "", -1, client},
        {"GetVelocity", "x:GetVelocity()", "", -1, client},
        {"GetBounds", "x:GetBounds()", "", -1, client},
        {"GetScale", "r = x:GetScale()", "r == Vector(2, 2, 2)", -1, nullptr},
        // The attachment above snapped the actor to o: its stored placement is o's.
        {"GetLocation", "r = x:GetLocation()", "r == o:GetLocation()", -1, nullptr},
        {"GetRotation", "r = x:GetRotation()", "r.Yaw == o:GetRotation().Yaw", -1, nullptr},
        {"GetCollision", "r = x:GetCollision()", "r == 7", -1, nullptr},
        {"IsGravityEnabled", "r = x:IsGravityEnabled()", "type(r) == 'boolean'", -1, nullptr},
        {"IsInWater", "r = x:IsInWater()", "r == false", -1, nullptr},
        {"SetNetworkAuthority", "x:SetNetworkAuthority(nil, 500)", "", -1, nullptr},
        {"SetLifeSpan", "x:SetLifeSpan(30)", "x:GetLifeSpan() == 30", -1, nullptr},
        {"GetLifeSpan", "r = x:GetLifeSpan()", "r == 30", -1, nullptr},
    };
    // The table must hold exactly as many entries as there are shared actor methods, so a method
    // added to the registration without a case fails here first.
    ASSERT_EQ(std::size(calls), kelvo::api::kActorMethodCount);
    // o is the fixed partner for the attachment calls and stays alive across every class.
    Load("o = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n");

    for (const Spawn& s : kActorSpawns)
    {
        SCOPED_TRACE(s.cls);
        ASSERT_EQ(ErrorOf(std::string("x = ") + s.code), "") << AllLines();
        auto* actor = Native<KelvoActor>("x");
        ASSERT_NE(actor, nullptr);
        // The registration walk: the class holds every actor method, in the documented order.
        KelvoPackage* package = FindLoadedPackage(kPackage);
        kelvo::scripting::IClass* cls = nullptr;
        for (const auto& c : package->GetEngine()->GetRootNamespace().classes)
            if (c->GetName() == s.cls)
                cls = c.get();
        ASSERT_NE(cls, nullptr);
        std::vector<std::string> names;
        for (const auto& f : cls->GetFunctions())
            names.push_back(f->GetName());
        // The actor methods need not start the class's list; they must appear as one run, in table
        // order, from IsBeingDestroyed on. The bound check before each read keeps a short list
        // from being read past its end.
        auto first = std::find(names.begin(), names.end(), "IsBeingDestroyed");
        ASSERT_NE(first, names.end());
        for (std::size_t i = 0; i < std::size(calls); ++i)
        {
            ASSERT_LT(static_cast<std::size_t>(first - names.begin()) + i, names.size());
            EXPECT_EQ(*(first + static_cast<std::ptrdiff_t>(i)), calls[i].name);
        }

        for (const Call& c : calls)
        {
            SCOPED_TRACE(c.name);
            const std::size_t mark = Mark();
            const std::string error = ErrorOf(c.code);
            if (c.raises != nullptr)
            {
                // A refusal must match exactly: the standard prefix with the method's name, then
                // the side text.
                EXPECT_EQ(error, std::string("Error on calling method '") + c.name + "': " + c.raises);
                continue;
            }
            EXPECT_EQ(error, "");
            if (*c.check != '\0')
            {
                // The check is turned into text by tostring in Lua, so only a real true passes,
                // not any value that is merely truthy.
                EXPECT_EQ(EvalString(kPackage, std::string("return tostring(") + c.check + ")"), "true") << c.check;
            }
            if (c.sends >= 0)
            {
                const std::vector<uint8_t> sent = MethodsSince(mark, actor->GetId());
                const uint8_t wanted = ActorId(static_cast<Method>(c.sends));
                // The wanted id only has to be among the messages sent, since the attach and
                // detach cases also send other calls.
                EXPECT_NE(std::find(sent.begin(), sent.end(), wanted), sent.end());
            }
        }
        // Gravity and authority: the state they change, read natively.
        EXPECT_EQ(actor->GetAuthorityCooldown(), 500);
        // x is destroyed so that the next class's x starts as a fresh actor, with o again free of
        // children.
        EXPECT_EQ(ErrorOf("x:Destroy()"), "");
    }
}

// The built-in script methods that stand over native ones (their names read from each class's
// table of replaced natives) reach the native method in a tail call as in any other call; a class
// without the native method says so instead of doing nothing.
TEST_F(ActorScriptTest, BuiltinShadowMethodsReachTheirNativeInATailCall)
{
    // Per shadowed name: the call on x (a free actor) and the method it sends.
    const std::map<std::string, std::pair<std::string, Method>> shadowed = {
        {"TranslateTo", {"x:TranslateTo(Vector(1, 2, 3), 2)", Method::TranslateTo}},
    };
    // The actor classes, and the two entity classes that are no actors.
    std::vector<Spawn> classes(std::begin(kActorSpawns), std::end(kActorSpawns));
    // Cable and Player are not actors. Player.GetAll()[1] needs a joined player, which Join(8)
    // provides before the loop reads it.
    classes.push_back({"Cable", "Cable(Vector())"});
    classes.push_back({"Player", "Player.GetAll()[1]"});
    // Names lists the keys of a class's __native_replaced table, read with rawget, sorted and
    // joined by commas, so the loop sees them in a fixed order.
    Load("function Names(C) local t = {} for k in pairs(rawget(C, '__native_replaced') or {}) do t[#t + 1] = k end "
         "table.sort(t) return table.concat(t, ',') end\n");
    Join(8, "ann");
    for (const auto& [cls, spawn] : classes)
    {
        SCOPED_TRACE(cls);
        const std::string names = EvalString(kPackage, std::string("return Names(") + cls + ")");
        ASSERT_FALSE(names.empty());
        ASSERT_EQ(ErrorOf(std::string("x = ") + spawn), "");
        // Splits the comma list. For "A,B", the first pass takes 0 to 1; the second finds no comma
        // and takes up to the end at 3; from then becomes 4, past the size, which ends the loop.
        for (std::size_t from = 0; from <= names.size();)
        {
            const std::size_t comma = std::min(names.find(',', from), names.size());
            const std::string name = names.substr(from, comma - from);
            from = comma + 1;
            SCOPED_TRACE(name);
            const auto found = shadowed.find(name);
            // Every shadowed name needs a case in the map, so a new built-in shadow method fails
            // the test until a case is written for it.
            ASSERT_NE(found, shadowed.end()) << "a shadowed method without a case";
            const auto& [call, method] = found->second;
            // A class counts as having the native method when its __function table holds the name.
            const bool native = EvalString(kPackage, std::string("return tostring(") + cls + ".__function." + name +
                                                         " ~= nil)") == "true";
            for (const bool tail : {true, false})
            {
                SCOPED_TRACE(tail ? "tail call" : "plain call");
                const std::size_t mark = Mark();
                // The tail form returns the call's result directly, and the plain form calls and
                // then returns nothing, so both call shapes are tried.
                const std::string error = ErrorOf(tail ? "return " + call : call + " return");
                if (!native)
                {
                    EXPECT_NE(error.find(std::string(cls) + " has no native method '" + name + "'."),
                              std::string::npos)
                        << error;
                    continue;
                }
                EXPECT_EQ(error, "");
                const std::vector<uint8_t> sent = MethodsSince(mark, Native<KelvoActor>("x")->GetId());
                // Exactly one send per call: the shadow method reaches the native method once,
                // neither skipping it nor sending twice.
                EXPECT_EQ(std::count(sent.begin(), sent.end(), ActorId(method)), 1);
            }
        }
    }
    // The case as scripts meet it: an attached actor's refusal is logged from a tail call too.
    ASSERT_EQ(ErrorOf("a = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') "
                      "b = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') b:AttachTo(a, 0)"),
              "");
    const int from = static_cast<int>(ApiLogLines().size());
    // b was attached with rule 0, so the translate is refused and logged even when it is reached
    // in a tail call.
    EXPECT_EQ(ErrorOf("return b:TranslateTo(Vector(1, 1, 1), 1)"), "");
    EXPECT_GE(FindLine("Can't Translate an Actor if it's attached!", from), 0) << AllLines();
}

TEST_F(ActorScriptTest, MaterialAndAttachedMeshFamiliesOnTheirClasses)
{
    Load("o = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n");
    struct Owner
    {
        const char* code;
        bool attached; // carries the attached-mesh family
    };
    const Owner owners[] = {
        {"Cable(Vector())", false},
        {"Character(Vector(), Rotator())", true},
        {"Grenade(Vector(), Rotator())", true},
        {"Light(Vector(), Rotator())", false},
        {"Melee(Vector(), Rotator(), 'kelvo-world::SM_Cube')", true},
        {"Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')", false},
        {"StaticMesh(Vector(), Rotator(), 'kelvo-world::SM_Cube')", false},
        {"TextRender(Vector(), Rotator(), 'text')", false},
        {"Vehicle(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')", true},
        {"Weapon(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')", true},
    };
    for (const Owner& owner : owners)
    {
        SCOPED_TRACE(owner.code);
        ASSERT_EQ(ErrorOf(std::string("x = ") + owner.code), "") << AllLines();
        auto* materials = Native<KelvoMaterialable>("x");
        ASSERT_NE(materials, nullptr);
        EXPECT_EQ(ErrorOf("x:SetMaterial('kelvo-world::M_KelvoMasked', 1) x:SetMaterialScalarParameter('s', 2) "
                          "x:SetMaterialTextureParameter('t', 'tex') x:SetMaterialColorParameter('c', Color(1, 0, 0, 1)) "
                          "x:SetPhysicalMaterial('kelvo-world::M_KelvoMasked') x:ResetMaterial(1)"),
                  "");
        // ResetMaterial(1) undoes the SetMaterial at index 1, so index 1 is absent afterwards,
        // while the parameters set in the same chunk stay.
        EXPECT_EQ(materials->Materials.count(1), 0u);
        EXPECT_EQ(materials->ScalarParameters.at("s"), 2.0f);
        EXPECT_EQ(materials->TextureParameters.at("t"), "tex");
        EXPECT_EQ(materials->VectorParameters.at("c"), (Color{1, 0, 0, 1}));
        EXPECT_EQ(materials->PhysicalMaterial, "kelvo-world::M_KelvoMasked");
        // The attached-mesh calls run as one chunk; on a class without that family the first call
        // fails on a nil method, and that is the text checked below.
        const std::string meshes = ErrorOf("x:AddStaticMeshAttached('a', 'kelvo-world::SM_Cube', 'hand') "
                                           "x:AddSkeletalMeshAttached('b', 'kelvo-world::SK_Mannequin') "
                                           "x:RemoveSkeletalMeshAttached('b')");
        if (owner.attached)
        {
            EXPECT_EQ(meshes, "");
            auto* attachable = Native<KelvoAttachable>("x");
            ASSERT_NE(attachable, nullptr);
            EXPECT_EQ(attachable->AttachedStaticMeshes.count("a"), 1u);
            // b was added and then removed, leaving no skeletal mesh, while a stays under its key.
            EXPECT_TRUE(attachable->AttachedSkeletalMeshes.empty());
            attachable->HideBone("head");
            EXPECT_TRUE(attachable->IsBoneHidden("head"));
            // Bone names compare case-sensitively: hiding "head" does not hide "Head".
            EXPECT_FALSE(attachable->IsBoneHidden("Head"));
        }
        else
            EXPECT_NE(meshes.find("attempt to call a nil value (method 'AddStaticMeshAttached')"), std::string::npos)
                << meshes;
        EXPECT_EQ(ErrorOf("x:Destroy()"), "");
    }
}

// Which classes the authority balancer may hand to players, from their construction on: a free
// object of such a class goes to a player who joins after it was made, and its script may move it
// to a player itself; the others stay with the server.
TEST_F(ActorScriptTest, FreshObjectsOfTheDistributedClassesAreHandedToAJoinedPlayer)
{
    // Gives distinct globals x0, x1 and so on, so that every object made stays reachable from the
    // script.
    const auto Global = [](std::size_t i) {
        std::string name = "x";
        name += std::to_string(i);
        return name;
    };
    Load();
    struct Case
    {
        const char* code;
        bool distributed;
        bool actorMethods = true; // the cable's script class has none of the actor methods
    };
    const Case cases[] = {
        {"Cable(Vector())", false, false},
        {"Character(Vector(), Rotator())", true},
        {"Grenade(Vector(), Rotator())", true},
        {"Light(Vector(), Rotator())", false},
        {"Melee(Vector(), Rotator(), 'kelvo-world::SM_Cube')", true},
        {"Particle(Vector(), Rotator(), 'kelvo-world::P_Grenade_Special')", false},
        {"Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')", true},
        {"StaticMesh(Vector(), Rotator(), 'kelvo-world::SM_Cube')", true},
        {"TextRender(Vector(), Rotator(), 'text')", true},
        {"Trigger(Vector(), Rotator(), Vector(10, 10, 10))", false},
        {"Vehicle(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')", true},
        {"Weapon(Vector(), Rotator(), 'kelvo-world::SK_Mannequin')", true},
    };
    // Made while nobody is playing: the server keeps them all.
    std::vector<KelvoActor*> made;
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const std::string name = Global(i);
        ASSERT_EQ(ErrorOf(name + " = " + cases[i].code), "") << cases[i].code;
        made.push_back(Native<KelvoActor>(name));
        ASSERT_NE(made.back(), nullptr) << cases[i].code;
        // With no player joined there is no one to hand authority to, so every object's authority
        // player is 0.
        EXPECT_EQ(made.back()->GetAuthorityPlayer(), 0u) << cases[i].code;
    }
    KelvoPlayerController* player = Join(7, "ann");
    // The balancer runs once after the join; only then are the distributed classes handed to the
    // joined player.
    kelvo::network::AuthorityPass();
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].code);
        const std::string name = Global(i);
        EXPECT_EQ(made[i]->IsNetworkDistributed(), cases[i].distributed);
        EXPECT_EQ(made[i]->GetAuthorityPlayer(), cases[i].distributed ? player->GetPlayerId() : 0u);
        // The cable's script class lacks IsNetworkDistributed and SetNetworkAuthority, so only its
        // native state is checked.
        if (!cases[i].actorMethods)
            continue;
        EXPECT_EQ(EvalString(kPackage, "return tostring(" + name + ":IsNetworkDistributed())"),
                  cases[i].distributed ? "true" : "false");
        // Handing authority to the one joined player works for the distributed classes and raises
        // kNotNetworkDistributed for the rest.
        const std::string handOver = ErrorOf(name + ":SetNetworkAuthority(Player.GetAll()[1])");
        if (cases[i].distributed)
        {
            EXPECT_EQ(handOver, "");
        }
        else
        {
            EXPECT_NE(handOver.find(kelvo::api::kNotNetworkDistributed), std::string::npos) << handOver;
        }
    }
}

TEST_F(ActorScriptTest, WalkingOrdersOfACharacterThatWalksByItself)
{
    // The MoveCompleted subscription records each reported result as text in completed, so the
    // test can read which reports reached the scripts.
    Load("ch = Character(Vector(), Rotator())\n"
         "t = Prop(Vector(150, 0, 0), Rotator(), 'kelvo-world::SM_Cube')\n"
         "completed = {}\n"
         "Character.Subscribe('MoveCompleted', function(c, ok) completed[#completed + 1] = tostring(ok) end)\n");
    auto* character = Native<KelvoCharacter>("ch");
    auto* target = Native<KelvoProp>("t");
    ASSERT_NE(character, nullptr);
    // A character is handed out by the balancer from its construction on.
    EXPECT_TRUE(character->IsNetworkDistributed());
    const uint32_t id = character->GetId();
    const uint8_t moveTo = character->KelvoAI::IdOf(KelvoAI::Method::MoveTo);
    const uint8_t completedId = character->KelvoAI::IdOf(KelvoAI::Method::OnMoveCompleted);
    const uint8_t stop = character->KelvoAI::IdOf(KelvoAI::Method::StopMovement);

    // Following with radius 100: 150 away is close enough, 250 away gives a new order.
    std::size_t mark = Mark();
    // The follow is started natively; it sends nothing at once and only records the followed id.
    character->Follow(target->GetId(), 100.0f, false, true, 1.0f);
    EXPECT_TRUE(MethodsSince(mark, id).empty());
    EXPECT_EQ(character->GetFollowed(), target->GetId());
    // Moving the target to 250 puts it beyond the radius, so the next follow check has to issue an
    // order.
    target->SetLocation(Vector{250, 0, 0}, true);
    // The follow check runs every interval: ticks of 0.4 s reach it on the third.
    for (int tick = 1; tick <= 3; ++tick)
    {
        mark = Mark();
        kelvo::entities::EntityTick(0.4f);
        // Three ticks of 0.4 s make 1.2 s, while two make only 0.8 s; only the third tick's check
        // sends the order.
        EXPECT_EQ(MethodsSince(mark, id).size(), tick == 3 ? 1u : 0u) << tick;
    }
    EXPECT_TRUE(character->IsMoving());
    EXPECT_EQ(character->GetMoveTarget(), (Vector{250, 0, 0}));
    // The order carries the radius after the packed location.
    const std::vector<uint8_t> order = LastCall(id, moveTo);
    ASSERT_GT(order.size(), 16u);
    float radius = 0;
    // The radius is the order's last four bytes, read as a float.
    std::memcpy(&radius, order.data() + order.size() - 4, 4);
    EXPECT_EQ(radius, 100.0f);

    // A client's report: only the exact target counts; a failure ends the follow (stop on failure).
    struct Report
    {
        Vector location;
        bool success;
        bool counts;
    };
    const Report reports[] = {
        {{250.001f, 0, 0}, true, false},
        {{250, 0, 0}, false, true},
        {{250, 0, 0}, true, false}, // nothing is under way any more
    };
    for (const Report& r : reports)
    {
        mark = Mark();
        // A report's arguments are the reached location as three floats in 12 bytes, then one byte
        // for success.
        uint8_t args[13];
        std::memcpy(args, &r.location, 12);
        args[12] = r.success ? 1 : 0;
        // Fed in the way a client's report arrives. A report that counts is sent on with the
        // completion id; one that does not count sends nothing.
        character->InvokeNetworkMethod(0, completedId, args, true);
        const std::vector<uint8_t> sent = MethodsSince(mark, id);
        EXPECT_EQ(sent, r.counts ? std::vector<uint8_t>{completedId} : std::vector<uint8_t>{});
    }
    // Only the failing report reached the script handlers, so completed holds the single text
    // false.
    EXPECT_EQ(EvalString(kPackage, "return table.concat(completed, ',')"), "false");
    EXPECT_FALSE(character->IsMoving());
    // The failure also ended the follow, clearing the followed id to 0.
    EXPECT_EQ(character->GetFollowed(), 0u);

    // A plain order and its stop reach the clients, the stop even when idle.
    mark = Mark();
    character->MoveTo(Vector{10, 0, 0}, 5.0f);
    character->StopMovement();
    character->StopMovement();
    // StopMovement sends even when no move is under way, so the second stop is sent too.
    EXPECT_EQ(MethodsSince(mark, id), (std::vector<uint8_t>{moveTo, stop, stop}));

    // A character in ragdoll takes no order.
    character->Record.Ragdoll = true;
    mark = Mark();
    character->MoveTo(Vector{10, 0, 0}, 5.0f);
    EXPECT_TRUE(MethodsSince(mark, id).empty());
}
} // namespace
