// Installing one Depot item: its ZIP archive is downloaded beside the installed items, extracted
// into a temporary folder, and only then put in place of the old folder.
#include "content/Depot.h"

#include "content/HTTPClient.h"
#include "content/ZipLayout.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// One extraction at a time in the process, and its copy buffer with it.
std::mutex g_ExtractMutex;
char g_CopyBuffer[1024];

// Removes a folder tree when the scope ends, whatever way it ends.
class RemoveOnExit
{
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

struct ArchiveCloser
{
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Copies one entry's data into target, counting the bytes as they are written: more than the entry
// declared, or more than `total_left`, refuses the archive while the entry is being written,
// whatever its headers say. False (with its Error line) also when the data cannot be read to its
// end, checks wrong at its end, or cannot be written.
bool CopyEntry(zip_file_t* entry, uint64_t size, uint64_t total_left, const fs::path& target, int index,
               const std::string& name, const std::string& archive, uint64_t& written_total)
{
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wb"));
    if (!out)
    {
        Log(KelvoLog::Error, "Failed to create '%s' for File #%d of ZIP file '%s'!", target.c_str(), index,
            archive.c_str());
        return false;
    }
    uint64_t written = 0;
    for (;;)
    {
        const zip_int64_t got = zip_fread(entry, g_CopyBuffer, sizeof(g_CopyBuffer));
        if (got < 0)
        {
            Log(KelvoLog::Error, "Failed to read File #%d from ZIP file '%s': %s!", index, archive.c_str(),
                zip_file_strerror(entry));
            return false;
        }
        if (got == 0)
            break;
        written += static_cast<uint64_t>(got);
        written_total += static_cast<uint64_t>(got);
        if (written > size)
        {
            Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' unpacks to more than its declared size (%s)!",
                archive.c_str(), index, name.c_str(), FormatBytes(size).c_str());
            return false;
        }
        if (written > total_left)
        {
            Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' unpacks to more than the %s allowed!",
                archive.c_str(), index, name.c_str(), FormatBytes(total_left).c_str());
            return false;
        }
        if (std::fwrite(g_CopyBuffer, 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got))
        {
            Log(KelvoLog::Error, "Failed to write '%s' from ZIP file '%s'!", target.c_str(), archive.c_str());
            return false;
        }
    }
    if (written != size)
    {
        Log(KelvoLog::Error, "Failed to read File #%d from ZIP file '%s': the data ends early!", index,
            archive.c_str());
        return false;
    }
    if (std::fflush(out.get()) != 0)
    {
        Log(KelvoLog::Error, "Failed to write '%s' from ZIP file '%s'!", target.c_str(), archive.c_str());
        return false;
    }
    return true;
}

// One entry as the checks before the extraction found it.
struct CheckedEntry
{
    bool skip = false;   // its information could not be read: left out, as before
    bool folder = false;
    std::string name;
    fs::path target;
    uint64_t size = 0;
};

