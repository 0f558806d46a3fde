// Where the client keeps what it downloads, and the one check every path from a server passes
// before it names a file on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::client
{
// Folders below the client's working folder.
inline constexpr const char* kSavedPackagesRoot = "Saved/Packages";
inline constexpr const char* kSavedEtcFolder = "Saved/Etc";

// A relative path as a server writes it ('\' or '/' between parts) in the form the file system
// uses ('/'), or nothing when it could leave the folder it is meant for: empty, absolute (a
// leading separator or a drive letter), a ".." part, or a control character. Empty and "." parts
// are dropped.
std::optional<std::string> SafeRelativePath(std::string_view wirePath);

// The local file of a required file: the assets folder for kind 1, the server's package folder
// for kind 2, the saved-files folder for any other kind; nothing when the path is unsafe.
std::optional<std::string> ClientFilePath(uint8_t kind, std::string_view relativePath);

// The root folder a Depot install needs so that its asset packs land in assets_folder (the
// installer puts them in root + "Assets/"); nothing when the folder is not named "Assets".
std::optional<std::string> DepotRootFor(const std::string& assets_folder);

// The package folder of one server: every address (with its port) gets its own.
std::string PackagesFolderFor(uint32_t addressHash);
// The staging folder a script check fills before it replaces the package folder.
std::string StagingFolderFor(uint32_t addressHash);
} // namespace kelvo::client
