# Writes a C++ source that holds every builtin/*.json file as a string literal
# of \x escapes (so no byte of a template can end the literal) and defines
# coa::builtin_template_files() over them, sorted by file name.
# Run with -DTEMPLATE_DIR=<dir> -DOUT=<file.cpp>.
file(GLOB files "${TEMPLATE_DIR}/*.json")
list(SORT files)

set(body "")
set(table "")
set(n 0)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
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
  string(APPEND body "constexpr char kFile${n}[] =${escaped};\n")
  string(APPEND table "      {\"${name}\", std::string_view(kFile${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(content "// Generated from src/ledger/coa_templates by embed_templates.cmake; do not edit.
#include \"ledger/coa_template_format.hpp\"

namespace tallvane::ledger::coa {

namespace {

${body}
}  // namespace

std::vector<TemplateFile> builtin_template_files() {
  return {
${table}  };
}

}  // namespace tallvane::ledger::coa
")

if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
