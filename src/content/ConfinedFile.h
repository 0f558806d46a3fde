// Files served to clients stay inside their folder: a link that leads out of it (to the system's
// files, say) is neither listed nor served. Files people place there are opened as PersonFile
// opens them: without blocking, regular files only, within a bound.
#pragma once

#include "foundation/PersonFile.h"

#include <cstdint>
#include <filesystem>
#include <string>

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
