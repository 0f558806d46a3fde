// The fixture of the script API tests: the world of ApiWorld.h around every test.
#pragma once

#include "ApiWorld.h"

#include <gtest/gtest.h>

namespace kelvo::test
{
class ApiTest : public ::testing::Test, public ApiWorld
{
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }
};
} // namespace kelvo::test
