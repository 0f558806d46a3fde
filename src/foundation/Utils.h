// Small stateless helpers shared by every subsystem: the 32-bit hash, file hashing, text forms of
// sizes and addresses, command splitting, name checks, the project's integer conversion and the
// safe TOML text writers used by every file the server writes.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// x := (x XOR b) * 31 for every byte, b taken as a signed byte widened with its sign; wraps at 32 bits.
uint32_t Hash31(const void* bytes, size_t length, uint32_t seed = 0);
inline uint32_t Hash31(std::string_view text, uint32_t seed = 0)
{
    return Hash31(text.data(), text.size(), seed);
}
// The compile-time form, for constant tables (class type ids).
constexpr uint32_t Hash31Const(std::string_view text, uint32_t seed = 0)
{
    uint32_t x = seed;
    for (char c : text)
        x = (x ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)))) * 31u;
    return x;
}

// Chunk size of HashFile: files are hashed in blocks of this many bytes with one buffer per call.
inline constexpr uint64_t kHashFileChunk = 33554432; // 32 MiB
// Hash that clients compare with their local copies. Returns 0xFFFFFFFF (size untouched) when the
// file cannot be opened. Files over 32 MiB follow the chunk rule clients use (last block padded with
// the tail of the previous chunk).
uint32_t HashFile(const std::string& path, uint64_t& size);
// Same, with a caller-chosen chunk size (tests exercise the chunk rule without 32 MiB files).
uint32_t HashFileWithChunk(const std::string& path, uint64_t& size, uint64_t chunk);
// What HashFile gives a file that holds exactly these bytes. For files the server keeps in memory
// to send (package files): the hash a client computes over its downloaded copy.
uint32_t HashFileContent(std::string_view bytes, uint64_t chunk = kHashFileChunk);

// "1.4 KB": the mantissa cut (not rounded) to one decimal, units B, KB, MB, GB, TB.
std::string FormatBytes(uint64_t size);
// "127.0.0.1" from 0x7F000001.
std::string FormatIPv4(uint32_t address);

// Removes leading and trailing blanks, tabs, line feeds, vertical tabs, form feeds and returns.
void Trim(std::string& text);
// Trims, then cuts at every single blank; empty words between two blanks are kept.
std::vector<std::string> SplitCommand(const std::string& text);
// Cuts at commas, trims each piece and drops the empty ones ("--packages", "--assets").
std::vector<std::string> SplitList(const std::string& text);
std::string ToLower(std::string text);
// 1 to 64 bytes, each 0-9, a-z or '-': package, asset-pack, map and Depot item folder names.
bool IsValidName(std::string_view text);
// A folder name that stays one folder below its parent: not empty, no leading dot (so neither "."
// nor ".." nor a hidden folder), no '/' or '\\', no control character. Package and asset-pack
// folders that fail IsValidName but pass this still load.
bool IsSafeFolderName(std::string_view text);
// Everything after the first "+connect " (empty when nothing follows it or it is absent).
std::string GetConnectArgument(const std::string& text);

// strtol-style base-10 conversion with a 32-bit range check: leading white space and a sign are
// accepted, conversion stops at the first non-digit. Throws std::invalid_argument("invalid stoi
// argument") when no digit is read and std::out_of_range("stoi argument out of range") when the
// value does not fit in 32 bits. The texts are the same on every platform.
int32_t ParseInt32(std::string_view text);

// The whole word as a number of type T (digits, and a '-' only where T is signed), else nothing: a
// word, a trailing letter, a '+' or a value beyond T is not a number here. For words typed by
// people and tools, where a sign or a word must never wrap around into a believable number.
template <class T> std::optional<T> WholeNumber(std::string_view word)
{
    T value{};
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// ---- UTF-8 ----

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool IsValidUtf8(std::string_view text);
// The longest prefix of at most maxBytes bytes that does not end inside a character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// ---- TOML text writers (every TOML file the server writes goes through these) ----

// A TOML basic string with its double quotes: quotes, backslashes and control characters escaped.
std::string TomlQuote(std::string_view text);
// A key as written: bare when it is made only of A-Z a-z 0-9 '_' '-' (and not empty), else quoted.
std::string TomlKey(std::string_view key);
// Eight blanks, the quoted item and a comma per non-empty item; eight blanks and a line break for an
// empty list; nothing when every item is empty.
std::string FormatTomlArrayLines(const std::vector<std::string>& items);
// Eight blanks, key, " = ", the quoted value, a line break per entry in key order; a single line
// break for an empty map.
std::string FormatTomlTableLines(const std::map<std::string, std::string>& entries);

// How far a written file is taken. A file a person needs is synced to the disk; a value the server
// computes again when it is lost (a `.cache`) is only put in place, since a sync per file costs a
// start with many of them seconds.
enum class WriteDurability
{
    Synced,
    Recomputable,
};
// Writes the content to a temporary file beside path ("<name>.tmp-XXXXXX") and renames it over
// path, so a reader never sees half a file and nothing at the name (a link included) is written
// through. Synced, the file is synced before the rename and the folder after it, so the rename
// survives a power cut. The file gets the given mode. On failure returns false with a readable
// reason in error (path untouched).
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, std::string& error,
                         WriteDurability durability = WriteDurability::Synced);
