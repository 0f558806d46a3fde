// The registrars of the Grenade and Melee classes (hand-held items besides the weapon).
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/ItemRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SGrenade>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SGrenade>();
template void RegisterEntityClass<SMelee>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SMelee>();
} // namespace kelvo::api
