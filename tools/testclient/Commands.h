// The test client's command language: one command per input line, one output line per event.
//   connect <ip>:<port> <steamid>   -> "connected" or "closed <code> <text>"
//   send <hex bytes> [unreliable]   sends one message
//   wait <milliseconds>             pumps for that long
//   close [<code> <text>]           closes from this side
//   quit
// Received messages print as "recv <size> <hex bytes>", a close by the server as "closed <code> <text>",
// a bad command as "error <text>".
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "tools/testclient/TestClient.h"

namespace kelvo::testclient
{

struct Session
{
    TestClient client;
    std::ostream& out;
    bool quit = false;

    explicit Session(std::ostream& output);
    void Print(const std::string& line);
};

// A command gets the words after its name (the last word of "close" is the rest of the line).
struct Command
{
    const char* name;
    const char* usage;
    void (*run)(Session& session, const std::vector<std::string>& args, const std::string& rest);
};

// Every command, one entry each; later commands are added here.
std::span<const Command> Commands();

// Runs one line; false once "quit" was given.
bool RunCommandLine(Session& session, const std::string& line);
// Reads lines until "quit" or the end of input, then closes the connection.
void RunCommandLoop(std::istream& in, std::ostream& out);

} // namespace kelvo::testclient
