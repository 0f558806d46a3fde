// Error reports: the cleaning agrees with the pattern-based cleaning it replaced, and no text a
// script raises (of any length or shape) can crash the server or make a report without bound.
#include "LuaTestSupport.h"
#include "PatternErrorCleaner.h"

#include "scripting/lua/LuaInternal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using kelvo::scripting::lua::BoundErrorText;
using kelvo::scripting::lua::CleanErrorText;
using kelvo::scripting::lua::kMaxErrorText;
using kelvo::test::PatternCleanErrorText;
using kelvo::test::TestEngine;

namespace
{
TEST(LuaErrorText, CleaningGivesWhatThePatternsGave)
{
    const std::vector<std::string> texts = {
        "",
        "plain",
        "native %s 100% text",
        "[string \"a.lua\"]:3: boom",
        "[string \"bad.lua\"]:1: syntax error near 'is'",
        "[string \"INTERNAL - Timer Lua Implementation\"]:25: bad argument #1 to 'SetTimeout'",
        "[string \"INTERNAL - Helper\"]:1: deep",
        "[string \"INTERNAL - Helper\"]: deep",
        "[string \"INTERNAL - Helper\"]:12: ",
        "[string \"INTERNAL - Helper\"]:12:x",
        "[string \"INTERNAL - Helper\"]:12",
        "[string \"x.lua\"]:1: [string \"INTERNAL - T\"]:5: nested",
        "before [string \"INTERNAL\"]:3: after [string \"c.lua\"]:4: end",
        "Error on calling method 'Call': - [0] [string \"b/Server/Index.lua\"]:2: inner failure\n\t- [1] "
        "[b/Server/Index.lua]:2: in function <[string \"b/Server/Index.lua\"]:1>",
        "- [0] [string \"p/Server/Index.lua\"]:4: one\r\n[string \"INTERNAL - X\"]:9: two\r[string \"q\"]:1: three",
        "[C]: in ?",
        "[string \"a \"b\"]\"]:1: x",
        "[[ \"\"]] \"INTERNAL]: ]:1: \"]",
        "[string \"name\"] and [string \"other\"] on one line",
        "rejected chat: [string \"x\"]:1: " + std::string(200, 'x'),
        std::string("nul \0 [string \"z\"]:1: after", sizeof("nul \0 [string \"z\"]:1: after") - 1),
    };
    for (const std::string& text : texts)
        EXPECT_EQ(CleanErrorText(text), PatternCleanErrorText(text)) << text;

    // Short texts made of the pieces both cleanings look for, in every order a seeded generator
    // gives; short enough for the patterns' recursion.
    const std::vector<std::string> pieces = {"[",        "]",  ":",  " ", "\"", " \"", "\"]", "]:", "INTERNAL",
                                             " \"INTERNAL", "12", "\n", "\r", "a", "[string \"", "\0"};
    std::mt19937 random(33);
    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        const int count = static_cast<int>(random() % 16);
        for (int i = 0; i < count; ++i)
        {
            const std::string& piece = pieces[random() % pieces.size()];
            text += piece.empty() ? std::string(1, '\0') : piece;
        }
        ASSERT_EQ(CleanErrorText(text), PatternCleanErrorText(text)) << text;
    }
}

TEST(LuaErrorText, LongTextsAreCutOnACharacterBoundaryWithAMarker)
{
    struct Case
    {
        std::string text;
        std::size_t kept; // bytes of the text before the marker; the whole text when not cut
    };
    const std::string two = "\xC3\xA9";         // é
    const std::string three = "\xE2\x82\xAC";   // €
    const std::vector<Case> cases = {
        {"", 0},
        {std::string(kMaxErrorText, 'x'), kMaxErrorText},
        {std::string(kMaxErrorText + 1, 'x'), kMaxErrorText},
        {std::string(1 << 20, 'x'), kMaxErrorText},
        // A character that crosses the cut is left out whole.
        {std::string(kMaxErrorText - 1, 'x') + two, kMaxErrorText - 1},
        {std::string(kMaxErrorText - 2, 'x') + three + "y", kMaxErrorText - 2},
        {std::string(kMaxErrorText - 1, 'x') + three, kMaxErrorText - 1},
    };
    for (const Case& c : cases)
    {
        const std::string out = BoundErrorText(c.text);
        ASSERT_EQ(out.compare(0, c.kept, c.text, 0, c.kept), 0) << c.text.size();
        if (c.kept == c.text.size())
        {
            EXPECT_EQ(out, c.text);
            continue;
        }
        EXPECT_EQ(out.substr(c.kept),
                  " ... (error text cut: " + std::to_string(c.text.size() - c.kept) + " more bytes)");
    }
}

