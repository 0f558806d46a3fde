// The one form of a benchmark's "figure:" line, which `make bench` gathers into its summary:
//   figure: what | measured | baseline | ratio | goal | met
// The last field is the verdict against the goal: "met", "NOT met", or "not measured (why)" when
// the figure could not be taken on this machine.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The spread of repeated runs of one case, as the figures report it.
struct Stats
{
    double min = 0, median = 0, max = 0;
};
inline Stats Summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values.front(), values[values.size() / 2], values.back()};
}

// The value of "--runs N" among a benchmark's arguments (at least 1), or the benchmark's default.
inline int RunsOption(int argc, char** argv, int fallback)
{
    int runs = fallback;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    return runs;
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
