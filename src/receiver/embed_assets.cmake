# Turns the files under INPUT_DIR into a C++ source (OUTPUT) holding a
# read-only table of name -> bytes. Run as:
#   cmake -DINPUT_DIR=... -DOUTPUT=... -DPUBLIC_HOST=... -P embed_assets.cmake
# The page's trusted public host is written into handoff.js here, so the pages
# always trust the same site as the build's receiver.
if(NOT IS_DIRECTORY "${INPUT_DIR}")
  message(FATAL_ERROR "embedded assets directory ${INPUT_DIR} is missing")
endif()

file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)

set(body "// Generated from ${INPUT_DIR} at build time; do not edit.\n#include <cstddef>\n#include <string_view>\n\n")
string(APPEND body "namespace inkrelay::receiver {\n\nstruct EmbeddedFile {\n  std::string_view name;\n  std::string_view bytes;\n};\n\nnamespace {\n")
set(entries "")
set(index 0)
set(host_line "export const PUBLIC_SITE_HOST = \"quillpost.example\";")
foreach(name IN LISTS files)
  set(source "${INPUT_DIR}/${name}")
  if(name STREQUAL "handoff.js")
    file(READ "${source}" text)
    string(FIND "${text}" "${host_line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "handoff.js no longer declares: ${host_line}")
    endif()
    string(REPLACE "${host_line}" "export const PUBLIC_SITE_HOST = \"${PUBLIC_HOST}\";" text "${text}")
    set(source "${OUTPUT}.handoff.js")
    file(WRITE "${source}" "${text}")
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const EmbeddedFile kEmbeddedFiles[];\nextern const size_t kEmbeddedFileCount;\n")
string(APPEND body "const EmbeddedFile kEmbeddedFiles[] = {\n${entries}    {\"\", std::string_view()},\n};\n")
string(APPEND body "const size_t kEmbeddedFileCount = ${index};\n\n}  // namespace inkrelay::receiver\n")

# Rewrite only on change so that dependents are not rebuilt needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
