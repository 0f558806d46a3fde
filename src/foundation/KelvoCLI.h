// Entry of the command-line tool (the "--cli" road). Defined by the content subsystem; a stand-in
// that does nothing is linked while no library named kelvo_cli exists.
#pragma once

#include <string>

namespace KelvoCLI
{
// The interactive prompt; returns when the user quits or g_CliStopping is set.
void Run();
// One command; the text begins with a blank (" update").
void RunOnce(const std::string& command);
} // namespace KelvoCLI
