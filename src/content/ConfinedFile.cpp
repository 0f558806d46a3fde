// Resolves a file's and its folder's real paths and compares them; opens and reads files that
// must stay inside their folder.
#include "content/ConfinedFile.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
bool LiesIn(const std::string& real, const fs::path& real_folder)
{
    std::string inside = real_folder.string();
    if (inside.empty() || inside.back() != '/')
        inside += '/';
    return real.compare(0, inside.size(), inside) == 0;
}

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

bool IsInsideFolder(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path real_folder = fs::canonical(folder, error);
    if (error)
        return false;
    const fs::path real = fs::canonical(path, error);
    if (error)
        return false;
    return real == real_folder || LiesIn(real.string(), real_folder);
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
    std::error_code error;
    const fs::path real_folder = fs::canonical(folder, error);
    std::string real = RealPathOf(fd);
    if (real.empty())
    {
        const fs::path resolved = fs::canonical(path, error);
        real = error ? std::string() : resolved.string();
    }
    if (!real_folder.empty() && !real.empty() && LiesIn(real, real_folder))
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
