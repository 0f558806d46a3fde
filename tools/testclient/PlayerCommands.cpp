// The join commands of the test client.
#include "tools/testclient/PlayerCommands.h"

#include "tools/testclient/Commands.h"

namespace kelvo::testclient
{
namespace
{
// Little-endian: 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A length prefix then the raw bytes, with no terminator: "hi" becomes 02 00 00 00 68 69.
void PutText(std::vector<uint8_t>& out, const std::string& text)
{
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}
// Each signal message starts with byte 3 followed by its type byte.
std::vector<uint8_t> Signal(uint8_t type)
{
    return {3, type};
}
void SendOrReport(Session& s, const std::vector<uint8_t>& bytes)
{
    if (!s.client.Send(bytes, true))
        s.Print("error send failed");
}
} // namespace

std::vector<uint8_t> IdentifyMessage(const std::string& clientVersion, const std::string& name,
                                     const std::string& accountId, const std::string& steamIdText,
                                     const std::string& ticket, uint8_t hostFlag)
{
    // Fields go in this order after the signal header: version, name, account id, steam id text,
    // ticket, and one host-flag byte.
    std::vector<uint8_t> out = Signal(10);
    PutText(out, clientVersion);
    PutText(out, name);
    PutText(out, accountId);
    PutText(out, steamIdText);
    PutText(out, ticket);
    out.push_back(hostFlag);
    return out;
}

std::vector<uint8_t> LoadedMessage()
{
    std::vector<uint8_t> out = Signal(1);
    // The loaded signal carries one empty text, giving 03 01 00 00 00 00.
    PutText(out, "");
    return out;
}

std::vector<uint8_t> ReadyMessage()
{
    return Signal(9);
}

std::vector<uint8_t> ChatMessage(const std::string& text)
{
    std::vector<uint8_t> out = Signal(8);
    PutText(out, text);
    return out;
}

std::vector<uint8_t> ConsoleLineMessage(const std::string& line)
{
    std::vector<uint8_t> out = Signal(12);
    PutText(out, line);
    return out;
}

std::vector<uint8_t> RemoteEventMessage(const std::string& name)
{
    // Begins with byte 5 rather than a signal header, and ends with a zero u32 after the name.
    std::vector<uint8_t> out{5};
    PutText(out, name);
    PutU32(out, 0);
    return out;
}

void CmdIdentify(Session& s, const std::vector<std::string>& args, const std::string&)
{
    if (args.size() < 3 || args.size() > 5)
        return s.Print("error usage: identify <client version> <name> <account id> [ticket|none] [host flag]");
    std::string ticket;
    // "ticket" asks the client to issue one; if none comes back an error is printed, but the
    // identify is still sent with an empty ticket. "none" also sends an empty ticket, and any
    // other word is sent as given.
    if (args.size() >= 4 && args[3] == "ticket")
    {
        ticket = s.client.IssueTicket();
        if (ticket.empty())
            s.Print("error no ticket (KELVO_AUTH_SECRET is not set)");
    }
    else if (args.size() >= 4 && args[3] != "none")
        ticket = args[3];
    uint8_t host = 0;
    if (args.size() == 5)
    {
        if (args[4] != "0" && args[4] != "1")
            return s.Print("error host flag must be 0 or 1");
        host = args[4] == "1" ? 1 : 0;
    }
    // The steam id goes as decimal text of the id set by connect.
    SendOrReport(s, IdentifyMessage(args[0], args[1], args[2], std::to_string(s.client.SteamID()), ticket, host));
}

void CmdLoaded(Session& s, const std::vector<std::string>&, const std::string&)
{
    SendOrReport(s, LoadedMessage());
}

void CmdReady(Session& s, const std::vector<std::string>&, const std::string&)
{
    SendOrReport(s, ReadyMessage());
}

void CmdChat(Session& s, const std::vector<std::string>&, const std::string& rest)
{
    // Uses `rest` so the chat keeps its spacing; a bare "chat" sends an empty text.
    SendOrReport(s, ChatMessage(rest));
}

} // namespace kelvo::testclient
