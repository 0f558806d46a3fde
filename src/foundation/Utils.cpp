// Hashes, text helpers, the project's integer conversion and the safe TOML/file writers.
#include "foundation/Utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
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
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file || chunk == 0)
    {
        if (file) std::fclose(file);
        return 0xFFFFFFFFu;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    struct stat info
    {
    };
    if (fstat(fileno(file), &info) != 0) return 0xFFFFFFFFu;
    size = static_cast<uint64_t>(info.st_size);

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

bool IsUnsafePathName(std::string_view text)
{
    if (text.empty() || text == "." || text == ".." || text.front() == '.') return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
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

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, std::string& error)
{
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    auto fail = [&](int code)
    {
        error = std::strerror(code);
        close(fd);
        unlink(temp.c_str());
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
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0)
    {
        error = std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0)
    {
        error = std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}
