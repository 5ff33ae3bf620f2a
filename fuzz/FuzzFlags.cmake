# Flags of the fuzz build: clang 16 with libFuzzer's coverage hooks, ASan and
# UBSan (a UBSan report aborts, so it is a finding). The concepts level that
# libstdc++'s <expected> checks for is stated in the top CMakeLists.txt.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TALLVANE_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-Wno-unknown-warning-option
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
