// The headless client's input lines: each line read into one command, or refused with the usage text
// of the command it names. Nothing a line holds can stop the program except "quit".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::client
{
struct InputLine
{
    enum class Kind
    {
        Empty,
        Quit,
        Chat,
        Ready,
        Remote,
        Stat,
        Unlock,
        // Not a command, or a command whose words do not fit it: `refusal` says which.
        Refused,
    };
    Kind kind = Kind::Empty;
    // Chat: the text; Remote: the event's name.
    std::string text;
    // Remote: the event's text arguments.
    std::vector<std::string> arguments;
    // Stat: the statistic and the amount; Unlock: the achievement.
    int32_t id = 0;
    int32_t amount = 0;
    // Refused: the line to log ("Usage: ..." for a known command, else the unknown command's text).
    std::string refusal;
};

// Reads one line of standard input. A word where a number belongs (a name, "3x", a value beyond
// 32 bits) refuses the line with its command's usage text.
InputLine ParseInputLine(const std::string& line);
} // namespace kelvo::client
