// Address text forms: what parses, what prints, and what is refused.
#include <gtest/gtest.h>

#include "platform/steam/NetUtils.h"

namespace kelvo::steam
{
namespace
{

TEST(SteamAddress, ParsesAndPrintsTheFormsHostsWrite)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* withoutPort;
        uint16_t port;
        bool ipv4;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 0, true},
        {"10.1.2.3:7777", true, "10.1.2.3", 7777, true},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535, true},
        {"::1", true, "::1", 0, false},
        {"[::1]:7777", true, "::1", 7777, false},
        {"[2001:db8::5]", true, "2001:db8::5", 0, false},
        {"::ffff:192.168.0.9", true, "192.168.0.9", 0, true},
        {"1.2.3.4:65536", false, "", 0, false},
        {"1.2.3.4:", false, "", 0, false},
        {"1.2.3.4:-1", false, "", 0, false},
        {"localhost", false, "", 0, false},
        {"localhost:7777", false, "", 0, false},
        {"1.2.3", false, "", 0, false},
        {"[::1", false, "", 0, false},
        {"[::1]x", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        NetAddress address;
        address.port = 99;
        ASSERT_EQ(NetUtils::ParseAddress(&address, c.text), c.ok);
        if (!c.ok)
        {
            EXPECT_TRUE(address.IsAny());
            EXPECT_EQ(address.port, 0);
            continue;
        }
        EXPECT_EQ(address.ToString(false), c.withoutPort);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.IsIPv4(), c.ipv4);
    }
    NetAddress none;
    EXPECT_FALSE(none.ParseString(nullptr));
}

TEST(SteamAddress, PrintsIntoSmallBuffersSafely)
{
    NetAddress address;
    address.SetIPv4(0xC0A80001u, 27015);
    EXPECT_EQ(address.ToString(true), "192.168.0.1:27015");
    EXPECT_EQ(address.GetIPv4(), 0xC0A80001u);
    char buffer[48];
    NetUtils::AddressToString(address, buffer, sizeof(buffer), false);
    EXPECT_STREQ(buffer, "192.168.0.1");
    char tiny[5];
    NetUtils::AddressToString(address, tiny, sizeof(tiny), true);
    EXPECT_STREQ(tiny, "192.");
    NetAddress v6;
    ASSERT_TRUE(v6.ParseString("[fe80::1]:80"));
    EXPECT_EQ(v6.ToString(true), "[fe80::1]:80");
    EXPECT_EQ(v6.GetIPv4(), 0u);
}

} // namespace
} // namespace kelvo::steam
