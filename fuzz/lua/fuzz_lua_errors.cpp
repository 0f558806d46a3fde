// libFuzzer target: the cleaning of script error texts, on any text a script (or a client whose
// chat line a script puts into an error) can raise. On short texts it must give what the
// pattern-based cleaning it replaced gave; it never makes a text longer; the bound cuts every long
// text to its limit and leaves a short one alone. A crash or a stall is a finding as well.
#include "PatternErrorCleaner.h"
#include "scripting/lua/LuaInternal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using kelvo::scripting::lua::BoundErrorText;
using kelvo::scripting::lua::CleanErrorText;
using kelvo::scripting::lua::kMaxErrorText;

namespace
{
// The patterns recurse per character and backtrack: only short texts are compared with them.
constexpr std::size_t kComparedLength = 160;
// The marker a cut text ends with is short.
constexpr std::size_t kMarkerRoom = 64;

[[noreturn]] void Fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s (text of %zu bytes)\n", what, text.size());
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = CleanErrorText(text);
    if (cleaned.size() > text.size())
        Fail("the cleaning made the text longer", text);
    if (size <= kComparedLength && cleaned != kelvo::test::PatternCleanErrorText(text))
        Fail("the cleaning differs from the pattern-based cleaning", text);

    const std::string bounded = BoundErrorText(text);
    if (size <= kMaxErrorText ? bounded != text : bounded.size() > kMaxErrorText + kMarkerRoom)
        Fail("the bound is wrong", text);
    if (CleanErrorText(bounded).size() > bounded.size())
        Fail("the cleaning made the bounded text longer", text);
    return 0;
}
