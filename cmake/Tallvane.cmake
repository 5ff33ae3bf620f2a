# Unity (jumbo) builds: each target compiles its sources in batches, so the
# heavy headers (nlohmann, Boost, gtest) are parsed and their templates
# instantiated once per batch instead of once per file. File-local names must
# therefore be unique within a target. TALLVANE_UNITY=OFF builds file by file.
option(TALLVANE_UNITY "Compile each target's sources in unity batches" ON)
set(TALLVANE_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
# Built file by file instead (the way to rebuild just the file being edited),
# each target precompiles the standard headers and nlohmann's JSON once:
# parsing them was a quarter of a file's time. Not in unity builds, where a
# batch parses them once anyway and a header per target would cost more than
# it saves.
set(TALLVANE_PRECOMPILED_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <unordered_map> <variant> <vector>
    "${PROJECT_SOURCE_DIR}/src/core/json.hpp")
function(tallvane_unity target)
  if(TALLVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TALLVANE_UNITY_BATCH})
    # In a batch every source is an included file, so GCC takes a class that
    # holds a file-local type for a header's and warns; it is not one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    target_precompile_headers(${target} PRIVATE ${TALLVANE_PRECOMPILED_HEADERS} ${ARGN})
  endif()
endfunction()

# tallvane_component(<name> [DEPS ...] [PRIVATE_DEPS ...])
# Builds src/<name>/**/*.cpp into the static library tallvane_<name>.
# Sources are globbed so adding a file needs no edit here.
function(tallvane_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(tallvane_${name} INTERFACE)
    target_include_directories(tallvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallvane_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(tallvane_${name} STATIC ${srcs})
  tallvane_unity(tallvane_${name})
  target_include_directories(tallvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tallvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The sample files of the formats the system reads and writes, with their
# licences: tests read only from the repository.
set(TALLVANE_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")

# tallvane_tests(<name> [SHARDS n] [COST seconds] [DIRS ...] [DEPS ...])
# Builds tests/<name>/**/*.cpp with the shared fixtures into tallvane_<name>_tests
# and registers it with CTest as `n` shards (GoogleTest's own sharding): each
# shard is one process that runs its share of the cases, so the per-process
# cost (sanitizer start-up, the seeded schema template) is paid once per shard
# rather than once per case. Run one case with the executable's --gtest_filter.
# With DIRS, the program is built from tests/<dir>/ for each dir named instead:
# the domain components' tests share one program, so one link and one start-up
# per shard serve them all. COST, about a shard's seconds, lets CTest start
# the long shards first (a clean clone has no timings of its own), so that the
# last to end on two cores are short ones.
function(tallvane_tests name)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "DEPS;DIRS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${name})
  endif()
  set(srcs "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(tallvane_${name}_tests ${srcs})
  tallvane_unity(tallvane_${name}_tests <gtest/gtest.h>)
  # A sanitized test program as a position-independent executable carries
  # millions of relative relocations that the loader applies, page by page,
  # at every start of every shard; linked at a fixed address it has none.
  target_link_options(tallvane_${name}_tests PRIVATE -no-pie)
  target_link_libraries(tallvane_${name}_tests PRIVATE tallvane_test_support ${ARG_DEPS}
                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(tallvane_${name}_tests PRIVATE
    TALLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALLVANE_TESTDATA_DIR="${TALLVANE_TESTDATA_DIR}"
    TALLVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}_${i} COMMAND tallvane_${name}_tests --gtest_brief=1)
    set_tests_properties(${name}_${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
      TIMEOUT 900)
    if(ARG_COST)
      set_tests_properties(${name}_${i} PROPERTIES COST ${ARG_COST})
    endif()
  endforeach()
endfunction()

# Linking the sanitized programs with GNU ld takes several times as long as
# with lld (tallvane_api_tests: about 16 s against 5 s), and every test program
# relinks whenever a library changes. lld when it is installed, else gold.
option(TALLVANE_FAST_LINKER "Link with lld, or gold, when available" ON)
if(TALLVANE_FAST_LINKER)
  find_program(TALLVANE_LLD ld.lld)
  find_program(TALLVANE_GOLD ld.gold)
  if(TALLVANE_LLD)
    add_link_options(-fuse-ld=lld)
  elseif(TALLVANE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# tallvane_domain(<name> [DEPS ...] [PRIVATE_DEPS ...])
# A domain component of the bookkeeping: a tallvane_component whose sources
# may not include headers of api/, http/ or web/ (http_client/ is allowed).
# The check runs before the component compiles, on every change to its files.
function(tallvane_domain name)
  tallvane_component(${name} ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCOMPONENT=${name} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckDomainIncludes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/CheckDomainIncludes.cmake
    COMMENT "Checking that ${name} includes nothing of the API or the HTTP server"
    VERBATIM)
  add_custom_target(tallvane_${name}_include_check DEPENDS ${stamp})
  add_dependencies(tallvane_${name} tallvane_${name}_include_check)
  # The target's declared dependencies must not name the API or the server either.
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^tallvane_(api|http|web)$")
      message(FATAL_ERROR "domain component '${name}' may not depend on ${dep}")
    endif()
  endforeach()
endfunction()
