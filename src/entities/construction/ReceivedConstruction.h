// The construction state of entities received from the server, taken up on the receiving side:
// the relations a spawn message names (attach parent, held item, grabbed prop, vehicle seat,
// possessed pawn) may name entities that arrive after it, so each waits for its partner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class KelvoEntity;

namespace kelvo::entities
{
// Applies the construction state of an entity just received and initialised (its
// ApplyConstructionState), then the relations of entities received before it that waited for it.
// Nothing is sent back: this is the server's state, not a change made here.
void ApplyReceivedConstruction(KelvoEntity& entity);

// Runs `apply` on `waiting` as soon as entity `partner` is live (registered, initialised, not being
// destroyed): at once when it already is, else when it is received. `apply` is never run on an
// entity that has gone meanwhile.
void WhenEntityArrives(KelvoEntity& waiting, uint32_t partner, std::function<void(KelvoEntity&)> apply);

// Relations still waiting for an entity that has not arrived (tests, and the registry's reset).
std::size_t WaitingRelationCount();
void ForgetWaitingRelations();
} // namespace kelvo::entities
