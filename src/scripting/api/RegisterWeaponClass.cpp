// The registrar of the Weapon class (with the item table, the second-largest class).
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/ItemRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SWeapon>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SWeapon>();
} // namespace kelvo::api
