// Address text forms and the diagnostics hook of the steam layer.
#include "platform/steam/NetUtils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kelvo::steam
{

namespace
{
// The first twelve bytes of an IPv4-mapped IPv6 address; bytes 12..15 then hold the IPv4 address,
// most significant byte first.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::atomic<DebugOutputFunction> g_DebugFunction{nullptr};
std::atomic<int32_t> g_DebugLevel{static_cast<int32_t>(DebugLevel::None)};

// Decimal port "0".."65535", nothing else.
bool ParsePort(const char* text, uint16_t* port)
{
    if (*text == '\0')
        return false;
    uint32_t value = 0;
    for (const char* c = text; *c; ++c)
    {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(*c - '0');
        // Checked after every digit, so the value is at most 65535 before the next multiply and
        // cannot overflow: "65536" fails at its last digit.
        if (value > 65535)
            return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}
} // namespace

void NetAddress::Clear()
{
    std::memset(ip, 0, sizeof(ip));
    port = 0;
}

bool NetAddress::IsAny() const
{
    for (uint8_t b : ip)
        if (b != 0)
            return false;
    return true;
}

bool NetAddress::IsIPv4() const
{
    return IsAny() || std::memcmp(ip, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

uint32_t NetAddress::GetIPv4() const
{
    if (!IsIPv4())
        return 0;
    return (uint32_t(ip[12]) << 24) | (uint32_t(ip[13]) << 16) | (uint32_t(ip[14]) << 8) | uint32_t(ip[15]);
}

void NetAddress::SetIPv4(uint32_t hostOrderIp, uint16_t newPort)
{
    std::memcpy(ip, kMappedPrefix, sizeof(kMappedPrefix));
    ip[12] = uint8_t(hostOrderIp >> 24);
    ip[13] = uint8_t(hostOrderIp >> 16);
    ip[14] = uint8_t(hostOrderIp >> 8);
    ip[15] = uint8_t(hostOrderIp);
    port = newPort;
}

bool NetAddress::ParseString(const char* text)
{
    Clear();
    if (text == nullptr)
        return false;
    std::string host(text);
    uint16_t parsedPort = 0;
    // Brackets mark an IPv6 host with an optional port: "[::1]:5" leaves host "::1" and rest ":5".
    // An empty rest means there is no port.
    if (!host.empty() && host.front() == '[')
    {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        std::string rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.c_str() + 1, &parsedPort)))
            return false;
    }
    else if (std::count(host.begin(), host.end(), ':') == 1)
    {
        size_t colon = host.find(':');
        if (!ParsePort(host.c_str() + colon + 1, &parsedPort))
            return false;
        host.resize(colon);
    }

    in_addr v4{};
    in6_addr v6{};
    // The colon test picks the family. inet_pton gives network byte order, so ntohl converts it to
    // the host order SetIPv4 expects.
    if (host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1)
    {
        SetIPv4(ntohl(v4.s_addr), parsedPort);
        return true;
    }
    if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    {
        // in6_addr holds its sixteen bytes in network order, which is the layout of ip.
        std::memcpy(ip, &v6, sizeof(ip));
        port = parsedPort;
        return true;
    }
    return false;
}

std::string NetAddress::ToString(bool withPort) const
{
    char text[INET6_ADDRSTRLEN] = {};
    bool v4 = IsIPv4();
    if (v4)
    {
        in_addr a{};
        // GetIPv4 returns host order, so htonl turns it back to network order for inet_ntop.
        a.s_addr = htonl(GetIPv4());
        inet_ntop(AF_INET, &a, text, sizeof(text));
    }
    else
    {
        inet_ntop(AF_INET6, ip, text, sizeof(text));
    }
    if (!withPort)
        return text;
    std::string out;
    out.reserve(sizeof(text) + 8);
    if (!v4)
        out.push_back('[');
    out.append(text);
    if (!v4)
        out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

void NetUtils::SetDebugOutputFunction(DebugLevel detailLevel, DebugOutputFunction function)
{
    g_DebugLevel.store(static_cast<int32_t>(detailLevel));
    g_DebugFunction.store(function);
}

void NetUtils::AddressToString(const NetAddress& address, char* buffer, size_t size, bool withPort)
{
    if (buffer == nullptr || size == 0)
        return;
    std::string text = address.ToString(withPort);
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

NetUtils& NetworkingUtils()
{
    static NetUtils utils;
    return utils;
}

void NetDebug(DebugLevel level, const char* format, ...)
{
    DebugOutputFunction function = g_DebugFunction.load();
    // Higher numbers are less important: with the level set to Warning (4), a Verbose (6) line is
    // dropped before any formatting.
    if (function == nullptr || static_cast<int32_t>(level) > g_DebugLevel.load())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // Output longer than 511 characters is cut, and the text always stays terminated.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    function(level, text);
}

} // namespace kelvo::steam
