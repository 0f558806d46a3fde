// Process-wide globals the foundation owns: the packages folder, the side flag, the version text
// and the flags the entry point sets for later subsystems.
#pragma once

#include <atomic>
#include <string>

// "Packages": the packages folder, relative to the working directory.
extern std::string g_PackagesFolder;
// True in the server (the package loading sets it); picks the "Server" or "Client" side folder.
extern std::atomic<bool> g_IsServerSide;
// The program's own version text; the content subsystem parses it into its version record.
inline constexpr const char* kServerVersionText = "1.3.0";
// Set from --profiling; read by the profiling scope timer.
extern std::atomic<bool> g_Profiling;
// Stop flag of the command-line tool's interactive loop (set by a stop request when no server runs).
extern std::atomic<bool> g_CliStopping;
