// The package's HTTP and Timer objects: released exactly once, whether the package is unloaded
// first or destroyed without an unload (a load that failed late, a package dropped from the list).
#include "ApiTestSupport.h"

#include "packages/KelvoPackage.h"
#include "scripting/api/PackageHTTP.h"
#include "scripting/api/PackageTimers.h"

#include <gtest/gtest.h>

namespace
{
using namespace kelvo::test;

class PackageServiceTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        // The real release, counted.
        auto& services = PackageServices();
        real_ = services.release_service_objects;
        services.release_service_objects = [this](KelvoPackage& p) {
            released.push_back({p.GetName(), p.http_object != nullptr, p.timer_object != nullptr});
            real_(p);
        };
    }
    void TearDown() override
    {
        PackageServices().release_service_objects = real_;
        ApiTest::TearDown();
    }

    struct Release
    {
        std::string package;
        bool hadHttp;
        bool hadTimer;
    };
    std::vector<Release> released;

private:
    std::function<void(KelvoPackage&)> real_;
};

TEST_F(PackageServiceTest, ServiceObjectsAreReleasedOnceHoweverThePackageEnds)
{
    struct Case
    {
        const char* how;
        void (*end)(KelvoPackage& package);
    };
    const Case cases[] = {
        {"unloaded", [](KelvoPackage& p) { p.Unload(true, false); }},
        {"dropped without unload", [](KelvoPackage& p) { DropPackage(&p); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.how);
        released.clear();
        // A pending timer keeps the Timer object busy when the package goes.
        KelvoPackage* package = LoadScript("svc-a", "Timer.SetTimeout(function() end, 10000)");
        ASSERT_NE(package, nullptr) << AllLines();
        ASSERT_NE(kelvo::api::GetPackageHTTP(*package), nullptr);
        ASSERT_NE(package->timer_object, nullptr);
        c.end(*package);
        EXPECT_EQ(FindLoadedPackage("svc-a"), nullptr);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].package, "svc-a");
        EXPECT_TRUE(released[0].hadHttp);
        EXPECT_TRUE(released[0].hadTimer);
    }
}
} // namespace
