# Flags of the fuzz build: clang 16 with libFuzzer's coverage hooks, ASan and
# UBSan (a UBSan report aborts, so it is a finding). clang 16 implements what
# libstdc++ 12's <expected> needs but still reports the older concepts level,
# which hides std::expected; the macro states the level the header checks for.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TALLVANE_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L -Wno-unknown-warning-option
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
