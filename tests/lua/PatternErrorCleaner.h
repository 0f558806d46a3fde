// The error-text cleaning as it was first written, with two backtracking patterns: the reference
// the linear cleaning must agree with. Only for short texts: on long ones it recurses once per
// character and overflows the stack (that is why it was replaced).
#pragma once

#include <regex>
#include <string>

namespace kelvo::test
{
inline std::string PatternCleanErrorText(const std::string& message)
{
    static const std::regex internal(R"re(\[(.*) "INTERNAL(.*)\]:((\d)+)?:? )re");
    static const std::regex chunk(R"re(\[(.*) "(.*)"\])re");
    std::string text = std::regex_replace(message, internal, "");
    return std::regex_replace(text, chunk, "[$2]");
}
} // namespace kelvo::test
