// Hands the script API to the layers that call it: the package layer's class registration,
// announcement of existing objects and entity clean-up, and the entity model's script events and
// script objects.
#pragma once

#include <string>

class KelvoPackage;

namespace kelvo::api
{
// Sets the package service hooks (register_server_classes, register_script_classes,
// announce_existing_objects, destroy_package_entities), the entity hooks (FireEntityEvent,
// CreateScriptObject) and the host's EntityIdOfUserdata. Call once at start-up, after the entity
// model's and the service natives' install functions.
void InstallScriptApiHooks();

// A newly loaded package learns every live object of the class (one more reference each); no
// "Spawn" and no value replay.
void AnnounceExistingObjects(KelvoPackage& package, const std::string& className);
// Destroys every live entity whose script object the package's scripts spawned, and what their
// "Destroy" handlers spawn meanwhile (in passes, bounded: what is left then is named in an Error line).
void DestroyPackageEntities(KelvoPackage& package);
} // namespace kelvo::api
