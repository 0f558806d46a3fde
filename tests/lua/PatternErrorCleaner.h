// The error-text cleaning written as two backtracking patterns: the reference the linear cleaning
// must agree with. Each pattern takes one chunk name where it stands ([string "name"], the tag
// before the quote holding no bracket or quote), so a line that holds several (a frame of an inner
// traceback) keeps the rest of its text. Only for short texts: on long ones the patterns recurse
// once per character and overflow the stack.
#pragma once

#include <regex>
#include <string>

namespace kelvo::test
{
inline std::string PatternCleanErrorText(const std::string& message)
{
    static const std::regex internal(R"re(\[[^\[\]"\r\n]* "INTERNAL.*?\]:(\d+)?:? )re");
    static const std::regex chunk(R"re(\[[^\[\]"\r\n]* "(.*?)"\])re");
    std::string text = std::regex_replace(message, internal, "");
    return std::regex_replace(text, chunk, "[$1]");
}
} // namespace kelvo::test
