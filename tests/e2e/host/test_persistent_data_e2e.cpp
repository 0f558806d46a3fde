// Persistent data on the built server: what a tick's handler sets is saved by the tick without an
// unload, and what the "Stop" handlers set after the last tick is on disk when the process ends.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
// Reads the package's saved data file whole; while the file is missing, this gives no text, so the
// loop below just polls again.
std::string ReadDataFile(const ServerProcess& server)
{
    std::ifstream in(server.Folder() + "/Packages/e2e-persist/PersistentData.toml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

TEST(PersistentDataE2E, ATicksCallsAreSavedByTheTickAndTheStopHandlersByTheStop)
{
    ServerOptions o;
    o.Files["Packages/e2e-persist/Package.toml"] = "[package]\nname = \"e2e-persist\"\ntype = \"script\"\n";
    o.Files["Packages/e2e-persist/Server/Index.lua"] = R"(
local ticks = 0
Server.Subscribe("Tick", function()
    ticks = ticks + 1
    if ticks ~= 5 then return end
    Package.SetPersistentData("big", string.rep("x", 2 * 1024 * 1024))
    for i = 1, 100 do Package.SetPersistentData("k" .. (i % 10), i) end
    Package.Log("E2E-PERSIST set")
end)
Server.Subscribe("Stop", function() Package.SetPersistentData("stopped", true) end)
)";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = "
                   "[\"e2e-persist\"]\n";
    ServerProcess server(o);
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("E2E-PERSIST set")) << server.Output();
    // The fifth tick's loop sets each key kN last at the highest i with i % 10 == N: k8 at 98 and
    // k9 at 99. Seeing both lines means the tick's writes were saved.
    const std::string ticked = "k8 = 98\nk9 = 99\n";
    std::string saved;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(15s);
    while (saved.find(ticked) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(100ms);
        saved = ReadDataFile(server);
    }
    EXPECT_NE(saved.find(ticked), std::string::npos) << "not saved while the server runs";
    // The Stop handler has not run yet, so its key must still be absent.
    EXPECT_EQ(saved.find("stopped"), std::string::npos);

    StopWithExitZero(server);
    saved = ReadDataFile(server);
    // rfind at position 0 checks that the file starts with this text: the 2 MiB value first, then
    // k0 = 100 (i = 100) and k1 = 91.
    EXPECT_EQ(saved.rfind("big = \"" + std::string(2 * 1024 * 1024, 'x') + "\"\nk0 = 100\nk1 = 91\n", 0), 0u);
    // The stop's key must come right after the tick's keys.
    EXPECT_NE(saved.find(ticked + "stopped = true\n"), std::string::npos) << saved.substr(saved.size() - 200);
}
