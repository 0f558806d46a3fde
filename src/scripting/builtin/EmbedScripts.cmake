# Writes OUTPUT, a C++ source holding each file of INPUTS (a ;-list) as a string literal of
# \xNN escapes, plus a table of {file name, bytes}. Run as a script (cmake -P) by the build
# whenever a Lua text changes. Everything is constexpr, so the table is ready before any
# dynamic initialisation runs.
set(body "")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(file_name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte becomes \xNN; an escape is always followed by another backslash or the end of the
  # literal, so no escape can swallow the next character. 32 bytes per line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # (CMake's regular expressions have no {n} repetition: spell the 32 escapes out.)
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n\"" escaped "${escaped}")
  string(APPEND body "constexpr char kFile${index}[] =\n\"${escaped}\";\n")
  string(APPEND table "    {\"${file_name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  string(APPEND table "    {\"\", {}},\n")
endif()
set(content "// Generated from scripts/*.lua by EmbedScripts.cmake; do not edit.
#include \"scripting/builtin/EmbeddedFiles.h\"

namespace kelvo::scripting::builtin::detail
{
namespace
{
${body}} // namespace

constexpr EmbeddedFileEntry kEmbeddedFiles[] = {
${table}};
const std::size_t kEmbeddedFileCount = ${index};
} // namespace kelvo::scripting::builtin::detail
")
# Only touch the output when it changed, so unchanged texts cause no rebuild.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
