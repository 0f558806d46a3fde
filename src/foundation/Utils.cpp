// Hashes, text helpers, the project's integer conversion and the safe TOML/file writers.
#include "foundation/Utils.h"

#include "foundation/PersonFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/syscall.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

uint32_t Hash31(const void* bytes, size_t length, uint32_t seed)
{
    const auto* p = static_cast<const signed char*>(bytes);
    uint32_t x = seed;
    for (size_t i = 0; i < length; ++i)
        x = (x ^ static_cast<uint32_t>(static_cast<int32_t>(p[i]))) * 31u;
    return x;
}

uint32_t HashFileWithChunk(const std::string& path, uint64_t& size, uint64_t chunk)
{
    if (chunk == 0) return 0xFFFFFFFFu;
    // Opened without blocking and only as a regular file: a FIFO or a device put in place of a
    // listed file must not hold the caller. Sizes travel to clients as 32 bits, so no file that is
    // hashed for them reaches 4 GiB; a larger one is not read at all.
    constexpr uint64_t kLargestHashedFile = 4294967295ull;
    PersonFileState state;
    std::string why;
    uint64_t opened_size = 0;
    const int fd = OpenPersonFile(path, kLargestHashedFile, state, why, &opened_size);
    if (fd < 0) return 0xFFFFFFFFu;
    FILE* file = ::fdopen(fd, "rb");
    if (!file)
    {
        ::close(fd);
        return 0xFFFFFFFFu;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    // The size at the open is what is hashed: bytes appended while it is read are not.
    size = opened_size;

    // One buffer per call. A short last read leaves the previous chunk's tail in the buffer and the
    // whole buffer is hashed anyway: clients compute the same value, so the rule must stay.
    uint64_t n = std::min(size, chunk);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[n ? n : 1]());
    uint64_t remaining = size;
    uint32_t h = 0;
    bool hitEnd = false;
    while (!hitEnd && remaining != 0)
    {
        size_t got = std::fread(buffer.get(), 1, static_cast<size_t>(n), file);
        if (got < n) hitEnd = true;
        h = Hash31(buffer.get(), static_cast<size_t>(n), h);
        n = std::min(remaining, chunk);
        remaining -= n;
    }
    return h;
}

uint32_t HashFile(const std::string& path, uint64_t& size)
{
    return HashFileWithChunk(path, size, kHashFileChunk);
}

uint32_t HashFileContent(std::string_view bytes, uint64_t chunk)
{
    if (chunk == 0) return 0xFFFFFFFFu;
    // Whole chunks hash as one run (the hash chains byte by byte). A short last chunk is hashed as
    // a full block, as the file loop's one buffer holds it: its bytes, then the tail of the chunk
    // before it that they did not overwrite.
    const uint64_t size = bytes.size();
    const uint64_t whole = size / chunk * chunk;
    const uint64_t last = size - whole;
    uint32_t h = Hash31(bytes.data(), static_cast<size_t>(whole));
    if (last == 0)
        return h;
    h = Hash31(bytes.data() + whole, static_cast<size_t>(last), h);
    if (whole != 0)
        h = Hash31(bytes.data() + whole - chunk + last, static_cast<size_t>(chunk - last), h);
    return h;
}

std::string FormatBytes(uint64_t size)
{
    static const char* const kUnits[] = {" B", " KB", " MB", " GB", " TB"};
    constexpr int kLastUnit = 4;
    if (size == 0) return "0.0 B";
    // Through the logarithms on purpose: the shown values (1023 -> 1022.9 B) are what players know.
    double e = std::log(static_cast<double>(size)) / std::log(1024.0);
    int h = static_cast<int>(std::floor(e));
    if (h > kLastUnit) h = kLastUnit; // no larger unit: show the size in TB
    double m = std::pow(1024.0, e - h);
    float d = static_cast<float>(static_cast<uint32_t>(m * 10)) / 10;
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f%s", static_cast<double>(d), kUnits[h]);
    return text;
}

