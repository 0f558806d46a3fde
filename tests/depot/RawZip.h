// ZIP archives written byte by byte, so a test can make the shapes a careful writer never makes:
// entries that share one compressed stream, repeated names, links, sizes that lie, and streams
// that unpack to gigabytes while taking a few megabytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace depot_test
{
struct RawEntry
{
    std::string name;
    std::string data;                       // the uncompressed bytes (deflated unless `stored`)
    bool stored = false;
    uint32_t unix_mode = 0;                 // when set, the entry is made on Unix with this mode
    std::optional<uint64_t> declared_size;  // the uncompressed size the headers give, if not data's
    std::optional<std::string> deflated;    // a ready deflate stream; then data is not used
    std::optional<uint32_t> crc;            // with `deflated`: the checksum of what it unpacks to
    int same_data_as = -1;                  // an earlier entry whose header and data this one lists
};

inline RawEntry FileEntry(std::string name, std::string data, uint32_t unix_mode = 0, bool stored = false)
{
    RawEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.unix_mode = unix_mode;
    entry.stored = stored;
    return entry;
}
// An entry whose data is a ready deflate stream, with the size its headers declare.
inline RawEntry StreamEntry(std::string name, std::string deflated, uint32_t crc, uint64_t declared_size)
{
    RawEntry entry;
    entry.name = std::move(name);
    entry.deflated = std::move(deflated);
    entry.crc = crc;
    entry.declared_size = declared_size;
    return entry;
}
// A directory entry that lists the header and data of an earlier entry.
inline RawEntry SharedEntry(std::string name, int same_data_as)
{
    RawEntry entry;
    entry.name = std::move(name);
    entry.same_data_as = same_data_as;
    return entry;
}

// Raw deflate of bytes; Z_SYNC_FLUSH instead of Z_FINISH leaves the stream open at a byte boundary.
inline std::string Deflate(const std::string& data, int flush = Z_FINISH)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A deflate stream of `mebibytes` MiB of zero bytes, made without holding them: one MiB deflated
// and flushed to a byte boundary, repeated (its back references only ever reach zeros), then an
// empty final block. The checksum goes to *crc.
inline std::string DeflatedZeros(uint64_t mebibytes, uint32_t* crc)
{
    const std::string zeros(1 << 20, '\0');
    const std::string chunk = Deflate(zeros, Z_SYNC_FLUSH);
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong sum = crc32(0, nullptr, 0);
    std::string out;
    out.reserve(chunk.size() * mebibytes + 2);
    for (uint64_t i = 0; i < mebibytes; ++i)
    {
        out += chunk;
        sum = crc32_combine(sum, one, static_cast<z_off_t>(zeros.size()));
    }
    out += std::string("\x03\x00", 2);
    *crc = static_cast<uint32_t>(sum);
    return out;
}

inline void PutLittle(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline std::string RawZip(const std::vector<RawEntry>& entries)
{
    struct Placed
    {
        uint64_t offset;
        uint32_t crc;
        uint64_t compressed;
        uint16_t method;
    };
    std::string out;
    std::vector<Placed> placed;
    for (const RawEntry& entry : entries)
    {
        if (entry.same_data_as >= 0)
        {
            placed.push_back(placed[static_cast<size_t>(entry.same_data_as)]);
            continue;
        }
        const std::string body = entry.deflated ? *entry.deflated : entry.stored ? entry.data : Deflate(entry.data);
        const uint32_t crc =
            entry.crc ? *entry.crc
                      : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                                    static_cast<uInt>(entry.data.size())));
        const uint16_t method = entry.stored && !entry.deflated ? 0 : 8;
        const uint64_t size = entry.declared_size ? *entry.declared_size : entry.data.size();
        placed.push_back({out.size(), crc, body.size(), method});
        PutLittle(out, 0x04034b50, 4);
        PutLittle(out, 20, 2);
        PutLittle(out, 0x0800, 2);
        PutLittle(out, method, 2);
        PutLittle(out, 0, 4); // time and date
        PutLittle(out, crc, 4);
        PutLittle(out, body.size(), 4);
        PutLittle(out, size, 4);
        PutLittle(out, entry.name.size(), 2);
        PutLittle(out, 0, 2);
        out += entry.name;
        out += body;
    }
    const uint64_t directory = out.size();
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const RawEntry& entry = entries[i];
        const RawEntry& owner = entry.same_data_as >= 0 ? entries[static_cast<size_t>(entry.same_data_as)] : entry;
        const uint64_t size = owner.declared_size ? *owner.declared_size : owner.data.size();
        PutLittle(out, 0x02014b50, 4);
        PutLittle(out, entry.unix_mode != 0 ? (3 << 8) | 20 : 20, 2);
        PutLittle(out, 20, 2);
        PutLittle(out, 0x0800, 2);
        PutLittle(out, placed[i].method, 2);
        PutLittle(out, 0, 4);
        PutLittle(out, placed[i].crc, 4);
        PutLittle(out, placed[i].compressed, 4);
        PutLittle(out, size, 4);
        PutLittle(out, entry.name.size(), 2);
        PutLittle(out, 0, 2 + 2 + 2 + 2); // extra, comment, disk, internal attributes
        PutLittle(out, static_cast<uint64_t>(entry.unix_mode) << 16, 4);
        PutLittle(out, placed[i].offset, 4);
        out += entry.name;
    }
    const uint64_t directory_size = out.size() - directory;
    PutLittle(out, 0x06054b50, 4);
    PutLittle(out, 0, 4);
    PutLittle(out, entries.size(), 2);
    PutLittle(out, entries.size(), 2);
    PutLittle(out, directory_size, 4);
    PutLittle(out, directory, 4);
    PutLittle(out, 0, 2);
    return out;
}
} // namespace depot_test
