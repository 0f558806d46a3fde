// Wiring of STimer into the package that owns it.
#include "scripting/api/PackageTimers.h"

#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "scripting/api/STimer.h"

namespace kelvo::api
{
STimer* GetPackageTimer(const KelvoPackage& package)
{
    return static_cast<STimer*>(package.timer_object);
}

void CreatePackageTimer(KelvoPackage& package)
{
    if (package.timer_object != nullptr || package.GetEngine() == nullptr)
        return;
    package.timer_object = new STimer(*package.GetEngine());
}

void ReleasePackageTimer(KelvoPackage& package)
{
    delete GetPackageTimer(package);
    package.timer_object = nullptr;
}

void TickPackageTimers(KelvoPackage& package, float seconds)
{
    if (STimer* timer = GetPackageTimer(package))
        timer->Tick(seconds);
}

void ReleaseEntityBoundTimers(const void* scriptObject)
{
    // Most objects never had a timer bound: then no package is visited.
    if (STimer::BindingCount() == 0)
        return;
    for (KelvoPackage* package : GetLoadedPackages())
        if (STimer* timer = GetPackageTimer(*package))
            timer->OnObjectReleased(scriptObject);
}
} // namespace kelvo::api
