// The registrars of the Character and Player classes (the largest own tables: one source).
#include "scripting/api/CharacterPlayerRows.h"
#include "scripting/api/ClassRegistrarBodies.h"

namespace kelvo::api
{
template void RegisterEntityClass<SCharacter>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SCharacter>();
template void RegisterEntityClass<SPlayer>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SPlayer>();
} // namespace kelvo::api
