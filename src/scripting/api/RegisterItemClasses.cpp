// The registrars of the hand-held item classes: Weapon, Grenade and Melee (they share the item
// table).
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/ItemRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SWeapon>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SWeapon>();
template void RegisterEntityClass<SGrenade>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SGrenade>();
template void RegisterEntityClass<SMelee>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SMelee>();
} // namespace kelvo::api
