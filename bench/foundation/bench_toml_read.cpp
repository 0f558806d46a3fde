// TOML reading time against line length: a megabyte on one line (an array, an inline table) next
// to the same values spread over many lines. The reader is linear in the text, so one long line
// costs about what many short ones do; the TOML library's parser took time quadratic in a line's
// length (about 14 s for a 200 KB one-line array). `--library` times that parser on 200 KB too.
#include "../Figure.h"
#include "foundation/TomlRead.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct Spread
{
    double min = 0, median = 0, max = 0;
};

Spread TimeMs(int runs, const std::function<void()>& work)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

// `a = [v, v, ...]` on one line, or with each value on its own line; about `bytes` long.
std::string ArrayText(size_t bytes, bool one_line)
{
    std::string text = one_line ? "a = [" : "a = [\n";
    for (size_t i = 0; text.size() < bytes; ++i)
        text += std::to_string(100000 + i % 900000) + (i % 3 == 1 ? ".5" : "") + (one_line ? ", " : ",\n");
    return text + "]\n";
}

// `t = { k0 = v, k1 = v, ... }` on one line, or the same keys as a [t] table, one key a line.
std::string TableText(size_t bytes, bool one_line)
{
    std::string text = one_line ? "t = { " : "[t]\n";
    for (size_t i = 0; text.size() < bytes; ++i)
    {
        if (one_line && i > 0)
            text += ", ";
        text += 'k';
        text += std::to_string(i);
        text += i % 2 == 0 ? " = " : " = 'v";
        text += std::to_string(i);
        text += i % 2 == 0 ? "" : "'";
        if (!one_line)
            text += '\n';
    }
    return text + (one_line ? " }\n" : "");
}

void Figure(const char* what, const std::string& one_line, const std::string& many_lines, int runs)
{
    const auto read = [](const std::string& text) { return [&text] { (void)ParseTomlText(text, "Bench.toml"); }; };
    const Spread line = TimeMs(runs, read(one_line));
    const Spread lines = TimeMs(runs, read(many_lines));
    const double ratio = lines.median > 0 ? line.median / lines.median : 0;
    kelvo::bench::PrintFigure(
        kelvo::bench::Format("TOML read, %s on one line (%zu KB)", what, one_line.size() / 1024),
        kelvo::bench::Format("%.1f / %.1f / %.1f ms (min/median/max of %d)", line.min, line.median, line.max, runs),
        kelvo::bench::Format("%.1f / %.1f / %.1f ms over many lines", lines.min, lines.median, lines.max),
        kelvo::bench::Format("%.2f", ratio), "median <= 2 x many lines", ratio <= 2.0);
}
} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    bool library = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--library") == 0)
            library = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--runs N] [--library]\n", argv[0]);
            return 2;
        }
    }
    constexpr size_t kBytes = 1 << 20;
    Figure("an array of numbers", ArrayText(kBytes, true), ArrayText(kBytes, false), runs);
    Figure("an inline table", TableText(kBytes, true), TableText(kBytes, false), runs);
    if (library)
    {
        // The library's own parser on a fifth of the size, once each: minutes on a megabyte.
        for (const auto& [what, text] : {std::pair{"array", ArrayText(200 * 1024, true)},
                                         std::pair{"inline table", TableText(200 * 1024, true)}})
        {
            const Spread spent = TimeMs(1, [&text = text] {
                std::istringstream stream(text);
                (void)toml::parse(stream, "Bench.toml");
            });
            std::printf("the TOML library's parser, a one-line %s of %zu KB: %.0f ms\n", what, text.size() / 1024,
                        spent.median);
        }
    }
    return 0;
}
