// A call that an entity's owning side sent is applied here and never sent back: on a client, every
// network method of every class, received from the server for an entity the client does not hold,
// leaves no message and no authority warning behind.
#include "EntityTestSupport.h"

#include "network/KelvoNetworkBase.h"
#include "network/Senders.h"

#include <stdexcept>

namespace kelvo::entities::test
{
namespace
{
const uint32_t kClassHashes[] = {
    KelvoCable::kClassHash,
    KelvoCharacter::kClassHash,
    KelvoGrenade::kClassHash,
    KelvoLight::kClassHash,
    KelvoMelee::kClassHash,
    KelvoParticle::kClassHash,
    KelvoProp::kClassHash,
    KelvoStaticMesh::kClassHash,
    KelvoTextRender::kClassHash,
    KelvoTrigger::kClassHash,
    KelvoVehicle::kClassHash,
    KelvoWeapon::kClassHash,
    KelvoPlayerController::kClassHash,
};

class ReceivedCalls : public EntityTest
{
  protected:
    void SetUp() override
    {
        EntityTest::SetUp();
        g_Network = &m_Client;
    }
    void TearDown() override
    {
        g_Network = nullptr;
        EntityTest::TearDown();
    }
    // An entity of the server as a client holds it: made there, initialised, another player's.
    KelvoEntity* ServerEntity(uint32_t classHash, uint32_t id)
    {
        KelvoEntity* entity = SpawnEntity(classHash, id);
        entity->SetInitialised(true);
        return entity;
    }

    // Receives every network method of the class from the server, each on a fresh entity, and
    // checks that nothing went back and nothing warned; returns the number of calls.
    int ReceiveEveryMethod(uint32_t hash, const std::vector<uint8_t>& args)
    {
        int calls = 0;
        KelvoEntity* probe = SpawnEntity(hash, 0);
        const std::string className = probe->GetClassName();
        for (int id = 0; id < 256; ++id)
        {
            const KelvoDelegate* method = probe->FindNetworkMethod(static_cast<uint8_t>(id));
            if (method == nullptr) continue;
            SCOPED_TRACE(className + "." + method->MethodName);
            ResetEntityWorld();
            KelvoEntity* entity = ServerEntity(hash, 7);
            // A second entity of the server that the call may touch (an attach parent, a seat).
            ServerEntity(KelvoVehicle::kClassHash, 8);
            Sink.Sent.clear();
            CapturedLines().clear();
            try
            {
                Receive(0, MethodCall(entity->GetId(), static_cast<uint8_t>(id), args));
            }
            catch (const std::exception&)
            {
                // A refusal of plain arguments is the method's own business; what matters is below.
            }
            ++calls;
            EXPECT_EQ(CountLines("authority to call remote"), 0);
            EXPECT_TRUE(Sink.Sent.empty());
            probe = SpawnEntity(hash, 0);
        }
        return calls;
    }

  private:
    kelvo::network::KelvoNetworkBase m_Client; // a network role that is not the server
};

TEST_F(ReceivedCalls, EveryMethodFromTheServerIsAppliedWithoutASendBackOrAWarning)
{
    // Zero bytes decode as the plainest arguments: zero numbers, empty texts and maps, no entity.
    // Repeated words of 8 name the second entity wherever an entity is read (a parent, a vehicle).
    std::vector<uint8_t> eights(1024, 0);
    for (size_t i = 0; i < eights.size(); i += 4)
        eights[i] = 8;
    int calls = 0;
    for (const std::vector<uint8_t>& args : {std::vector<uint8_t>(1024, 0), eights})
    {
        for (uint32_t hash : kClassHashes)
            calls += ReceiveEveryMethod(hash, args);
    }
    EXPECT_GT(calls, 1000);
}

TEST_F(ReceivedCalls, WhatTheClientDoesOnItsOwnStillMeetsTheAuthorityCheck)
{
    // Outside a received call nothing changes: a script on the client moving an entity it does not
    // hold is told so.
    auto* prop = dynamic_cast<KelvoProp*>(ServerEntity(KelvoProp::kClassHash, 9));
    prop->SetLocation(Vector{1, 2, 3}, true);
    EXPECT_EQ(
        CountLines("You don't have authority to call remote! Was it supposed to happen? Entity 'Prop'."), 1);
    EXPECT_TRUE(Sink.Sent.empty());
}
} // namespace
} // namespace kelvo::entities::test
