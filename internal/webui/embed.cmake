# Writes a C++ source that builds every file under ROOT into the executable as the tree returned
# by files_NAME(), each under "NAME/" followed by its path below ROOT.
#   cmake -DROOT=<folder> -DNAME=<name> -DOUT=<file.cpp> -P embed.cmake
# Files and folders whose names begin with "." are left out. The bytes become string literals of
# hexadecimal escapes, 32 bytes a line.

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  if(name MATCHES "(^|/)\\.")
    continue()
  endif()
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  file(READ "${ROOT}/${name}" hex HEX)
  file(SIZE "${ROOT}/${name}" size)
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n    \"" hex "${hex}")
  string(APPEND body "// ${NAME}/${cname}, ${size} bytes\nconst char kFile${i}[] =\n    \"${hex}\";\n\n")
  string(APPEND table "      {\"${NAME}/${cname}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from internal/webui/${NAME}/ by internal/webui/embed.cmake at build time; do not edit.

#include \"internal/webui/files.h\"

namespace veltrane::webui {
namespace {

${body}}  // namespace

const FileTree& files_${NAME}() {
  static const FileTree tree({
${table}  });
  return tree;
}

}  // namespace veltrane::webui
")

# Rewrite only on change, so an unchanged set does not rebuild anything.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
