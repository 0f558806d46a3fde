// A player who joins after the world has changed sees it as it is: the server's world is sent as
// its spawn messages, in the registry's order and in the reverse one, to a client that applies
// them, and each getter reads on the client what it reads on the server.
#include "../entities/EntityTestSupport.h"
#include "client/KelvoClient.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/Construction.h"
#include "entities/construction/ReceivedConstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace late_join_tests
{
using namespace kelvo::entities;

// The server's world after the changes: the ids of its entities by name.
struct World
{
    uint32_t A = 0, ScaledCharacter = 0, ScaledMesh = 0; // scaled
    uint32_t B = 0, Snapped = 0, KeptWorld = 0;          // attached to A, the character, the mesh
    uint32_t C = 0, Rider = 0, V = 0;                    // C drives V, Rider sits in seat 1
    uint32_t C2 = 0, W = 0;                              // C2 holds W
    uint32_t C3 = 0, G = 0;                              // C3 grabs G
    uint32_t Player = 0;                                 // possesses C
    uint32_t Cable = 0;                                  // from A to the mesh
};

template <class T> T* Get(uint32_t id)
{
    return dynamic_cast<T*>(FindEntityByNetworkId(id));
}

std::string IdOf(const KelvoEntity* entity)
{
    return entity != nullptr ? "#" + std::to_string(entity->GetId()) : "nil";
}

std::string Text(const Vector& v)
{
    return std::to_string(v.X) + "," + std::to_string(v.Y) + "," + std::to_string(v.Z);
}

std::string Text(const Rotator& r)
{
    return std::to_string(r.Pitch) + "," + std::to_string(r.Yaw) + "," + std::to_string(r.Roll);
}

std::string ChildrenOf(const KelvoActor* actor)
{
    if (actor == nullptr) return "no actor";
    std::vector<uint32_t> ids;
    for (const auto& [id, child] : actor->Children())
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (uint32_t id : ids)
        out += "#" + std::to_string(id) + " ";
    return out;
}

// What a script would ask on either side, by the name it would ask it.
struct Reading
{
    const char* Name;
    std::function<std::string(const World&)> Read;
};

const std::vector<Reading>& Readings()
{
    static const std::vector<Reading> readings = {
        {"A:GetScale()", [](const World& w) { return Text(Get<KelvoActor>(w.A)->GetScale()); }},
        {"Character:GetScale()",
         [](const World& w) { return Text(Get<KelvoActor>(w.ScaledCharacter)->GetScale()); }},
        {"StaticMesh:GetScale()",
         [](const World& w) { return Text(Get<KelvoActor>(w.ScaledMesh)->GetScale()); }},
        {"B:GetAttachedTo()", [](const World& w) { return IdOf(Get<KelvoActor>(w.B)->GetAttachParent()); }},
        {"A:GetAttachedEntities()", [](const World& w) { return ChildrenOf(Get<KelvoActor>(w.A)); }},
        {"snapped:GetAttachedTo()",
         [](const World& w) { return IdOf(Get<KelvoActor>(w.Snapped)->GetAttachParent()); }},
        {"snapped socket", [](const World& w) { return Get<KelvoActor>(w.Snapped)->GetAttachSocket(); }},
        {"snapped:GetRelativeLocation()",
         [](const World& w) { return Text(Get<KelvoActor>(w.Snapped)->GetRelativeLocation()); }},
        {"character:GetAttachedEntities()",
         [](const World& w) { return ChildrenOf(Get<KelvoActor>(w.ScaledCharacter)); }},
        {"kept-world:GetAttachedTo()",
         [](const World& w) { return IdOf(Get<KelvoActor>(w.KeptWorld)->GetAttachParent()); }},
        {"kept-world:GetRelativeLocation()",
         [](const World& w) { return Text(Get<KelvoActor>(w.KeptWorld)->GetRelativeLocation()); }},
        {"kept-world:GetRelativeRotation()",
         [](const World& w) { return Text(Get<KelvoActor>(w.KeptWorld)->GetRelativeRotation()); }},
        {"kept-world:GetLocation()",
         [](const World& w) { return Text(Get<KelvoActor>(w.KeptWorld)->GetLocation()); }},
        {"V:GetPassenger(0)", [](const World& w) { return IdOf(Get<KelvoVehicle>(w.V)->GetPassenger(0)); }},
        {"V:GetPassenger(1)", [](const World& w) { return IdOf(Get<KelvoVehicle>(w.V)->GetPassenger(1)); }},
        {"C:GetVehicle()", [](const World& w) { return IdOf(Get<KelvoCharacter>(w.C)->GetVehicle()); }},
        {"C seat",
         [](const World& w) { return std::to_string(Get<KelvoCharacter>(w.C)->Record.VehicleSeat); }},
        {"rider:GetVehicle()",
         [](const World& w) { return IdOf(Get<KelvoCharacter>(w.Rider)->GetVehicle()); }},
        {"rider seat",
         [](const World& w) { return std::to_string(Get<KelvoCharacter>(w.Rider)->Record.VehicleSeat); }},
        {"W:GetHandler()", [](const World& w) { return IdOf(Get<KelvoPickable>(w.W)->GetHolder()); }},
        {"C2:GetPicked()", [](const World& w) { return IdOf(Get<KelvoCharacter>(w.C2)->GetPicked()); }},
        {"G:GetHandler()", [](const World& w) { return IdOf(Get<KelvoProp>(w.G)->GetGrabber()); }},
        {"C3:GetGrabbedProp()",
         [](const World& w) { return IdOf(Get<KelvoCharacter>(w.C3)->GetGrabbedProp()); }},
        {"C:GetPlayer()", [](const World& w) { return IdOf(Get<KelvoCharacter>(w.C)->GetController()); }},
        {"player:GetControlledCharacter()",
         [](const World& w) { return IdOf(Get<KelvoPlayerController>(w.Player)->GetPawn()); }},
        {"cable start", [](const World& w) { return IdOf(Get<KelvoCable>(w.Cable)->GetStartActor()); }},
        {"cable end", [](const World& w) { return IdOf(Get<KelvoCable>(w.Cable)->GetEndActor()); }},
        {"cable start offset",
         [](const World& w) { return Text(Get<KelvoCable>(w.Cable)->Record.StartRelativeLocation); }},
        {"mesh:GetAttachedEntities()",
         [](const World& w) { return ChildrenOf(Get<KelvoActor>(w.ScaledMesh)); }},
    };
    return readings;
}

class LateJoin : public kelvo::entities::test::EntityTest
{
  protected:
    // The changes of the report, made by the server's own operations (as its scripts make them).
    World BuildServerWorld()
    {
        World w;
        KelvoProp* a = SpawnWithDefaults<KelvoProp>(PropSpawn{});
        KelvoCharacter* scaledCharacter = SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{});
        StaticMeshSpawn meshSpawn;
        meshSpawn.Location = Vector{100, 0, 0};
        KelvoStaticMesh* scaledMesh = SpawnWithDefaults<KelvoStaticMesh>(meshSpawn);
        a->SetScale(Vector_NetQuantize100{Vector{3, 3, 3}});
        scaledCharacter->SetScale(Vector_NetQuantize100{Vector{2, 2, 2}});
        scaledMesh->SetScale(Vector_NetQuantize100{Vector{4, 4, 4}});

        KelvoProp* b = SpawnWithDefaults<KelvoProp>(PropSpawn{});
        KelvoProp* snapped = SpawnWithDefaults<KelvoProp>(PropSpawn{});
        PropSpawn farSpawn;
        farSpawn.Location = Vector{300, 0, 0};
        farSpawn.Rotation = Rotator{0, 90, 0};
        KelvoProp* keptWorld = SpawnWithDefaults<KelvoProp>(farSpawn);
        EXPECT_TRUE(b->AttachTo(KelvoNetworkEntity{a->GetId()}, AttachmentRule::KeepRelative, "", -1.0f));
        EXPECT_TRUE(snapped->AttachTo(KelvoNetworkEntity{scaledCharacter->GetId()},
                                      AttachmentRule::SnapToTarget, "hand_r", 5.0f));
        EXPECT_TRUE(keptWorld->AttachTo(KelvoNetworkEntity{scaledMesh->GetId()}, AttachmentRule::KeepWorld,
                                        "", -1.0f));

        KelvoCharacter* c = SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{});
        KelvoCharacter* rider = SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{});
        KelvoVehicle* v = SpawnWithDefaults<KelvoVehicle>(VehicleSpawn{});
        c->EnterVehicle(KelvoNetworkEntity{v->GetId()}, 0, true);
        rider->EnterVehicle(KelvoNetworkEntity{v->GetId()}, 1, true);

        KelvoCharacter* c2 = SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{});
        KelvoWeapon* weapon = SpawnWithDefaults<KelvoWeapon>(WeaponSpawn{});
        c2->PickUp(KelvoNetworkEntity{weapon->GetId()}, false);

        KelvoCharacter* c3 = SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{});
        KelvoProp* g = SpawnWithDefaults<KelvoProp>(PropSpawn{});
        c3->Grab(KelvoNetworkEntity{g->GetId()}, false);

        KelvoCable* cable = SpawnWithDefaults<KelvoCable>(CableSpawn{});
        EXPECT_TRUE(cable->AttachCableTo(KelvoNetworkEntity{a->GetId()}, "", Vector{30, 0, 0}, true, {}, {}));
        EXPECT_TRUE(cable->AttachCableTo(KelvoNetworkEntity{scaledMesh->GetId()}, "socket_end", Vector{},
                                         false, {}, {}));

        // A player in game, made as the server makes one, who then possesses C.
        auto* player =
            dynamic_cast<KelvoPlayerController*>(SpawnEntity(KelvoPlayerController::kClassHash, 0));
        player->SetSpawnedHere(true);
        player->ConstructOnServer(7, "player1", nullptr, "acc-1");
        detail::BroadcastSpawn(*player);
        detail::FinishSpawn(*player, {});
        player->Possess(KelvoNetworkEntity{c->GetId()}, 0.0f, 0.0f);

        w.A = a->GetId(), w.ScaledCharacter = scaledCharacter->GetId(), w.ScaledMesh = scaledMesh->GetId();
        w.B = b->GetId(), w.Snapped = snapped->GetId(), w.KeptWorld = keptWorld->GetId();
        w.C = c->GetId(), w.Rider = rider->GetId(), w.V = v->GetId();
        w.C2 = c2->GetId(), w.W = weapon->GetId(), w.C3 = c3->GetId(), w.G = g->GetId();
        w.Player = player->GetId(), w.Cable = cable->GetId();
        return w;
    }

    // The world as a player who has just loaded gets it: one spawn message per entity.
    std::vector<std::vector<uint8_t>> WorldMessages()
    {
        Sink.Sent.clear();
        const WorldSnapshot snapshot = SendWorldToPlayer(9);
        std::vector<std::vector<uint8_t>> messages;
        for (const auto& sent : Sink.Sent)
            if (!sent.Broadcast && sent.Target == 9) messages.push_back(sent.Bytes);
        EXPECT_EQ(messages.size(), snapshot.Entities);
        EXPECT_EQ(snapshot.Refused, 0u);
        return messages;
    }

    std::map<std::string, std::string> Read(const World& w)
    {
        std::map<std::string, std::string> out;
        for (const Reading& reading : Readings())
            out[reading.Name] = reading.Read(w);
        return out;
    }
};

