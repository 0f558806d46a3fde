// Spawn messages (kind 1): the 12-byte header, then the class's construction arguments in their
// wire forms, rebuilt from the entity's current state. Also the sends of one entity's message and
// of the whole world to a player who joins later.
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/KelvoNetworkBase.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/ScriptWire.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

using kelvo::network::NetWriter;

namespace kelvo::entities
{
namespace
{
void WriteHeader(NetWriter& out, const KelvoEntity& entity)
{
    out.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::NewEntity));
    out.WriteZeros(3);
    out.WriteU32(entity.GetId());
    out.WriteU32(entity.GetClassHash());
}

// A record travels as its raw image: every record is laid out without compiler padding.
template <class Record> void WriteBlock(NetWriter& out, const Record& record)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    out.WriteBytes(&record, sizeof(Record));
}

void WriteMaterialGroup(NetWriter& out, const KelvoMaterialable& m)
{
    out.WriteValue(m.Materials);
    out.WriteValue(m.ScalarParameters);
    out.WriteValue(m.VectorParameters);
    out.WriteValue(m.TextureParameters);
    out.WriteString(m.PhysicalMaterial);
}

void WriteAttachmentGroup(NetWriter& out, const KelvoAttachable& a)
{
    out.WriteValue(a.AttachedStaticMeshes);
    out.WriteValue(a.AttachedSkeletalMeshes);
    out.WriteValue(a.HiddenBones);
}

// The last argument of every class; then the verdict on the whole message.
bool Finish(NetWriter& out, const KelvoEntity& entity)
{
    try
    {
        out.WriteValue(entity.SyncedValues());
    }
    catch (const std::exception& e)
    {
        // A synced value that cannot travel: no message rather than an exception in a send loop.
        Log(KelvoLog::Error, "The spawn message of entity '%s' #%lu could not be written: %s",
            entity.GetClassName(), static_cast<unsigned long>(entity.GetId()), e.what());
        return false;
    }
    if (!out.Overflowed()) return true;
    Log(KelvoLog::Error,
        "The spawn message of entity '%s' #%lu does not fit the outgoing buffer of %lu bytes! It was not "
        "sent. "
        "Was it supposed to happen?",
        entity.GetClassName(), static_cast<unsigned long>(entity.GetId()),
        static_cast<unsigned long>(out.Capacity()));
    return false;
}

// The classes whose message is their refreshed block, one text, the material group and the
// values (prop, static mesh, text render).
template <class C> bool WriteBlockTextMaterials(NetWriter& out, const C& entity, const std::string& text)
{
    entity.RefreshConstructionBlock(entity.Record.Actor, false);
    WriteHeader(out, entity);
    WriteBlock(out, entity.Record);
    out.WriteString(text);
    WriteMaterialGroup(out, entity);
    return Finish(out, entity);
}

// The actor part of a block the grenade and the particle build afresh: the live state with all
// four flags live.
ConstructionDataActor FreshActorPart(const KelvoActor& actor)
{
    ConstructionDataActor part;
    actor.RefreshConstructionBlock(part, true);
    return part;
}
} // namespace
} // namespace kelvo::entities

using namespace kelvo::entities;

bool KelvoCable::WriteSpawnMessage(NetWriter& out) const
{
    WriteHeader(out, *this);
    WriteBlock(out, Record); // sent as the cable holds it
    WriteMaterialGroup(out, *this);
    return Finish(out, *this);
}

bool KelvoCharacter::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    Record.Health = Health;
    Record.MaxHealth = MaxHealth;
    Record.Team = Team;
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    out.WriteString(Mesh);
    WriteAttachmentGroup(out, *this);
    WriteMaterialGroup(out, *this);
    out.WriteValue(MorphTargets);
    out.WriteString(DeathSound);
    out.WriteString(PainSound);
    out.WriteString(ParachuteTexture);
    return Finish(out, *this);
}

bool KelvoGrenade::WriteSpawnMessage(NetWriter& out) const
{
    // Built afresh: the item part is always the fixed one, whatever the item's live settings.
    ConstructionDataGrenade block;
    block.Actor = FreshActorPart(*this);
    block.Item = PickablePart(5);
    block.BaseDamage = Settings.BaseDamage;
    block.MinimumDamage = Settings.MinimumDamage;
    block.DamageInnerRadius = Settings.DamageInnerRadius;
    block.DamageOuterRadius = Settings.DamageOuterRadius;
    block.DamageFalloff = Settings.DamageFalloff;
    block.TimeToExplode = Settings.TimeToExplode;
    block.ThrowForce = Settings.ThrowForce;
    WriteHeader(out, *this);
    WriteBlock(out, block);
    out.WriteString(ItemMesh);
    out.WriteString(CrosshairMaterial);
    out.WriteString(ItemSocket);
    out.WriteString(Particle);
    out.WriteString(Sound);
    WriteAttachmentGroup(out, *this);
    WriteMaterialGroup(out, *this);
    return Finish(out, *this);
}

