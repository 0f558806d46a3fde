// A package's HTTP object: creation, the per-tick delivery of finished requests, release; and the
// installer that hands the package layer its timer and HTTP services.
#pragma once

class KelvoPackage;
struct SHTTP;

namespace kelvo::api
{
// The package's HTTP object, or null (libraries have none).
SHTTP* GetPackageHTTP(const KelvoPackage& package);
// Creates the object (registering "HTTP_S" in the package's engine) and stores it in the package.
void CreatePackageHTTP(KelvoPackage& package);
// Waits for the package's running requests, drops undelivered results and deletes the object.
void ReleasePackageHTTP(KelvoPackage& package);
// Runs the callbacks of the package's finished requests (main thread, once per tick).
void DeliverPackageHTTPResults(KelvoPackage& package);

// Sets the package service hooks: create_service_objects (HTTP, then Timer), find_service_object
// ("HTTP_S", "Timer_I"), release_service_objects, tick_timers and deliver_http_results.
void InstallServiceNativeHooks();
} // namespace kelvo::api
