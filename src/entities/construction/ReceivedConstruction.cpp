// Taking up the construction state of received entities. A world arrives one spawn message per
// entity in the order of the server's registry, so a character may come before the vehicle it sits
// in, a child before its parent: a relation whose partner is not here yet is kept, by the partner's
// id, until that partner has been received.
#include "entities/construction/ReceivedConstruction.h"

#include "entities/EntityRegistry.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo::entities
{
namespace
{
struct WaitingRelation
{
    uint32_t Waiting = 0;
    std::function<void(KelvoEntity&)> Apply;
};

// Partner id -> the relations that wait for it. Main thread only, like the registry.
std::unordered_map<uint32_t, std::vector<WaitingRelation>> g_Waiting;

KelvoEntity* LiveEntity(uint32_t id)
{
    KelvoEntity* entity = id != 0 ? FindEntityByNetworkId(id) : nullptr;
    return entity != nullptr && entity->IsInitialised() && !entity->IsBeingDestroyed() ? entity : nullptr;
}
} // namespace

void WhenEntityArrives(KelvoEntity& waiting, uint32_t partner, std::function<void(KelvoEntity&)> apply)
{
    // An id that no entity will ever take (0), or a partner already here: the relation is taken up
    // now, and the operation itself reports a partner it cannot use.
    if (partner == 0 || LiveEntity(partner) != nullptr)
    {
        apply(waiting);
        return;
    }
    g_Waiting[partner].push_back({waiting.GetId(), std::move(apply)});
}

void ApplyReceivedConstruction(KelvoEntity& entity)
{
    const uint32_t id = entity.GetId();
    entity.ApplyConstructionState();
    auto it = g_Waiting.find(id);
    if (it == g_Waiting.end() || LiveEntity(id) == nullptr) return;
    // Taken out first: a relation's operation may run script events that receive or wait for more.
    std::vector<WaitingRelation> relations = std::move(it->second);
    g_Waiting.erase(it);
    for (WaitingRelation& relation : relations)
        if (KelvoEntity* waiting = LiveEntity(relation.Waiting)) relation.Apply(*waiting);
}

std::size_t WaitingRelationCount()
{
    std::size_t count = 0;
    for (const auto& [partner, relations] : g_Waiting)
        count += relations.size();
    return count;
}

void ForgetWaitingRelations()
{
    g_Waiting.clear();
}
} // namespace kelvo::entities
