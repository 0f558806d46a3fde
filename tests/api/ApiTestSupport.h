// The fixture of the script API tests: the world of ApiWorld.h around every test.
#pragma once

#include "ApiWorld.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvo::test
{
class ApiTest : public ::testing::Test, public ApiWorld
{
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }
};

// The values' bytes in the machine's order (little-endian, as messages carry them).
template <class T> std::vector<uint8_t> Le(std::initializer_list<T> values)
{
    std::vector<uint8_t> out;
    for (T v : values)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof(T));
    }
    return out;
}

// The bytes of a, then those of b.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace kelvo::test
