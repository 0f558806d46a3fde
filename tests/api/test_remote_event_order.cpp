// A remote event that carries an entity (at any depth) reaches its receivers after the state the
// script set on that entity before the event, even while that state is held for coalescing; so
// does a synced value of another entity that carries it.
#include "ApiTestSupport.h"

#include "network/MessageKinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using namespace kelvo::test;

constexpr const char* kOrderPackage = "event-order";

constexpr const char* kOrderWorld = R"(
world = {}
world.p = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')
world.other = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')
function Change(entity)
    entity:SetLocation(Vector(1, 0, 0))
    entity:SetLocation(Vector(2, 0, 0))
    entity:SetScale(Vector(2, 2, 2))
end
)";

// Every message in the order it left, broadcast or to one player.
class OrderSink final : public kelvo::network::MessageSink
{
public:
    struct Seen
    {
        uint8_t Kind;
        uint32_t Entity; // the entity a method call (kind 2) is about, else 0
        bool operator==(const Seen&) const = default;
        friend void PrintTo(const Seen& s, std::ostream* out)
        {
            *out << "{kind " << int(s.Kind) << ", entity " << s.Entity << "}";
        }
    };
    void Broadcast(const uint8_t* data, uint32_t size, int32_t) override { Add(data, size); }
    int32_t SendToClient(uint32_t, const uint8_t* data, uint32_t size, int32_t) override
    {
        Add(data, size);
        return 1;
    }
    std::vector<Seen> seen;

private:
    void Add(const uint8_t* data, uint32_t size)
    {
        uint32_t entity = 0;
        if (size >= 8 && data[0] == static_cast<uint8_t>(kelvo::network::KelvoPacketType::Method))
            std::memcpy(&entity, data + 4, sizeof entity);
        seen.push_back({size > 0 ? data[0] : uint8_t{0}, entity});
    }
};

class RemoteEventOrder : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        ASSERT_NE(LoadScript(kOrderPackage, kOrderWorld), nullptr) << AllLines();
        Join(8, "ann");
        kelvo::network::SetMessageSink(&sink);
        kelvo::network::SetRelayCoalescing(true);
    }
    void TearDown() override
    {
        kelvo::network::FlushCoalescedRelays();
        kelvo::network::SetRelayCoalescing(false);
        ApiTest::TearDown();
    }
    static std::string Run(const std::string& code) { return EvalString(kOrderPackage, code); }
    static uint32_t Id(const char* entity)
    {
        return static_cast<uint32_t>(EvalInt(kOrderPackage, std::string("return world.") + entity + ":GetID()"));
    }
    OrderSink sink;
};

TEST_F(RemoteEventOrder, TheStateOfACarriedEntityArrivesBeforeTheMessage)
{
    const uint8_t call = static_cast<uint8_t>(kelvo::network::KelvoPacketType::Method);
    const uint8_t event = static_cast<uint8_t>(kelvo::network::KelvoPacketType::RemoteEvent);
    const uint8_t value = static_cast<uint8_t>(kelvo::network::KelvoPacketType::SetValue);
    struct Case
    {
        const char* send;    // sent right after Change(world.p)
        uint8_t kind;        // the kind of the message it sends
        bool carriesTheProp; // false: p's state waits for the pass's end
    };
    const Case cases[] = {
        {"Events.BroadcastRemote('e', world.p)", event, true},
        {"Events.BroadcastRemote('e', 1, {a = {b = world.p}})", event, true},
        {"Events.BroadcastRemote('e', {[world.p] = true})", event, true},
        {"Events.CallRemote('e', Player.GetAll()[1], 'x', {world.p})", event, true},
        {"world.other:SetValue('k', {world.p}, true)", value, true},
        {"Events.CallRemote('e', Player.GetAll()[1], world.other)", event, false},
        {"Events.BroadcastRemote('e', 'no entity')", event, false},
    };
    const uint32_t p = Id("p");
    ASSERT_GT(p, 0u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.send);
        kelvo::network::FlushCoalescedRelays();
        sink.seen.clear();
        ASSERT_EQ(Run(std::string("Change(world.p) ") + c.send + " return 'ok'"), "ok") << AllLines();
        // The location (the latest of the two) and the scale, then the message; or the message
        // alone, with the state following at the pass's end.
        const std::vector<OrderSink::Seen> state = {{call, p}, {call, p}};
        std::vector<OrderSink::Seen> expected = state;
        expected.push_back({c.kind, 0});
        if (!c.carriesTheProp)
            expected.erase(expected.begin(), expected.begin() + 2);
        EXPECT_EQ(sink.seen, expected);
        kelvo::network::FlushCoalescedRelays();
        if (!c.carriesTheProp)
            expected.insert(expected.end(), state.begin(), state.end());
        EXPECT_EQ(sink.seen, expected);
    }
}
} // namespace
