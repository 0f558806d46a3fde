// Client download folders and the path check applied to every file name a server sends.
#include "client/ClientPaths.h"

#include "content/AssetPack.h"
#include "foundation/Globals.h"

#include <string>

namespace kelvo::client
{

std::optional<std::string> SafeRelativePath(std::string_view wirePath)
{
    // A leading separator makes the path absolute, so it is refused.
    if (wirePath.empty() || wirePath.front() == '\\' || wirePath.front() == '/')
        return std::nullopt;
    // "C:..." names a drive on the system the protocol came from: never relative.
    if (wirePath.size() >= 2 && wirePath[1] == ':')
        return std::nullopt;
    std::string out;
    std::string part;
    // Ends the current part. A ".." part refuses the whole path, and empty and "." parts add
    // nothing. For example, "a\.\b//c" gives the parts a, ., b, empty and c, and the result is
    // "a/b/c".
    auto flush = [&]() -> bool {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
        {
            if (!out.empty())
                out += '/';
            out += part;
        }
        part.clear();
        return true;
    };
    for (char c : wirePath)
    {
        const auto u = static_cast<unsigned char>(c);
        // Control characters and DEL anywhere refuse the path.
        if (u < 0x20 || u == 0x7F)
            return std::nullopt;
        if (c == '\\' || c == '/')
        {
            if (!flush())
                return std::nullopt;
        }
        else
            part += c;
    }
    // The last part has no separator after it, so it is flushed here. A path made only of "." and
    // empty parts, such as "./", leaves out empty and is refused.
    if (!flush() || out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> ClientFilePath(uint8_t kind, std::string_view relativePath)
{
    const std::optional<std::string> safe = SafeRelativePath(relativePath);
    if (!safe)
        return std::nullopt;
    // Kind 1 maps to the assets folder and kind 2 to the server's package folder. Every other
    // value, including 0 and 3, maps to Saved/Etc.
    const std::string base = kind == 1 ? g_AssetsFolder : kind == 2 ? g_PackagesFolder : std::string(kSavedEtcFolder);
    return base + "/" + *safe;
}

std::optional<std::string> DepotRootFor(const std::string& assets_folder)
{
    std::string folder = assets_folder;
    // Trailing slashes are trimmed, but a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    constexpr std::string_view kAssets = "Assets";
    if (folder.size() < kAssets.size() || folder.compare(folder.size() - kAssets.size(), kAssets.size(), kAssets) != 0)
        return std::nullopt;
    const std::string root = folder.substr(0, folder.size() - kAssets.size());
    // For example, "Game/Assets/" gives "Game/". "MyAssets" would give "My", which is refused. A
    // bare "Assets" gives an empty root, which is accepted.
    if (!root.empty() && root.back() != '/')
        return std::nullopt;
    return root;
}

std::string PackagesFolderFor(uint32_t addressHash)
{
    return std::string(kSavedPackagesRoot) + "/" + std::to_string(addressHash);
}

std::string StagingFolderFor(uint32_t addressHash)
{
    // The leading underscore keeps the staging folder apart from the package folder of the same
    // hash. For hash 42 the folders are "Saved/Packages/42" and "Saved/Packages/_42".
    return std::string(kSavedPackagesRoot) + "/_" + std::to_string(addressHash);
}

} // namespace kelvo::client
