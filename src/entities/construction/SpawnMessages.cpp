// Spawn messages (kind 1): the 12-byte header, then the class's construction arguments in their
// wire forms, rebuilt from the entity's current state. Also the sends of one entity's message and
// of the whole world to a player who joins later.
#include "entities/EntityRegistry.h"
#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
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
        WriteSyncedValues(out, entity);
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

// The two groups that several classes send as a unit.
struct AttachmentGroup
{
    const KelvoAttachable& Of;
};
struct MaterialGroup
{
    const KelvoMaterialable& Of;
};

// One construction argument after the record: texts as strings, the groups field by field, an
// array element by element, every other value in its wire form.
void WritePart(NetWriter& out, const std::string& text)
{
    out.WriteString(text);
}
void WritePart(NetWriter& out, const AttachmentGroup& group)
{
    WriteAttachmentGroup(out, group.Of);
}
void WritePart(NetWriter& out, const MaterialGroup& group)
{
    WriteMaterialGroup(out, group.Of);
}
template <class T> void WritePart(NetWriter& out, const T& value)
{
    out.WriteValue(value);
}
template <class T, std::size_t N> void WritePart(NetWriter& out, const T (&values)[N])
{
    for (const T& value : values)
        WritePart(out, value);
}

// A whole message: the header, the record's image, the class's other arguments in their order,
// then the values and the verdict.
template <class Record, class... Parts>
bool WriteMessage(NetWriter& out, const KelvoEntity& entity, const Record& record, const Parts&... parts)
{
    WriteHeader(out, entity);
    WriteBlock(out, record);
    (WritePart(out, parts), ...);
    return Finish(out, entity);
}

// The classes whose message carries their kept record with its actor part refreshed from the
// live state.
template <class C, class... Parts> bool WriteRefreshed(NetWriter& out, const C& entity, const Parts&... parts)
{
    entity.RefreshConstructionBlock(entity.Record.Actor, false);
    return WriteMessage(out, entity, entity.Record, parts...);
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
    return WriteMessage(out, *this, Record, MaterialGroup{*this}); // sent as the cable holds it
}

bool KelvoCharacter::WriteSpawnMessage(NetWriter& out) const
{
    Record.Health = Health;
    Record.MaxHealth = MaxHealth;
    Record.Team = Team;
    // A joining client that takes the character over carries a move in progress on.
    Record.MoveTarget = IsMoving() ? GetMoveTarget() : Vector{};
    Record.MoveAcceptanceRadius = IsMoving() ? GetAcceptanceRadius() : 0.0f;
    return WriteRefreshed(out, *this, Mesh, AttachmentGroup{*this}, MaterialGroup{*this}, MorphTargets, DeathSound,
                          PainSound, ParachuteTexture);
}

bool KelvoGrenade::WriteSpawnMessage(NetWriter& out) const
{
    // Built afresh: the item part is always the fixed one, whatever the item's live settings.
    ConstructionDataGrenade block = Settings;
    block.Actor = FreshActorPart(*this);
    block.Item = PickablePart(5);
    return WriteMessage(out, *this, block, ItemMesh, CrosshairMaterial, ItemSocket, Particle, Sound,
                        AttachmentGroup{*this}, MaterialGroup{*this});
}

bool KelvoLight::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, MaterialGroup{*this});
}

bool KelvoMelee::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, ItemMesh, CrosshairMaterial, ItemSocket, AnimationCharacterUse, SoundUse,
                          AttachmentGroup{*this}, MaterialGroup{*this});
}

bool KelvoParticle::WriteSpawnMessage(NetWriter& out) const
{
    ConstructionDataParticle block; // the padding stays zero whatever the kept record holds
    block.Actor = FreshActorPart(*this);
    block.SecondFlag = Record.SecondFlag;
    block.FirstFlag = Record.FirstFlag;
    return WriteMessage(out, *this, block, Asset, ColorParameters, VectorParameters, FloatParameters,
                        IntParameters, BoolParameters);
}

bool KelvoProp::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, Mesh, MaterialGroup{*this});
}

bool KelvoStaticMesh::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, Mesh, MaterialGroup{*this});
}

bool KelvoTextRender::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, Text, MaterialGroup{*this});
}

bool KelvoTrigger::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this);
}

bool KelvoVehicle::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, Mesh, Doors, AttachmentGroup{*this}, MaterialGroup{*this}, HornSound, BrakeSound,
                          EngineSound, EngineStartSound, DoorSound);
}

bool KelvoWeapon::WriteSpawnMessage(NetWriter& out) const
{
    return WriteRefreshed(out, *this, ItemMesh, Texts, CrosshairMaterial, ItemSocket, AttachmentGroup{*this},
                          MaterialGroup{*this});
}

namespace kelvo::entities
{
bool RunningAsServer()
{
    return g_Network == nullptr || g_Network->IsServer();
}

void RefuseCollectionEntry(const KelvoEntity& entity, const char* collection, const std::string& key)
{
    // The text goes to a script error and to the log: a long entry is named by its start.
    constexpr std::size_t kShown = 64;
    const std::string shown = key.size() <= kShown
                                  ? key
                                  : std::string(CutUtf8(key, kShown)) + "... (" + std::to_string(key.size()) +
                                        " bytes)";
    throw std::length_error("Entity '" + std::string(entity.GetClassName()) + "' #" + std::to_string(entity.GetId()) +
                            " cannot take '" + shown + "' into its " + collection + ": at most " +
                            std::to_string(kMaxCollectionEntries) + " entries of at most " +
                            std::to_string(kMaxCollectionText) +
                            " bytes each, so that its spawn message always fits. Nothing was changed.");
}

namespace
{
// Writes and sends one message; 0 when nothing was sent, else the bytes sent. gone (when given)
// tells whether the target has no connection any more.
std::size_t SendOne(const KelvoEntity& entity, uint32_t target, bool* gone = nullptr)
{
    kelvo::network::OutgoingMessage message;
    if (!entity.WriteSpawnMessage(message.Writer()) || message.Size() == 0 || !message.Fits()) return 0;
    const std::size_t size = message.Size();
    if (target == 0) return message.Broadcast(kelvo::network::kSendReliable) ? size : 0;
    const int32_t result = message.SendTo(target, kelvo::network::kSendReliable);
    if (gone != nullptr) *gone = result == 3;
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
    // A connection handle may come again: what an earlier player of it missed is forgotten.
    kelvo::network::ForgetWithheldConnection(playerId);
    for (const KelvoEntity* entity : entities)
    {
        bool gone = false;
        const std::size_t bytes = SendOne(*entity, playerId, &gone);
        if (bytes == 0)
        {
            // The player does not have it, so nothing more about it may reach the player (one
            // whose connection is gone needs no such care).
            if (!gone) kelvo::network::WithholdEntity(entity->GetId(), playerId);
            ++snapshot.Refused;
        }
        else
        {
            ++snapshot.Entities;
            snapshot.Bytes += bytes;
        }
    }
    return snapshot;
}
} // namespace kelvo::entities
