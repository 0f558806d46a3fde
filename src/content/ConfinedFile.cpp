// Resolves a file's and its folder's real paths and compares them; opens and reads files that
// must stay inside their folder.
#include "content/ConfinedFile.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// The path the kernel holds for an open descriptor: the file that was opened, not whatever the
// name leads to now. Empty when the process cannot see it.
std::string RealPathOf(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer))
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}
} // namespace

RealFolder::RealFolder(const fs::path& folder)
{
    // A file named without a folder lies in the working folder.
    std::error_code error;
    const fs::path real = fs::canonical(folder.empty() ? fs::path(".") : folder, error);
    if (error)
        return;
    real_ = real.string();
    if (real_.empty() || real_.back() != '/')
        real_ += '/';
}

bool RealFolder::Holds(const fs::path& path) const
{
    if (!Resolved())
        return false;
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    return !error && HoldsRealPath(real.string());
}

bool RealFolder::HoldsRealPath(std::string real) const
{
    if (!Resolved() || real.empty())
        return false;
    if (real.back() != '/')
        real += '/';
    return real.compare(0, real_.size(), real_) == 0;
}

bool RealFolder::Holds(const fs::directory_entry& entry) const
{
    std::error_code error;
    if (!entry.is_symlink(error) && !error)
        return Resolved();
    return Holds(entry.path());
}

namespace
{
// Walks one folder and each folder below it; the error when `folder` cannot be opened.
std::error_code WalkBelow(const fs::path& folder, const std::function<void(const fs::directory_entry&)>& visit,
                          const std::function<void(const fs::path&, const std::error_code&)>& unreadable)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return error;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
    {
        const fs::directory_entry& entry = *it;
        visit(entry);
        std::error_code kind;
        if (entry.is_symlink(kind) || kind || !entry.is_directory(kind) || kind)
            continue;
        if (const std::error_code inner = WalkBelow(entry.path(), visit, unreadable))
            unreadable(entry.path(), inner);
    }
    // A folder that fails part way keeps what was read of it.
    if (error)
        unreadable(folder, error);
    return {};
}
} // namespace

std::error_code WalkFolder(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit,
                           const std::function<void(const fs::path&, const std::error_code&)>& unreadable)
{
    return WalkBelow(root, visit, unreadable);
}

std::error_code ResolvedKind(const fs::path& path, fs::file_type& kind)
{
    std::error_code error;
    kind = fs::status(path, error).type();
    if (kind != fs::file_type::not_found)
        return kind == fs::file_type::none ? error : std::error_code();
    // Nothing at the followed name: a link there that leads to nothing is an entry that cannot be
    // resolved, not a missing one.
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(path, ignored)))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
}

std::error_code ListSubFolders(const fs::path& folder, std::vector<std::string>& names,
                               const UnresolvedEntry& unresolved)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
    {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        fs::file_type kind = fs::file_type::none;
        if (const std::error_code why = ResolvedKind(entry.path(), kind))
            unresolved(entry.path(), why);
        else if (kind == fs::file_type::directory)
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return error;
}

bool IsInsideFolder(const fs::path& path, const fs::path& folder)
{
    return RealFolder(folder).Holds(path);
}

bool IsRegularFileInside(const fs::path& path, const fs::path& folder)
{
    // A regular file is never the folder itself: inside it is, or nowhere.
    std::error_code error;
    return fs::is_regular_file(path, error) && IsInsideFolder(path, folder);
}

int OpenConfinedFile(const std::string& path, const std::string& folder, uint64_t maxBytes, PersonFileState& state,
                     std::string& why, uint64_t* size)
{
    const int fd = OpenPersonFile(path, maxBytes, state, why, size);
    if (fd < 0)
        return -1;
    const RealFolder real_folder{fs::path(folder)};
    std::string real = RealPathOf(fd);
    if (real.empty())
    {
        std::error_code error;
        const fs::path resolved = fs::canonical(path, error);
        real = error ? std::string() : resolved.string();
    }
    if (real_folder.HoldsRealPath(real))
        return fd;
    ::close(fd);
    state = PersonFileState::Refused;
    why = "it leads outside its folder";
    return -1;
}

PersonFileState ReadConfinedFile(const std::string& path, const std::string& folder, uint64_t maxBytes,
                                 std::string& out, std::string& why, uint64_t limit)
{
    PersonFileState state;
    uint64_t size = 0;
    const int fd = OpenConfinedFile(path, folder, maxBytes, state, why, &size);
    if (fd < 0)
        return state;
    // The size found at the open is all that is read: bytes appended since are not part of it, and
    // one that shrank since holds what it holds.
    const bool read = ReadFromDescriptor(fd, std::min(size, limit), out, why);
    ::close(fd);
    return read ? PersonFileState::Read : PersonFileState::Refused;
}
