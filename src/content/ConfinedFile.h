// Files served to clients stay inside their folder: a link that leads out of it (to the system's
// files, say) is neither listed nor served. Files people place there are opened as PersonFile
// opens them: without blocking, regular files only, within a bound.
#pragma once

#include "foundation/PersonFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

// A folder's real path, resolved once: the walks below check many entries against it, and a walk
// that enters no link reaches only entries inside it, so only a link among them costs a lookup.
class RealFolder
{
public:
    explicit RealFolder(const std::filesystem::path& folder);
    // False when the folder could not be resolved: then nothing lies inside it.
    bool Resolved() const { return !real_.empty(); }
    // Whether the real path of `path` (every link resolved) lies inside the folder, or is it.
    bool Holds(const std::filesystem::path& path) const;
    // Whether an entry reached by WalkFolder of this folder lies inside it: an entry that is no
    // link does by how the walk goes; a link is resolved.
    bool Holds(const std::filesystem::directory_entry& entry) const;
    // Whether a path already resolved lies inside the folder, or is it.
    bool HoldsRealPath(std::string real) const;

private:
    std::string real_; // with a trailing '/'
};

// Walks below root, depth first in the order the file system gives, and enters no linked folder.
// Every entry goes to `visit`. A sub-folder that cannot be opened or read to its end goes to
// `unreadable` with the error, and the walk goes on with the rest: one unreadable folder costs
// only what it holds. Returns the error when root itself cannot be opened (else none).
std::error_code WalkFolder(const std::filesystem::path& root,
                           const std::function<void(const std::filesystem::directory_entry&)>& visit,
                           const std::function<void(const std::filesystem::path&, const std::error_code&)>& unreadable);

// The kind of what `path` names, every link followed. A link that loops or leads to nothing cannot
// be resolved: its error is returned (a path where nothing at all is gives not_found, no error).
std::error_code ResolvedKind(const std::filesystem::path& path, std::filesystem::file_type& kind);

// The names of the folders in `folder` (a link to a folder counts, as the loaders follow it), dot
// entries left out, sorted so every run lists them alike. An entry whose kind cannot be resolved
// (a looping link, a link to nothing) is no folder: it goes to `unresolved` with the error, and the
// listing goes on with the rest. Returns the error when `folder` itself cannot be read.
using UnresolvedEntry = std::function<void(const std::filesystem::path&, const std::error_code&)>;
std::error_code ListSubFolders(const std::filesystem::path& folder, std::vector<std::string>& names,
                               const UnresolvedEntry& unresolved);

// Whether `path` is a regular file whose real path, every link resolved, lies inside the real path
// of `folder`. False when either cannot be resolved.
bool IsRegularFileInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether the real path of `path` (every link resolved; it need not be a file) lies inside the
// real path of `folder`, or is that folder. False when either cannot be resolved.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Opens path as OpenPersonFile does (without blocking; a regular file of at most maxBytes) and
// keeps it only when the file it opened lies inside the real path of folder. The check is made on
// the opened file, so a link swapped in between cannot lead out. A file outside is Refused with
// why "it leads outside its folder".
int OpenConfinedFile(const std::string& path, const std::string& folder, uint64_t maxBytes, PersonFileState& state,
                     std::string& why, uint64_t* size = nullptr);

// Reads such a file into out: at most `limit` bytes of it and never more than its size when it was
// opened (a served file goes out no larger than it was listed, whatever it grew to since). A file
// larger than maxBytes is refused, not cut. Missing or Refused leave out untouched.
PersonFileState ReadConfinedFile(const std::string& path, const std::string& folder, uint64_t maxBytes,
                                 std::string& out, std::string& why, uint64_t limit = UINT64_MAX);