// A script's error of any length, raised where a chat handler would raise it, gives a report
// that is bounded and still says where it came from.
TEST(LuaErrorText, ReportsOfAnyLengthStayBounded)
{
    TestEngine t;
    t.Start();
    const std::size_t sizes[] = {0, 6 * 1024, kMaxErrorText - 40, kMaxErrorText, 24 * 1024, 30 * 1024, 40000,
                                 64 * 1024, 1 << 20};
    // The bodies: plain text, and texts full of what the cleaning looks for (the worst case for
    // a backtracking pattern).
    const char* shapes[] = {"string.rep('x', n)", "string.rep('[ \"', n // 3)",
                            "string.rep('[string \"INTERNAL\"]:1', n // 21)", "string.rep('\\n[ \"', n // 4)"};
    constexpr std::string_view kPlace = "- [0] [chat.lua]:2: rejected chat: ";
    for (std::size_t n : sizes)
        for (const char* shape : shapes)
        {
            SCOPED_TRACE(std::to_string(n) + " " + shape);
            t.errors.clear();
            t.Run("local n = " + std::to_string(n) + " local text = " + shape +
                      "\nlocal function chat(t) if #t > 100 then error('rejected chat: ' .. t) end end chat(text)",
                  "chat.lua");
            ASSERT_EQ(t.errors.size(), n > 100 ? 1u : 0u);
            if (n <= 100)
                continue;
            const std::string& report = t.LastError();
            // The cleaning may take a chunk-like piece of the text for the chunk name (as it always
            // did); a plain text keeps the place in front.
            if (shape == shapes[0])
            {
                EXPECT_EQ(report.compare(0, kPlace.size(), kPlace), 0) << report.substr(0, 200);
            }
            EXPECT_EQ(report.compare(0, 6, "- [0] "), 0);
            EXPECT_LE(report.size(), kMaxErrorText + 200);
            EXPECT_EQ(report.find("(error text cut: ") != std::string::npos, n > kMaxErrorText - 40);
            const std::string tail = "\n\t- [1] [chat.lua]:2: in local 'chat'\n\t- [2] [chat.lua]:2: in main chunk";
            ASSERT_GE(report.size(), tail.size());
            EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
        }
    // A short one is reported whole.
    t.Run("error('short')", "s.lua");
    EXPECT_EQ(t.LastError(), "- [0] [s.lua]:1: short\n\t- [1] [s.lua]:1: in main chunk");
}

// Runaway recursion and huge chunk names keep the traceback short: the first and last frames,
// and how many were left out between them.
TEST(LuaErrorText, TracebacksStayBounded)
{
    TestEngine t;
    t.Start();
    t.Run("local function down(n) return down(n + 1) + 1 end\ndown(0)", "deep.lua");
    const std::string report = t.LastError();
    EXPECT_NE(report.find("stack overflow"), std::string::npos) << report.substr(0, 300);
    EXPECT_NE(report.find(" levels skipped)"), std::string::npos);
    EXPECT_LE(report.size(), kMaxErrorText);
    const std::string tail = "[deep.lua]:2: in main chunk";
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

    t.Run("load('error(\"x\")', string.rep('c', 100000))()", "name.lua");
    const std::string named = t.LastError();
    EXPECT_LE(named.size(), 2000u);
    std::string cutName(1, '[');
    cutName.append(512, 'c').append("...]:1: in main chunk");
    EXPECT_NE(named.find(cutName), std::string::npos) << named.substr(0, 300);
    const std::string nameTail = "[name.lua]:1: in main chunk";
    EXPECT_EQ(named.substr(named.size() - nameTail.size()), nameTail);

    // An ordinary stack is shown whole.
    t.Run("local function f(n) if n == 0 then error('bottom') end f(n - 1) end\nf(3)", "f.lua");
    EXPECT_EQ(t.LastError(), "- [0] [f.lua]:1: bottom\n"
                             "\t- [1] [f.lua]:1: in upvalue 'f'\n\t- [2] [f.lua]:1: in upvalue 'f'\n"
                             "\t- [3] [f.lua]:1: in upvalue 'f'\n\t- [4] [f.lua]:1: in local 'f'\n"
                             "\t- [5] [f.lua]:2: in main chunk");
}
} // namespace
