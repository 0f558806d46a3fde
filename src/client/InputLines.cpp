// Reading the headless client's input lines.
#include "client/InputLines.h"

#include "foundation/Utils.h"

namespace kelvo::client
{
namespace
{
struct CommandUsage
{
    const char* name;
    const char* usage;
};

// Each name is matched exactly against a line's first word, and the table's order is the order of
// the command list in the unknown-command refusal.
constexpr CommandUsage kCommands[] = {
    {"quit", "quit"},
    {"chat", "chat <text>"},
    {"ready", "ready"},
    {"remote", "remote <event> [text arguments...]"},
    {"stat", "stat <id> <amount> (whole numbers)"},
    {"unlock", "unlock <id> (a whole number)"},
};

// A known command gets only its own usage line; any other word gets every usage joined by commas
// and closed by a period, e.g. "foo" gives "Unknown command 'foo'. Commands: quit, chat <text>, …,
// unlock <id> (a whole number).".
InputLine Refuse(const std::string& command)
{
    InputLine out;
    out.kind = InputLine::Kind::Refused;
    for (const CommandUsage& entry : kCommands)
        if (command == entry.name)
        {
            out.refusal = std::string("Usage: ") + entry.usage;
            return out;
        }
    out.refusal = "Unknown command '" + command + "'. Commands: ";
    bool first = true;
    for (const CommandUsage& entry : kCommands)
    {
        out.refusal += first ? "" : ", ";
        out.refusal += entry.usage;
        first = false;
    }
    out.refusal += '.';
    return out;
}
} // namespace

InputLine ParseInputLine(const std::string& line)
{
    std::string trimmed = line;
    Trim(trimmed);
    const std::vector<std::string> words = SplitCommand(trimmed);
    InputLine out;
    // A blank or all-whitespace line has no words and returns the default InputLine untouched.
    if (words.empty())
        return out;
    const std::string& command = words[0];
    // Words after "quit" and "ready" change nothing, as they always did.
    if (command == "quit")
        out.kind = InputLine::Kind::Quit;
    else if (command == "ready")
        out.kind = InputLine::Kind::Ready;
    else if (command == "chat" && words.size() >= 2)
    {
        out.kind = InputLine::Kind::Chat;
        // Taken from the trimmed line rather than the split words, so the chat text keeps its own
        // spacing; it starts one character past the command.
        out.text = trimmed.substr(command.size() + 1);
    }
    else if (command == "remote" && words.size() >= 2 && !words[1].empty())
    {
        out.kind = InputLine::Kind::Remote;
        out.text = words[1];
        out.arguments.assign(words.begin() + 2, words.end());
    }
    else if (command == "stat" && words.size() == 3)
    {
        const std::optional<int32_t> id = WholeNumber<int32_t>(words[1]);
        const std::optional<int32_t> amount = WholeNumber<int32_t>(words[2]);
        // Either number not read as an int32 refuses with the stat usage, not the unknown-command
        // list.
        if (!id || !amount)
            return Refuse(command);
        out.kind = InputLine::Kind::Stat;
        out.id = *id;
        out.amount = *amount;
    }
    else if (command == "unlock" && words.size() == 2)
    {
        const std::optional<int32_t> id = WholeNumber<int32_t>(words[1]);
        if (!id)
            return Refuse(command);
        out.kind = InputLine::Kind::Unlock;
        out.id = *id;
    }
    else
        return Refuse(command);
    return out;
}

} // namespace kelvo::client