// Everything that can be known before writing: names, kinds, duplicates and declared sizes. Any
// refusal is logged at Error and refuses the whole archive.
bool CheckEntries(zip_t* zip, const std::string& archive, const fs::path& temp, const KelvoZipLimits& limits,
                  std::vector<CheckedEntry>& entries)
{
    std::set<std::string> files;
    std::set<std::string> folders;
    uint64_t declared = 0;
    for (size_t index = 0; index < entries.size(); ++index)
    {
        CheckedEntry& checked = entries[index];
        const int shown = static_cast<int>(index);
        const auto refuse = [&](const char* why) {
            Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' %s!", archive.c_str(), shown,
                checked.name.c_str(), why);
            return false;
        };
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, index, ZIP_FL_UNCHANGED, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0)
        {
            Log(KelvoLog::Warning, "Failed to retrieve File Stat #%d from ZIP file '%s': %s!", shown, archive.c_str(),
                zip_strerror(zip));
            checked.skip = true;
            continue;
        }
        checked.name = stat.name;
        checked.size = stat.size;
        const std::optional<std::string> relative = SafeZipEntryPath(checked.name);
        if (!relative)
            return refuse("leads outside its folder");
        checked.folder = checked.name.back() == '/' || checked.name.back() == '\\';
        checked.target = relative->empty() ? temp : temp / *relative;

        // Links would be written as files holding their target's name, and devices or pipes have
        // no place in an item: only files and folders are taken.
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, index, ZIP_FL_UNCHANGED, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
        {
            const uint32_t type = (attributes >> 16) & 0170000;
            if (type == 0120000)
                return refuse("is a symbolic link");
            if (type != 0 && type != 0100000 && type != 0040000)
                return refuse("is neither a file nor a folder");
        }

        // One name, one entry: a later entry must not silently replace an earlier one, nor a file
        // stand where another entry needs a folder.
        if (!relative->empty())
        {
            const std::string path = *relative;
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            {
                const std::string parent = path.substr(0, slash);
                if (files.count(parent) != 0)
                    return refuse("needs a folder where an earlier entry is a file");
                folders.insert(parent);
            }
            if (files.count(path) != 0 || (!checked.folder && folders.count(path) != 0))
                return refuse("names the same file as an earlier entry");
            (checked.folder ? folders : files).insert(path);
        }
        if (checked.folder)
            continue;

        const uint64_t ratio_bound = std::max(limits.ratio_floor, stat.comp_size * limits.max_ratio);
        declared += stat.size;
        if (stat.size > limits.max_entry_bytes || stat.size > ratio_bound || declared > limits.max_total_bytes)
        {
            Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' (%s) makes it larger than allowed!",
                archive.c_str(), shown, checked.name.c_str(), FormatBytes(stat.size).c_str());
            return false;
        }
    }
    return true;
}

// Puts source in place of destination. The old destination is moved aside first and comes back
// when the move fails, so a failed update never leaves the item without a folder.
bool ReplaceFolder(const fs::path& source, const fs::path& destination, const fs::path& aside,
                   const std::string& archive)
{
    std::error_code error;
    fs::remove_all(aside, error);
    if (destination.has_parent_path())
        fs::create_directories(destination.parent_path(), error);
    const bool had_old = fs::exists(fs::symlink_status(destination, error));
    if (had_old)
    {
        fs::rename(destination, aside, error);
        if (error)
        {
            Log(KelvoLog::Error, "Failed to delete Directory '%s' for extracting .zip '%s': %s.", destination.c_str(),
                archive.c_str(), error.message().c_str());
            return false;
        }
    }
    fs::rename(source, destination, error);
    if (error)
    {
        Log(KelvoLog::Error, "Failed to move the files of .zip '%s' into '%s': %s.", archive.c_str(),
            destination.c_str(), error.message().c_str());
        std::error_code ignored;
        if (had_old)
            fs::rename(aside, destination, ignored);
        return false;
    }
    fs::remove_all(aside, error);
    if (error)
        Log(KelvoLog::Warning, "Failed to delete the previous files '%s': %s.", aside.c_str(), error.message().c_str());
    return true;
}