std::string FormatIPv4(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

namespace
{
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

void Trim(std::string& text)
{
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin]))
        ++begin;
    size_t end = text.size();
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
}

std::vector<std::string> SplitCommand(const std::string& text)
{
    std::string trimmed = text;
    Trim(trimmed);
    std::vector<std::string> words;
    if (trimmed.empty()) return words;
    size_t start = 0;
    for (;;)
    {
        size_t blank = trimmed.find(' ', start);
        if (blank == std::string::npos)
        {
            words.push_back(trimmed.substr(start));
            return words;
        }
        words.push_back(trimmed.substr(start, blank - start));
        start = blank + 1;
    }
}

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        std::string piece = text.substr(start, end - start);
        Trim(piece);
        if (!piece.empty()) items.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::string ToLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsValidName(std::string_view text)
{
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

bool IsSafeFolderName(std::string_view text)
{
    if (text.empty() || text.front() == '.') return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || b < 0x20 || b == 0x7F;
    });
}

std::string GetConnectArgument(const std::string& text)
{
    static const std::string kMarker = "+connect ";
    size_t at = text.find(kMarker);
    if (at == std::string::npos || at + kMarker.size() >= text.size()) return {};
    return text.substr(at + kMarker.size());
}

int32_t ParseInt32(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        throw std::invalid_argument("invalid stoi argument");
    // Accumulate the magnitude, stopping the growth once it is certainly out of range.
    int64_t magnitude = 0;
    bool tooLarge = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        if (!tooLarge)
        {
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) tooLarge = true;
        }
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (tooLarge || value > INT32_MAX || value < INT32_MIN)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(value);
}

namespace
{
// Length of the character that starts at text[at], or 0 when no well-formed one starts there.
size_t Utf8CharLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    }
    else
        return 0;
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}
} // namespace

bool IsValidUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();)
    {
        const size_t length = Utf8CharLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes) return text;
    // A character the cut would split starts at most three bytes before the cut, with a lead byte
    // whose length reaches past it. Text that is not UTF-8 there is cut where it stands.
    for (size_t back = 1; back <= 3 && back <= maxBytes; ++back)
    {
        const unsigned char c = static_cast<unsigned char>(text[maxBytes - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return text.substr(0, length > back ? maxBytes - back : maxBytes);
    }
    return text.substr(0, maxBytes);
}

std::string TomlQuote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04X",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escape;
            }
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string TomlKey(std::string_view key)
{
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(),
                                            [](char c)
                                            {
                                                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                                       (c >= '0' && c <= '9') || c == '_' || c == '-';
                                            });
    return bare ? std::string(key) : TomlQuote(key);
}

std::string FormatTomlArrayLines(const std::vector<std::string>& items)
{
    if (items.empty()) return "        \n";
    std::string out;
    for (const std::string& item : items)
        if (!item.empty()) out += "        " + TomlQuote(item) + ",\n";
    return out;
}

std::string FormatTomlTableLines(const std::map<std::string, std::string>& entries)
{
    if (entries.empty()) return "\n";
    std::string out;
    for (const auto& [key, value] : entries)
        out += "        " + TomlKey(key) + " = " + TomlQuote(value) + "\n";
    return out;
}

namespace
{
// What marks a temporary copy: "<name>.tmp-" and mkstemp's six characters.
constexpr const char* kTempCopyMarker = ".tmp-";

// Six letters and digits, as mkstemp would choose them; the pid in the seed keeps two processes
// writing one folder apart.
std::string TempCopySuffix()
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand next(static_cast<unsigned>(std::random_device{}()) ^
                                       static_cast<unsigned>(::getpid()));
    std::string suffix(6, 'X');
    for (char& c : suffix)
        c = kLetters[next() % (sizeof(kLetters) - 1)];
    return suffix;
}

// No folder holds this many temporary copies of one file; the bound only keeps the search finite.
constexpr int kTempNameTries = 100;

