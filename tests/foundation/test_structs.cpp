#include "foundation/Structs.h"
#include <gtest/gtest.h>
TEST(Structs, DefaultIsZero) { EXPECT_EQ(kelvo::structs::Vector{}, (kelvo::structs::Vector{0, 0, 0})); }