// Writes a value the server computes again when it is lost, without a sync and without following a
// link: into the regular file that has the name when it has no other name (opened without
// following a link there), as a new file when nothing has the name, and otherwise (a link, a FIFO,
// a device, a file with other names) as WriteFileAtomically does, replacing what is there. A
// rename per file costs a listing of thousands of them a large part of its time, an in-place write
// little. False with the reason in error when it could not be written.
bool WriteRecomputableFile(const std::string& path, std::string_view content, unsigned mode, std::string& error);
// The same two writes for the file `name` in the folder open at descriptor `folder`: the folder was
// reached once, and nothing on the way to it is looked up again.
bool WriteFileAtomicallyAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                           std::string& error, WriteDurability durability = WriteDurability::Synced);
bool WriteRecomputableFileAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                             std::string& error);
// Opens the folder `relative` ('/'-separated; empty or "." for root itself) beneath the folder root
// for the *At calls: no link and no ".." on the way is followed, so a sub-folder swapped for a link
// between a check and a write never takes the write elsewhere. The kernel resolves it in one call
// (openat2); one without that call gets OpenFolderBeneathByWalk. Returns the descriptor, or -1
// with the reason in error.
int OpenFolderBeneath(const std::string& root, const std::string& relative, std::string& error);
// The same beneath the folder open at descriptor `root` (which stays open): a folder the caller
// reached once is never looked up by its path again.
int OpenFolderBeneathAt(int root, const std::string& relative, std::string& error);
// Removes the entry `name` of the folder open at `parent` and, when it is a folder, everything in
// it, through descriptors only: a link (anywhere in the tree, or swapped in while it is removed) is
// removed as itself, never followed. False when the entry could not be removed.
bool RemoveTreeAt(int parent, const std::string& name);
// The walk of OpenFolderBeneath for kernels without openat2: each step opened from the one before
// with O_NOFOLLOW. Takes an open folder, which stays open; -1 with errno when a step fails (EXDEV
// for "..").
int OpenFolderBeneathByWalk(int root, const std::string& relative);
// Removes the temporary copies that WriteFileAtomically leaves behind when the process dies
// between creating one and the rename: "<name>.tmp-" plus six characters, for each of the given
// file names in folder. Returns how many were removed.
int RemoveStaleTempCopies(const std::filesystem::path& folder, const std::vector<std::string>& names);
// Whether a file name is one of WriteFileAtomically's temporary copies of the file called name.
bool IsTempCopyOf(std::string_view file, std::string_view name);

// ---- Backups (the server never deletes or overwrites one) ----

// Where a backup went: path is the new backup's name, older the name that an earlier file called
// like the backup was moved to (empty when there was none).
struct KeptBackup
{
    std::string path;
    std::string older;
};
// Moves source to the name backup without ever replacing a file. A file that already has that name
// (an earlier backup, or the operator's own) is first moved aside to "<backup>.N" with the lowest N
// that nothing has, so backup always names the newest. When that file cannot be moved, source takes
// the free numbered name itself. False with the reason in error when source could not be moved (it
// is untouched and kept.path empty) or the folder could not be synced after it was (kept.path says
// where it is).
bool MoveToBackup(const std::string& source, const std::string& backup, KeptBackup& kept, std::string& error);
// The same for a copy: content is written and synced with the given mode under a temporary name
// ("<backup>.tmp-XXXXXX", which RemoveStaleTempCopies knows) and then moved to backup as above.
bool WriteBackup(const std::string& backup, std::string_view content, unsigned mode, KeptBackup& kept,
                 std::string& error);

// ---- Script-file lookup ----

// Builds one candidate path for a requested script file; stores the path text (backslash
// separated, as the protocol texts have it) in text and returns the file-system path.
using ScriptPathBuilder = std::filesystem::path (*)(const std::string& file, const std::string& location,
                                                    std::string& text);

std::filesystem::path ScriptPathInPackage(const std::string& file, const std::string& location,
                                          std::string& text);
std::filesystem::path ScriptPathInCallerSide(const std::string& file, const std::string& location,
                                             std::string& text);
std::filesystem::path ScriptPathInCallerShared(const std::string& file, const std::string& location,
                                               std::string& text);
std::filesystem::path ScriptPathInCallerPackage(const std::string& file, const std::string& location,
                                                std::string& text);
std::filesystem::path ScriptPathInPackagesFolder(const std::string& file, const std::string& location,
                                                 std::string& text);
// The five builders in the order they are tried.
const std::vector<ScriptPathBuilder>& DefaultScriptPathBuilders();

// Returns the first candidate that exists (file or folder). None: std::runtime_error
// "File '<file>' not found! Tried:\n\t\t'Packages/...',\n..." listing every candidate path once, below
// the packages folder (g_PackagesFolder, named "Packages" whatever it is). A file-system
// error other than "not found" is thrown as it is (std::filesystem::filesystem_error).
std::filesystem::path ResolveScriptFile(const std::vector<ScriptPathBuilder>& builders,
                                        const std::string& file, const std::string& location);
