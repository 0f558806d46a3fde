// Definitions of the foundation's process-wide globals.
#include "foundation/Globals.h"

std::string g_PackagesFolder = "Packages";
std::atomic<bool> g_IsServerSide{false};
std::atomic<bool> g_Profiling{false};
std::atomic<bool> g_CliStopping{false};