// Writes content to a new "<name>.tmp-XXXXXX" in the folder open at `folder`, with the given mode
// and, when asked, synced; its name goes to temp. On failure nothing is left behind.
bool WriteTempCopyAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                     std::string& temp, std::string& error, WriteDurability durability)
{
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTempNameTries; ++attempt)
    {
        temp = name + kTempCopyMarker + TempCopySuffix();
        fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    auto fail = [&](int code)
    {
        error = std::strerror(code);
        close(fd);
        unlinkat(folder, temp.c_str(), 0);
        return false;
    };
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
    size_t done = 0;
    while (done < content.size())
    {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (durability == WriteDurability::Synced && fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0)
    {
        error = std::strerror(errno);
        unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    return true;
}

// The folder that holds path, opened for the *At calls (the working folder for a bare name), and
// the file's name in it. -1 with the reason in error when the folder cannot be opened.
int OpenFolderOf(const std::string& path, std::string& name, std::string& error)
{
    const std::filesystem::path file(path);
    const std::filesystem::path parent = file.parent_path();
    name = file.filename().string();
    const int folder = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) error = std::strerror(errno);
    return folder;
}

// Runs write on the folder of path and the file's name in it, closing the folder after.
template <class Write>
bool InFolderOf(const std::string& path, std::string& error, Write write)
{
    std::string name;
    const int folder = OpenFolderOf(path, name, error);
    if (folder < 0) return false;
    const bool written = write(folder, name);
    close(folder);
    return written;
}

// rename() within one folder that never replaces: 0, or the error number (EEXIST when `to` exists).
// Where the file system cannot refuse in one call, a hard link (which refuses an existing name too)
// and an unlink of the old name do the move.
int RenameNoReplace(int folder, const std::string& from, const std::string& to)
{
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    if (unlinkat(folder, from.c_str(), 0) != 0)
    {
        // Both names hold the file: dropping the new one loses nothing.
        const int code = errno;
        unlinkat(folder, to.c_str(), 0);
        return code;
    }
    return 0;
}

// No folder holds this many backups of one file; the bound only keeps the search finite.
constexpr unsigned kMostNumberedBackups = 100000;

// "<backup>.N" with the lowest N that nothing (file, folder or link) has in the folder; empty, with
// the reason in error (the name shown after `shown`, the folder's path), when the names cannot be
// looked at.
std::string FreeNumberedName(int folder, const std::string& shown, const std::string& backup, std::string& error)
{
    for (unsigned n = 1; n <= kMostNumberedBackups; ++n)
    {
        std::string name = backup + "." + std::to_string(n);
        struct stat info
        {
        };
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno == ENOENT) return name;
        error = shown + name + ": " + std::strerror(errno);
        return {};
    }
    error = "every name up to " + shown + backup + "." + std::to_string(kMostNumberedBackups) + " is taken";
    return {};
}

// MoveToBackup within the folder open at `folder`, whose path (with a trailing '/', or empty) is
// `shown`: kept and the errors name files by it.
bool MoveToBackupIn(int folder, const std::string& shown, const std::string& source, const std::string& backup,
                    KeptBackup& kept, std::string& error)
{
    kept = {};
    // Moves source to target: false while target is taken; true once the move is done (done tells
    // whether it succeeded) or failed for good.
    bool done = false;
    const auto place = [&](const std::string& target)
    {
        const int code = RenameNoReplace(folder, source, target);
        if (code == EEXIST) return false;
        if (code != 0)
            error = std::strerror(code);
        else
        {
            kept.path = shown + target;
            // A rename lives in the folder's entry list: without syncing it a power cut can bring
            // back the old entries (or none) although the new ones were reported written.
            done = fsync(folder) == 0;
            if (!done) error = std::string("the folder could not be synced: ") + std::strerror(errno);
        }
        return true;
    };
    // Each round either places the file or moves the earlier backup out of its way. Another process
    // that takes a name between two steps costs a round, never a file.
    for (int round = 0; round < 3; ++round)
    {
        if (place(backup)) return done;
        const std::string aside = FreeNumberedName(folder, shown, backup, error);
        if (aside.empty()) return false;
        const int code = RenameNoReplace(folder, backup, aside);
        if (code == 0)
            kept.older = shown + aside;
        else if (code != EEXIST && code != ENOENT)
            break;
    }
    // The earlier backup stays where it is: the new one takes a free numbered name beside it.
    for (int round = 0; round < 3; ++round)
    {
        const std::string free = FreeNumberedName(folder, shown, backup, error);
        if (free.empty()) return false;
        if (place(free)) return done;
    }
    error = "every free name was taken before the file could be moved there";
    return false;
}

