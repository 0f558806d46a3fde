// SFile: one file that a script opened with the class "File", confined to the server folder, and
// the static path functions of that class (confined the same way).
#pragma once

#include "scripting/ScriptValue.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace kelvo::scripting
{
class Engine;
template <class S>
class Class;
} // namespace kelvo::scripting

class SFile
{
public:
    // Opens path (absolute, or relative to the working folder) for reading and writing in binary
    // mode, creating it when missing and emptying it when truncate is set. Throws
    // std::runtime_error "Cannot load file '<absolute path>' because it's outside the server
    // folder!" (checked before anything touches the disk) or "Could not create/open file '<path>'.".
    SFile(const std::string& path, bool truncate, kelvo::scripting::Engine* engine);
    SFile(const SFile&) = delete;
    SFile& operator=(const SFile&) = delete;

    // Flushes and closes the file at once, forgets the subscriptions made on the object and tells
    // the engine the object is gone (scripts then see a destroyed object). The native object
    // itself is deleted when the script state lets go of it.
    void Close();
    void Flush();
    // Up to length bytes (the whole file when absent or 0, the magnitude when negative) from the
    // current position: every byte read, zero bytes included, never more than the file holds.
    std::string Read(std::optional<std::int32_t> length);
    std::string ReadLine();
    void Seek(std::int64_t position);
    std::int64_t Size();
    void Skip(std::int64_t count);
    std::int64_t Tell();
    void Write(const std::string& text);
    bool IsEOF();
    bool IsBad();
    bool IsGood();
    bool HasFailed();

    // Statics: each throws the outside-the-server-folder error for a path outside it.
    static std::int64_t Time(const std::string& path);
    static bool CreateDirectory(const std::string& path);
    static std::int64_t Remove(const std::string& path);
    static bool Exists(const std::string& path);
    static bool IsDirectory(const std::string& path);
    static bool IsRegularFile(const std::string& path);

    const std::string& GetPath() const { return path_; }

private:
    std::fstream stream_;
    std::string path_;
    kelvo::scripting::Engine* engine_;
};

namespace kelvo::api
{
// Adds the File methods and statics (in their fixed order) to the engine's class "File" and sets
// how the class spawns and releases its objects.
void AddFileBindings(kelvo::scripting::Class<SFile>& cls);

// The folder rule: the absolute, normalised form of path with every symbolic link resolved (also
// one whose target does not exist yet) must be the server folder (the working folder) or lie
// below it, with a separator right after the folder's name. Returns the absolute, normalised
// path as given (links not followed) for messages; throws the outside error otherwise.
// A path with a zero byte is refused the same way (the system would end it there).
std::string CheckInsideServerFolder(const std::string& path);
// The folder rule, and more for a removal: the server folder itself, Config.toml, the log file and
// the Packages, Assets and Modules folders (as wholes) are refused with a script error.
void CheckRemovable(const std::string& path);
} // namespace kelvo::api
