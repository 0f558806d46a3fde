// The material slots and attached meshes that travel in spawn messages: stored (asset references
// resolved when this side spawned the entity), bounded so that every spawn message fits, and
// relayed to the clients on the server.
#include "content/AssetReference.h"
#include "entities/EntityValues.h"
#include "entities/KelvoMixins.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/Senders.h"

#include <cstring>

using kelvo::entities::RunningAsServer;

namespace
{
std::string Resolve(KelvoEntity& entity, const std::string& reference, int kinds)
{
    return kelvo::entities::ResolveEntityAsset(entity, reference, kinds, true);
}

using kelvo::entities::Relay;

// A new key of a full collection, or a text past the bound, is refused (thrown) before anything
// changes.
template <class Map>
void RequireAdmitted(const KelvoEntity& entity, const char* collection, const Map& map, const std::string& key,
                     const std::string& text)
{
    if (key.size() > kelvo::entities::kMaxCollectionText || text.size() > kelvo::entities::kMaxCollectionText ||
        (map.find(key) == map.end() && map.size() >= kelvo::entities::kMaxCollectionEntries))
        kelvo::entities::RefuseCollectionEntry(entity, collection, key);
}

// The raw 148-byte record: the reference cut to 99 characters, the socket to 23, both ending in a
// zero byte, then the relative location and rotation.
AttachedStaticMesh MakeAttachedStaticMesh(const std::string& mesh, const std::string& socket,
                                          const Vector& location, const Rotator& rotation)
{
    AttachedStaticMesh record;
    char meshField[100];
    char socketField[24];
    kelvo::entities::StoreFixedText(meshField, mesh);
    kelvo::entities::StoreFixedText(socketField, socket);
    std::memcpy(record.Image, meshField, sizeof meshField);
    std::memcpy(record.Image + 100, socketField, sizeof socketField);
    std::memcpy(record.Image + 124, &location, sizeof location);
    std::memcpy(record.Image + 136, &rotation, sizeof rotation);
    return record;
}
} // namespace

namespace kelvo::entities
{
std::string ResolveEntityAsset(KelvoEntity& entity, const std::string& reference, int kinds, bool required,
                               uint16_t* kindFound)
{
    uint16_t found = 0;
    std::string kept = reference;
    if (entity.IsSpawnedHere())
    {
        kept = ResolveAssetReference(reference, kinds, found, required);
        // Only a reference found in a loaded pack is counted (a full path is not a pack asset).
        if (found != 0 && found != AssetInvalid) entity.CountAssetUse(kept);
    }
    if (kindFound != nullptr) *kindFound = found == AssetInvalid ? 0 : found;
    return kept;
}
} // namespace kelvo::entities

void KelvoMaterialable::SetMaterial(const std::string& material, int32_t index)
{
    // Checked on the text as given (the kept reference is never longer), before the reference is
    // counted as in use.
    if (material.size() > kelvo::entities::kMaxCollectionText ||
        (Materials.find(index) == Materials.end() && Materials.size() >= kelvo::entities::kMaxCollectionEntries))
        kelvo::entities::RefuseCollectionEntry(*this, "materials", std::to_string(index));
    kelvo::entities::RequireEntryFits(*this, Materials, index, material);
    const std::string stored = Resolve(*this, material, AssetMaterial);
    kelvo::entities::StoreBounded(*this, "materials", Materials, index, stored);
    Relay(*this, IdOf(Method::SetMaterial), stored, index);
}

void KelvoMaterialable::SetDefaultMaterial(int32_t materialType)
{
    Log(KelvoLog::Warning, "Using deprecated ':SetDefaultMaterial()'! Please replace it with :SetMaterial().");
    const char* material = materialType == 2   ? "kelvo-world::M_KelvoTranslucent"
                           : materialType == 3 ? "kelvo-world::M_KelvoTranslucent_Depth"
                                               : "kelvo-world::M_KelvoMasked";
    SetMaterial(material, -1);
}