// Reads the u32 at an offset of a message.
uint32_t U32At(const std::vector<uint8_t>& message, std::size_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, message.data() + offset, sizeof v);
    return v;
}

// The server's side of the join: every relation and scale is in the bytes it sends (the actor part
// begins at offset 12; a character's held item, grabbed prop, vehicle and seat sit at 152 to 164 of
// its record; a controller's pawn is the four bytes before its empty values map).
TEST_F(LateJoin, TheServerWritesTheWorldAsItIs)
{
    const World w = BuildServerWorld();
    std::map<uint32_t, std::vector<uint8_t>> byId;
    for (const auto& message : WorldMessages())
        byId[U32At(message, 4)] = message;
    float scale[3] = {};
    std::memcpy(scale, byId[w.A].data() + 12 + 24, sizeof scale);
    EXPECT_EQ(scale[0], 3.0f);
    EXPECT_EQ(scale[2], 3.0f);
    EXPECT_EQ(U32At(byId[w.B], 12 + 40), w.A);
    EXPECT_EQ(U32At(byId[w.C], 12 + 160), w.V);
    EXPECT_EQ(U32At(byId[w.Rider], 12 + 164), 1u);
    EXPECT_EQ(U32At(byId[w.C2], 12 + 152), w.W);
    EXPECT_EQ(U32At(byId[w.C3], 12 + 156), w.G);
    const std::vector<uint8_t>& player = byId[w.Player];
    EXPECT_EQ(U32At(player, player.size() - 8), w.C);
}

