// Error reports of scripts: message cleaning, the traceback of visible frames, the stack guard.
#include "scripting/lua/LuaInternal.h"

#include <algorithm>
#include <cstring>

namespace kelvo::scripting::lua
{

// A report is logged as one line after a few words of its own ("Lua Error on Class 'Player' Event
// 'Chat':" and the like), and the log cuts a line's message at 8191 bytes: the longest report
// leaves room for those words, so the log never cuts away its note or its traceback.
constexpr std::string_view kReportStart = "- [0] ";
constexpr std::size_t kMaxCutNote = 64;
static_assert(kReportStart.size() + kMaxErrorText + kMaxCutNote + kMaxTraceText + 768 <= 8191);

void LuaStackGuard::Fail() const
{
    const int top = lua_gettop(L_);
    throw std::runtime_error("Lua Stack Error: Should be " + std::to_string(top_ + change_) + ", is " +
                             std::to_string(top) + " (Offset should be " + std::to_string(change_) + ", is " +
                             std::to_string(top - top_) + ")");
}

namespace
{
// The cleaning works line by line (a position or chunk name never spans a line break). Each
// chunk name is cleaned where it stands: a report that carries another report (an error of a
// function reached through Package.Call) keeps every line of the inner traceback whole.
bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Where a chunk name of Lua's form [string "name"] that may open at the '[' at `open` has its
// opening quote: the first '"' after the bracket, with a blank right before it and no bracket
// between. npos when there is none. The scan stops at the next bracket, so the scans from
// successive brackets never overlap.
std::size_t ChunkQuote(std::string_view line, std::size_t open)
{
    for (std::size_t i = open + 1; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == '[' || c == ']')
            return std::string_view::npos;
        if (c == '"')
            return i >= open + 2 && line[i - 1] == ' ' ? i : std::string_view::npos;
    }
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

// The first "]:<line>: " of a line at or after a place. The places asked for only grow, so the
// line is read once from left to right.
class PositionFinder
{
public:
    explicit PositionFinder(std::string_view line) : line_(line) {}
    // The index of that "]:" (npos when none follows); `end` is where the position ends.
    std::size_t From(std::size_t from, std::size_t& end)
    {
        if (found_ != std::string_view::npos && found_ >= from)
        {
            end = end_;
            return found_;
        }
        found_ = std::string_view::npos;
        for (std::size_t p = std::max(from, scanned_); p + 1 < line_.size(); ++p)
        {
            if (line_[p] != ']' || line_[p + 1] != ':')
                continue;
            const std::size_t e = PositionEnd(line_, p);
            if (e == std::string_view::npos)
                continue;
            found_ = p;
            end_ = end = e;
            scanned_ = p + 1;
            return p;
        }
        scanned_ = line_.size();
        return std::string_view::npos;
    }

private:
    std::string_view line_;
    std::size_t scanned_ = 0;
    std::size_t found_ = std::string_view::npos;
    std::size_t end_ = 0;
};

// One line without positions inside built-in texts: each [string "INTERNAL..."]:<line>: goes,
// up to the first position end after its name.
void DropInternalPosition(std::string_view line, std::string& out)
{
    constexpr std::string_view kInternal = "INTERNAL";
    PositionFinder positions(line);
    std::size_t copied = 0;
    std::size_t open = line.find('[');
    while (open != std::string_view::npos)
    {
        const std::size_t quote = ChunkQuote(line, open);
        std::size_t end = 0;
        if (quote != std::string_view::npos && line.substr(quote + 1, kInternal.size()) == kInternal &&
            positions.From(quote + 1 + kInternal.size(), end) != std::string_view::npos)
        {
            out.append(line.substr(copied, open - copied));
            copied = end;
            open = line.find('[', end);
            continue;
        }
        open = line.find('[', open + 1);
    }
    out.append(line.substr(copied));
}

// One line with each of Lua's chunk names [string "name"] shown as [name].
void ShortenChunkName(std::string_view line, std::string& out)
{
    std::size_t copied = 0;
    std::size_t open = line.find('[');
    while (open != std::string_view::npos)
    {
        const std::size_t quote = ChunkQuote(line, open);
        if (quote == std::string_view::npos)
        {
            open = line.find('[', open + 1);
            continue;
        }
        const std::size_t close = line.find("\"]", quote + 1);
        // No later name can close either.
        if (close == std::string_view::npos)
            break;
        out.append(line.substr(copied, open - copied));
        out += '[';
        out.append(line.substr(quote + 1, close - quote - 1));
        out += ']';
        copied = close + 2;
        open = line.find('[', copied);
    }
    out.append(line.substr(copied));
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

// ---- bounds ----

constexpr std::string_view kCutNoteStart = " ... (error text cut: ";
constexpr std::string_view kCutNoteEnd = " more bytes)";
constexpr std::string_view kSkippedStart = "\n\t- ... (";
constexpr std::string_view kSkippedEnd = " levels skipped)";
// Room for a "levels skipped" line.
constexpr std::size_t kSkippedRoom = 48;

std::string SkippedLine(std::size_t levels)
{
    return std::string(kSkippedStart) + std::to_string(levels) + std::string(kSkippedEnd);
}

// The number written in front of `end` at the end of `text` after `start`; false when the text
// does not end that way.
bool EndsWithCount(std::string_view text, std::string_view start, std::string_view end, std::size_t& count,
                   std::size_t& at)
{
    if (text.size() < start.size() + end.size() + 1 || text.substr(text.size() - end.size()) != end)
        return false;
    std::size_t digits = text.size() - end.size();
    std::size_t first = digits;
    while (first > 0 && IsDigit(text[first - 1]) && digits - first < 19)
        --first;
    if (first == digits || first < start.size() || text.substr(first - start.size(), start.size()) != start)
        return false;
    count = 0;
    for (std::size_t i = first; i < digits; ++i)
        count = count * 10 + static_cast<std::size_t>(text[i] - '0');
    at = first - start.size();
    return true;
}

// How many stack levels a traceback line stands for: one, or the number a "levels skipped" line
// names.
std::size_t LevelsOf(std::string_view line)
{
    std::size_t count = 0;
    std::size_t at = 0;
    return EndsWithCount(line, kSkippedStart, kSkippedEnd, count, at) && at == 0 ? count : 1;
}

// The traceback lines ("\n\t- ...") that end a text begin here (the text's size when it does not
// end with one).
std::size_t TracebackStart(std::string_view text)
{
    std::size_t start = text.size();
    while (start > 0)
    {
        const std::size_t lineBreak = text.rfind('\n', start - 1);
        if (lineBreak == std::string_view::npos || text.compare(lineBreak, 4, "\n\t- ") != 0)
            break;
        start = lineBreak;
    }
    return start;
}

// A traceback (lines each beginning with "\n\t- ") within `budget` bytes: its first and its last
// lines, as many as fit in half of it each, and between them one line that says how many levels
// were left out. `dropped` counts the bytes of the traceback left out. Nothing is copied but what
// is kept: the traceback may be a script's own text of any length.
std::string BoundTraceback(std::string_view trace, std::size_t budget, std::size_t& dropped)
{
    constexpr std::string_view kLineStart = "\n\t- ";
    dropped = 0;
    if (trace.size() <= budget)
        return std::string(trace);
    const auto nextLine = [trace, kLineStart](std::size_t at) {
        const std::size_t next = trace.find(kLineStart, at + 1);
        return next == std::string_view::npos ? trace.size() : next;
    };
    const std::size_t half = budget > kSkippedRoom ? (budget - kSkippedRoom) / 2 : 0;
    std::size_t frontEnd = 0;
    for (std::size_t next = nextLine(0); next <= half; next = nextLine(next))
        frontEnd = next;
    std::size_t backStart = trace.size();
    while (backStart > frontEnd)
    {
        const std::size_t previous = trace.rfind(kLineStart, backStart - 1);
        if (previous == std::string_view::npos || previous < frontEnd || trace.size() - previous > half)
            break;
        backStart = previous;
    }
    std::size_t levels = 0;
    for (std::size_t at = frontEnd; at < backStart;)
    {
        const std::size_t next = std::min(nextLine(at), backStart);
        levels += LevelsOf(trace.substr(at, next - at));
        at = next;
    }
    dropped = backStart - frontEnd;
    std::string out(trace.substr(0, frontEnd));
    out += SkippedLine(levels);
    out.append(trace.substr(backStart));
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
    // A text that ends with a traceback (the report of a function reached through Package.Call)
    // keeps it: the text before it is cut, and the traceback keeps its first and last lines.
    const std::size_t traceAt = TracebackStart(message);
    std::size_t traceDropped = 0;
    const std::string trace = BoundTraceback(message.substr(traceAt), kMaxErrorText / 2, traceDropped);
    const std::string_view head = message.substr(0, traceAt);
    if (head.size() + trace.size() <= kMaxErrorText)
        return std::string(head) + trace;
    // A report that was cut already (deeper down) says how much its text lost: that count goes
    // on in the one note this text gets.
    std::string_view body = head;
    std::size_t earlier = 0;
    std::size_t noteAt = 0;
    if (EndsWithCount(head, kCutNoteStart, kCutNoteEnd, earlier, noteAt))
        body = head.substr(0, noteAt);
    else
        earlier = 0;
    std::size_t cut = std::min(body.size(), kMaxErrorText - trace.size());
    // Never split a UTF-8 sequence: step back to the start of the character that crosses the cut.
    for (int back = 0; back < 3 && cut > 0 && cut < body.size() &&
                       (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    const std::size_t more = body.size() - cut + earlier + traceDropped;
    const std::string_view kept = body.substr(0, cut);
    std::string out(kept);
    out += kCutNoteStart;
    out += std::to_string(more);
    out += kCutNoteEnd;
    out += trace;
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

// The text of an error object that is not a text: what its __tostring gives, when it has one that
// gives a text, else what kind of value it is, as Lua's own interpreter reports it. A __tostring
// that fails is run protected, so a broken one still leaves a report.
int ErrorObjectToText(lua_State* L)
{
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

std::string ErrorObjectText(lua_State* L)
{
    if (luaL_getmetafield(L, 1, "__tostring") != LUA_TNIL)
    {
        lua_pop(L, 1);
        lua_pushcfunction(L, ErrorObjectToText);
        lua_pushvalue(L, 1);
        const bool ok = lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING;
        std::string text;
        if (ok)
        {
            std::size_t size = 0;
            const char* data = lua_tolstring(L, -1, &size);
            text.assign(data, size);
        }
        lua_pop(L, 1);
        if (ok)
            return text;
    }
    return std::string("(error object is a ") + luaL_typename(L, 1) + " value)";
}

int CleanLuaErrorMessageBody(lua_State* L)
{
    std::string report(kReportStart);
    // The text is cut first: whatever follows (cleaning, logging, the next level of a nested
    // call that reports it again) handles a bounded text.
    if (const char* msg = lua_tostring(L, 1))
        report += CleanErrorText(BoundErrorText(msg));
    else
        report += CleanErrorText(BoundErrorText(ErrorObjectText(L)));

    std::string trace;
    lua_Debug ar;
    int shown = 0;
    for (int level = 0; lua_getstack(L, level, &ar); ++level)
    {
        if (level == kFirstLevels)
        {
            const int last = LastLevel(L);
            if (last - kLastLevels >= level)
            {
                trace += SkippedLine(static_cast<std::size_t>(last - kLastLevels + 1 - level));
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
        trace += "\n\t- [" + std::to_string(shown) + "] [" + FrameText(source) + "]:";
        if (ar.currentline >= 1)
            trace += std::to_string(ar.currentline) + ":";
        trace += " in ";
        if (ar.name && std::strcmp(ar.name, "__callback") == 0)
            trace += "'Timer Callback'";
        else if (ar.name && ar.namewhat && *ar.namewhat)
            trace += std::string(ar.namewhat) + " '" + FrameText(ar.name) + "'";
        else if (ar.what && std::strcmp(ar.what, "main") == 0)
            trace += "main chunk";
        else if (ar.what && std::strcmp(ar.what, "C") == 0)
            trace += "?";
        else
            trace += std::string("function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
    }
    // Long names in every frame still make a traceback that, with the longest text, fits one log
    // line.
    std::size_t dropped = 0;
    report += BoundTraceback(trace, kMaxTraceText, dropped);
    lua_pushlstring(L, report.data(), report.size());
    return 1;
}
} // namespace

int CleanLuaErrorMessage(lua_State* L)
{
    return Native<CleanLuaErrorMessageBody>(L);
}

} // namespace kelvo::scripting::lua
