// Installing one Depot item: its ZIP archive is downloaded beside the installed items, extracted
// into a temporary folder, and only then put in place of the old folder.
#include "content/Depot.h"

#include "content/HTTPClient.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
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

// Copies one entry's data, exactly `size` bytes, into target. False (with its Error line) when the
// data cannot be read to its end, checks wrong at its end, runs on past the declared size, or
// cannot be written.
bool CopyEntry(zip_file_t* entry, uint64_t size, const fs::path& target, int index, const std::string& archive)
{
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wb"));
    if (!out)
    {
        Log(KelvoLog::Error, "Failed to create '%s' for File #%d of ZIP file '%s'!", target.c_str(), index,
            archive.c_str());
        return false;
    }
    uint64_t remaining = size;
    while (remaining > 0)
    {
        const uint64_t want = std::min<uint64_t>(remaining, sizeof(g_CopyBuffer));
        const zip_int64_t got = zip_fread(entry, g_CopyBuffer, want);
        if (got <= 0)
        {
            Log(KelvoLog::Error, "Failed to read File #%d from ZIP file '%s': %s!", index, archive.c_str(),
                got < 0 ? zip_file_strerror(entry) : "the data ends early");
            return false;
        }
        if (std::fwrite(g_CopyBuffer, 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got))
        {
            Log(KelvoLog::Error, "Failed to write '%s' from ZIP file '%s'!", target.c_str(), archive.c_str());
            return false;
        }
        remaining -= static_cast<uint64_t>(got);
    }
    // One more read meets the end of the data, where the checksum is compared.
    const zip_int64_t tail = zip_fread(entry, g_CopyBuffer, sizeof(g_CopyBuffer));
    if (tail != 0)
    {
        Log(KelvoLog::Error, "Failed to read File #%d from ZIP file '%s': %s!", index, archive.c_str(),
            tail < 0 ? zip_file_strerror(entry) : "more data than its declared size");
        return false;
    }
    if (std::fflush(out.get()) != 0)
    {
        Log(KelvoLog::Error, "Failed to write '%s' from ZIP file '%s'!", target.c_str(), archive.c_str());
        return false;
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

    const KelvoZipLimits limits = ZipLimits();
    const zip_int64_t count = zip_get_num_entries(zip.get(), ZIP_FL_UNCHANGED);
    if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries)
    {
        Log(KelvoLog::Error, "Refused ZIP file '%s': it holds %lld entries, more than the %llu allowed!",
            archive.c_str(), static_cast<long long>(count), static_cast<unsigned long long>(limits.max_entries));
        return false;
    }
    const uint32_t total = static_cast<uint32_t>(count);
    uint64_t written = 0;
    for (uint32_t index = 0; index < total; ++index)
    {
        const int shown = static_cast<int>(index);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), index, ZIP_FL_UNCHANGED, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0)
        {
            Log(KelvoLog::Warning, "Failed to retrieve File Stat #%d from ZIP file '%s': %s!", shown,
                archive.c_str(), zip_strerror(zip.get()));
            continue;
        }
        const std::string name = stat.name;
        const std::optional<std::string> relative = SafeZipEntryPath(name);
        if (!relative)
        {
            Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' leads outside its folder!", archive.c_str(),
                shown, name.c_str());
            return false;
        }
        const fs::path target = relative->empty() ? temp : temp / *relative;
        if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            fs::create_directories(target);
        else
        {
            written += stat.size;
            if (stat.size > limits.max_entry_bytes || written > limits.max_total_bytes)
            {
                Log(KelvoLog::Error, "Refused ZIP file '%s': entry #%d '%s' (%s) makes it larger than allowed!",
                    archive.c_str(), shown, name.c_str(), FormatBytes(stat.size).c_str());
                return false;
            }
            EntryPtr entry(zip_fopen_index(zip.get(), index, ZIP_FL_UNCHANGED));
            if (!entry)
            {
                Log(KelvoLog::Warning, "Failed to open File #%d from ZIP file '%s': %s!", shown, archive.c_str(),
                    zip_strerror(zip.get()));
                continue;
            }
            // Archives often carry no entries for the folders of their files.
            fs::create_directories(target.parent_path());
            if (!CopyEntry(entry.get(), stat.size, target, shown, archive))
                return false;
        }
        Log(KelvoLog::Verbose, "Extracting entry #%d '%s'.", shown, name.c_str());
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
            type, name.c_str());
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
    bool too_large = false;
    try
    {
        fs::create_directories(downloads);
        const uint64_t limit = ZipLimits().max_archive_bytes;
        KelvoHTTP::GetFileFromURL(
            url, archive, [&](bool success) { downloaded = success; },
            [&](uint64_t received, uint64_t total) {
                if (received > limit || total > limit)
                {
                    too_large = true;
                    return false;
                }
                return !progress || progress(KelvoDepotStage::Downloading, received, total);
            },
            true);
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "Failed to download %s '%s': %s", type, name.c_str(), error.what());
        downloaded = false;
    }
    // The archive is of no use once this install has ended, whichever way.
    struct RemoveArchive
    {
        std::string path;
        ~RemoveArchive()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_archive{archive};

    if (too_large)
        Log(KelvoLog::Error, "Failed to download %s '%s': the archive is larger than the %s allowed.", type,
            name.c_str(), FormatBytes(ZipLimits().max_archive_bytes).c_str());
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
