// A script's os.exit on the built server: the server stops in order (its "Stop" handlers run, its
// data is saved, a connected client is told) and the process ends with the status os.exit gave,
// with no crash and no crash report, whether it is called while the package loads, from a typed
// command or from a timer.
#include "ServerAssertions.h"
#include "ServerProcess.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
constexpr const char* kPackage = "e2e-exit";

// The package keeps a value at load and another in its "Stop" handler; `atLoad` runs after both
// are set up.
ServerOptions ExitingServer(const std::string& atLoad)
{
    ServerOptions o;
    o.Files[std::string("Packages/") + kPackage + "/Package.toml"] =
        std::string("[package]\nname = \"") + kPackage + "\"\ntype = \"script\"\n";
    o.Files[std::string("Packages/") + kPackage + "/Server/Index.lua"] = R"(
Package.SetPersistentData("value", "kept")
Server.Subscribe("Stop", function()
    Package.SetPersistentData("stopped", true)
    Package.Log("E2E-EXIT the Stop handler ran")
end)
)" + atLoad + "\n";
    o.ConfigToml = std::string("[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = "
                               "[\"") +
                   kPackage + "\"]\n";
    return o;
}

// The run's exit; a start that lost one of its ports to another process is tried again on others.
std::optional<ExitStatus> RunToExit(ServerProcess& server)
{
    if (!server.Start())
        return std::nullopt;
    for (int attempt = 0;; ++attempt)
    {
        std::optional<ExitStatus> status = server.WaitExit(Scaled(60s));
        if (!status || attempt == 2 || !server.PortsWereTaken() || !server.StartAgainOnOtherPorts())
            return status;
    }
}

// Every crash report the run left in its folder.
std::string CrashReports(const ServerProcess& server)
{
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.Folder()))
        if (entry.path().filename().string().rfind("crash-", 0) == 0)
            found += entry.path().string() + "\n";
    return found;
}
} // namespace

TEST(ScriptExitE2E, OsExitStopsTheServerInOrderAndEndsWithItsStatus)
{
    struct Case
    {
        const char* label;
        const char* atLoad;  // run as the package loads
        const char* command; // a console line once the server runs; nullptr: none (the load ends it)
        int status;
    };
    const Case cases[] = {
        {"a number, while the package loads", "os.exit(3)", nullptr, 3},
        {"a number, from a typed command", "", "package run e2e-exit os.exit(3)", 3},
        {"a number, from a timer", "", "package run e2e-exit Timer.SetTimeout(function() os.exit(4) end, 50)", 4},
        {"false", "", "package run e2e-exit os.exit(false)", 1},
        {"true", "", "package run e2e-exit os.exit(true, true)", 0},
        {"nothing", "", "package run e2e-exit os.exit()", 0},
        // The status that began the stop is kept; a later call (a Stop handler's, say) does not change it.
        {"two calls", "", "package run e2e-exit os.exit(5) os.exit(7)", 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ServerProcess server(ExitingServer(c.atLoad));
        std::optional<ExitStatus> status;
        kelvo::testclient::TestClient client;
        std::optional<kelvo::testclient::ClientEvent> closed;
        if (c.command == nullptr)
            status = RunToExit(server);
        else
        {
            ASSERT_TRUE(Started(server));
            ASSERT_TRUE(client.Connect(server.Address())) << server.Output();
            ASSERT_TRUE(server.WriteLine(c.command));
            closed = client.WaitClosed(Scaled(60s));
            status = server.WaitExit(Scaled(60s));
        }
        ASSERT_TRUE(status.has_value()) << "the server did not stop\n" << server.Output();
        EXPECT_TRUE(status->Exited) << "ended by signal " << status->Signal << "\n" << server.Output();
        EXPECT_EQ(status->Code, c.status) << server.Output();
        if (c.command != nullptr)
        {
            ASSERT_TRUE(closed.has_value()) << "the connected client was not told";
            EXPECT_EQ(closed->text, "Server Shutdown");
        }
        EXPECT_TRUE(server.HasLog("E2E-EXIT the Stop handler ran")) << server.Output();
        EXPECT_TRUE(server.HasLog("Server was successfully closed with passion!")) << server.Output();
        EXPECT_EQ(server.Output().find("Unhandled Server Crash"), std::string::npos) << server.Output();
        EXPECT_EQ(CrashReports(server), "");
        const std::string data =
            ReadFile(server.Folder() + "/Packages/" + kPackage + "/PersistentData.toml");
        EXPECT_NE(data.find("value = \"kept\""), std::string::npos) << data;
        EXPECT_NE(data.find("stopped = true"), std::string::npos) << data;
    }
}
