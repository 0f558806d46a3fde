// The registrar and the built sizes of each class of the engine's class table, declared for the
// table. Their bodies (ClassRegistrarBodies.h) are instantiated for a few classes per source, so
// the binding code of the twenty classes compiles in parallel instead of in one long source.
#pragma once

#include "scripting/api/ScriptRegistration.h"

class KelvoPackage;

namespace kelvo::api
{
// Registers entity class SX into the package's engine: its shared tables and its own rows, how
// scripts spawn it and how script states release it.
template <class SX>
void RegisterEntityClass(KelvoPackage& package);
// The sizes the row tables of entity class SX give on the server ("Create" and the subscription
// entries included).
template <class SX>
ListSizes EntityBuiltSizes();
// The same for a static class (no "Create").
template <class SX>
ListSizes StaticBuiltSizes();

// The static classes, whose registrars take no template argument in the table.
void RegisterServerClass(KelvoPackage& package);
void RegisterAssetsClass(KelvoPackage& package);
void RegisterEventsClass(KelvoPackage& package);
void RegisterFileClass(KelvoPackage& package);

} // namespace kelvo::api