bool ExtractLocked(const std::string& archive, const std::string& destination, bool flatten,
                   const std::function<bool(uint32_t, uint32_t)>& extract_progress)
{
    int open_error = 0;
    ArchivePtr zip(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
    if (!zip)
    {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        Log(KelvoLog::Error, "Failed to open ZIP file '%s': %s!", archive.c_str(), zip_error_strerror(&error));
        zip_error_fini(&error);
        return false;
    }
    Log(KelvoLog::Verbose, "Extracting '%s' into '%s' folder.", archive.c_str(), destination.c_str());

    const fs::path archive_path = fs::absolute(archive);
    const std::string stem = archive_path.stem().string();
    const fs::path temp = archive_path.parent_path() / ("." + stem);
    const fs::path aside = archive_path.parent_path() / ("." + stem + ".previous");
    // A folder left by an interrupted run must not mix with this archive's files.
    fs::remove_all(temp);
    fs::create_directories(temp);
    RemoveOnExit remove_temp(temp);

    const KelvoZipLimits limits = ZipLimitsInForce();
    const zip_int64_t count = zip_get_num_entries(zip.get(), ZIP_FL_UNCHANGED);
    if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries)
    {
        Log(KelvoLog::Error, "Refused ZIP file '%s': it holds %lld entries, more than the %llu allowed!",
            archive.c_str(), static_cast<long long>(count), static_cast<unsigned long long>(limits.max_entries));
        return false;
    }
    // Entries that share their compressed data would unpack the same stream many times over.
    std::string why;
    const auto layout = ReadZipLayout(archive, limits.max_entries, why);
    if (!layout || layout->size() != static_cast<uint64_t>(count))
    {
        Log(KelvoLog::Error, "Refused ZIP file '%s': %s!", archive.c_str(),
            layout ? "its directory lists another number of entries than libzip reads" : why.c_str());
        return false;
    }
    std::vector<CheckedEntry> entries(static_cast<size_t>(count));
    if (!CheckEntries(zip.get(), archive, temp, limits, entries))
        return false;

    const uint32_t total = static_cast<uint32_t>(count);
    uint64_t written = 0;
    for (uint32_t index = 0; index < total; ++index)
    {
        const int shown = static_cast<int>(index);
        const CheckedEntry& checked = entries[index];
        if (checked.skip)
            continue;
        if (checked.folder)
            fs::create_directories(checked.target);
        else
        {
            EntryPtr entry(zip_fopen_index(zip.get(), index, ZIP_FL_UNCHANGED));
            if (!entry)
            {
                Log(KelvoLog::Warning, "Failed to open File #%d from ZIP file '%s': %s!", shown, archive.c_str(),
                    zip_strerror(zip.get()));
                continue;
            }
            // Archives often carry no entries for the folders of their files.
            fs::create_directories(checked.target.parent_path());
            const uint64_t left = limits.max_total_bytes - std::min(written, limits.max_total_bytes);
            if (!CopyEntry(entry.get(), checked.size, left, checked.target, shown, checked.name, archive, written))
                return false;
        }
        Log(KelvoLog::Verbose, "Extracting entry #%d '%s'.", shown, checked.name.c_str());
        if (extract_progress && !extract_progress(index, total))
            return false;
    }
    zip.reset();

    // With a single root folder, its contents are the item.
    fs::path source = temp;
    if (flatten)
    {
        std::vector<fs::directory_entry> top{fs::directory_iterator(temp), fs::directory_iterator()};
        if (top.size() == 1 && top.front().is_directory())
        {
            Log(KelvoLog::Verbose, "Deleting root folder '%s'...", top.front().path().filename().c_str());
            source = top.front().path();
        }
    }
    if (source == temp)
        Log(KelvoLog::Verbose, "Moving extracted files to the final folder...");
    return ReplaceFolder(source, destination, aside, archive);
}
} // namespace

KelvoZipLimits& ZipLimits()
{
    static KelvoZipLimits limits;
    return limits;
}

KelvoZipLimits ZipLimitsInForce()
{
    KelvoZipLimits limits = ZipLimits();
    if (const std::optional<uint64_t> size = KelvoDepotSettings::MaxUnpackedSize())
    {
        limits.max_total_bytes = *size;
        limits.max_entry_bytes = *size;
        // The download may exceed what it unpacks to by its headers and directory.
        limits.max_archive_bytes = *size + std::min<uint64_t>(*size, 64ull << 20);
    }
    return limits;
}

