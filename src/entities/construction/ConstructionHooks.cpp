// Hands the script layer's converted spawn arguments to the default builders: the one step of a
// script spawn that turns the arguments into the entity's construction.
#include "entities/construction/ConstructionHooks.h"

#include "entities/construction/Construction.h"
#include "scripting/api/ScriptConstruction.h"

#include <stdexcept>

namespace kelvo::entities
{
void InstallConstructionHooks()
{
    kelvo::api::GetConstructionHooks().Apply =
        [](KelvoEntity& entity, const kelvo::api::ScriptConstruction& c)
    {
        if (!ConstructWithSpawnArguments(entity, c.values))
            throw std::runtime_error("This class has no default construction.");
    };
}
} // namespace kelvo::entities
