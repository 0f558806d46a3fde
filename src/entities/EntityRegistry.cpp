// The entity registries, creation by class hash, the spawn steps after building, the entity tick
// and the destruction of every entity.
#include "entities/EntityRegistry.h"

#include "entities/EntityHooks.h"
#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "entities/TriggerOverlaps.h"
#include "entities/construction/ReceivedConstruction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/Profiler.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

std::unordered_map<uint32_t, std::unique_ptr<KelvoEntity>> g_Entities;
std::vector<PendingDestroy> g_PendingDestroys;
std::unordered_map<uint32_t, KelvoPlayerController*> g_Players;
std::unordered_map<uint32_t, KelvoTrigger*> g_Triggers;
std::unordered_map<uint32_t, KelvoActor*> g_Actors;
std::recursive_mutex g_PlayersMutex;
std::recursive_mutex g_TriggersMutex;
std::recursive_mutex g_ActorsMutex;

namespace kelvo::entities
{
namespace
{
uint32_t g_EntityIdCounter = 0;

struct SpawnableClass
{
    uint32_t Hash;
    KelvoEntity* (*Create)(uint32_t id);
};
template <class T> KelvoEntity* Create(uint32_t id)
{
    return new T(id);
}
// The thirteen classes that can be created by hash; "Entity" and the mix-ins cannot.
constexpr std::array<SpawnableClass, 13> kSpawnable = {{
    {KelvoCharacter::kClassHash, &Create<KelvoCharacter>},
    {KelvoCable::kClassHash, &Create<KelvoCable>},
    {KelvoPlayerController::kClassHash, &Create<KelvoPlayerController>},
    {KelvoProp::kClassHash, &Create<KelvoProp>},
    {KelvoLight::kClassHash, &Create<KelvoLight>},
    {KelvoMelee::kClassHash, &Create<KelvoMelee>},
    {KelvoWeapon::kClassHash, &Create<KelvoWeapon>},
    {KelvoGrenade::kClassHash, &Create<KelvoGrenade>},
    {KelvoVehicle::kClassHash, &Create<KelvoVehicle>},
    {KelvoTrigger::kClassHash, &Create<KelvoTrigger>},
    {KelvoParticle::kClassHash, &Create<KelvoParticle>},
    {KelvoStaticMesh::kClassHash, &Create<KelvoStaticMesh>},
    {KelvoTextRender::kClassHash, &Create<KelvoTextRender>},
}};

// Empties the players, triggers and actors registries under their locks, taken in the documented
// order: players, then triggers, then actors.
void ClearPointerRegistries()
{
    std::lock_guard<std::recursive_mutex> players(g_PlayersMutex);
    std::lock_guard<std::recursive_mutex> triggers(g_TriggersMutex);
    std::lock_guard<std::recursive_mutex> actors(g_ActorsMutex);
    g_Players.clear();
    g_Triggers.clear();
    g_Actors.clear();
    GetTriggerOverlaps().Reset();
}

// The entities the tick walks, in one dense array rather than the map's scattered nodes: every
// new entity, until a tick finds it has nothing to do (see NeedsTick); WakeTicks brings one back.
// Each entity knows its place, so a removal moves the last entry into the gap: O(1), and the tick
// order is no promise.
struct TickEntry
{
    uint32_t Id;
    KelvoEntity* Entity;
};
std::vector<TickEntry> g_Ticking;
// The copy of g_Ticking that a tick walks (one buffer serves every tick).
std::vector<TickEntry> g_TickWalk;
// Counts removals from the registry, so a walk over a copy of g_Ticking knows when an entry may
// have gone meanwhile.
uint64_t g_Removals = 0;

void AddTicking(KelvoEntity& entity)
{
    if (entity.TickSlot() != UINT32_MAX) return;
    entity.SetTickSlot(static_cast<uint32_t>(g_Ticking.size()));
    g_Ticking.push_back(TickEntry{entity.GetId(), &entity});
}

void RemoveTicking(KelvoEntity& entity)
{
    const uint32_t slot = entity.TickSlot();
    if (slot >= g_Ticking.size() || g_Ticking[slot].Entity != &entity) return;
    const TickEntry last = g_Ticking.back();
    g_Ticking[slot] = last;
    last.Entity->SetTickSlot(slot);
    g_Ticking.pop_back();
    entity.SetTickSlot(UINT32_MAX);
}

void Untrack(KelvoEntity& entity)
{
    ++g_Removals;
    RemoveTicking(entity);
}

void EraseAt(std::unordered_map<uint32_t, std::unique_ptr<KelvoEntity>>::iterator it)
{
    if (it->second) Untrack(*it->second);
    // Players that were never sent the entity need not be kept from its messages any more.
    kelvo::network::ForgetWithheldEntity(it->first);
    g_Entities.erase(it);
}

void ClearEntities()
{
    g_Ticking.clear();
    ++g_Removals;
    g_Entities.clear();
    kelvo::network::ForgetWithheldEntities();
    // Relations of received entities that waited for a partner belong to the world that ends.
    ForgetWaitingRelations();
}

// After a burst the registries keep the capacity of its peak (the map's buckets, the arrays): one
// that holds four times what it needs, and at least some thousands, gives it back. (Growth doubles,
// so a world that keeps its size never shrinks and regrows.)
void ShrinkRegistriesAfterBurst()
{
    const auto sparse = [](std::size_t capacity, std::size_t needed) {
        return capacity >= 4096 && capacity / 4 > needed;
    };
    if (sparse(g_Entities.bucket_count(), g_Entities.size())) g_Entities.rehash(0);
    {
        std::lock_guard<std::recursive_mutex> actors(g_ActorsMutex);
        if (sparse(g_Actors.bucket_count(), g_Actors.size())) g_Actors.rehash(0);
    }
    if (sparse(g_Ticking.capacity(), g_Ticking.size())) g_Ticking.shrink_to_fit();
    if (sparse(g_TickWalk.capacity(), g_Ticking.size())) std::vector<TickEntry>().swap(g_TickWalk);
    if (sparse(g_PendingDestroys.capacity(), 0)) std::vector<PendingDestroy>().swap(g_PendingDestroys);
}

// Ids of the registry at one moment: walks that run entity code (destroys) go over this list, so
// an entity spawned or queued meanwhile never invalidates the walk.
std::vector<uint32_t> SnapshotIds()
{
    std::vector<uint32_t> ids;
    ids.reserve(g_Entities.size());
    for (const auto& [id, entity] : g_Entities)
        ids.push_back(id);
    return ids;
}
} // namespace

} // namespace kelvo::entities

