// One file that clients must have, as packages and asset packs both list theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The path clients use is owner + "\" + path. For a package file the owner is the folder holding it
// relative to Packages (my-pkg\Shared\ui) and path its name; for an asset-pack file the owner is the
// pack's folder and path the file's path inside it.
struct KelvoFileRequirement
{
    uint32_t hash = 0;
    std::string path;
    std::string owner;
    uint8_t kind = 0; // 1 asset file, 2 package file
    uint64_t size = 0;
    // Package files: the bytes listed (shared with the published requirements that serve them).
    std::shared_ptr<const std::string> content;
};
