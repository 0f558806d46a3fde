// What a package's Shared and Client folders hold, for every reader of them: one walk lists the
// files clients are sent and the listings scripts get, and its one rule decides which files of
// those folders the server may run. A folder linked to another of the package is walked under the
// link's name, however many links lead to it; one that leads out of the package, or to a folder
// that holds the link (a walk into it would never end), is left out, named, and never run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// Whether `relative` (a path below a package folder) lies in a folder whose files clients are
// sent: the package's Shared or Client folder, or that folder itself.
bool IsInSentFolder(const std::filesystem::path& relative);

struct PackageWalkCalls
{
    // Every entry reached, under the path the walk reached it by: files, anything else that is no
    // folder, and folders (a linked folder only where the walk enters it).
    std::function<void(const std::filesystem::directory_entry&)> visit;
    // A linked folder in Shared or Client that is not entered (or the folder the walk was to start
    // at), with why: "leads outside its Package", "is a link that loops"...
    std::function<void(const std::filesystem::path&, const std::string& why)> left_out;
    // A folder below the start that cannot be read, or read to its end: it costs what it holds.
    std::function<void(const std::filesystem::path&, const std::error_code&)> unreadable;
};

// Walks the folder `start` below `package` (`start` relative to it; empty for the package folder
// itself), depth first in the order the file system gives. Outside Shared and Client no linked
// folder is entered (it is visited as an entry); inside them a linked folder that the rule takes is
// entered under its own name. Returns the error when the package folder or `start` cannot be read.
std::error_code WalkPackageFolder(const std::filesystem::path& package, const std::filesystem::path& start,
                                  const PackageWalkCalls& calls);

// Why something below a package is not sent to clients: where on its way the rule refused it (the
// path itself or a folder above it) and why. Empty when it is sent.
struct NotSent
{
    std::filesystem::path where;
    std::string why;
    bool Empty() const { return why.empty(); }
};

// Whether a file the walk reached is one clients get by its name (`relative` below the package):
// not a program (.exe, .bat), not the server's own .cache note, and nothing on its way below the
// package folder named with a leading '.'.
bool IsSentName(const std::filesystem::path& relative);

// The rule the walk applies, for one folder a reader names: why the folder `relative` (below
// `package`, lexically normal) is not one whose files clients are sent; empty when it is, and when
// it lies outside Shared and Client (those the rule leaves alone).
NotSent WhyFolderNotSent(const std::filesystem::path& package, const std::filesystem::path& relative);

// The same for one file a script names: what is not sent is not run by the server either. Whether
// the file itself leads out of the package is checked where it is opened.
NotSent WhyFileNotSent(const std::filesystem::path& package, const std::filesystem::path& relative);
