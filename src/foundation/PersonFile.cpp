// Opens and reads files people place in the server's folders, as regular files within a bound only.
#include "foundation/PersonFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenPersonFileAt(int folder, const std::string& name, bool followLinks, uint64_t maxBytes,
                     PersonFileState& state, std::string& why, uint64_t* size)
{
    // Refused is the default, so a return that sets no other state refuses; why is cleared so Read
    // and Missing leave it empty.
    state = PersonFileState::Refused;
    why.clear();
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one without end.
    const int fd = ::openat(folder, name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
    {
        const int code = errno;
        struct stat link
        {
        };
        // ENOENT or ENOTDIR may come from a link that leads nowhere; only when fstatat without
        // following links also fails is nothing there, and the name is Missing.
        if ((code == ENOENT || code == ENOTDIR) &&
            ::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        {
            state = PersonFileState::Missing;
            return -1;
        }
        // ENOENT here means something exists at the name, so it is a dangling link; ELOOP under
        // O_NOFOLLOW means the name itself is a link.
        why = code == ENOENT ? "it is a link that leads nowhere"
              : code == ELOOP && !followLinks ? "it is a link"
                                               : std::strerror(code);
        return -1;
    }
    struct stat info
    {
    };
    // fstat reads the descriptor, so the checks apply to the very file opened, not to whatever the
    // name points to later.
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        why = S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
    else if (static_cast<uint64_t>(info.st_size) > maxBytes)
        why = "it is larger than the " + std::to_string(maxBytes) + " bytes such a file may hold (it has " +
              std::to_string(static_cast<uint64_t>(info.st_size)) + ")";
    else
    {
        // A regular file ignores O_NONBLOCK, but whoever reads the descriptor next need not know.
        const int flags = ::fcntl(fd, F_GETFL);
        // If F_GETFL fails the descriptor stays non-blocking but is still returned.
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (size)
            *size = static_cast<uint64_t>(info.st_size);
        state = PersonFileState::Read;
        return fd;
    }
    ::close(fd);
    // Each refusal after the open has closed the descriptor and set why.
    return -1;
}

int OpenPersonFile(const std::string& path, uint64_t maxBytes, PersonFileState& state, std::string& why,
                   uint64_t* size)
{
    return OpenPersonFileAt(AT_FDCWD, path, true, maxBytes, state, why, size);
}

bool ReadFromDescriptor(int fd, uint64_t most, std::string& out, std::string& why)
{
    std::string text;
    // Each read asks for at most the 64 KB buffer or what is left to reach most.
    char buffer[1 << 16];
    while (text.size() < most)
    {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), most - text.size())));
        // An interrupted read is retried, not reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            why = std::strerror(errno);
            return false;
        }
        // End of file before most bytes is still success.
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // out is written only here, so a failed read leaves it untouched.
    out = std::move(text);
    return true;
}

PersonFileState ReadPersonFile(const std::string& path, uint64_t maxBytes, std::string& out, std::string& why)
{
    PersonFileState state;
    const int fd = OpenPersonFile(path, maxBytes, state, why);
    if (fd < 0)
        return state;
    // Its size was checked at the open; one that grows since is read no further than past the bound.
    std::string text;
    // Reading one byte past the bound shows growth without reading the whole file: with maxBytes
    // 10 and a file grown to 50 bytes, 11 are read and it is refused.
    const bool read = ReadFromDescriptor(fd, maxBytes + 1, text, why);
    ::close(fd);
    // A failed read refuses with the reason ReadFromDescriptor put in why.
    if (!read)
        return PersonFileState::Refused;
    if (text.size() > maxBytes)
    {
        why = "it grew larger than the " + std::to_string(maxBytes) + " bytes such a file may hold while it was read";
        return PersonFileState::Refused;
    }
    out = std::move(text);
    return PersonFileState::Read;
}
