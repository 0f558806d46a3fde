// The registrars of the Light, Static Mesh and Text Render classes.
#include "scripting/api/ClassRegistrarBodies.h"
#include "scripting/api/SceneryRows.h"

namespace kelvo::api
{
template void RegisterEntityClass<SLight>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SLight>();
template void RegisterEntityClass<SStaticMesh>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<SStaticMesh>();
template void RegisterEntityClass<STextRender>(KelvoPackage& package);
template ListSizes EntityBuiltSizes<STextRender>();
} // namespace kelvo::api
