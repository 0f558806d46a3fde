// Reads a ZIP archive's end record and central directory (ZIP64 forms included) with bounds on
// every field, and each entry's local header, to find the bytes each entry occupies.
#include "content/ZipLayout.h"

#include <algorithm>
#include <fstream>

namespace
{
// Signatures of the ZIP records, compared with the little-endian 32-bit value that Fields reads at
// the start of each record.
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kEnd64Locator = 0x07064b50;
constexpr uint32_t kEnd64Record = 0x06064b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
// Fixed part of each record, before its variable-length names, extra field or comment;
// kEndRecordSize is an end record with an empty comment.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64RecordSize = 56;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
// Header id of the ZIP64 extra block inside a directory entry's extra field.
constexpr uint16_t kZip64Extra = 0x0001;
// Far above what the directory of any real item needs, and an allocation the process can afford.
constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;

// Little-endian fields of a byte block; a read past its end sets `bad` and gives 0.
class Fields
{
public:
    // Keeps a reference to `bytes`, so the string must outlive the reader. A start past the end is
    // allowed: the first read then fails.
    explicit Fields(const std::string& bytes, size_t at = 0) : bytes_(bytes), at_(at) {}
    // Assembles `width` bytes lowest first, so the bytes 34 12 read with width 2 give 0x1234.
    // After a failure the position moves to the end, so every later read also fails and one check
    // of `bad` covers a whole sequence of reads.
    uint64_t Read(size_t width)
    {
        // Written as a subtraction so that a huge `width` or position cannot overflow `at_ +
        // width`.
        if (at_ > bytes_.size() || bytes_.size() - at_ < width)
        {
            bad = true;
            at_ = bytes_.size();
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        at_ += width;
        return value;
    }
    uint16_t U16() { return static_cast<uint16_t>(Read(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Read(4)); }
    uint64_t U64() { return Read(8); }
    void Skip(size_t count)
    {
        if (at_ > bytes_.size() || bytes_.size() - at_ < count)
        {
            bad = true;
            at_ = bytes_.size();
            return;
        }
        at_ += count;
    }
    size_t At() const { return at_; }
    bool bad = false;

private:
    const std::string& bytes_;
    size_t at_;
};

// Reads `size` bytes at `offset`; false when the file has fewer.
bool ReadAt(std::ifstream& file, uint64_t file_size, uint64_t offset, size_t size, std::string& out)
{
    // Checked by subtraction so that an offset near the top of uint64 cannot wrap. A read of zero
    // bytes at the very end succeeds.
    if (offset > file_size || file_size - offset < size)
        return false;
    out.assign(size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(out.data(), static_cast<std::streamsize>(size));
    // A short read, for example because the file shrank after it was measured, gives false rather
    // than zero-filled bytes.
    return static_cast<size_t>(file.gcount()) == size;
}

// Returns false so that callers can write `return Fail(why, ...)` in one line.
bool Fail(std::string& why, const std::string& text)
{
    why = text;
    return false;
}

struct Directory
{
    uint64_t entries = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t limit = 0; // where the records after the directory begin
};

// The end record (the last one whose comment reaches exactly to the end of the file) and, where
// its fields are saturated, the ZIP64 record it points to.
bool FindDirectory(std::ifstream& file, uint64_t file_size, Directory& directory, std::string& why)
{
    // The end record sits within its 22 bytes plus a comment of at most 65535 bytes from the end.
    // A 1000-byte file is read whole, from offset 0.
    const uint64_t tail_size = std::min<uint64_t>(file_size, kEndRecordSize + 0xffff);
    std::string tail;
    if (!ReadAt(file, file_size, file_size - tail_size, static_cast<size_t>(tail_size), tail))
        return Fail(why, "the file cannot be read");
    std::optional<size_t> found;
    // Scans backwards from the last place a whole record fits: with a 100-byte tail the first
    // candidate is 78. A tail shorter than 22 bytes skips the loop and reports no end record.
    for (size_t at = tail.size() >= kEndRecordSize ? tail.size() - kEndRecordSize + 1 : 0; at-- > 0;)
    {
        Fields end(tail, at);
        if (end.U32() != kEndRecord)
            continue;
        // The comment length sits at offset 20. Requiring it to reach exactly to the end rejects
        // signature bytes that only occur inside a comment.
        Fields comment(tail, at + 20);
        if (at + kEndRecordSize + comment.U16() == tail.size())
        {
            found = at;
            break;
        }
    }
    if (!found)
        return Fail(why, "it has no end record");
    // Converts the position within the tail into a file offset.
    const uint64_t end_at = file_size - tail_size + *found;
    Fields end(tail, *found + 4);
    const uint16_t disk = end.U16();
    const uint16_t directory_disk = end.U16();
    const uint16_t disk_entries = end.U16();
    directory.entries = end.U16();
    directory.size = end.U32();
    directory.offset = end.U32();
    directory.limit = end_at;
    // Only a single-disk archive is accepted: the entries on this disk must equal the total.
    if (disk != 0 || directory_disk != 0 || disk_entries != directory.entries)
        return Fail(why, "it spans several disks");
    // A field holding its all-ones value means that the real value is in the ZIP64 record;
    // otherwise the 32-bit values are final.
    if (directory.entries != 0xffff && directory.size != 0xffffffff && directory.offset != 0xffffffff)
        return true;

    // The ZIP64 locator is the 20 bytes directly before the end record.
    std::string locator;
    if (end_at < kEnd64LocatorSize || !ReadAt(file, file_size, end_at - kEnd64LocatorSize, kEnd64LocatorSize, locator))
        return Fail(why, "its ZIP64 end record is missing");
    Fields located(locator);
    if (located.U32() != kEnd64Locator)
        return Fail(why, "its ZIP64 end record is missing");
    const uint32_t locator_disk = located.U32();
    const uint64_t record_at = located.U64();
    const uint32_t disks = located.U32();
    if (locator_disk != 0 || disks > 1)
        return Fail(why, "it spans several disks");
    std::string record;
    // The ZIP64 record must start before the locator. The subtraction cannot wrap, because
    // `end_at` was checked to be at least 20.
    if (record_at > end_at - kEnd64LocatorSize ||
        !ReadAt(file, file_size, record_at, kEnd64RecordSize, record))
        return Fail(why, "its ZIP64 end record lies outside the file");
    Fields end64(record);
    if (end64.U32() != kEnd64Record)
        return Fail(why, "its ZIP64 end record is damaged");
    // Skips the record's own size (8 bytes) and its two version fields (2 bytes each).
    end64.Skip(8 + 2 + 2);
    const uint32_t disk64 = end64.U32();
    const uint32_t directory_disk64 = end64.U32();
    const uint64_t disk_entries64 = end64.U64();
    directory.entries = end64.U64();
    directory.size = end64.U64();
    directory.offset = end64.U64();
    // With ZIP64, the directory must end before the ZIP64 record rather than before the end
    // record.
    directory.limit = record_at;
    if (disk64 != 0 || directory_disk64 != 0 || disk_entries64 != directory.entries)
        return Fail(why, "it spans several disks");
    return true;
}
} // namespace

std::optional<std::vector<ZipEntrySpan>> ReadZipLayout(const std::string& path, uint64_t max_entries,
                                                       std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        why = "the file cannot be opened";
        return std::nullopt;
    }
    // The file size is taken from the end position; a negative position means that seeking failed.
    file.seekg(0, std::ios::end);
    const auto size_pos = file.tellg();
    if (size_pos < 0)
    {
        why = "the file cannot be read";
        return std::nullopt;
    }
    const uint64_t file_size = static_cast<uint64_t>(size_pos);

    Directory directory;
    if (!FindDirectory(file, file_size, directory, why))
        return std::nullopt;
    // The count is checked before anything is sized by it, such as the reserve below.
    if (directory.entries > max_entries)
    {
        why = "it holds " + std::to_string(directory.entries) + " entries, more than the " +
              std::to_string(max_entries) + " allowed";
        return std::nullopt;
    }
    // Every directory entry takes at least its fixed part, so the count is bounded by the size.
    if (directory.offset > directory.limit || directory.size > directory.limit - directory.offset ||
        directory.entries > directory.size / kDirectoryEntrySize)
    {
        why = "its directory does not fit in the file";
        return std::nullopt;
    }
    if (directory.size > kMaxDirectoryBytes)
    {
        why = "its directory is larger than 64 MiB";
        return std::nullopt;
    }
    std::string listing;
    if (!ReadAt(file, file_size, directory.offset, static_cast<size_t>(directory.size), listing))
    {
        why = "its directory cannot be read";
        return std::nullopt;
    }

    std::vector<ZipEntrySpan> spans;
    // Bounded by the directory size divided by 46, so at most about 1.4 million spans.
    spans.reserve(static_cast<size_t>(directory.entries));
    Fields entry(listing);
    for (uint64_t index = 0; index < directory.entries; ++index)
    {
        const std::string at = "entry #" + std::to_string(index);
        if (entry.U32() != kDirectoryEntry)
        {
            why = at + " of its directory is damaged";
            return std::nullopt;
        }
        // Skips the version-made-by, version-needed, flag, method, time, date and CRC fields:
        // 2+2+2+2+2+2+4 bytes.
        entry.Skip(16);
        uint64_t compressed = entry.U32();
        const uint64_t uncompressed = entry.U32();
        const uint16_t name_length = entry.U16();
        const uint16_t extra_length = entry.U16();
        const uint16_t comment_length = entry.U16();
        uint64_t disk = entry.U16();
        // Skips the internal (2) and external (4) attributes, reaching the local header offset.
        entry.Skip(2 + 4);
        uint64_t offset = entry.U32();
        entry.Skip(name_length);
        // The end of this entry's extra field, in positions within `listing`.
        const size_t extra_end = entry.At() + extra_length;
        // The ZIP64 field holds, in this order, only the values saturated above.
        while (!entry.bad && entry.At() + 4 <= extra_end)
        {
            const uint16_t id = entry.U16();
            const uint16_t length = entry.U16();
            // A block longer than what remains of the extra field ends the walk; the leftover
            // bytes are skipped below.
            if (entry.At() + length > extra_end)
                break;
            if (id != kZip64Extra)
            {
                entry.Skip(length);
                continue;
            }
            // The values are read from the block's data. The uncompressed size is read only to
            // step past it.
            Fields wide(listing, entry.At());
            if (uncompressed == 0xffffffff)
                (void)wide.U64(); // the extraction checks sizes as it writes
            if (compressed == 0xffffffff)
                compressed = wide.U64();
            if (offset == 0xffffffff)
                offset = wide.U64();
            if (disk == 0xffff)
                disk = wide.U32();
            // The values read must fit both within `listing` and within the block's declared
            // length.
            if (wide.bad || wide.At() > entry.At() + length)
            {
                why = at + " has a damaged ZIP64 field";
                return std::nullopt;
            }
            entry.Skip(length);
        }
        // Skips what the walk left, such as a trailing partial block.
        if (entry.At() < extra_end)
            entry.Skip(extra_end - entry.At());
        entry.Skip(comment_length);
        if (entry.bad)
        {
            why = at + " runs past its directory";
            return std::nullopt;
        }
        if (disk != 0)
        {
            why = "it spans several disks";
            return std::nullopt;
        }

        std::string local;
        // The local header must start no later than the directory and have its 30 bytes within the
        // file.
        if (offset > directory.offset || !ReadAt(file, file_size, offset, kLocalHeaderSize, local))
        {
            why = at + " lies outside the file";
            return std::nullopt;
        }
        Fields header(local);
        if (header.U32() != kLocalHeader)
        {
            why = at + " has no local header";
            return std::nullopt;
        }
        // Skips the version, flags, method, time, date, CRC and the two sizes (22 bytes); the data
        // length comes from the directory entry instead.
        header.Skip(22);
        const uint64_t local_names = header.U16() + static_cast<uint64_t>(header.U16());
        // The bytes between the entry's start and the directory, which its header, names and data
        // must fit into.
        const uint64_t room = directory.offset - offset;
        // Subtractions avoid overflow. With offset 100 and the directory at 200, the room is 100;
        // a 30-byte header and 20 bytes of names leave 50 for data, giving the span [100, 150) at
        // that size.
        if (kLocalHeaderSize + local_names > room || compressed > room - kLocalHeaderSize - local_names)
        {
            why = at + " runs into the directory";
            return std::nullopt;
        }
        spans.push_back({offset, offset + kLocalHeaderSize + local_names + compressed});
    }

    // A sorted copy is used, so the result keeps directory order. After sorting by start, an
    // overlap always shows between neighbours: [0,50) then [40,90) fails, while [0,50) then
    // [50,90) passes.
    std::vector<ZipEntrySpan> sorted = spans;
    std::sort(sorted.begin(), sorted.end(),
              [](const ZipEntrySpan& a, const ZipEntrySpan& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].begin < sorted[i - 1].end)
        {
            why = "its entries overlap (they share data)";
            return std::nullopt;
        }
    return spans;
}
