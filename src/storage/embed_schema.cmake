# Writes a C++ source that holds every schema/NNN_*.sql file as a string
# literal in which each byte is a \x escape, so no SQL text can end the
# literal early. Run with -DSCHEMA_DIR=<dir> -DOUT=<file.cpp>.
file(GLOB scripts "${SCHEMA_DIR}/[0-9][0-9][0-9]_*.sql")
list(SORT scripts)

set(body "")
set(table "")
foreach(path IN LISTS scripts)
  get_filename_component(stem "${path}" NAME_WE)
  string(SUBSTRING "${stem}" 0 3 number)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes per source line; every byte pair becomes \xNN.
  set(escaped "")
  set(pos 0)
  while(pos LESS hex_length)
    string(SUBSTRING "${hex}" ${pos} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    string(APPEND escaped "\n    \"${chunk}\"")
    math(EXPR pos "${pos} + 64")
  endwhile()
  if(size EQUAL 0)
    set(escaped " \"\"")
  endif()
  string(APPEND body "constexpr char kScript${number}[] =${escaped};\n")
  math(EXPR number_value "1${number} - 1000")
  string(APPEND table
         "    {${number_value}, \"${stem}\", std::string_view(kScript${number}, ${size})},\n")
endforeach()

set(content "// Generated from src/storage/schema by embed_schema.cmake; do not edit.
#include \"storage/schema_scripts.hpp\"

namespace tallvane::storage {

namespace {

${body}
constexpr SchemaScript kScripts[] = {
${table}};

}  // namespace

const std::span<const SchemaScript> SCHEMA_SCRIPTS{kScripts};

}  // namespace tallvane::storage
")

# Rewrite only on change, so an unchanged schema causes no rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
