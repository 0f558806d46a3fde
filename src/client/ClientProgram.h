// The set-up of the client program (KelvoClient): every subsystem's hooks, the client role's own
// providers and the side flags, then the check of the hooks the client role calls.
#pragma once

#include <string>
#include <vector>

namespace kelvo::client
{
// Installs everything the client program runs on and answers the names of the hooks its role needs
// that still have no provider (each reported at Error); the program refuses to start unless empty.
std::vector<std::string> SetUpClientProgram();
} // namespace kelvo::client
