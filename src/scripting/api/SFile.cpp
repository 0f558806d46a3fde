// The File script class: byte-level access to one file inside the server folder, and the static
// path functions, which the same folder rule confines.
#include "scripting/api/SFile.h"

#include "content/AssetPack.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "scripting/Engine.h"
#include "scripting/ScriptClass.h"
#include "scripting/TypeId.h"
#include "scripting/binding/Binding.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using kelvo::scripting::Engine;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptVariadicArray;

namespace
{
// More link hops than this in one path is a loop.
constexpr int kMaxLinkHops = 40;

// path (absolute, normalised) with every symbolic link along it replaced by its target, as the
// system would walk it, including links whose target does not exist yet: opening such a path
// would create the file wherever the link points. Empty when the links loop.
std::optional<fs::path> ResolveLinks(const fs::path& absolute)
{
    std::vector<fs::path> pending; // components still to walk, the next one last
    auto push_reversed = [&pending](const fs::path& p) {
        std::vector<fs::path> parts(p.begin(), p.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            pending.push_back(*it);
    };
    push_reversed(absolute);
    fs::path result("/");
    int hops = 0;
    while (!pending.empty())
    {
        fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "/")
        {
            result = "/";
            continue;
        }
        if (part == "..")
        {
            result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (!ec && fs::is_symlink(status))
        {
            if (++hops > kMaxLinkHops)
                return std::nullopt;
            fs::path target = fs::read_symlink(next, ec);
            if (!ec)
            {
                // A relative target continues from the link's folder; an absolute one restarts
                // at the root (its "/" component does that).
                push_reversed(target);
                continue;
            }
        }
        result = std::move(next);
    }
    return result;
}

bool IsInside(const std::string& candidate, const std::string& folder)
{
    if (candidate.compare(0, folder.size(), folder) != 0)
        return false;
    if (candidate.size() == folder.size())
        return true;
    // A folder that itself ends with a separator (the root) needs none added.
    return folder.back() == '/' || candidate[folder.size()] == '/';
}

[[noreturn]] void ThrowOutside(const std::string& shown)
{
    throw std::runtime_error("Cannot load file '" + shown + "' because it's outside the server folder!");
}

// The absolute, normalised path with every link resolved and no trailing separator; empty when
// the links loop.
std::string RealPath(const fs::path& path)
{
    const std::optional<fs::path> resolved = ResolveLinks(fs::absolute(path).lexically_normal());
    if (!resolved)
        return {};
    std::string real = resolved->string();
    // "dir/" and "dir" name the same folder.
    while (real.size() > 1 && real.back() == '/')
        real.pop_back();
    return real;
}

// A path that passes the folder rule: as shown in messages (absolute, normalised, links not
// followed) and its real path.
struct CheckedPath
{
    std::string shown;
    std::string real;
};

// Throws the outside error for a path that does not pass the folder rule.
CheckedPath CheckInside(const std::string& path)
{
    // The system's calls end a path at its first zero byte: "probe\0evil.txt" would reach a file
    // other than the one the script named (and the one the rule checked).
    if (path.find('\0') != std::string::npos)
        throw std::runtime_error("Cannot load file '" + path.substr(0, path.find('\0')) +
                                 "...' because its path contains a zero byte!");
    const fs::path absolute = fs::absolute(fs::path(path)).lexically_normal();
    CheckedPath checked{absolute.string(), RealPath(absolute)};
    const std::string folder = fs::canonical(fs::current_path()).string();
    if (checked.real.empty() || !IsInside(checked.real, folder))
        ThrowOutside(checked.shown);
    return checked;
}

// The File constructor: path from the first argument, truncate from the second (read only when
// given); the object is announced to the engine that asked for it.
SFile* SpawnFile(const ScriptVariadicArray<ScriptValue>& args, Engine* engine)
{
    const std::string path = args.Size() >= 1 ? args.Get<std::string>(0) : std::string();
    const bool truncate = args.Size() >= 2 ? args.Get<bool>(1) : false;
    auto file = std::make_unique<SFile>(path, truncate, engine);
    if (engine != nullptr)
        engine->OnEntityCreated(file.get());
    return file.release();
}

void ReleaseFile(SFile* file)
{
    delete file;
}
} // namespace

namespace kelvo::api
{
std::string CheckInsideServerFolder(const std::string& path)
{
    return CheckInside(path).shown;
}

void CheckRemovable(const std::string& path)
{
    const CheckedPath checked = CheckInside(path);
    // What the running server stands on: its folder, its settings, its log and the folders it
    // owns as wholes. What lies inside those folders stays a script's to remove.
    const std::string protectedPaths[] = {
        fs::canonical(fs::current_path()).string(),
        RealPath("Config.toml"),
        RealPath(LogFilePath()),
        RealPath(g_PackagesFolder),
        RealPath(g_AssetsFolder),
        RealPath("Modules"),
    };
    for (const std::string& kept : protectedPaths)
        if (!kept.empty() && checked.real == kept)
            throw std::runtime_error("Cannot remove '" + checked.shown + "' because the server needs it!");
}

void AddFileBindings(kelvo::scripting::Class<SFile>& cls)
{
    using Hooks = kelvo::scripting::ScriptInstanceHooks<SFile>;
    Hooks::spawn = &SpawnFile;
    Hooks::release = &ReleaseFile;

    // The order is the order scripts and tools list the natives in.
    cls.AddFunction("Close", &SFile::Close);
    cls.AddFunction("Flush", &SFile::Flush);
    cls.AddFunction("Read", &SFile::Read);
    cls.AddFunction("ReadLine", &SFile::ReadLine);
    cls.AddFunction("Seek", &SFile::Seek);
    cls.AddFunction("Size", &SFile::Size);
    cls.AddFunction("Skip", &SFile::Skip);
    cls.AddFunction("Tell", &SFile::Tell);
    cls.AddFunction("Write", &SFile::Write);
    cls.AddFunction("IsEOF", &SFile::IsEOF);
    cls.AddFunction("IsBad", &SFile::IsBad);
    cls.AddFunction("IsGood", &SFile::IsGood);
    cls.AddFunction("HasFailed", &SFile::HasFailed);
    cls.AddStaticFunction("Time", &SFile::Time);
    cls.AddStaticFunction("CreateDirectory", &SFile::CreateDirectory);
    cls.AddStaticFunction("Remove", &SFile::Remove);
    cls.AddStaticFunction("Exists", &SFile::Exists);
    cls.AddStaticFunction("IsDirectory", &SFile::IsDirectory);
    cls.AddStaticFunction("IsRegularFile", &SFile::IsRegularFile);
}
} // namespace kelvo::api

SFile::SFile(const std::string& path, bool truncate, Engine* engine) : path_(path), engine_(engine)
{
    Log(KelvoLog::Debug, "Opening file '%s'.", path.c_str());
    // The empty path names no file; it fails to open below.
    if (!path.empty())
        kelvo::api::CheckInsideServerFolder(path);
    {
        // Creates a missing file and leaves an existing one as it is.
        std::fstream probe(path, std::ios::in | std::ios::out | std::ios::app | std::ios::binary);
        if (!probe.is_open())
            throw std::runtime_error("Could not create/open file '" + path + "'.");
    }
    std::ios::openmode mode = std::ios::in | std::ios::out | std::ios::binary;
    if (truncate)
        mode |= std::ios::trunc;
    // A failed open shows in the state queries; every write then logs its failure.
    stream_.open(path, mode);
}

void SFile::Close()
{
    stream_.flush();
    stream_.close();
    if (engine_ == nullptr)
        return;
    engine_->GetEntityEventSubscribers().erase(static_cast<const void*>(this));
    engine_->OnEntityDestroyed(kelvo::scripting::UserdataPair{kelvo::scripting::type_hash<SFile>(), this});
}

void SFile::Flush()
{
    stream_.flush();
}

std::string SFile::Read(std::optional<std::int32_t> length)
{
    std::int64_t wanted = length.value_or(0);
    if (wanted == 0)
        wanted = Size();
    if (wanted < 0)
        wanted = -wanted;

    // Never size the buffer beyond what the file still holds: a script's length is not trusted.
    std::int64_t available = 0;
    const std::streamoff position = stream_.tellg();
    if (position >= 0)
    {
        stream_.seekg(0, std::ios::end);
        const std::streamoff end = stream_.tellg();
        stream_.seekg(position);
        if (end > position)
            available = end - position;
    }
    std::string out(static_cast<std::size_t>(std::min(wanted, available)), '\0');
    if (!out.empty() || wanted > 0)
    {
        stream_.read(out.data(), static_cast<std::streamsize>(out.size()));
        out.resize(static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0)));
        // Fewer bytes than asked for is a short read, as if the stream had run into the end.
        if (static_cast<std::int64_t>(out.size()) < wanted)
            stream_.setstate(std::ios::eofbit | std::ios::failbit);
    }
    if (stream_.fail())
        Log(KelvoLog::Error, "Failed reading from file '%s', length %d.", path_.c_str(), static_cast<int>(wanted));
    return out;
}

