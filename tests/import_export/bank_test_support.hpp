// Small helpers for the bank reader tests: the public sample files and exact
// decimals from text.
#pragma once

#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::import_export::bank::testing {

// The bytes of a bank sample file under the repository's tests/data.
inline std::string bank_sample(std::string_view relative) {
  return tallvane::testing::read_file(std::string(TALLVANE_SOURCE_DIR) + "/tests/data/" +
                                      std::string(relative));
}

inline core::Decimal bank_dec(std::string_view text) { return core::Decimal::parse(text).value(); }

}  // namespace tallvane::import_export::bank::testing
