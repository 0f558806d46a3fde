// The package signals to clients: hot reload (5), reload (6), unload (7) and the list of
// scripting files (14). Each is broadcast reliably, and only when a server exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether a server exists to send to (the package hooks decide; by default: a message sink is set).
bool ServerExists();
// Signal 5 or 6 with the package's folder name, after its Verbose line.
void SendPackageNameSignal(uint8_t signal, const std::string& name);
// Signal 7: the folder name and whether the package is unloaded to be loaded again.
void SendPackageUnloadNotice(const std::string& name, bool reloading);
// Signal 14: u32 n + n strings (paths), u32 n + n u32 (hashes), u32 n + n u32 (sizes).
void SendScriptingFilesSignal(const std::vector<std::string>& paths, const std::vector<uint32_t>& hashes,
                              const std::vector<uint32_t>& sizes);
