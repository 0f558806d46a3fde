// Files served to clients stay inside their folder: a link that leads out of it (to the system's
// files, say) is neither listed nor served.
#pragma once

#include <filesystem>

// Whether `path` is a regular file whose real path, every link resolved, lies inside the real path
// of `folder`. False when either cannot be resolved.
bool IsRegularFileInside(const std::filesystem::path& path, const std::filesystem::path& folder);
