// The registrars of the Vehicle and Prop classes.
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/ItemRows.h"
#include "scripting/api/SceneryRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SVehicle>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SVehicle>();
template void RegisterEntityClass<SProp>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SProp>();
} // namespace kelvo::api
