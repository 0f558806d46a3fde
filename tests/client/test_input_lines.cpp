// The headless client's input lines: every line is read into its command or refused with a text;
// a word where a number belongs never ends the program.
#include "client/InputLines.h"

#include <gtest/gtest.h>

using kelvo::client::InputLine;
using kelvo::client::ParseInputLine;

TEST(InputLines, EachLineIsACommandOrARefusalWithItsUsage)
{
    using Kind = InputLine::Kind;
    const struct
    {
        const char* line;
        Kind kind;
        int32_t id;
        int32_t amount;
        const char* text; // chat text, remote event, or the start of the refusal
    } rows[] = {
        {"", Kind::Empty, 0, 0, ""},
        {"   ", Kind::Empty, 0, 0, ""},
        {"quit", Kind::Quit, 0, 0, ""},
        {"ready", Kind::Ready, 0, 0, ""},
        {"  chat  hello there ", Kind::Chat, 0, 0, " hello there"},
        {"remote ev a b", Kind::Remote, 0, 0, "ev"},
        {"stat 11 3", Kind::Stat, 11, 3, ""},
        {"stat 11 -2147483648", Kind::Stat, 11, INT32_MIN, ""},
        {"unlock 11", Kind::Unlock, 11, 0, ""},
        // A word where a number belongs.
        {"stat STAT_KILL_COUNT 3", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"stat 1 x", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"stat 1 3x", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"stat 1 2147483648", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"stat 1 +3", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"unlock abc", Kind::Refused, 0, 0, "Usage: unlock <id>"},
        {"unlock 99999999999999999999", Kind::Refused, 0, 0, "Usage: unlock <id>"},
        // Words missing or too many.
        {"stat 1", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"stat 1  3", Kind::Refused, 0, 0, "Usage: stat <id> <amount>"},
        {"unlock", Kind::Refused, 0, 0, "Usage: unlock <id>"},
        {"chat", Kind::Refused, 0, 0, "Usage: chat <text>"},
        {"remote", Kind::Refused, 0, 0, "Usage: remote <event>"},
        {"jump 3", Kind::Refused, 0, 0, "Unknown command 'jump'. Commands: quit, chat <text>"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.line);
        const InputLine input = ParseInputLine(row.line);
        ASSERT_EQ(input.kind, row.kind) << input.refusal;
        EXPECT_EQ(input.id, row.id);
        EXPECT_EQ(input.amount, row.amount);
        if (row.kind == Kind::Refused)
        {
            EXPECT_EQ(input.refusal.rfind(row.text, 0), 0u) << input.refusal;
        }
        else if (row.kind == Kind::Chat || row.kind == Kind::Remote)
        {
            EXPECT_EQ(input.text, row.text);
        }
    }
    EXPECT_EQ(ParseInputLine("remote ev a b").arguments, (std::vector<std::string>{"a", "b"}));
}
