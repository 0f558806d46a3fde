// Version texts: parsing (with the part-repeating rule clients share), building and comparing.
#include "content/Version.h"

#include "foundation/Globals.h"
#include "foundation/Utils.h"

#include <sstream>

KelvoVersion MakeVersion(int32_t major, int32_t minor, int32_t patch)
{
    KelvoVersion version{major, minor, patch, {}};
    version.text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    return version;
}

KelvoVersion ParseVersion(const std::string& text)
{
    KelvoVersion version;
    version.text = text;
    if (text.empty())
        return version;
    std::istringstream stream(text);
    // One buffer for the three reads: once the text is used up a read leaves it unchanged, so a
    // missing part repeats the previous one ("1.2" reads as 1.2.2), as every peer computes it.
    std::string part;
    int32_t numbers[3] = {};
    for (int32_t& number : numbers)
    {
        std::getline(stream, part, '.');
        number = ParseInt32(part);
    }
    version.major = numbers[0];
    version.minor = numbers[1];
    version.patch = numbers[2];
    return version;
}

KelvoVersion ParseVersion(const char* text)
{
    return ParseVersion(std::string(text ? text : ""));
}

int32_t CompareVersions(const KelvoVersion& local, const KelvoVersion& other, bool with_patch)
{
    if (local.major > other.major || (local.major == other.major && local.minor > other.minor))
        return 2;
    if (local.major < other.major)
        return 0;
    if (!with_patch)
        return local.minor == other.minor ? 1 : 0;
    if (local.minor != other.minor)
        return 0;
    if (local.patch > other.patch)
        return 2;
    return local.patch == other.patch ? 1 : 0;
}

const KelvoVersion& ServerVersion()
{
    static const KelvoVersion version = ParseVersion(kServerVersionText);
    return version;
}
