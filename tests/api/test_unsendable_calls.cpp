// Script calls whose message cannot be sent. Every method and static function the server registers
// and every constructor, given a text too big for the outgoing buffer in each position that takes
// a text or a value: either the call is a script error that sends and changes nothing, or it
// returns normally with nothing dropped for its size and every entity's spawn message still
// fitting. A call added later that sends a caller's text unchecked fails here too.
#include "ApiTestSupport.h"
#include "ArgumentSweep.h"

#include "entities/EntityRegistry.h"
#include "entities/EntityValues.h"
#include "scripting/api/ScriptConstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace kelvo::test;
using kelvo::network::kPacketBufferSize;

constexpr const char* kUnsendablePackage = "unsendable";

// Fresh entities of every class for each call, so what one call did never decides the next: the
// method's own entity and, apart from it, the entities it is given.
// Two sizes of text: Huge no message can carry; Near a call's own message can, but not the spawn
// message of an entity that keeps it.
const std::string kUnsendableWorld = std::string(kEntityMakers) + R"(
live, own = {}, {}
Huge = string.rep('s', 1100000)
Near = string.rep('n', )" + std::to_string(kPacketBufferSize - 256) + R"()
function Fresh()
    for _, set in ipairs({live, own}) do
        for name, entity in pairs(set) do
            if name ~= 'Player' and entity:IsValid() then entity:Destroy() end
        end
        for name, make in pairs(Makers) do set[name] = make() end
    end
    own.Player = live.Player
    return ''
end
)";

// Counts what leaves, and answers a call to one player as delivered, so that the calls addressed to
// a player get as far as sending.
class CountingSink final : public kelvo::network::MessageSink
{
  public:
    void Broadcast(const uint8_t*, uint32_t, int32_t) override { ++sent; }
    int32_t SendToClient(uint32_t, const uint8_t*, uint32_t, int32_t) override
    {
        ++sent;
        return 1;
    }
    std::size_t sent = 0;
};

class UnsendableCallTest : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        kelvo::network::SetMessageSink(&sink);
        ASSERT_NE(LoadScript(kUnsendablePackage, kUnsendableWorld), nullptr) << AllLines();
    }
    static std::string Run(const std::string& code) { return EvalString(kUnsendablePackage, code); }

    // A world for one call: fresh entities, and a joined player (a call may have sent the last one away).
    void Prepare()
    {
        if (Run("return tostring(live.Player ~= nil and live.Player:IsValid())") != "true")
        {
            Join(nextPlayer_, "p" + std::to_string(nextPlayer_));
            ++nextPlayer_;
            ASSERT_EQ(Run("local all = Player.GetAll() live.Player = all[#all] return ''"), "");
        }
        ASSERT_EQ(Run("return Fresh()"), "");
        kelvo::entities::ProcessPendingDestroys();
    }

    // What a call may change: every entity's spawn message.
    static std::map<uint32_t, std::vector<uint8_t>> World()
    {
        std::map<uint32_t, std::vector<uint8_t>> world;
        std::vector<uint8_t> buffer(4 * kPacketBufferSize);
        for (const auto& [id, entity] : g_Entities)
        {
            kelvo::network::NetWriter w(buffer.data(), buffer.size());
            entity->WriteSpawnMessage(w);
            world[id].assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(w.Size()));
        }
        return world;
    }

    // Runs one call and checks it: a script error that sent and changed nothing, or a normal return
    // with nothing refused for its size and every spawn message still fitting. Returns the result.
    std::string Check(const std::string& call)
    {
        SCOPED_TRACE(call);
        Prepare();
        const auto before = World();
        const std::size_t sent = sink.sent;
        const std::size_t lines = ApiLogLines().size();
        const std::string result = Run("return Try(function() " + call + " end)");
        if (result != "ok")
        {
            EXPECT_EQ(sink.sent, sent) << result;
            EXPECT_TRUE(World() == before) << "a refused call changed an entity: " << result;
            return result;
        }
        for (std::size_t i = lines; i < ApiLogLines().size(); ++i)
            EXPECT_EQ(ApiLogLines()[i].text.find("It was not sent"), std::string::npos)
                << "returned normally, then: " << ApiLogLines()[i].text;
        for (const auto& [id, entity] : g_Entities)
            EXPECT_LE(kelvo::entities::MeasureSpawnMessage(*entity), kPacketBufferSize)
                << "returned normally, and entity #" << id << " can no longer be sent to players who join";
        return result;
    }

    CountingSink sink;
    uint32_t nextPlayer_ = 8;
};