// The path of the folder that holds path as the backups name it: with a trailing '/', or empty.
std::string ShownFolderOf(const std::string& path)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? parent : parent + "/";
}
} // namespace

bool WriteFileAtomicallyAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                           std::string& error, WriteDurability durability)
{
    std::string temp;
    if (!WriteTempCopyAt(folder, name, content, mode, temp, error, durability)) return false;
    if (renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    {
        error = std::strerror(errno);
        unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    // A rename lives in the folder's entry list: without syncing it a power cut can bring back the
    // old entries (or none) although the new ones were reported written.
    if (durability == WriteDurability::Synced && fsync(folder) != 0)
    {
        error = std::string("the folder could not be synced: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, std::string& error,
                         WriteDurability durability)
{
    return InFolderOf(path, error, [&](int folder, const std::string& name) {
        return WriteFileAtomicallyAt(folder, name, content, mode, error, durability);
    });
}

bool WriteRecomputableFileAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                             std::string& error)
{
    // The kind is looked at before anything is opened: a FIFO or a device at the name is never
    // opened for writing, only replaced below.
    struct stat seen
    {
    };
    int fd = -1;
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    }
    else if (S_ISREG(seen.st_mode) && seen.st_nlink == 1)
        // O_NONBLOCK: should a FIFO take the name between the look and the open, it is neither
        // waited on nor, once seen below, written to.
        fd = openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
    {
        struct stat info
        {
        };
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1)
        {
            size_t done = 0;
            bool written = true;
            while (written && done < content.size())
            {
                const ssize_t n = pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                written = n > 0;
                if (written) done += static_cast<size_t>(n);
            }
            if (written && ftruncate(fd, static_cast<off_t>(content.size())) != 0) written = false;
            if (!written) error = std::strerror(errno);
            if (close(fd) != 0 && written)
            {
                written = false;
                error = std::strerror(errno);
            }
            return written;
        }
        close(fd);
    }
    return WriteFileAtomicallyAt(folder, name, content, mode, error, WriteDurability::Recomputable);
}

bool WriteRecomputableFile(const std::string& path, std::string_view content, unsigned mode, std::string& error)
{
    return InFolderOf(path, error, [&](int folder, const std::string& name) {
        return WriteRecomputableFileAt(folder, name, content, mode, error);
    });
}

namespace
{
// openat2's request, spelled out so the build needs no kernel header newer than the system's.
struct BeneathHow
{
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04; // RESOLVE_NO_SYMLINKS
constexpr uint64_t kResolveBeneath = 0x08;    // RESOLVE_BENEATH
#ifndef SYS_openat2
constexpr long SYS_openat2 = 437;
#endif
} // namespace

int OpenFolderBeneathByWalk(int root, const std::string& relative)
{
    int current = fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (current >= 0 && at <= relative.size())
    {
        const size_t slash = std::min(relative.find('/', at), relative.size());
        const std::string part = relative.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..")
        {
            close(current);
            errno = EXDEV;
            return -1;
        }
        const int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int code = errno;
        close(current);
        errno = code;
        current = next;
    }
    return current;
}

namespace
{
// A step up is refused wherever it would lead, as the walk refuses it: the two ways agree.
bool StepsOut(const std::string& relative, std::string& error)
{
    for (const std::filesystem::path& part : std::filesystem::path(relative))
        if (part == "..")
        {
            error = "a link or a step out lies on its way";
            return true;
        }
    return false;
}
} // namespace

int OpenFolderBeneathAt(int root, const std::string& relative, std::string& error)
{
    if (StepsOut(relative, error)) return -1;
    if (relative.empty() || relative == ".")
    {
        const int same = fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (same < 0) error = std::strerror(errno);
        return same;
    }
    BeneathHow how{O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, kResolveBeneath | kResolveNoSymlinks};
    int folder = static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how)));
    // A kernel before 5.6 (or a filter that hides the call) has no openat2: each step is opened
    // on its own, following no link.
    if (folder < 0 && (errno == ENOSYS || errno == EPERM)) folder = OpenFolderBeneathByWalk(root, relative);
    if (folder < 0)
        error = errno == ELOOP || errno == EXDEV ? "a link or a step out lies on its way" : std::strerror(errno);
    return folder;
}

