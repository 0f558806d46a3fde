// Wiring of SHTTP (and, in the installer, STimer) into the package that owns it.
#include "scripting/api/PackageHTTP.h"

#include "foundation/MainActivity.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "scripting/ScriptClass.h"
#include "scripting/TypeId.h"
#include "scripting/api/PackageTimers.h"
#include "scripting/api/SHTTP.h"
#include "scripting/api/STimer.h"

#include <type_traits>

namespace kelvo::api
{
// Only CreatePackageHTTP writes http_object, and it always stores an SHTTP. The static_cast relies
// on that.
SHTTP* GetPackageHTTP(const KelvoPackage& package)
{
    return static_cast<SHTTP*>(package.http_object);
}

void CreatePackageHTTP(KelvoPackage& package)
{
    // A second call keeps the existing object. With no engine nothing is created, so later lookups
    // of "HTTP_S" and result delivery find null and do nothing.
    if (package.http_object != nullptr || package.GetEngine() == nullptr)
        return;
    package.http_object = new SHTTP(*package.GetEngine());
}

// Clearing the field after delete lets a later CreatePackageHTTP build a fresh object. It also
// makes the delivery hook skip this package.
void ReleasePackageHTTP(KelvoPackage& package)
{
    // The destructor joins the running requests first.
    delete GetPackageHTTP(package);
    package.http_object = nullptr;
}

void DeliverPackageHTTPResults(KelvoPackage& package)
{
    if (SHTTP* http = GetPackageHTTP(package))
        http->DeliverResults();
}

void InstallServiceNativeHooks()
{
    using kelvo::scripting::IClass;
    using kelvo::scripting::UserdataPair;
    using kelvo::scripting::type_hash;

    auto& services = PackageServices();
    // HTTP is created before the timer, and release_service_objects tears them down in the same
    // order.
    services.create_service_objects = [](KelvoPackage& package) {
        CreatePackageHTTP(package);
        CreatePackageTimer(package);
    };
    services.find_service_object = [](KelvoPackage& package, const std::string& name, UserdataPair& object,
                                      IClass*& cls) {
        // The type hash comes from the pointee type, so "HTTP_S" is tagged as SHTTP and "Timer_I"
        // as STimer. On a null service it returns false and leaves object and cls untouched.
        auto found = [&](auto* service) {
            if (service == nullptr)
                return false;
            object = UserdataPair{type_hash<std::remove_pointer_t<decltype(service)>>(), service};
            cls = service->GetClass();
            return true;
        };
        if (name == "HTTP_S")
            return found(GetPackageHTTP(package));
        if (name == "Timer_I")
            return found(GetPackageTimer(package));
        return false;
    };
    services.release_service_objects = [](KelvoPackage& package) {
        ReleasePackageHTTP(package);
        ReleasePackageTimer(package);
    };
    // A package without an armed timer or a finished request is passed over before anything is
    // marked or locked, so idle packages cost the tick next to nothing.
    services.timers_armed = [] { return STimer::ArmedCount() > 0; };
    // A global check across all packages. It only decides whether deliver_http_results is worth
    // running this tick.
    services.http_results_waiting = [] { return SHTTP::AnyResultsWaiting(); };
    services.tick_timers = [](KelvoPackage& package, float seconds) {
        const STimer* timer = GetPackageTimer(package);
        // Returning before ScopedMainActivity means a package with no timer, or an unarmed one,
        // opens no "Timer" activity.
        if (timer == nullptr || !timer->Armed())
            return;
        ScopedMainActivity activity(package.GetName(), "Timer");
        TickPackageTimers(package, seconds);
    };
    services.deliver_http_results = [](KelvoPackage& package) {
        // The same early exit for packages without an HTTP object (libraries), before any "HTTP
        // Request Callback" activity is opened.
        if (GetPackageHTTP(package) == nullptr)
            return;
        ScopedMainActivity activity(package.GetName(), "HTTP Request Callback");
        DeliverPackageHTTPResults(package);
    };
}
} // namespace kelvo::api
