// The test client's join commands and the message forms they send:
//   identify <client version> <name> <account id> [ticket|none|<raw ticket>] [host flag]
//       signal 10 with this client's SteamID; "ticket" issues a valid ticket (KELVO_AUTH_SECRET),
//       "none" (the default) sends an empty one, anything else is sent as the ticket itself
//   loaded          signal 1 (the client has downloaded what it needs)
//   ready           signal 9
//   chat <text>     signal 8 with the rest of the line
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::testclient
{
struct Session;

std::vector<uint8_t> IdentifyMessage(const std::string& clientVersion, const std::string& name,
                                     const std::string& accountId, const std::string& steamIdText,
                                     const std::string& ticket, uint8_t hostFlag);
std::vector<uint8_t> LoadedMessage();
std::vector<uint8_t> ReadyMessage();
std::vector<uint8_t> ChatMessage(const std::string& text);
// Signal 12: a console line, which only the host client may send.
std::vector<uint8_t> ConsoleLineMessage(const std::string& line);
// Message kind 5: a remote event of that name without arguments.
std::vector<uint8_t> RemoteEventMessage(const std::string& name);

void CmdIdentify(Session& s, const std::vector<std::string>& args, const std::string& rest);
void CmdLoaded(Session& s, const std::vector<std::string>& args, const std::string& rest);
void CmdReady(Session& s, const std::vector<std::string>& args, const std::string& rest);
void CmdChat(Session& s, const std::vector<std::string>& args, const std::string& rest);

} // namespace kelvo::testclient
