// KelvoTestClient's command lines: a word (or a sign) where a number belongs gets the command's
// error line and does nothing; nothing a line holds ends the program.
#include "tools/testclient/Commands.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(TestClientLines, AWordWhereANumberBelongsIsRefusedWithTheCommandsText)
{
    const struct
    {
        const char* line;
        const char* printed;
    } rows[] = {
        {"connect 127.0.0.1:1 -1", "error bad steamid\n"},
        {"connect 127.0.0.1:1 +5", "error bad steamid\n"},
        {"connect 127.0.0.1:1 76561190000000001x", "error bad steamid\n"},
        {"connect 127.0.0.1:1 99999999999999999999", "error bad steamid\n"},
        {"wait soon", "error usage: wait <milliseconds>\n"},
        {"wait 10ms", "error usage: wait <milliseconds>\n"},
        {"wait -1", "error usage: wait <milliseconds>\n"},
        {"close abc bye", "error usage: close [<code> <text>]\n"},
        {"close 99999999999 bye", "error usage: close [<code> <text>]\n"},
        {"identify 1.3.0 bob acc none yes", "error host flag must be 0 or 1\n"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.line);
        std::ostringstream out;
        kelvo::testclient::Session session(out);
        EXPECT_TRUE(kelvo::testclient::RunCommandLine(session, row.line));
        EXPECT_EQ(out.str(), row.printed);
    }
}
