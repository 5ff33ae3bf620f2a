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
  target_include_directories(tallvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tallvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The shared sample files lie beside the checkout (../shared/testdata), or one
# level higher for a git worktree kept in a folder of worktrees.
if(NOT DEFINED TALLVANE_TESTDATA_DIR)
  set(TALLVANE_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata")
  if(NOT EXISTS "${TALLVANE_TESTDATA_DIR}" AND EXISTS "${PROJECT_SOURCE_DIR}/../../shared/testdata")
    set(TALLVANE_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../../shared/testdata")
  endif()
endif()

# tallvane_tests(<name> [DEPS ...])
# Builds tests/<name>/**/*.cpp with the shared fixtures into tallvane_<name>_tests
# and registers every GoogleTest case with CTest.
function(tallvane_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tallvane_${name}_tests ${srcs})
  target_link_libraries(tallvane_${name}_tests PRIVATE tallvane_test_support ${ARG_DEPS}
                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(tallvane_${name}_tests PRIVATE
    TALLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALLVANE_TESTDATA_DIR="${TALLVANE_TESTDATA_DIR}"
    TALLVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(tallvane_${name}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
