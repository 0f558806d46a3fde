// Large files that cost almost no disk and no time to make: holes, with pieces of data at the start,
// around every 32 MiB boundary and at the end, so a hash over them tells the block rule of file
// hashes from one plain run of the bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvo::test
{
// Creates (or replaces) path as a file of `size` bytes, mostly holes; seed varies the data.
inline void WriteLargeSparseFile(const std::filesystem::path& path, uint64_t size, unsigned seed = 1)
{
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot make the large file " + path.string());
    }
    constexpr uint64_t kPiece = 65536;
    constexpr uint64_t kBlock = 33554432;
    std::string piece(kPiece, '\0');
    auto put = [&](uint64_t at) {
        if (at >= size)
            return;
        const uint64_t length = std::min(kPiece, size - at);
        for (uint64_t i = 0; i < length; ++i)
            piece[i] = static_cast<char>((at + i) * 131u + seed * 7u + 1u);
        if (::pwrite(fd, piece.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length))
        {
            ::close(fd);
            throw std::runtime_error("cannot write the large file " + path.string());
        }
    };
    put(0);
    for (uint64_t boundary = kBlock; boundary < size; boundary += kBlock)
    {
        put(boundary - kPiece);
        put(boundary);
    }
    put(size > kPiece ? size - kPiece : 0);
    ::close(fd);
}
} // namespace kelvo::test
