// KelvoEntity: ids, method registration and dispatch, authority hand-over and destruction.
#include "entities/KelvoEntity.h"

#include "content/AssetReference.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/Senders.h"

#include <cassert>
#include <sys/types.h>

KelvoEntity::KelvoEntity(uint32_t id)
{
    // The base methods first, so they hold ids 0 and 1 in every class; the parts built after
    // this one continue from the counter.
    RegisterNetworkMethods(NetworkMethods());
    if (id == 0) id = ++kelvo::entities::EntityIdCounter();
    m_Id = id;
}

KelvoEntity::~KelvoEntity() = default;

const kelvo::entities::MethodBlock& KelvoEntity::NetworkMethods()
{
    using ThisClass = KelvoEntity;
    static const std::tuple table{KELVO_ENTITY_NETWORK_METHODS(KELVO_NETWORK_METHOD_ROW)};
    static const kelvo::entities::MethodBlock block{"Entity", kelvo::entities::DelegateList(table)};
    return block;
}

uint8_t KelvoEntity::RegisterNetworkMethods(const kelvo::entities::MethodBlock& block)
{
    assert(m_BlockCount < kMaxBlocks && "more parts than any class of the world has");
    const uint8_t first = m_MethodIdCounter;
    m_Blocks[m_BlockCount++] = BlockRef{&block, first};
    // u8 arithmetic, as the ids on the wire: no class comes near 256 methods.
    m_MethodIdCounter = static_cast<uint8_t>(m_MethodIdCounter + block.Delegates.size());
    return first;
}

const KelvoDelegate* KelvoEntity::FindNetworkMethod(uint8_t methodId) const
{
    for (uint8_t i = 0; i < m_BlockCount; ++i)
    {
        const BlockRef& ref = m_Blocks[i];
        const std::size_t offset = static_cast<std::size_t>(methodId) - ref.FirstId;
        if (methodId >= ref.FirstId && offset < ref.Block->Delegates.size())
            return ref.Block->Delegates[offset];
    }
    return nullptr;
}

void KelvoEntity::InvokeNetworkMethod(uint32_t callerId, uint8_t methodId, std::span<const uint8_t> args,
                                      bool internal)
{
    const KelvoDelegate* method = FindNetworkMethod(methodId);
    if (method == nullptr)
    {
        Log(KelvoLog::Error,
            "Invoked Method (ID '%d') does not exist on Entity '%s'! Was it supposed to happen? Maybe your "
            "game or "
            "server is outdated!",
            static_cast<int>(methodId), GetClassName());
        return;
    }
    method->Invoke(callerId, this, args, internal);
}

bool KelvoEntity::WriteSpawnMessage(kelvo::network::NetWriter&) const
{
    return false;
}

void KelvoEntity::LogSpawn()
{
    Log(KelvoLog::Debug, "Spawning '%s' #%lu.", GetClassName(), static_cast<unsigned long>(m_Id));
}

bool KelvoEntity::Tick(float)
{
    return true;
}

void KelvoEntity::OnDestroy()
{
    Log(KelvoLog::Debug, "Destroying entity '%s' #%lu.", GetClassName(), static_cast<unsigned long>(m_Id));
}

void KelvoEntity::Destroy()
{
    if (m_BeingDestroyed)
    {
        Log(KelvoLog::Verbose, "Attempting to Destroy an already being destroyed Entity, skipping.");
        return;
    }
    // Whether the clients know the entity is decided by its state before the destruction begins.
    const kelvo::network::RemoteCaller caller = AsRemoteCaller();
    m_Initialised = false;
    m_BeingDestroyed = true;
    OnDestroy();
    // The assets this entity used are no longer needed for it.
    for (const auto& [reference, uses] : m_AssetUses)
        for (uint32_t i = 0; i < uses; ++i)
            ReleaseAssetReference(reference);
    m_AssetUses.clear();
    // The script object goes before the clients hear of it, whatever destroyed the entity: an
    // object left attached would outlive its entity (late packages would skip it, and nothing
    // would release it).
    kelvo::entities::GetEntityHooks().ReleaseScriptObject(*this);

    // While stopping nothing reaches the clients and nothing is queued: the entity stays in the
    // registry, flagged, until the process ends.
    if (kelvo::entities::GetEntityHooks().IsStopping()) return;
    Log(KelvoLog::Verbose, "Calling Client to delete Entity %zd", static_cast<ssize_t>(m_Id));
    if (kelvo::network::MayCallRemote(caller))
        kelvo::network::SendMethodCall(m_Id, IdOf(Method::Destroy), 0, kelvo::network::kSendReliable);
    kelvo::entities::QueueEntityDestroy(this);
}

void KelvoEntity::SendAuthority(uint32_t target, bool has, uint32_t player)
{
    if (!kelvo::network::MayCallRemote(AsRemoteCaller())) return;
    // The cooldown never reaches clients: it is always sent as 0.
    kelvo::network::SendMethodCall(m_Id, IdOf(Method::SetHasNetworkAuthority), target,
                                   kelvo::network::kSendReliable, has, player, uint32_t{0});
}

void KelvoEntity::AnnounceAuthority()
{
    if (m_AuthorityPlayer == 0) return;
    std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
    SendAuthority(m_AuthorityPlayer, true, m_AuthorityPlayer);
}

void KelvoEntity::SetHasNetworkAuthority(bool has, uint32_t player, uint32_t cooldownMs)
{
    m_HasNetworkAuthority = has;
    if (player != m_AuthorityPlayer)
    {
        Log(KelvoLog::Verbose,
            "Setting new Network Authority for entity '#%lu' (%d) %lu -> %lu - with cooldown %lums.",
            static_cast<unsigned long>(m_Id), has ? 1 : 0, static_cast<unsigned long>(m_AuthorityPlayer),
            static_cast<unsigned long>(player), static_cast<unsigned long>(cooldownMs));
        // A client drops calls for entities it has not been sent: before the spawn message has
        // gone out (the entity is initialised right after it), the holder is only recorded, and
        // AnnounceAuthority tells it once the spawn is out. Only the side that spawned the entity
        // tells the players; a client taking the change from the server has no one to tell.
        if (m_Initialised && IsSpawnedHere())
        {
            // The players lock is taken before the send lock (which is innermost).
            std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
            if (m_AuthorityPlayer != 0 && g_Players.count(m_AuthorityPlayer) != 0)
                SendAuthority(m_AuthorityPlayer, false, player);
            if (player != 0) SendAuthority(player, true, player);
        }
    }
    m_AuthorityCooldown = static_cast<int32_t>(cooldownMs);
    m_PreviousAuthorityPlayer = m_AuthorityPlayer;
    m_AuthorityPlayer = player;
}