// The client's side: whichever of two related entities arrives first, both sides of every relation
// read on the client as on the server once the whole world is in, and taking the world up logs no
// refusal and sends nothing back.
TEST_F(LateJoin, AJoinerReadsWhatTheServerReads)
{
    const World w = BuildServerWorld();
    const std::map<std::string, std::string> server = Read(w);
    // Every relation of the table holds on the server: none reads as absent there.
    for (const auto& [name, value] : server)
        EXPECT_TRUE(value != "nil" && !value.empty()) << name;
    const std::vector<std::vector<uint8_t>> inRegistryOrder = WorldMessages();
    ASSERT_FALSE(inRegistryOrder.empty());
    std::vector<std::vector<uint8_t>> reversed(inRegistryOrder.rbegin(), inRegistryOrder.rend());

    const struct
    {
        const char* Order;
        const std::vector<std::vector<uint8_t>>& Messages;
    } orders[] = {{"registry order", inRegistryOrder}, {"reverse order", reversed}};
    for (const auto& order : orders)
    {
        ResetEntityWorld();
        kelvo::entities::test::CapturedLines().clear();
        {
            kelvo::client::KelvoClient client(76561190000000011ull);
            for (const auto& message : order.Messages)
                client.HandlePacket(0, message.data(), static_cast<uint32_t>(message.size()));
            EXPECT_EQ(client.World().size(), order.Messages.size()) << order.Order;
            EXPECT_EQ(WaitingRelationCount(), 0u) << order.Order;
            const std::map<std::string, std::string> joiner = Read(w);
            for (const Reading& reading : Readings())
                EXPECT_EQ(joiner.at(reading.Name), server.at(reading.Name))
                    << reading.Name << " (" << order.Order << ")";
        }
        EXPECT_EQ(kelvo::entities::test::CountLevel(KelvoLog::Warning), 0) << order.Order;
        EXPECT_EQ(kelvo::entities::test::CountLevel(KelvoLog::Error), 0) << order.Order;
        EXPECT_EQ(kelvo::entities::test::CountLines("Invalid"), 0) << order.Order;
        // A client's entity sends end in its sink, which says so; none was made.
        EXPECT_EQ(kelvo::entities::test::CountLines("stays on this client"), 0) << order.Order;
        ResetEntityWorld();
    }
}

// A relation whose partner never arrives waits without effect, and it ends with its world (ids start
// again in the next one, where it would name another entity).
TEST_F(LateJoin, ARelationWaitingForAnEntityOfAnEndedWorldIsForgotten)
{
    const World w = BuildServerWorld();
    std::vector<std::vector<uint8_t>> messages = WorldMessages();
    ResetEntityWorld();
    kelvo::client::KelvoClient client(76561190000000012ull);
    for (const auto& message : messages)
        if (U32At(message, 4) != w.V)
            client.HandlePacket(0, message.data(), static_cast<uint32_t>(message.size()));
    EXPECT_EQ(WaitingRelationCount(), 2u); // C's and the rider's seats
    EXPECT_EQ(Get<KelvoCharacter>(w.C)->GetVehicle(), nullptr);
    ResetEntityWorld();
    EXPECT_EQ(WaitingRelationCount(), 0u);
}
} // namespace late_join_tests
