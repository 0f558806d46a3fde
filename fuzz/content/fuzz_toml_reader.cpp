// libFuzzer target: the program's TOML reader against the TOML library's parser on the same text.
// Both must accept or both refuse, and what they accept must be the same tree (types, values, a
// string's basic or literal kind). Texts of up to a few kilobytes: the library's parser takes
// time quadratic in a line's length and would set the pace.
//
// Where the library's parser departs from TOML 1.0, the reader keeps to TOML and the comparison
// skips just that case (Deviation below):
//  - integers beyond the 64-bit range: the library takes the nearest 64-bit value;
//  - floats beyond the 64-bit range: the library takes the largest finite double;
//  - a [table] header for a table an earlier [[x.y]] header made implicitly ([[a.b]] then [a]):
//    the library refuses it as a table defined twice, where TOML lets a header define a table
//    that so far only a longer header named;
// Texts the reader refuses before the library may see them (malformed UTF-8, which the library
// reads past its buffer on; nesting or key parts beyond the bounds, which overflow its stack) are
// not compared.
#include "foundation/TomlRead.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{
bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool Same(const toml::value& ours, const toml::value& theirs)
{
    if (ours.type() != theirs.type())
        return false;
    switch (ours.type())
    {
    case toml::value_t::floating:
    {
        const double a = ours.as_floating();
        const double b = theirs.as_floating();
        if (std::isnan(a) || std::isnan(b))
            return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
        return a == b && std::signbit(a) == std::signbit(b);
    }
    case toml::value_t::array:
    {
        const toml::array& a = ours.as_array();
        const toml::array& b = theirs.as_array();
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!Same(a[i], b[i]))
                return false;
        return true;
    }
    case toml::value_t::table:
    {
        const toml::table& a = ours.as_table();
        const toml::table& b = theirs.as_table();
        if (a.size() != b.size())
            return false;
        for (const auto& [key, value] : a)
        {
            const auto other = b.find(key);
            if (other == b.end() || !Same(value, other->second))
                return false;
        }
        return true;
    }
    default: return ours == theirs;
    }
}

// The library's departures from TOML 1.0 (see the top): true when the reader's refusal is one.
bool Deviation(const std::string& our_error)
{
    return Contains(our_error, "an integer out of the 64-bit range") || Contains(our_error, "a float out of the 64-bit range");
}

// The library's refusal of a table an array-of-tables header made implicitly, told by its message
// naming the table and the text holding both headers.
bool LibraryDeviation(const std::string& text, const std::string& their_error)
{
    const std::string lead = "table (\"";
    const size_t at = their_error.find(lead);
    if (at == std::string::npos || !Contains(their_error, "already exists"))
        return false;
    const size_t end = their_error.find('"', at + lead.size());
    const std::string name = their_error.substr(at + lead.size(), end - at - lead.size());
    return Contains(text, ("[[" + name + ".").c_str()) && Contains(text, ("[" + name + "]").c_str());
}

[[noreturn]] void Differ(const std::string& text, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "TOML readers differ: %s\n%s\n--- text ---\n%s\n", what, detail.c_str(), text.c_str());
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    toml::value ours;
    std::string our_error;
    try
    {
        ours = ParseTomlText(text, "fuzz.toml");
    }
    catch (const std::runtime_error& error)
    {
        our_error = error.what();
        if (our_error.empty())
            Differ(text, "a refusal without a reason", "");
    }
    if (Contains(our_error, "not valid UTF-8") || Contains(our_error, "NUL byte") ||
        Contains(our_error, "nest deeper than allowed") || Contains(our_error, "more parts than allowed"))
        return 0;

    toml::value theirs;
    std::string their_error;
    try
    {
        std::istringstream stream(text);
        theirs = toml::parse(stream, "fuzz.toml");
    }
    catch (const std::exception& error)
    {
        their_error = error.what();
        if (their_error.empty())
            their_error = "(no text)";
    }
    if (our_error.empty() != their_error.empty())
    {
        if (!our_error.empty() && Deviation(our_error))
            return 0;
        if (our_error.empty() && LibraryDeviation(text, their_error))
            return 0;
        Differ(text, our_error.empty() ? "only the library refuses it" : "only the reader refuses it",
               our_error + their_error);
    }
    if (our_error.empty() && !Same(ours, theirs))
        Differ(text, "the trees differ", "ours:\n" + toml::format(ours) + "\ntheirs:\n" + toml::format(theirs));
    return 0;
}
