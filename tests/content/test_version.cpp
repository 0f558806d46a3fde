// Version texts: parsing with the repeating-part rule, building and comparing.
#include "content/Version.h"

#include <gtest/gtest.h>

#include <stdexcept>

// One number repeats for all three parts ("2" gives 2.2.2), and two numbers repeat the second
// ("2.5" gives 2.5.5). Parts after the third, text after a part's number, and leading spaces are
// ignored, and text keeps the input unchanged.
TEST(VersionTest, Parse)
{
    struct Case
    {
        const char* text;
        int32_t major, minor, patch;
    };
    const Case cases[] = {
        {"", 0, 0, 0},         {"0.0.1", 0, 0, 1},   {"1.3.0", 1, 3, 0},     {"1", 1, 1, 1},
        {"2", 2, 2, 2},        {"2.5", 2, 5, 5},     {"1.2.3.4", 1, 2, 3},   {"1.2.3-beta", 1, 2, 3},
        {" 1. 2. 3", 1, 2, 3}, {"1.2.3.", 1, 2, 3},  {"-1.2.3", -1, 2, 3},
    };
    for (const Case& c : cases)
    {
        const KelvoVersion version = ParseVersion(c.text);
        EXPECT_EQ(version.major, c.major) << c.text;
        EXPECT_EQ(version.minor, c.minor) << c.text;
        EXPECT_EQ(version.patch, c.patch) << c.text;
        EXPECT_EQ(version.text, c.text);
    }
    EXPECT_EQ(ParseVersion(static_cast<const char*>(nullptr)).text, "");
    // An empty part before the third, or a part that does not start with a number, throws, but
    // "1.2.3." passes because its empty fourth part is ignored.
    for (const char* bad : {"1.", "1.2.", "1..3", "a.1.1", "x"})
        EXPECT_THROW(ParseVersion(bad), std::invalid_argument) << bad;
    // A part too large for int32 throws out_of_range.
    EXPECT_THROW(ParseVersion("12345678901.0.0"), std::out_of_range);
    try
    {
        ParseVersion("v1");
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
}

TEST(VersionTest, MakeAndCompare)
{
    EXPECT_EQ(MakeVersion(0, 0, 0).text, "0.0.0");
    EXPECT_EQ(MakeVersion(1, -2, 3).text, "1.-2.3");
    struct Case
    {
        const char* local;
        const char* other;
        int32_t without_patch, with_patch;
    };
    // The result is 0 when local is older, 1 when equal and 2 when newer. Parts compare as numbers
    // (1.3 is below 1.10), and without patch a patch difference counts as equal.
    const Case cases[] = {
        {"1.2.9", "1.2.0", 1, 2}, {"1.2.0", "1.2.9", 1, 0}, {"2.0.0", "1.9.9", 2, 2},
        {"1.9.9", "2.0.0", 0, 0}, {"1.3.0", "1.10.0", 0, 0}, {"1.10.0", "1.3.0", 2, 2},
        {"1.2.3", "1.2.3", 1, 1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CompareVersions(ParseVersion(c.local), ParseVersion(c.other), false), c.without_patch)
            << c.local << " " << c.other;
        EXPECT_EQ(CompareVersions(ParseVersion(c.local), ParseVersion(c.other), true), c.with_patch)
            << c.local << " " << c.other;
    }
    EXPECT_EQ(ServerVersion().text, "1.3.0");
    EXPECT_EQ(ServerVersion().minor, 3);
}
