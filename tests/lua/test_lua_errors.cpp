// Error reports: the cleaning agrees with the pattern-based cleaning it replaced, and no text a
// script raises (of any length or shape) can crash the server or make a report without bound.
#include "LuaTestSupport.h"
#include "../foundation/TestSupport.h"
#include "PatternErrorCleaner.h"

#include "foundation/Log.h"
#include "scripting/lua/LuaInternal.h"

#include <gtest/gtest.h>

#include <cstring>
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

// Each chunk name is cleaned where it stands: a report carried inside another (an error of a
// function reached through Package.Call) keeps every frame line of its traceback.
TEST(LuaErrorText, EachChunkNameIsCleanedWhereItStands)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Error on calling method 'Call': - [0] [string \"rb/Server/Index.lua\"]:2: attempt to index a nil value "
         "(local 't')\n\t- [1] [rb/Server/Index.lua]:2: in function <[string \"rb/Server/Index.lua\"]:1>",
         "Error on calling method 'Call': - [0] [rb/Server/Index.lua]:2: attempt to index a nil value (local 't')\n"
         "\t- [1] [rb/Server/Index.lua]:2: in function <[rb/Server/Index.lua]:1>"},
        {"- [0] [string \"INTERNAL - Timer\"]:25: bad argument", "- [0] bad argument"},
        {"[string \"x.lua\"]:1: [string \"INTERNAL - T\"]:5: nested", "[x.lua]:1: nested"},
        {"[string \"a\"] and [string \"b\"]: both", "[a] and [b]: both"},
        {"\t- [2] [a.lua]:3: in field 'f' <[string \"INTERNAL - X\"]:4: gone>",
         "\t- [2] [a.lua]:3: in field 'f' <gone>"},
        // Not a chunk name: no blank before the quote, or a bracket inside the tag.
        {"[x\"y\"] [a [string \"b\"]", "[x\"y\"] [a [b]"},
    };
    for (const auto& [text, cleaned] : cases)
        EXPECT_EQ(CleanErrorText(text), cleaned) << text;
}

// A long text that ends with a traceback (an inner report) is cut before it: the traceback stays,
// and a cut made deeper down is counted on in the one note.
TEST(LuaErrorText, ACutKeepsTheTracebackThatEndsTheText)
{
    const std::string frames = "\n\t- [1] [b.lua]:2: in function <[b.lua]:1>\n\t- [2] [b.lua]:5: in main chunk";
    const std::string note = " ... (error text cut: 1000 more bytes)";
    std::string manyFrames;
    for (int i = 1; i <= 200; ++i)
    {
        manyFrames += "\n\t- [" + std::to_string(i) + "] [b.lua]:" + std::to_string(i) + ": in upvalue 'f'";
        if (i == 100)
            manyFrames += "\n\t- ... (50 levels skipped)";
    }
    manyFrames += "\n\t- [201] [b.lua]:9: in main chunk";
    struct Case
    {
        const char* name;
        std::string text;
        std::string start; // the bounded text begins so
        std::string end;   // and ends so
        std::size_t more;  // the count in its note
    };
    const Case cases[] = {
        {"long text, short traceback", "E: " + std::string(kMaxErrorText, 'x') + frames, "E: xxx",
         std::string(" more bytes)") + frames, 3 + frames.size()},
        {"a report cut before", "E: " + std::string(kMaxErrorText, 'x') + note + frames, "E: xxx",
         std::string(" more bytes)") + frames, 1003 + frames.size()},
        {"long traceback", "E: boom" + manyFrames, "E: boom\n\t- [1] [b.lua]:1: in upvalue 'f'",
         "\n\t- [200] [b.lua]:200: in upvalue 'f'\n\t- [201] [b.lua]:9: in main chunk",
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string out = BoundErrorText(c.text);
        EXPECT_LE(out.size(), kMaxErrorText + 64);
        EXPECT_EQ(out.compare(0, c.start.size(), c.start), 0) << out.substr(0, 200);
        ASSERT_GE(out.size(), c.end.size());
        EXPECT_EQ(out.substr(out.size() - c.end.size()), c.end) << out.substr(out.size() - 300);
        const std::size_t at = out.rfind("(error text cut: ");
        if (c.more == 0)
        {
            EXPECT_EQ(at, std::string::npos);
            // The levels left out are counted, the 50 of the skipped line among them.
            std::size_t kept = 0;
            for (std::size_t p = out.find("in upvalue 'f'"); p != std::string::npos;
                 p = out.find("in upvalue 'f'", p + 1))
                ++kept;
            const std::size_t skipped = out.find(" levels skipped)");
            ASSERT_NE(skipped, std::string::npos);
            const std::size_t open = out.rfind('(', skipped);
            EXPECT_EQ(std::stoul(out.substr(open + 1)), 200 - kept + 50) << out;
            continue;
        }
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::stoul(out.substr(at + std::strlen("(error text cut: "))), c.more);
    }
}

// The longest report, a huge text raised under frames with long names, fits one log line with
// room for the words in front of it: the log never cuts away its note or its traceback.
TEST(LuaErrorText, TheLongestReportFitsOneLogLine)
{
    TestEngine t;
    t.Start();
    t.Run("local f = load('local function f(n) if n == 0 then error(string.rep(\"line\\\\n\", 200000)) end "
          "f(n - 1) end return f', string.rep('c', 600))()\nf(40)",
          "long.lua");
    const std::string report = t.LastError();
    const std::string tail = "[long.lua]:2: in main chunk";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    EXPECT_NE(report.find(" more bytes)\n\t- [1] [ccc"), std::string::npos) << report.substr(0, 300);
    EXPECT_NE(report.find(" levels skipped)"), std::string::npos);

    std::vector<std::string> lines;
    static std::vector<std::string>* sink = nullptr;
    sink = &lines;
    SetLogConsolePrinter([](const std::string& line, int) { sink->push_back(kelvo::test::AsLogged(line)); });
    Log(KelvoLog::Error, "Lua Error on Class 'Player' Event '%s':\n\t%s\n", std::string(200, 'e').c_str(),
        report.c_str());
    SetLogConsolePrinter(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size() - 1), tail + "\n");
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

// An error object that is not a text is reported by what it is: its __tostring's text when it has
// one that gives a text, else its kind, as Lua's own interpreter says it; never an empty report.
TEST(LuaErrorText, AnErrorObjectThatIsNotATextIsReportedByWhatItIs)
{
    TestEngine t;
    t.Start();
    struct Case
    {
        const char* raise;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"error({code = 1})", "(error object is a table value)"},
        {"error()", "(error object is a nil value)"},
        {"error(true)", "(error object is a boolean value)"},
        {"error(print)", "(error object is a function value)"},
        {"error(42)", "42"},
        {"error(setmetatable({}, {__tostring = function() return 'code 7' end}))", "code 7"},
        // A __tostring that fails, or gives no text, leaves the kind.
        {"error(setmetatable({}, {__tostring = function() error('inner') end}))", "(error object is a table value)"},
        {"error(setmetatable({}, {__tostring = function() return {} end}))", "(error object is a table value)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.raise);
        t.errors.clear();
        t.Run(c.raise, "obj.lua");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.LastError(), "- [0] " + c.message + "\n\t- [1] [obj.lua]:1: in main chunk");
    }
}
} // namespace