std::optional<std::string> SafeZipEntryPath(const std::string& name)
{
    std::string text = name;
    for (char& c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
        // Archives made on some systems separate with '\'.
        if (c == '\\')
            c = '/';
    }
    if (text.empty() || text.front() == '/')
        return std::nullopt;
    if (text.size() >= 2 && text[1] == ':')
        return std::nullopt; // a drive letter
    const bool folder = text.back() == '/';
    std::string path;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (!path.empty())
            path += '/';
        path += part;
    }
    if (path.empty())
        return folder ? std::optional<std::string>(std::string()) : std::nullopt;
    return path;
}

bool ExtractZip(const std::string& archive, const std::string& destination, bool flatten,
                std::function<bool(uint32_t done, uint32_t total)> extract_progress)
{
    std::lock_guard lock(g_ExtractMutex);
    try
    {
        return ExtractLocked(archive, destination, flatten, extract_progress);
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "Failed to extract ZIP file '%s': %s", archive.c_str(), error.what());
        return false;
    }
}

namespace KelvoDepot
{
bool Install(KelvoDepotFilterType filter, const std::string& name, const std::string& url,
             KelvoDepotProgress progress, KelvoDepotStageDone stage, const std::string& root)
{
    const char* type = DepotFilterTypeText(filter);
    // The name becomes a folder that is replaced and the URL is fetched: both are checked first.
    if (!IsValidName(name))
    {
        Log(KelvoLog::Error,
            "Refused to install %s '%s': a name can contain only lowercase alphanumeric, '-' and max 64 characters.",
            type, LogText(name).c_str());
        return false;
    }
    if (url.rfind("https://", 0) != 0)
    {
        Log(KelvoLog::Error, "Refused to install %s '%s': its download address is not an https URL.", type,
            name.c_str());
        return false;
    }
    const std::string kind_folder = root + DepotFilterTypeFolder(filter);
    const std::string destination = kind_folder + name;
    const std::string downloads = kind_folder + ".downloads/";
    const std::string archive = downloads + name + ".zip";
    Log(KelvoLog::Debug, "Downloading %s '%s'...", type, name.c_str());

    bool downloaded = false;
    try
    {
        fs::create_directories(downloads);
        // The archive bound holds on the bytes as they arrive, whether the store gives a length or
        // not: a larger archive fails the download with a line saying so before the disk fills.
        KelvoHTTPBounds bounds = KelvoDepotSettings::StoreBounds();
        bounds.max_bytes = ZipLimitsInForce().max_archive_bytes;
        KelvoHTTP::GetFileFromURL(
            url, archive, [&](bool success) { downloaded = success; },
            [&](uint64_t received, uint64_t total) {
                return !progress || progress(KelvoDepotStage::Downloading, received, total);
            },
            true, &bounds);
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "Failed to download %s '%s': %s", type, name.c_str(), error.what());
        downloaded = false;
    }
    // The archive is of no use once this install has ended, whichever way; nor is the downloads
    // folder once no other install uses it.
    struct RemoveArchive
    {
        std::string path;
        std::string folder;
        ~RemoveArchive()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
            fs::remove(folder, ignored); // only when empty
        }
    } remove_archive{archive, downloads};

    if (stage && !stage(KelvoDepotStage::Downloading, downloaded))
    {
        Log(KelvoLog::Debug, "Cancelled downloading '%s'!.", name.c_str());
        return false;
    }
    if (!downloaded)
        return false;
    Log(KelvoLog::Verbose, "Successfully downloaded '%s'! Unzipping it...", name.c_str());

    const bool extracted = ExtractZip(archive, destination, true, [&](uint32_t done, uint32_t total) {
        return !progress || progress(KelvoDepotStage::Extracting, done, total);
    });
    if (extracted)
        Log(KelvoLog::Success, "Successfully installed %s '%s'!", type, name.c_str());
    if (stage)
        stage(KelvoDepotStage::Extracting, extracted);
    return extracted;
}
} // namespace KelvoDepot