std::string SFile::ReadLine()
{
    std::string line;
    std::getline(stream_, line);
    if (stream_.fail())
        Log(KelvoLog::Error, "Failed reading line from file '%s'.", path_.c_str());
    return line;
}

// Sizes and positions are 64-bit: files past 2 GiB are ordinary (logs, recordings, databases).
void SFile::Seek(std::int64_t position)
{
    stream_.seekg(static_cast<std::streamoff>(position), std::ios::beg);
}

std::int64_t SFile::Size()
{
    stream_.clear();
    const std::streamoff position = stream_.tellg();
    stream_.seekg(0, std::ios::end);
    const std::streamoff size = stream_.tellg();
    stream_.seekg(position);
    return static_cast<std::int64_t>(size);
}

void SFile::Skip(std::int64_t count)
{
    stream_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
}

std::int64_t SFile::Tell()
{
    return static_cast<std::int64_t>(stream_.tellg());
}

void SFile::Write(const std::string& text)
{
    // A stream with any flag set (end of file included) takes nothing; marking it bad makes the
    // lost write visible instead of silently dropping the bytes.
    if (!stream_.good())
        stream_.setstate(std::ios::badbit);
    else
        stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream_.fail())
        Log(KelvoLog::Error, "Failed writing to file '%s'.", path_.c_str());
}

bool SFile::IsEOF()
{
    return stream_.eof();
}

bool SFile::IsBad()
{
    return stream_.bad();
}

bool SFile::IsGood()
{
    return stream_.good();
}

bool SFile::HasFailed()
{
    return stream_.fail();
}

std::int64_t SFile::Time(const std::string& path)
{
    kelvo::api::CheckInsideServerFolder(path);
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_mtime);
}

bool SFile::CreateDirectory(const std::string& path)
{
    kelvo::api::CheckInsideServerFolder(path);
    return fs::create_directories(fs::path(path));
}

std::int64_t SFile::Remove(const std::string& path)
{
    kelvo::api::CheckRemovable(path);
    return static_cast<std::int64_t>(fs::remove_all(fs::path(path)));
}

bool SFile::Exists(const std::string& path)
{
    kelvo::api::CheckInsideServerFolder(path);
    return fs::exists(fs::path(path));
}

bool SFile::IsDirectory(const std::string& path)
{
    kelvo::api::CheckInsideServerFolder(path);
    return fs::is_directory(fs::path(path));
}

bool SFile::IsRegularFile(const std::string& path)
{
    kelvo::api::CheckInsideServerFolder(path);
    return fs::is_regular_file(fs::path(path));
}
