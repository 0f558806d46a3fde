// The one form of a benchmark's "figure:" line, which `make bench` gathers into its summary:
//   figure: what | measured | baseline | ratio | goal | met
// The last field is the verdict against the goal: "met", "NOT met", or "not measured (why)" when
// the figure could not be taken on this machine.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelvo::bench
{
// printf into a std::string (the fields of a figure line).
[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

inline void PrintFigure(const std::string& what, const std::string& measured, const std::string& baseline,
                        const std::string& ratio, const std::string& goal, bool met)
{
    std::printf("figure: %s | %s | %s | %s | %s | %s\n", what.c_str(), measured.c_str(), baseline.c_str(),
                ratio.c_str(), goal.c_str(), met ? "met" : "NOT met");
    std::fflush(stdout);
}

// A figure that could not be measured here: the line is still printed, with why.
inline void PrintUnmeasured(const std::string& what, const std::string& goal, const std::string& why)
{
    std::printf("figure: %s | - | - | - | %s | not measured (%s)\n", what.c_str(), goal.c_str(), why.c_str());
    std::fflush(stdout);
}
} // namespace kelvo::bench
