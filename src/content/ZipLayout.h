// Where each entry of a ZIP archive lies in the file, read from the archive's own directory, so an
// archive whose entries share their data (one compressed stream listed many times) is seen before
// anything is extracted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One entry's bytes in the file: its local header, name, extra field and compressed data.
struct ZipEntrySpan
{
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The spans of the archive's entries, in directory order. Nothing, with the reason in `why`, when
// the directory cannot be read within the file, lists more than `max_entries` entries, spans more
// than one disk, or places an entry's header or data outside the part of the file before the
// directory, or over another entry's.
std::optional<std::vector<ZipEntrySpan>> ReadZipLayout(const std::string& path, uint64_t max_entries,
                                                       std::string& why);
