// The command-line tool (the "--cli" road): installs and updates Depot items, reports outdated
// ones, and creates new package and asset-pack folders from templates.
#pragma once

#include "content/DepotItem.h"

#include <string>

struct KelvoVersion;

namespace KelvoCLI
{
// The interactive prompt; returns when "stop" is typed, input ends, or g_CliStopping is set.
void Run();
// One command; the text begins with a blank (" update"). False when the command failed or was
// not understood (the program then exits with a non-zero status).
bool RunOnce(const std::string& command);
// Sets the stop flag the prompt loop reads between lines.
void Stop();
// Parses and runs one command line; false when it failed or was not understood ("help" is fine).
bool Execute(const std::string& line);
// Asks one question on the console; an empty answer (or no input) takes the default.
void Prompt(const std::string& question, const std::string& default_answer, std::string& answer);
// Installs one Depot item, then its requirements (each once per call, so requirement cycles end).
// check_local: refuse when the item's folder is missing; skip_current: skip an installed item that
// is up to date. True when the item and all its requirements are in place.
bool UpdateDepotItem(KelvoDepotFilterType kind, const std::string& name, bool check_local, bool skip_current);
// The newest released server version, from the releases endpoint; 0.0.0 when it cannot be read.
KelvoVersion CheckServerVersion();
} // namespace KelvoCLI
