// Dotted version texts ("1.3.0"): the record, its parser and the comparison the update check uses.
#pragma once

#include <cstdint>
#include <string>

struct KelvoVersion
{
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    std::string text;
};

KelvoVersion MakeVersion(int32_t major, int32_t minor, int32_t patch);
// A missing part repeats the last one read ("1" gives 1.1.1); a part without digits throws
// std::invalid_argument, one out of the 32-bit range std::out_of_range.
KelvoVersion ParseVersion(const std::string& text);
KelvoVersion ParseVersion(const char* text);
// 2: local is newer, 1: equal, 0: other is newer (patch compared only with with_patch).
int32_t CompareVersions(const KelvoVersion& local, const KelvoVersion& other, bool with_patch);
// The program's own version, parsed from the foundation's version text.
const KelvoVersion& ServerVersion();
