// The libFuzzer entry point of one target; TALLVANE_FUZZ_ENTRY names its
// function (set per executable in fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tallvane::fuzz::TALLVANE_FUZZ_ENTRY(data, size);
}
