// KelvoEntity: the root of every networked object. Identity, network id, life-cycle flags,
// network authority, the table of network-callable methods, the two value maps, and the two
// network methods every entity has ("SetHasNetworkAuthority" and "Destroy").
#pragma once

#include "entities/EntityTypes.h"
#include "entities/remote/KelvoDelegate.h"
#include "network/Senders.h"
#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

// The network methods of the base part, in registration order (ids 0 and 1 of every class).
// Only the server assigns network authority, so clients may never call the first one.
#define KELVO_ENTITY_NETWORK_METHODS(X)                                                                      \
    X(SetHasNetworkAuthority, 0, ServerOnly, Exact)                                                          \
    X(Destroy, 1, Default, Exact)

class KelvoEntity
{
  public:
    // id 0 takes the next value of the process-wide counter (the first entity gets 1); any other
    // id is used as given and leaves the counter alone.
    explicit KelvoEntity(uint32_t id = 0);
    virtual ~KelvoEntity();
    KelvoEntity(const KelvoEntity&) = delete;
    KelvoEntity& operator=(const KelvoEntity&) = delete;

    // Entities come from their own pool (EntityMemory.cpp): the delete of every class receives
    // the size of the whole object through the virtual destructor.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size) noexcept;

    // ---- virtual operations, in slot order ----
    virtual uint32_t GetClassHash() const { return kelvo::entities::kEntityClassHash; }
    virtual const char* GetClassName() const { return kelvo::entities::kEntityClassName; }
    // Called by SpawnEntity once the entity is in the registry.
    virtual void OnCreated() {}
    // Called last by the spawn factories.
    virtual void OnSpawned() { LogSpawn(); }
    virtual void ApplyConstructionState() {}
    // Writes the entity's spawn message (kind 1) into out; false when the class writes none, and
    // then nothing is sent. Each concrete class fills this in with its construction arguments.
    virtual bool WriteSpawnMessage(kelvo::network::NetWriter& out) const;
    // Debug "Spawning '<class>' #<id>."
    virtual void LogSpawn();
    // Network method 0: stores the flag and, on a change of player, tells the old and the new
    // authority player (21-byte messages); then cooldown, previous and current player.
    virtual void SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs);
    // Tells the player who was given authority during the construction, once the spawn message
    // has gone out (nothing when nobody holds it).
    void AnnounceAuthority();
    // The entity tick ignores the result.
    virtual bool Tick(float seconds);
    // Whether Tick has anything to do now. An entity that answers false leaves the tick until it
    // calls WakeTicks; classes whose ticks count something down answer from that state.
    virtual bool NeedsTick() const { return true; }
    // Puts the entity back into the entity tick (after a state change that gives its Tick work).
    void WakeTicks();
    // A query that every class answers with true.
    virtual bool IsValidEntity() const { return true; }
    // Debug "Destroying entity '<class>' #<id>."
    virtual void OnDestroy();

    // Network method 1 and the normal end of an entity's life: flags it, runs OnDestroy, tells
    // the clients once and queues it for deletion at the next entity tick (unless stopping).
    void Destroy();

    // Runs a call received from player callerId (0: not a player); internal calls skip the
    // validity check. An unknown id is logged and dropped.
    void InvokeNetworkMethod(uint32_t callerId, uint8_t methodId, std::span<const uint8_t> args,
                             bool internal);

    // ---- method table ----
    const KelvoDelegate* FindNetworkMethod(uint8_t methodId) const;
    // The id the next registration would take: the number of methods once constructed.
    uint8_t GetMethodIdCounter() const { return m_MethodIdCounter; }

    enum class Method : uint8_t
    {
        KELVO_ENTITY_NETWORK_METHODS(KELVO_NETWORK_METHOD_POSITION)
    };
    uint8_t IdOf(Method m) const { return static_cast<uint8_t>(m); }
    static const kelvo::entities::MethodBlock& NetworkMethods();

    // ---- state ----
    uint32_t GetId() const { return m_Id; }
    bool IsNetworkDistributed() const { return m_NetworkDistributed; }
    void SetNetworkDistributed(bool v) { m_NetworkDistributed = v; }
    bool IsSpawnedHere() const { return m_SpawnedHere; }
    void SetSpawnedHere(bool v) { m_SpawnedHere = v; }
    bool IsInitialised() const { return m_Initialised; }
    void SetInitialised(bool v) { m_Initialised = v; }
    bool IsBeingDestroyed() const { return m_BeingDestroyed; }
    bool HasNetworkAuthority() const { return m_HasNetworkAuthority; }
    uint32_t GetAuthorityPlayer() const { return m_AuthorityPlayer; }
    uint32_t GetPreviousAuthorityPlayer() const { return m_PreviousAuthorityPlayer; }
    int32_t GetAuthorityCooldown() const { return m_AuthorityCooldown; }
    void SetAuthorityCooldown(int32_t ms) { m_AuthorityCooldown = ms; }
    // Where the registry keeps this entity in the list of the entity tick (for an O(1) removal);
    // the registry's own business.
    uint32_t TickSlot() const { return m_TickSlot; }
    void SetTickSlot(uint32_t slot) { m_TickSlot = slot; }

    // Every value set on the entity, and the ones replicated to clients.
    std::unordered_map<std::string, kelvo::scripting::ScriptValue>& Values() { return m_Values; }
    const std::unordered_map<std::string, kelvo::scripting::ScriptValue>& Values() const { return m_Values; }
    // Whoever may change the synced values through this accessor makes the kept wire size stale.
    std::unordered_map<std::string, kelvo::scripting::ScriptValue>& SyncedValues()
    {
        m_SyncedWireSize = kWireSizeUnknown;
        return m_SyncedValues;
    }
    const std::unordered_map<std::string, kelvo::scripting::ScriptValue>& SyncedValues() const
    {
        return m_SyncedValues;
    }
    // The bytes the synced values take in a spawn message (their count included), as last measured
    // or kept up to date by the synced setter; kWireSizeUnknown when it must be measured again.
    static constexpr std::size_t kWireSizeUnknown = SIZE_MAX;
    std::size_t KeptSyncedWireSize() const { return m_SyncedWireSize; }
    void KeepSyncedWireSize(std::size_t bytes) const { m_SyncedWireSize = bytes; }

    // The entity's script object (its wrapper, tagged with the wrapper's type id); a null pointer
    // when it has none.
    const kelvo::scripting::UserdataPair& GetScriptObject() const { return m_ScriptObject; }
    void SetScriptObject(const kelvo::scripting::UserdataPair& object) { m_ScriptObject = object; }

    // Asset references this entity brought into use (each counted once per use); they are
    // released when the entity is destroyed. Bounded by the distinct references that exist.
    void CountAssetUse(const std::string& reference) { ++m_AssetUses[reference]; }
    const std::unordered_map<std::string, uint32_t>& AssetUses() const { return m_AssetUses; }

    // What the senders need to know of this entity.
    kelvo::network::RemoteCaller AsRemoteCaller() const
    {
        return {m_Id, m_SpawnedHere, m_HasNetworkAuthority, GetClassName(), m_Initialised || !m_SpawnedHere};
    }

  protected:
    // Enters a part's methods under the next ids; returns the first id of the block.
    uint8_t RegisterNetworkMethods(const kelvo::entities::MethodBlock& block);

  private:
    struct BlockRef
    {
        const kelvo::entities::MethodBlock* Block = nullptr;
        uint8_t FirstId = 0;
    };
    // Enough for the deepest class (the character has eight parts).
    static constexpr std::size_t kMaxBlocks = 8;

    void SendAuthority(uint32_t target, bool has, uint32_t player);

    uint32_t m_Id = 0;
    uint32_t m_TickSlot = UINT32_MAX;
    mutable std::size_t m_SyncedWireSize = kWireSizeUnknown;
    bool m_NetworkDistributed = false;
    bool m_SpawnedHere = false;
    bool m_Initialised = false;
    bool m_BeingDestroyed = false;
    bool m_HasNetworkAuthority = false;
    uint32_t m_AuthorityPlayer = 0;
    uint32_t m_PreviousAuthorityPlayer = 0;
    uint8_t m_MethodIdCounter = 0;
    uint8_t m_BlockCount = 0;
    std::array<BlockRef, kMaxBlocks> m_Blocks{};
    std::unordered_map<std::string, kelvo::scripting::ScriptValue> m_Values;
    std::unordered_map<std::string, kelvo::scripting::ScriptValue> m_SyncedValues;
    int32_t m_AuthorityCooldown = 0;
    kelvo::scripting::UserdataPair m_ScriptObject;
    std::unordered_map<std::string, uint32_t> m_AssetUses;
};
