// The registrars of the Text Render, Particle, Trigger and Cable classes.
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/SceneryRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<STextRender>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<STextRender>();
template void RegisterEntityClass<SParticle>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SParticle>();
template void RegisterEntityClass<STrigger>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<STrigger>();
template void RegisterEntityClass<SCable>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SCable>();
} // namespace kelvo::api
