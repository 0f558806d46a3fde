// Resolves a file's and its folder's real paths and compares them.
#include "content/ConfinedFile.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

bool IsRegularFileInside(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path real_folder = fs::canonical(folder, error);
    if (error)
        return false;
    const fs::path real = fs::canonical(path, error);
    if (error || !fs::is_regular_file(real, error) || error)
        return false;
    std::string inside = real_folder.string();
    if (inside.empty() || inside.back() != '/')
        inside += '/';
    return real.string().compare(0, inside.size(), inside) == 0;
}
