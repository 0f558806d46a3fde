// Internal: the table the build generates from scripts/*.lua (see EmbedScripts.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::scripting::builtin::detail
{
struct EmbeddedFileEntry
{
    std::string_view file_name;
    std::string_view bytes;
};
extern const EmbeddedFileEntry kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
} // namespace kelvo::scripting::builtin::detail
