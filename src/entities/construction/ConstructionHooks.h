// The install function of the construction step of script spawns (library kelvo_construction):
// after it, every entity a script spawns is built by its class's default builder.
#pragma once

namespace kelvo::entities
{
void InstallConstructionHooks();
} // namespace kelvo::entities
