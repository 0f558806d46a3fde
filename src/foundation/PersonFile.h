// Files that people place in the server's folders (settings, manifests, data, scripts, maps, served
// files) are opened here: a FIFO, a device, a folder or a file that never ends must cost an error
// line, never a tick, a stop or the whole memory.
#pragma once

#include <cstdint>
#include <string>

// What a look at such a file found.
enum class PersonFileState
{
    Read,    // a regular file within its bound, read whole (or opened)
    Missing, // nothing at all has that name (a link that leads nowhere is not missing)
    Refused, // something is there but cannot be read as such a file: why says what
};

// Bounds no real file of its kind reaches. A larger one is refused, not cut.
inline constexpr uint64_t kManifestFileBound = 16ull << 20; // Config.toml, Package.toml, Assets.toml, Map.toml
inline constexpr uint64_t kSecretFileBound = 64ull << 10;   // AuthSecret.txt
inline constexpr uint64_t kScriptFileBound = 64ull << 20;   // a Lua script or a required module
inline constexpr uint64_t kDataFileBound = 1ull << 30;      // PersistentData.toml
// A file the dynamic loader maps instead of reading it (a native Lua module in Modules/) costs no
// memory by its size: any size is taken.
inline constexpr uint64_t kAnySize = UINT64_MAX;

// Opens path for reading without blocking (a FIFO without a writer or a device never holds the
// caller) and keeps the descriptor only when it is a regular file of at most maxBytes; its size
// goes to size. Returns the descriptor (blocking again, close-on-exec), or -1 with the state and,
// for Refused, a reason such as "it is not a regular file" in why.
int OpenPersonFile(const std::string& path, uint64_t maxBytes, PersonFileState& state, std::string& why,
                   uint64_t* size = nullptr);

// The same for the file `name` in the folder open at descriptor `folder`; without followLinks a
// link at the name is Refused ("it is a link"), not followed.
int OpenPersonFileAt(int folder, const std::string& name, bool followLinks, uint64_t maxBytes,
                     PersonFileState& state, std::string& why, uint64_t* size = nullptr);

// Reads from fd's position up to its end, but no more than `most` bytes, into out. False with the
// reason in why when a read fails (out untouched).
bool ReadFromDescriptor(int fd, uint64_t most, std::string& out, std::string& why);

// The whole file as OpenPersonFile finds it: Read with its bytes in out, else Missing or Refused
// (out untouched). A file that grows past maxBytes while it is read is refused, not cut.
PersonFileState ReadPersonFile(const std::string& path, uint64_t maxBytes, std::string& out, std::string& why);
