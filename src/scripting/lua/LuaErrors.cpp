// Error reports of scripts: message cleaning, the traceback of visible frames, the stack guard.
#include "scripting/lua/LuaInternal.h"

#include <cstring>

namespace kelvo::scripting::lua
{

void LuaStackGuard::Fail() const
{
    const int top = lua_gettop(L_);
    throw std::runtime_error("Lua Stack Error: Should be " + std::to_string(top_ + change_) + ", is " +
                             std::to_string(top) + " (Offset should be " + std::to_string(change_) + ", is " +
                             std::to_string(top - top_) + ")");
}

namespace
{
// The cleaning works line by line (a position or chunk name never spans a line break) and changes
// at most one span per line: the widest one, from the first '[' to the last marker, which is what
// reports have always shown (the cleaning was first written as two greedy patterns).
bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Where `needle` last starts inside [from, to) of text (its whole length inside), or npos.
std::size_t LastIn(std::string_view text, std::size_t from, std::size_t to, std::string_view needle)
{
    if (to < from + needle.size())
        return std::string_view::npos;
    for (std::size_t i = to - needle.size() + 1; i-- > from;)
        if (text.compare(i, needle.size(), needle) == 0)
            return i;
    return std::string_view::npos;
}

// The first '[' inside [from, to), or npos.
std::size_t FirstBracket(std::string_view text, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (text[i] == '[')
            return i;
    return std::string_view::npos;
}

// Where a position of a built-in text ends: "]:" then digits, then " " or ": ". npos when the
// "]:" at j is not followed by that.
std::size_t PositionEnd(std::string_view line, std::size_t j)
{
    std::size_t k = j + 2;
    while (k < line.size() && IsDigit(line[k]))
        ++k;
    if (k < line.size() && line[k] == ' ')
        return k + 1;
    if (k + 1 < line.size() && line[k] == ':' && line[k + 1] == ' ')
        return k + 2;
    return std::string_view::npos;
}

// One line without positions inside built-in texts: from the first '[' before the last
// ' "INTERNAL' to the end of the last "]:<line>: " after it, everything goes.
void DropInternalPosition(std::string_view line, std::string& out)
{
    constexpr std::string_view kInternal = " \"INTERNAL";
    // The last "]:" that ends a position; the digit runs of different "]:" never overlap, so the
    // scan is linear.
    std::size_t j = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    for (std::size_t p = line.size() < 2 ? 0 : line.size() - 1; p-- > 0;)
    {
        if (line[p] != ']' || line[p + 1] != ':')
            continue;
        end = PositionEnd(line, p);
        if (end != std::string_view::npos)
        {
            j = p;
            break;
        }
    }
    const std::size_t i = j == std::string_view::npos ? j : LastIn(line, 1, j, kInternal);
    const std::size_t s = i == std::string_view::npos ? i : FirstBracket(line, 0, i);
    if (s == std::string_view::npos)
    {
        out.append(line);
        return;
    }
    out.append(line.substr(0, s));
    out.append(line.substr(end));
}

// One line with Lua's chunk form [string "name"] shown as [name]: from the first '[' before the
// last ' "' to the last '"]', only the name stays.
void ShortenChunkName(std::string_view line, std::string& out)
{
    const std::size_t k = LastIn(line, 0, line.size(), "\"]");
    const std::size_t i = k == std::string_view::npos ? k : LastIn(line, 1, k, " \"");
    const std::size_t s = i == std::string_view::npos ? i : FirstBracket(line, 0, i);
    if (s == std::string_view::npos)
    {
        out.append(line);
        return;
    }
    out.append(line.substr(0, s));
    out += '[';
    out.append(line.substr(i + 2, k - i - 2));
    out += ']';
    out.append(line.substr(k + 2));
}

template <class PerLine>
std::string ForEachLine(std::string_view text, PerLine perLine)
{
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t start = 0;
    for (std::size_t p = 0; p <= text.size(); ++p)
    {
        if (p < text.size() && !IsLineBreak(text[p]))
            continue;
        perLine(text.substr(start, p - start), out);
        if (p < text.size())
            out += text[p];
        start = p + 1;
    }
    return out;
}
} // namespace

std::string CleanErrorText(std::string_view message)
{
    // Positions inside built-in texts mean nothing to a package author: drop them. Then Lua's
    // [string "name"] becomes [name]. Both are plain scans, linear in the text's length.
    const std::string text = ForEachLine(message, DropInternalPosition);
    return ForEachLine(text, ShortenChunkName);
}

std::string BoundErrorText(std::string_view message)
{
    if (message.size() <= kMaxErrorText)
        return std::string(message);
    // Never split a UTF-8 sequence: step back to the start of the character that crosses the cut.
    std::size_t cut = kMaxErrorText;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    std::string out(message.substr(0, cut));
    out += " ... (error text cut: " + std::to_string(message.size() - cut) + " more bytes)";
    return out;
}

namespace
{
// How many frames a report names from each end of a deep stack, and how long a frame's source or
// function name may be in it: a runaway recursion or a generated name never makes a huge report.
constexpr int kFirstLevels = 20;
constexpr int kLastLevels = 11;
constexpr std::size_t kMaxFrameName = 512;

std::string FrameText(const char* text)
{
    std::string_view view(text);
    if (view.size() <= kMaxFrameName)
        return std::string(view);
    return std::string(view.substr(0, kMaxFrameName)) + "...";
}

// The deepest level of L's stack, found by doubling and halving (each look-up walks the levels
// from the top, so walking them all would cost the square of the depth).
int LastLevel(lua_State* L)
{
    lua_Debug ar;
    int low = 1;
    int high = 1;
    while (lua_getstack(L, high, &ar))
    {
        low = high;
        high *= 2;
    }
    while (low < high)
    {
        const int middle = low + (high - low) / 2;
        if (lua_getstack(L, middle, &ar))
            low = middle + 1;
        else
            high = middle;
    }
    return low - 1;
}

int CleanLuaErrorMessageBody(lua_State* L)
{
    std::string report = "- [0] ";
    // The text is cut first: whatever follows (cleaning, logging, the next level of a nested
    // call that reports it again) handles a bounded text.
    if (const char* msg = lua_tostring(L, 1))
        report += CleanErrorText(BoundErrorText(msg));

    lua_Debug ar;
    int shown = 0;
    for (int level = 0; lua_getstack(L, level, &ar); ++level)
    {
        if (level == kFirstLevels)
        {
            const int last = LastLevel(L);
            if (last - kLastLevels >= level)
            {
                report += "\n\t- ... (" + std::to_string(last - kLastLevels + 1 - level) + " levels skipped)";
                level = last - kLastLevels + 1;
                if (!lua_getstack(L, level, &ar))
                    break;
            }
        }
        if (!lua_getinfo(L, "Snl", &ar))
            continue;
        if (std::strcmp(ar.short_src, "[C]") == 0)
            continue;
        const char* source = ar.source ? ar.source : "";
        if (std::strncmp(source, "INTERNAL", 8) == 0)
            continue;
        ++shown;
        report += "\n\t- [" + std::to_string(shown) + "] [" + FrameText(source) + "]:";
        if (ar.currentline >= 1)
            report += std::to_string(ar.currentline) + ":";
        report += " in ";
        if (ar.name && std::strcmp(ar.name, "__callback") == 0)
            report += "'Timer Callback'";
        else if (ar.name && ar.namewhat && *ar.namewhat)
            report += std::string(ar.namewhat) + " '" + FrameText(ar.name) + "'";
        else if (ar.what && std::strcmp(ar.what, "main") == 0)
            report += "main chunk";
        else if (ar.what && std::strcmp(ar.what, "C") == 0)
            report += "?";
        else
            report += std::string("function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
    }
    lua_pushlstring(L, report.data(), report.size());
    return 1;
}
} // namespace

int CleanLuaErrorMessage(lua_State* L)
{
    return Native<CleanLuaErrorMessageBody>(L);
}

} // namespace kelvo::scripting::lua