void KelvoEntity::WakeTicks()
{
    // Only a registered entity may enter the walk: the registry removes it again when it goes.
    const auto it = g_Entities.find(m_Id);
    if (it != g_Entities.end() && it->second.get() == this) kelvo::entities::AddTicking(*this);
}

namespace kelvo::entities
{
uint32_t& EntityIdCounter()
{
    return g_EntityIdCounter;
}

KelvoEntity* SpawnEntity(uint32_t classHash, uint32_t id)
{
    const SpawnableClass* found = nullptr;
    for (const SpawnableClass& c : kSpawnable)
        if (c.Hash == classHash) found = &c;
    if (found == nullptr)
    {
        Log(KelvoLog::Error, "SpawnEntity NOT FOUND! Hash %lu. Was it supposed to happen?",
            static_cast<unsigned long>(classHash));
        return nullptr;
    }
    KelvoEntity* raw = AddEntity(std::unique_ptr<KelvoEntity>(found->Create(id)));
    raw->OnCreated();
    return raw;
}

KelvoEntity* AddEntity(std::unique_ptr<KelvoEntity> entity)
{
    KelvoEntity* raw = entity.get();
    std::unique_ptr<KelvoEntity>& slot = g_Entities[raw->GetId()];
    if (slot) Untrack(*slot);
    slot = std::move(entity);
    AddTicking(*raw);
    return raw;
}

namespace detail
{
void EraseEntity(uint32_t id)
{
    auto it = g_Entities.find(id);
    if (it != g_Entities.end()) EraseAt(it);
}

bool BroadcastSpawn(KelvoEntity& entity)
{
    kelvo::network::OutgoingMessage message;
    if (!entity.WriteSpawnMessage(message.Writer()) || message.Size() == 0 || !message.Fits()) return false;
    Log(KelvoLog::Verbose, "Sending new entity to the clients (#%lu)...",
        static_cast<unsigned long>(entity.GetId()));
    return message.Broadcast(kelvo::network::kSendReliable);
}

void AnnounceSpawn(KelvoEntity& entity)
{
    // Sized first without building it, so an entity that no client could be sent is refused with
    // a text for its script and no Error line.
    RequireSpawnMessageFits(entity, 0, 0);
    if (!BroadcastSpawn(entity))
        throw std::runtime_error(std::string("Entity '") + entity.GetClassName() + "' #" +
                                 std::to_string(entity.GetId()) + " cannot be sent to the clients.");
}

void FinishSpawn(KelvoEntity& entity, const kelvo::scripting::UserdataPair& scriptObject)
{
    entity.SetInitialised(true);
    if (entity.IsSpawnedHere()) entity.AnnounceAuthority();
    if (scriptObject.pointer != nullptr)
        entity.SetScriptObject(scriptObject);
    else
    {
        entity.SetScriptObject(GetEntityHooks().CreateScriptObject(entity));
        Log(KelvoLog::Verbose, "Spawning a new Scripting Entity from network.");
    }
    entity.OnSpawned();
}
} // namespace detail

void EntityTick(float seconds)
{
    ScopedProfiler scope("Entity Ticks");
    ProcessPendingDestroys();
    // A copy is walked, so an entity spawned or woken meanwhile waits for the next tick. Destroy
    // only queues, so an entry normally stays valid; when anything left the registry during the
    // walk, each later entry is checked against the map before it is touched. (Ticks run on the
    // main thread and never tick the world again, so one buffer serves every tick.)
    std::vector<TickEntry>& walk = g_TickWalk;
    walk.assign(g_Ticking.begin(), g_Ticking.end());
    const uint64_t removals = g_Removals;
    for (const TickEntry& entry : walk)
    {
        if (g_Removals != removals)
        {
            auto it = g_Entities.find(entry.Id);
            if (it == g_Entities.end() || it->second.get() != entry.Entity) continue;
        }
        KelvoEntity* entity = entry.Entity;
        if (!entity->IsInitialised() || entity->IsBeingDestroyed()) continue;
        entity->Tick(seconds);
        // An idle entity leaves the walk; a world of idle props then costs nothing per tick.
        if (!entity->IsBeingDestroyed() && !entity->NeedsTick()) RemoveTicking(*entity);
    }
    // The trigger thread's next pass tests the world as this tick left it.
    PublishOverlapWorld();
}

void QueueEntityDestroy(KelvoEntity* entity)
{
    g_PendingDestroys.push_back(PendingDestroy{entity->GetId(), entity});
}

void ProcessPendingDestroys()
{
    // The list may grow while entities are deleted (a destructor never destroys, but keep the
    // walk index-based anyway).
    for (std::size_t i = 0; i < g_PendingDestroys.size(); ++i)
    {
        const PendingDestroy queued = g_PendingDestroys[i];
        // Only the very object that was queued is deleted: an entity that replaced it under the
        // same id is left alone, and the queued pointer is never read (it may be gone).
        auto it = g_Entities.find(queued.Id);
        if (it == g_Entities.end() || it->second.get() != queued.Entity)
            Log(KelvoLog::Error, "Entity doesn't exist! Was it supposed to happen?");
        else
            EraseAt(it);
    }
    g_PendingDestroys.clear();
    ShrinkRegistriesAfterBurst();
}

void DestroyAllEntities()
{
    Log(KelvoLog::Verbose, "Destroying all entities...");
    for (uint32_t id : SnapshotIds())
    {
        auto it = g_Entities.find(id);
        if (it != g_Entities.end()) it->second->Destroy();
    }
    // Entities Destroy skipped (already being destroyed) or that "Destroy" handlers spawned meanwhile
    // may still hold script objects, and none may outlive its entity. (A handler may spawn more
    // again: walk a snapshot.)
    for (uint32_t id : SnapshotIds())
    {
        auto it = g_Entities.find(id);
        if (it != g_Entities.end()) GetEntityHooks().ReleaseScriptObject(*it->second);
    }
    ClearEntities();
    g_PendingDestroys.clear();
    ClearPointerRegistries();
}

KelvoEntity* FindEntityByNetworkId(uint32_t id)
{
    auto it = g_Entities.find(id);
    return it == g_Entities.end() ? nullptr : it->second.get();
}

KelvoPlayerController* FindPlayerByConnection(uint32_t playerId)
{
    std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
    auto it = g_Players.find(playerId);
    return it == g_Players.end() ? nullptr : it->second;
}

kelvo::scripting::UserdataPair GetScriptingEntity(const KelvoEntity* entity)
{
    if (entity == nullptr) return {};
    return entity->GetScriptObject();
}

void RegisterPlayer(uint32_t playerId, KelvoPlayerController* controller)
{
    std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
    g_Players[playerId] = controller;
}

void UnregisterPlayer(uint32_t playerId)
{
    std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
    g_Players.erase(playerId);
}

bool HandleMethodCall(uint32_t caller, uint32_t entityId, uint8_t methodId,
                      const kelvo::network::NetReader& args)
{
    KelvoEntity* entity = FindEntityByNetworkId(entityId);
    if (entity == nullptr) return false;
    entity->InvokeNetworkMethod(caller, methodId, std::span<const uint8_t>(args.Current(), args.Remaining()),
                                false);
    return true;
}

void ResetEntityWorld()
{
    ClearPointerRegistries();
    g_PendingDestroys.clear();
    ClearEntities();
    g_EntityIdCounter = 0;
}

} // namespace kelvo::entities
