// The start and stop that most end-to-end tests share, as GoogleTest assertions: the server is up
// once it has connected to the steam layer, and a console "stop" ends it with exit status 0.
#pragma once

#include "ServerProcess.h"

#include <gtest/gtest.h>

namespace kelvo::e2e
{

inline ::testing::AssertionResult Started(ServerProcess& server, std::chrono::milliseconds timeout = 15s)
{
    if (!server.Start())
        return ::testing::AssertionFailure() << "the server did not start";
    if (!server.WaitForLog("Server has connected to Steam!", timeout))
        return ::testing::AssertionFailure() << server.Output();
    return ::testing::AssertionSuccess();
}

inline void StopWithExitZero(ServerProcess& server)
{
    server.WriteLine("stop");
    const auto status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_TRUE(status->Exited) << "ended by signal " << status->Signal;
    EXPECT_EQ(status->Code, 0);
}

} // namespace kelvo::e2e
