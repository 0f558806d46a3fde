// What most end-to-end tests share: the server's start and stop as GoogleTest assertions (it is up
// once it has connected to the steam layer, and a console "stop" ends it with exit status 0), and
// a headless game client joining it.
#pragma once

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo::e2e
{

inline ::testing::AssertionResult Started(ServerProcess& server, std::chrono::milliseconds timeout = 15s)
{
    if (!server.Start())
        return ::testing::AssertionFailure() << "the server did not start";
    // Another process may take a port between its choice and the server's bind: then again on others.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (server.WaitForLog("Server has connected to Steam!", timeout))
            return ::testing::AssertionSuccess();
        if (!server.PortsWereTaken() || !server.StartAgainOnOtherPorts())
            break;
    }
    // Where it stands first: a report shows its first lines, and the whole log begins with the lines
    // every start writes.
    return ::testing::AssertionFailure()
           << "the server logged no start within " << Scaled(timeout).count() << " ms on port " << server.Port()
           << ".\nIts last lines:\n"
           << server.LastLines(20) << "\nIts threads, the main thread first:\n"
           << server.ThreadStacks() << "Everything it wrote:\n"
           << server.Output();
}

inline void StopWithExitZero(ServerProcess& server)
{
    server.WriteLine("stop");
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_TRUE(status->Exited) << "ended by signal " << status->Signal;
    EXPECT_EQ(status->Code, 0);
}

// A KelvoClient process in a folder of its own (or in `folder`, which must outlive it), joining
// the server; null when it could not be started.
inline std::unique_ptr<ServerProcess> StartClient(const ServerProcess& server, std::vector<std::string> extra = {},
                                                  const std::string& folder = ".")
{
    ServerOptions o;
    o.Program = ClientBinary();
    o.WriteConfig = false;
    o.AutoPorts = false;
    o.Offline = false;
    o.Args = {"--connect", server.Address(), "--folder", folder, "--debug"};
    o.Args.insert(o.Args.end(), extra.begin(), extra.end());
    auto client = std::make_unique<ServerProcess>(o);
    if (!client->Start())
        return nullptr;
    return client;
}

} // namespace kelvo::e2e
