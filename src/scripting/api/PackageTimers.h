// A package's timer object: creation, the per-tick pass, release, and the end of the timers bound
// to an entity that goes away.
#pragma once

class KelvoPackage;
struct STimer;

namespace kelvo::api
{
// The package's timer object, or null (libraries have none).
STimer* GetPackageTimer(const KelvoPackage& package);
// Creates the object (registering "Timer_I" in the package's engine) and stores it in the package.
void CreatePackageTimer(KelvoPackage& package);
// Deletes the object; its timers end without any event.
void ReleasePackageTimer(KelvoPackage& package);
// One timer pass of the package (the tick calls it for every non-library package in load order).
void TickPackageTimers(KelvoPackage& package, float seconds);
// The script object of an entity is being released: every loaded package ends the timers bound
// to it ("Clear_I" fires for each). The entity wrappers call this.
void ReleaseEntityBoundTimers(const void* scriptObject);
} // namespace kelvo::api