int OpenFolderBeneath(const std::string& root, const std::string& relative, std::string& error)
{
    if (StepsOut(relative, error)) return -1;
    const int top = open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
    {
        error = std::strerror(errno);
        return -1;
    }
    const int folder = OpenFolderBeneathAt(top, relative, error);
    close(top);
    return folder;
}

namespace
{
// Empties the folder open at `folder` (which it closes), depth first, through descriptors only.
// A pass that leaves entries (one that appeared, or a folder swapped for a link while it was being
// read) is followed by another, a bounded number of times.
void EmptyFolderAt(int folder)
{
    for (int pass = 0; pass < 8; ++pass)
    {
        const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
        if (dir == nullptr)
        {
            if (listing >= 0) close(listing);
            break;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        closedir(dir);
        if (names.empty()) break;
        for (const std::string& name : names) RemoveTreeAt(folder, name);
    }
    close(folder);
}
} // namespace

bool RemoveTreeAt(int parent, const std::string& name)
{
    // Whatever is not a folder of its own (a link above all) goes as itself.
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // Opened without following a link: a folder swapped for one since is removed as the link by
    // the next pass, never entered.
    const int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    EmptyFolderAt(folder);
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool MoveToBackup(const std::string& source, const std::string& backup, KeptBackup& kept, std::string& error)
{
    kept = {};
    // Both names are reached through the one folder's descriptor.
    if (std::filesystem::path(source).parent_path() != std::filesystem::path(backup).parent_path())
    {
        error = "a backup is kept beside its file";
        return false;
    }
    return InFolderOf(backup, error, [&](int folder, const std::string& name) {
        return MoveToBackupIn(folder, ShownFolderOf(backup), std::filesystem::path(source).filename().string(), name,
                              kept, error);
    });
}

bool WriteBackup(const std::string& backup, std::string_view content, unsigned mode, KeptBackup& kept,
                 std::string& error)
{
    kept = {};
    return InFolderOf(backup, error, [&](int folder, const std::string& name) {
        std::string temp;
        if (!WriteTempCopyAt(folder, name, content, mode, temp, error, WriteDurability::Synced)) return false;
        if (MoveToBackupIn(folder, ShownFolderOf(backup), temp, name, kept, error)) return true;
        if (kept.path.empty()) unlinkat(folder, temp.c_str(), 0);
        return false;
    });
}

bool IsTempCopyOf(std::string_view file, std::string_view name)
{
    const size_t marker = std::char_traits<char>::length(kTempCopyMarker);
    // mkstemp fills the six X with letters and digits.
    if (file.size() != name.size() + marker + 6 || file.substr(0, name.size()) != name ||
        file.substr(name.size(), marker) != kTempCopyMarker)
        return false;
    return std::all_of(file.end() - 6, file.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

int RemoveStaleTempCopies(const std::filesystem::path& folder, const std::vector<std::string>& names)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    int removed = 0;
    for (const auto& entry : it)
    {
        const std::string file = entry.path().filename().string();
        for (const std::string& name : names)
        {
            if (!IsTempCopyOf(file, name)) continue;
            std::error_code removeError;
            if (entry.is_regular_file(removeError) && std::filesystem::remove(entry.path(), removeError)) ++removed;
        }
    }
    return removed;
}
