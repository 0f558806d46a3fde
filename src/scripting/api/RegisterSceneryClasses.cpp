// The registrars of the Vehicle, Prop, Light and Static Mesh classes.
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/ItemRows.h"
#include "scripting/api/SceneryRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SVehicle>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SVehicle>();
template void RegisterEntityClass<SProp>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SProp>();
template void RegisterEntityClass<SLight>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SLight>();
template void RegisterEntityClass<SStaticMesh>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SStaticMesh>();
} // namespace kelvo::api
