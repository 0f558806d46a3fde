// Value messages (kind 6) reaching a client: through the client's dispatcher to its provider, which
// stores the value on the entity as the scripts' own SetValue does and fires "ValueChange" there.
#include "../api/ApiTestSupport.h"

#include "client/ClientHooks.h"
#include "client/KelvoClient.h"
#include "entities/EntityHooks.h"
#include "network/MessageKinds.h"
#include "network/ScriptWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kelvo::test;
using kelvo::network::NetWriter;

// Outside the anonymous namespace: the tests derive from it.
class ClientValues : public ApiTest
{
protected:
    void SetUp() override
    {
        // The packages here make their props as a server's would: a client that loaded a map
        // earlier in this process left the script API in the client's form.
        kelvo::client::UseClientSideRegistration(false);
        ApiTest::SetUp();
        // Entity ids read from the network resolve through the entity model, as in the program.
        kelvo::entities::InstallEntityHooks();
        kelvo::client::InstallClientHooks();
        client = std::make_unique<kelvo::client::KelvoClient>(76561190000000009ull);
    }
    void TearDown() override
    {
        client.reset();
        ApiTest::TearDown();
        kelvo::network::ResetHooks();
    }
    // {6, entity id, key, value}, cut to `keep` bytes when given.
    void Feed(uint32_t entityId, const std::string& key, const ScriptValue& value, size_t keep = SIZE_MAX)
    {
        std::vector<uint8_t> bytes(4096);
        NetWriter w(bytes.data(), bytes.size());
        w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::SetValue));
        w.WriteU32(entityId);
        w.WriteString(key);
        kelvo::network::WriteScriptValue(w, value);
        bytes.resize(std::min(keep, w.Size()));
        client->HandlePacket(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    uint32_t Id(const char* global) { return static_cast<uint32_t>(EvalInt("vals", std::string("return ") + global + ":GetID()")); }

    std::unique_ptr<kelvo::client::KelvoClient> client;
};

namespace
{
// The package holds two props and writes every "ValueChange" it hears into `seen`.
constexpr const char* kScript = "seen = ''\n"
                                "P = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
                                "Q = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
                                "Prop.Subscribe('ValueChange', function(p, k, v)\n"
                                "  seen = seen .. (p == P and 'P' or '?') .. ':' .. k .. '=' .. (v == Q and 'Q' or tostring(v)) .. ';'\n"
                                "end)\n";
} // namespace

TEST_F(ClientValues, AValueFromTheServerIsStoredAndHeardAndNilRemovesIt)
{
    ASSERT_NE(LoadScript("vals", kScript), nullptr) << AllLines();
    const uint32_t p = Id("P");
    const uint32_t q = Id("Q");
    struct Case
    {
        const char* key;
        std::function<ScriptValue()> value;
        const char* read;  // what the script reads back with P:GetValue(key)
        const char* heard; // what its "ValueChange" handler was given
    };
    const std::vector<Case> cases = {
        {"late", [] { return ScriptValue::String("hello"); }, "hello", "P:late=hello;"},
        {"hp", [] { return ScriptValue::Integer(41); }, "41", "P:hp=41;"},
        // An entity travels as its id and reads back as that entity's object.
        {"other", [q] { return ScriptValue::Deferred(static_cast<int32_t>(q)); }, "Q", "P:other=Q;"},
        {"late", [] { return ScriptValue(); }, "nil", "P:late=nil;"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        Eval("vals", "seen = ''");
        Feed(p, c.key, c.value());
        EXPECT_EQ(EvalString("vals", std::string("local v = P:GetValue('") + c.key +
                                         "') return v == Q and 'Q' or tostring(v)"),
                  c.read);
        EXPECT_EQ(EvalString("vals", "return seen"), c.heard);
    }
    // The removal took the key away: only the other keys stay.
    EXPECT_EQ(EvalString("vals", "local n = 0 for k in pairs(__EntityValues[P]) do n = n + 1 end return tostring(n)"),
              "2");
    EXPECT_EQ(FindLine("No provider for the hook"), -1) << AllLines();
}

TEST_F(ClientValues, AnUnknownEntityOrACutMessageChangesNothing)
{
    ASSERT_NE(LoadScript("vals", kScript), nullptr) << AllLines();
    const uint32_t p = Id("P");

    Feed(p + 100, "late", ScriptValue::String("hello"));
    EXPECT_NE(FindLine("Packet received for a non-existing entity! Maybe it wasn't yet instantiated! (SetValue)"), -1)
        << AllLines();

    // Cut inside the value's text: the dispatcher reports it, nothing is stored.
    Feed(p, "late", ScriptValue::String("hello"), 1 + 4 + 4 + 4 + 1 + 4 + 2);
    EXPECT_NE(FindLine("Dropped a network message of kind 6"), -1) << AllLines();
    EXPECT_EQ(EvalString("vals", "return tostring(P:GetValue('late'))"), "nil");
    EXPECT_EQ(EvalString("vals", "return seen"), "");
}
