// Networking utilities: the diagnostics hook and the address text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/steam/SteamTypes.h"

namespace kelvo::steam
{

// Detail levels of the diagnostics (lower is more important).
enum class DebugLevel : int32_t
{
    None = 0,
    Bug = 1,
    Error = 2,
    Important = 3,
    Warning = 4,
    Msg = 5,
    Verbose = 6,
    Debug = 7,
    Everything = 8,
};

// Receives the layer's diagnostics; may be called on the layer's service threads.
using DebugOutputFunction = void (*)(DebugLevel level, const char* text);

class NetUtils
{
public:
    // Lines at this detail level or more important go to the hook; null stops them.
    void SetDebugOutputFunction(DebugLevel detailLevel, DebugOutputFunction function);

    // The address forms the host code uses. Parse returns false (address cleared) on bad text.
    static bool ParseAddress(NetAddress* address, const char* text) { return address->ParseString(text); }
    // Writes the text (cut to fit, always terminated) into buffer.
    static void AddressToString(const NetAddress& address, char* buffer, size_t size, bool withPort);
};

NetUtils& NetworkingUtils();

// The layer's own diagnostic output (printf-style, text from outside only as "%s" arguments).
void NetDebug(DebugLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kelvo::steam