void KelvoMaterialable::SetPhysicalMaterial(const std::string& material)
{
    // Checked on the text as given (the kept reference is never longer), before the reference is
    // counted as in use.
    if (material.size() > kelvo::entities::kMaxCollectionText)
        kelvo::entities::RefuseCollectionEntry(*this, "physical material", material);
    kelvo::entities::RequireSpawnGrowthFits(*this, PhysicalMaterial.size(), material.size());
    PhysicalMaterial = Resolve(*this, material, AssetMaterial);
    Relay(*this, IdOf(Method::SetPhysicalMaterial), PhysicalMaterial);
}

void KelvoMaterialable::ResetMaterial(int32_t index)
{
    if (index == -1)
        Materials.clear();
    else
        Materials.erase(index);
    Relay(*this, IdOf(Method::ResetMaterial), index);
}

bool KelvoAttachable::AddSkeletalMeshAttached(const std::string& id, const std::string& mesh)
{
    if (!SkeletalMeshAttachmentsAllowed) return false;
    RequireAdmitted(*this, "attached skeletal meshes", AttachedSkeletalMeshes, id, mesh);
    kelvo::entities::RequireEntryFits(*this, AttachedSkeletalMeshes, id, mesh);
    if (AttachedSkeletalMeshes.count(id) != 0) RemoveSkeletalMeshAttached(id);
    const std::string stored = Resolve(*this, mesh, AssetSkeletalMesh);
    AttachedSkeletalMeshes[id] = stored;
    Relay(*this, IdOf(Method::AddSkeletalMeshAttached), id, stored);
    return true;
}

bool KelvoAttachable::AddStaticMeshAttached(const std::string& id, const std::string& mesh,
                                            const std::string& socket, const Vector_NetQuantize100& location,
                                            const Rotator_Short& rotation)
{
    if (!StaticMeshAttachmentsAllowed) return false;
    RequireAdmitted(*this, "attached static meshes", AttachedStaticMeshes, id, mesh);
    // The record keeps only the start of the socket, but the call relays all of it.
    kelvo::entities::RequireCallFits(*this, id, mesh, socket, location, rotation);
    // A replaced entry keeps its size (a fixed record); only a new id grows the message.
    if (AttachedStaticMeshes.count(id) == 0)
        kelvo::entities::RequireSpawnGrowthFits(*this, 0, kelvo::entities::WireSizeOf(id, AttachedStaticMesh{}));
    if (AttachedStaticMeshes.count(id) != 0) RemoveStaticMeshAttached(id);
    const std::string stored = Resolve(*this, mesh, AssetStaticMesh);
    AttachedStaticMeshes[id] = MakeAttachedStaticMesh(stored, socket, location.V, rotation.R);
    // The message carries the whole reference and socket, not the cut record fields.
    Relay(*this, IdOf(Method::AddStaticMeshAttached), id, stored, socket, location, rotation);
    return true;
}

namespace
{
// Removing an attached mesh by its id: refused where the class takes none, warned when absent.
template <class Map>
bool RemoveAttached(KelvoAttachable& a, bool allowed, Map& map, const char* kind, KelvoAttachable::Method method,
                    const std::string& id)
{
    if (!allowed) return false;
    if (map.erase(id) == 0)
    {
        Log(KelvoLog::Warning, "Remove%sAttached: There is no %s attached with ID '%s'!", kind, kind, id.c_str());
        return false;
    }
    Relay(a, a.IdOf(method), id);
    return true;
}
} // namespace

bool KelvoAttachable::RemoveSkeletalMeshAttached(const std::string& id)
{
    return RemoveAttached(*this, SkeletalMeshAttachmentsAllowed, AttachedSkeletalMeshes, "SkeletalMesh",
                          Method::RemoveSkeletalMeshAttached, id);
}

bool KelvoAttachable::RemoveStaticMeshAttached(const std::string& id)
{
    return RemoveAttached(*this, StaticMeshAttachmentsAllowed, AttachedStaticMeshes, "StaticMesh",
                          Method::RemoveStaticMeshAttached, id);
}