bool KelvoLight::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    WriteMaterialGroup(out, *this);
    return Finish(out, *this);
}

bool KelvoMelee::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    out.WriteString(ItemMesh);
    out.WriteString(CrosshairMaterial);
    out.WriteString(ItemSocket);
    out.WriteString(AnimationCharacterUse);
    out.WriteString(SoundUse);
    WriteAttachmentGroup(out, *this);
    WriteMaterialGroup(out, *this);
    return Finish(out, *this);
}

bool KelvoParticle::WriteSpawnMessage(NetWriter& out) const
{
    ConstructionDataParticle block;
    block.Actor = FreshActorPart(*this);
    block.SecondFlag = Record.SecondFlag;
    block.FirstFlag = Record.FirstFlag;
    WriteHeader(out, *this);
    WriteBlock(out, block);
    out.WriteString(Asset);
    out.WriteValue(ColorParameters);
    out.WriteValue(VectorParameters);
    out.WriteValue(FloatParameters);
    out.WriteValue(IntParameters);
    out.WriteValue(BoolParameters);
    return Finish(out, *this);
}

bool KelvoProp::WriteSpawnMessage(NetWriter& out) const
{
    return WriteBlockTextMaterials(out, *this, Mesh);
}

bool KelvoStaticMesh::WriteSpawnMessage(NetWriter& out) const
{
    return WriteBlockTextMaterials(out, *this, Mesh);
}

bool KelvoTextRender::WriteSpawnMessage(NetWriter& out) const
{
    return WriteBlockTextMaterials(out, *this, Text);
}

bool KelvoTrigger::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    return Finish(out, *this);
}

bool KelvoVehicle::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    out.WriteString(Mesh);
    out.WriteValue(Doors);
    WriteAttachmentGroup(out, *this);
    WriteMaterialGroup(out, *this);
    out.WriteString(HornSound);
    out.WriteString(BrakeSound);
    out.WriteString(EngineSound);
    out.WriteString(EngineStartSound);
    out.WriteString(DoorSound);
    return Finish(out, *this);
}

bool KelvoWeapon::WriteSpawnMessage(NetWriter& out) const
{
    RefreshConstructionBlock(Record.Actor, false);
    WriteHeader(out, *this);
    WriteBlock(out, Record);
    out.WriteString(ItemMesh);
    for (const std::string& text : Texts)
        out.WriteString(text);
    out.WriteString(CrosshairMaterial);
    out.WriteString(ItemSocket);
    WriteAttachmentGroup(out, *this);
    WriteMaterialGroup(out, *this);
    return Finish(out, *this);
}

namespace kelvo::entities
{
bool RunningAsServer()
{
    return g_Network == nullptr || g_Network->IsServer();
}

void LogCollectionRefusal(const KelvoEntity& entity, const char* collection, const std::string& key)
{
    Log(KelvoLog::Warning,
        "Entity '%s' #%lu cannot take '%s' into its %s: at most %lu entries of at most %lu bytes each, so "
        "that "
        "its spawn message always fits.",
        entity.GetClassName(), static_cast<unsigned long>(entity.GetId()), key.c_str(), collection,
        static_cast<unsigned long>(kMaxCollectionEntries), static_cast<unsigned long>(kMaxCollectionText));
}

namespace
{
// Writes and sends one message; 0 when nothing was sent, else the bytes sent.
std::size_t SendOne(const KelvoEntity& entity, uint32_t target)
{
    kelvo::network::OutgoingMessage message;
    if (!entity.WriteSpawnMessage(message.Writer()) || message.Size() == 0 || !message.Fits()) return 0;
    const std::size_t size = message.Size();
    if (target == 0) return message.Broadcast(kelvo::network::kSendReliable) ? size : 0;
    const int32_t result = message.SendTo(target, kelvo::network::kSendReliable);
    return result == 1 ? size : 0;
}
} // namespace

bool SendSpawnMessage(const KelvoEntity& entity, uint32_t target)
{
    return SendOne(entity, target) != 0;
}

WorldSnapshot SendWorldToPlayer(uint32_t playerId)
{
    WorldSnapshot snapshot;
    // Ids first: a send never runs entity code, but the registry must not be walked while an
    // outgoing message holds the send lock anyway.
    std::vector<const KelvoEntity*> entities;
    entities.reserve(g_Entities.size());
    for (const auto& [id, entity] : g_Entities)
        if (entity && !entity->IsBeingDestroyed()) entities.push_back(entity.get());
    for (const KelvoEntity* entity : entities)
    {
        const std::size_t bytes = SendOne(*entity, playerId);
        if (bytes == 0)
            ++snapshot.Refused;
        else
        {
            ++snapshot.Entities;
            snapshot.Bytes += bytes;
        }
    }
    return snapshot;
}
} // namespace kelvo::entities