TEST_F(UnsendableCallTest, EveryCallWithATextTooBigToSendIsAnErrorOrSendsNothingOfIt)
{
    // The texts of files and of requests to other hosts never reach players.
    const std::set<std::string> elsewhere = {"File", "HTTP_S", "Server.HTTPRequest"};
    // Both sizes of text; a value or table parameter is given the text itself, and inside a list
    // and a map.
    const std::map<std::string, std::vector<std::string>> texts = {
        {"string", {"Huge", "Near"}},
        {"unknown", {"Huge", "Near"}},
        {"table", {"{Huge}", "{k = Huge}", "{Near}", "{k = Near}"}}};
    std::set<std::string> refused;
    int checked = 0;
    ForEachRegisteredFunction(kUnsendablePackage, [&](const SweptFunction& f) {
        if (elsewhere.count(f.className) != 0 || elsewhere.count(f.className + "." + f.name) != 0)
            return;
        // Flags on as well as off where the function takes any: a flag may decide what is sent.
        const bool flags = std::any_of(f.words.begin(), f.words.end(),
                                       [](const char* w) { return std::string(w) == "boolean"; });
        for (std::size_t at = 0; at < f.words.size(); ++at)
        {
            const auto values = texts.find(f.words[at]);
            if (values == texts.end())
                continue;
            for (const std::string& value : values->second)
            {
                for (const char* flag : {"false", "true"})
                {
                    if (!flags && std::string(flag) == "true")
                        continue;
                    std::string why;
                    const std::string call = SweptCall(f, at, value, {"live", "own", flag}, why);
                    if (call.empty())
                    {
                        ADD_FAILURE() << f.className << "." << f.name << ": " << why;
                        continue;
                    }
                    if (Check(call) != "ok")
                        refused.insert(f.className + "." + f.name);
                    ++checked;
                }
            }
        }
    });

    // Every constructor's texts too: an entity whose spawn message would not fit is never made.
    for (const kelvo::api::ClassConstruction& spec : kelvo::api::AllClassConstructions())
    {
        for (std::size_t at = 0; at < spec.args.size(); ++at)
        {
            if (spec.args[at].kind != kelvo::api::ArgKind::Text)
                continue;
            for (const char* text : {"Huge", "Near"})
            {
                std::string list;
                for (std::size_t i = 0; i < spec.args.size(); ++i)
                {
                    const kelvo::api::ConstructionArg& arg = spec.args[i];
                    std::string value = "0";
                    switch (arg.kind)
                    {
                    case kelvo::api::ArgKind::Vector: value = "Vector()"; break;
                    case kelvo::api::ArgKind::Rotator: value = "Rotator()"; break;
                    case kelvo::api::ArgKind::Color: value = "Color()"; break;
                    case kelvo::api::ArgKind::Text:
                        value = i == at ? text : "'" + std::string(arg.text != nullptr ? arg.text : "") + "'";
                        break;
                    case kelvo::api::ArgKind::Bool:
                    case kelvo::api::ArgKind::Bool16: value = "false"; break;
                    default: break;
                    }
                    list += (list.empty() ? "" : ", ") + value;
                }
                if (Check(std::string(spec.className) + "(" + list + ")") != "ok")
                    refused.insert(spec.className);
                ++checked;
            }
        }
    }

    // The walk reached the calls that send a caller's text (a few, by name).
    for (const char* expected : {"Prop.AttachTo", "Cable.AttachStartTo", "Cable.AttachEndTo",
                                 "Weapon.SetAttachmentSettings", "Character.AddStaticMeshAttached",
                                 "Character.ApplyDamage", "Events.BroadcastRemote", "Server.SendChatMessage",
                                 "TextRender.SetText", "Prop"})
        EXPECT_EQ(refused.count(expected), 1u) << expected;
    EXPECT_GT(checked, 100);
}
} // namespace
