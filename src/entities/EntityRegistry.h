// The registries that hold the world's entities, the creation of entities by class hash, the
// spawn factory of script-made entities, the entity tick and the look-ups other parts use.
#pragma once

#include "entities/KelvoEntity.h"
#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

class KelvoPlayerController;
class KelvoTrigger;
class KelvoActor;

// Owns every entity, by id; main thread only. Entities enter through SpawnEntity or AddEntity and
// leave through the registry's own functions, which keep the list of the entity tick in step.
extern std::unordered_map<uint32_t, std::unique_ptr<KelvoEntity>> g_Entities;
// Entities destroyed since the last tick, in the order Destroy queued them, with the id each had
// when queued; main thread only.
struct PendingDestroy
{
    uint32_t Id = 0;
    KelvoEntity* Entity = nullptr;
};
extern std::vector<PendingDestroy> g_PendingDestroys;
// Players by player id, triggers and actors by entity id: they point at entities g_Entities owns.
// Their locks are always taken in the order players, triggers, actors.
extern std::unordered_map<uint32_t, KelvoPlayerController*> g_Players;
extern std::unordered_map<uint32_t, KelvoTrigger*> g_Triggers;
extern std::unordered_map<uint32_t, KelvoActor*> g_Actors;
extern std::recursive_mutex g_PlayersMutex;
extern std::recursive_mutex g_TriggersMutex;
extern std::recursive_mutex g_ActorsMutex;

namespace kelvo::entities
{
// Creates, registers and announces-to-itself one entity of the class with that hash (the
// thirteen spawnable classes); null after the error line for any other hash. An entity already
// registered under the id is replaced and deleted.
KelvoEntity* SpawnEntity(uint32_t classHash, uint32_t id);
// Registers an entity already built under its id (replacing and deleting one already there, whose
// Destroy steps do not run) and returns it; nothing is announced or run.
KelvoEntity* AddEntity(std::unique_ptr<KelvoEntity> entity);

// The whole spawn of one script-made entity: created with the next id, marked spawned here,
// built by `build` (the class's default builder), announced to every in-game player, initialised,
// given its script object and spawned. A builder that throws, or a spawn message that cannot be
// sent, leaves nothing behind and its text reaches the caller.
template <class T, class Builder>
T* SpawnNetworkEntity(const kelvo::scripting::UserdataPair& scriptObject, Builder&& build);

// The entity tick: deletes the entities destroyed since the last tick, then ticks every live one.
void EntityTick(float seconds);
void ProcessPendingDestroys();
void QueueEntityDestroy(KelvoEntity* entity);
// Ends every entity at once (map change): Destroy on each, then every registry emptied.
void DestroyAllEntities();

KelvoEntity* FindEntityByNetworkId(uint32_t id);
// Under the players lock.
KelvoPlayerController* FindPlayerByConnection(uint32_t playerId);
// The entity's script object; an empty pair for a null entity or one without.
kelvo::scripting::UserdataPair GetScriptingEntity(const KelvoEntity* entity);

// The players registry entries (the player controller's construction and destruction).
void RegisterPlayer(uint32_t playerId, KelvoPlayerController* controller);
void UnregisterPlayer(uint32_t playerId);

// A kind 2 message from player `caller` for entity `entityId` (the host's dispatcher): false when
// no entity has that id (dropped without a line). The arguments are the bytes left in `args`; the
// call reads its own bounded copy of them.
bool HandleMethodCall(uint32_t caller, uint32_t entityId, uint8_t methodId,
                      const kelvo::network::NetReader& args);

// Deletes every entity without running Destroy, empties every registry and restarts the id
// counter (a fresh world for tests).
void ResetEntityWorld();

// The id counter of entities (the next constructor given id 0 takes counter + 1).
uint32_t& EntityIdCounter();

namespace detail
{
void EraseEntity(uint32_t id);
bool BroadcastSpawn(KelvoEntity& entity);
// The broadcast of a new entity that must reach the clients: throws (nothing sent) when its spawn
// message cannot be written or does not fit the outgoing buffer.
void AnnounceSpawn(KelvoEntity& entity);
void FinishSpawn(KelvoEntity& entity, const kelvo::scripting::UserdataPair& scriptObject);
} // namespace detail

template <class T, class Builder>
T* SpawnNetworkEntity(const kelvo::scripting::UserdataPair& scriptObject, Builder&& build)
{
    T* entity = dynamic_cast<T*>(SpawnEntity(T::kClassHash, 0));
    if (entity == nullptr) return nullptr;
    entity->SetSpawnedHere(true);
    try
    {
        build(*entity);
        detail::AnnounceSpawn(*entity);
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        detail::EraseEntity(entity->GetId());
        throw std::runtime_error(text);
    }
    detail::FinishSpawn(*entity, scriptObject);
    return entity;
}
} // namespace kelvo::entities
