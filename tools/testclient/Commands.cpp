// The command table of the test client and its line loop.
#include "tools/testclient/Commands.h"
#include "tools/testclient/PlayerCommands.h"

#include "foundation/Utils.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace kelvo::testclient
{

namespace
{
using std::chrono::milliseconds;

// Accepts only text that WholeNumber reads as a whole number inside [min, max], both ends
// included; on refusal `*value` is left as it was, so "3600001" against a max of 3600000 fails.
bool ParseInteger(const std::string& text, long long min, long long max, long long* value)
{
    const std::optional<long long> v = WholeNumber<long long>(text);
    if (!v || *v < min || *v > max)
        return false;
    *value = *v;
    return true;
}

void CmdConnect(Session& s, const std::vector<std::string>& args, const std::string&)
{
    unsigned long long steamId = 0;
    // Exactly two words are taken, the address and the id. The id is set before Connect so the
    // connection starts with it.
    if (args.size() != 2)
        return s.Print("error usage: connect <ip>:<port> <steamid>");
    // A sign or a word is refused, never wrapped around into an id.
    if (const auto id = WholeNumber<unsigned long long>(args[1]))
        steamId = *id;
    else
        return s.Print("error bad steamid");
    s.client.SetSteamID(steamId);
    if (s.client.Connect(args[0]))
        return;   // "connected" is printed by the event hook
    // A failed Connect prints an error only when the client holds no connection state; in any
    // other state nothing is printed here.
    if (s.client.State() == steam::ConnectionState::None)
        s.Print("error cannot connect to " + args[0]);
}

void CmdSend(Session& s, const std::vector<std::string>& args, const std::string&)
{
    std::vector<uint8_t> bytes;
    // "unreliable" is the only second word accepted, and reliability follows the word count: "send
    // 0a0b" goes reliable and "send 0a0b unreliable" does not.
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "unreliable"))
        return s.Print("error usage: send <hex bytes> [unreliable]");
    if (!FromHex(args[0], &bytes))
        return s.Print("error bad hex");
    if (!s.client.Send(bytes, args.size() == 1))
        s.Print("error send failed");
}

void CmdWait(Session& s, const std::vector<std::string>& args, const std::string&)
{
    long long ms = 0;
    // Bounded to one hour so a typo cannot stall the loop indefinitely.
    if (args.size() != 1 || !ParseInteger(args[0], 0, 3600000, &ms))
        return s.Print("error usage: wait <milliseconds>");
    // Blocks the line loop for the whole wait; events arriving meanwhile print through the hook.
    s.client.Pump(milliseconds(ms));
}

void CmdClose(Session& s, const std::vector<std::string>& args, const std::string& rest)
{
    long long code = 0;
    std::string text;
    if (!args.empty())
    {
        // The code must fit an int32 so the cast below keeps its value.
        if (!ParseInteger(args[0], INT32_MIN, INT32_MAX, &code))
            return s.Print("error usage: close [<code> <text>]");
        // The text is whatever follows the code word and one separator. With rest "1000 bye now",
        // "1000" is found at 0, at is 4, and the text is "bye now". With no text, at + 1 passes
        // the end and the min clamps it to an empty string.
        size_t at = rest.find(args[0]) + args[0].size();
        text = rest.substr(std::min(rest.size(), at + 1));
    }
    s.client.Close(static_cast<int32_t>(code), text);
}

void CmdQuit(Session& s, const std::vector<std::string>&, const std::string&)
{
    s.quit = true;
}

// Looked up by a linear scan in RunCommandLine, so the first entry with a matching name wins.
constexpr Command kCommands[] = {
    {"connect", "connect <ip>:<port> <steamid>", CmdConnect},
    {"send", "send <hex bytes> [unreliable]", CmdSend},
    {"wait", "wait <milliseconds>", CmdWait},
    {"close", "close [<code> <text>]", CmdClose},
    {"quit", "quit", CmdQuit},
    {"identify", "identify <client version> <name> <account id> [ticket|none] [host flag]", CmdIdentify},
    {"loaded", "loaded", CmdLoaded},
    {"ready", "ready", CmdReady},
    {"chat", "chat <text>", CmdChat},
};
} // namespace

Session::Session(std::ostream& output) : out(output)
{
    // The hook keeps `this`, so a Session must stay at its address while the client can fire
    // events.
    client.SetEventHook([this](const ClientEvent& event) {
        switch (event.kind)
        {
        case ClientEvent::Kind::Connected:
            Print("connected");
            break;
        case ClientEvent::Kind::Message:
            // Two bytes 0a 0b would print as "recv 2 " followed by their hex.
            Print("recv " + std::to_string(event.data.size()) + " " + ToHex(event.data.data(), event.data.size()));
            break;
        case ClientEvent::Kind::Closed:
        {
            // The text comes from the server: keep it on one line.
            std::string text = event.text;
            // Control characters and DEL become spaces so a server's close text cannot break or
            // forge output lines.
            for (char& c : text)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = ' ';
            Print("closed " + std::to_string(event.code) + (text.empty() ? "" : " " + text));
            break;
        }
        }
    });
}

void Session::Print(const std::string& line)
{
    out << line << '\n';
    // Flushed per line so a process reading this output sees each event before it sends its next
    // command.
    out.flush();
}

std::span<const Command> Commands()
{
    return kCommands;
}

bool RunCommandLine(Session& session, const std::string& line)
{
    std::string trimmed = line;
    // Trailing CR and spaces are dropped so CRLF input parses like LF input; a blank line returns
    // without printing anything.
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' '))
        trimmed.pop_back();
    std::istringstream words(trimmed);
    std::string name;
    if (!(words >> name))
        return !session.quit;
    std::string rest;
    std::getline(words, rest);
    // `rest` keeps its inner spacing, with only leading spaces removed, for commands that take the
    // line as text, while `args` splits it on whitespace.
    size_t start = rest.find_first_not_of(' ');
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    std::vector<std::string> args;
    std::istringstream restWords(rest);
    for (std::string word; restWords >> word;)
        args.push_back(word);

    for (const Command& command : Commands())
        if (name == command.name)
        {
            command.run(session, args, rest);
            return !session.quit;
        }
    session.Print("error unknown command " + name);
    return !session.quit;
}

void RunCommandLoop(std::istream& in, std::ostream& out)
{
    Session session(out);
    for (std::string line; std::getline(in, line);)
        if (!RunCommandLine(session, line))
            break;
    // Reached on both "quit" and end of input, so the connection is always closed before
    // returning.
    session.client.Close();
}

} // namespace kelvo::testclient
