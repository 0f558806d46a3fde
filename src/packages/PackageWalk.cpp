// The one walk of a package's folders and its rule for linked folders in Shared and Client.
#include "packages/PackageWalk.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Links to one folder may each be walked (two names for it are two names clients get), so the
// walk's work is no longer bounded by the folders there are: links that lead from one folder to
// another many times over would multiply it. No real package comes near this many.
constexpr int kMostLinkedFolders = 4096;

bool Holds(const std::string& folder, const std::string& real)
{
    return real == folder || (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
                              (folder.back() == '/' || real[folder.size()] == '/'));
}

// The real folders from the package folder down to where a walk stands: a folder of its own adds
// its name to the one above it, a linked folder the real path it leads to.
class FolderChain
{
public:
    enum class Step
    {
        Entered,
        Passed,  // a linked folder outside Shared and Client: not entered, not judged
        LeftOut, // refused by the rule, with why
    };

    explicit FolderChain(const fs::path& package)
    {
        const fs::path real = fs::canonical(package, error_);
        if (!error_)
            reals_.push_back(real.string());
    }
    const std::error_code& Error() const { return error_; }

    // Steps into `path`, an entry of the folder where the chain stands, found by its own name
    // lookup to be a link or not.
    Step Enter(const fs::path& path, bool sent, std::string& why)
    {
        std::error_code error;
        const fs::file_status own = fs::symlink_status(path, error);
        if (error)
        {
            why = "cannot be read (" + error.message() + ")";
            return Step::LeftOut;
        }
        return Enter(path, fs::is_symlink(own), sent, why);
    }
    // Steps into the folder `path`, an entry of the folder where the chain stands; `link` says
    // whether the entry is a link and `sent` whether it lies in Shared or Client. Pair each
    // Entered with a Leave.
    Step Enter(const fs::path& path, bool link, bool sent, std::string& why)
    {
        std::error_code error;
        if (!link)
        {
            const std::string& above = reals_.back();
            reals_.push_back(above + (above.back() == '/' ? "" : "/") + path.filename().string());
            return Step::Entered;
        }
        if (!sent)
            return Step::Passed;
        const fs::path target = fs::canonical(path, error);
        if (error)
        {
            why = "cannot be read (" + error.message() + ")";
            return Step::LeftOut;
        }
        const std::string real = target.string();
        if (!Holds(reals_.front(), real))
        {
            why = "leads outside its Package";
            return Step::LeftOut;
        }
        // A folder that holds one on the way down (the package folder, the link's own folder, or
        // one a link above led into) would be walked again from inside itself, without end.
        if (std::any_of(reals_.begin(), reals_.end(), [&real](const std::string& on_way) { return Holds(real, on_way); }))
        {
            why = "is a link that loops";
            return Step::LeftOut;
        }
        reals_.push_back(real);
        return Step::Entered;
    }
    void Leave() { reals_.pop_back(); }

private:
    std::error_code error_;
    std::vector<std::string> reals_;
};

struct WalkState
{
    FolderChain& chain;
    const PackageWalkCalls& calls;
    int links_left = kMostLinkedFolders;
};

std::error_code WalkIn(const fs::path& dir, const fs::path& relative, WalkState& state)
{
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error)
        return error;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
    {
        const fs::directory_entry& entry = *it;
        std::error_code kind;
        if (!entry.is_directory(kind))
        {
            state.calls.visit(entry);
            continue;
        }
        const fs::path below = relative / entry.path().filename();
        const bool sent = IsInSentFolder(below);
        const bool link = entry.is_symlink(kind);
        if (link && sent && state.links_left <= 0)
        {
            // Named once: every further linked folder is left out for the same reason.
            if (state.links_left-- == 0)
                state.calls.left_out(entry.path(), "is a linked folder beyond the " +
                                                       std::to_string(kMostLinkedFolders) +
                                                       " a walk enters (it and those after it are left out)");
            continue;
        }
        std::string why;
        switch (state.chain.Enter(entry.path(), link, sent, why))
        {
        case FolderChain::Step::Passed: state.calls.visit(entry); continue;
        case FolderChain::Step::LeftOut: state.calls.left_out(entry.path(), why); continue;
        case FolderChain::Step::Entered: break;
        }
        if (link)
            --state.links_left;
        state.calls.visit(entry);
        if (const std::error_code inner = WalkIn(entry.path(), below, state))
            state.calls.unreadable(entry.path(), inner);
        state.chain.Leave();
    }
    // A folder that fails part way keeps what was read of it.
    if (error)
        state.calls.unreadable(dir, error);
    return {};
}
} // namespace

bool IsInSentFolder(const fs::path& relative)
{
    const auto first = relative.begin();
    return first != relative.end() && (*first == "Shared" || *first == "Client");
}

bool IsSentName(const fs::path& relative)
{
    std::string ext = relative.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // .cache files are the server's own notes beside large files (a map package is a copy of a map
    // folder, so they come along): clients never need them.
    if (ext == ".exe" || ext == ".bat" || ext == ".cache")
        return false;
    return relative.generic_string().find("/.") == std::string::npos;
}

std::error_code WalkPackageFolder(const fs::path& package, const fs::path& start, const PackageWalkCalls& calls)
{
    FolderChain chain(package);
    if (chain.Error())
        return chain.Error();
    // The start's own way down is judged by the rule like any folder below it.
    fs::path at = package;
    fs::path relative;
    for (const fs::path& part : start)
    {
        at /= part;
        relative /= part;
        std::string why;
        if (chain.Enter(at, true, why) == FolderChain::Step::LeftOut)
        {
            calls.left_out(at, why);
            return {};
        }
    }
    WalkState state{chain, calls};
    return WalkIn(at, relative, state);
}

NotSent WhyFolderNotSent(const fs::path& package, const fs::path& relative)
{
    if (!IsInSentFolder(relative))
        return {};
    FolderChain chain(package);
    if (chain.Error())
        return {package, "cannot be read (" + chain.Error().message() + ")"};
    fs::path at = package;
    for (const fs::path& part : relative)
    {
        at /= part;
        std::string why;
        if (chain.Enter(at, true, why) == FolderChain::Step::LeftOut)
            return {at, why};
    }
    return {};
}

NotSent WhyFileNotSent(const fs::path& package, const fs::path& relative)
{
    if (!IsInSentFolder(relative))
        return {};
    if (!IsSentName(relative))
        return {package / relative, "is a file clients are never sent (a program, a .cache note, or a name that "
                                    "begins with '.' on its way)"};
    return WhyFolderNotSent(package, relative.parent_path());
}
