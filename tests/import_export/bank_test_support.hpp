// Small helpers for the bank reader tests: the public sample files and exact
// decimals from text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::import_export::bank::testing {

// The bytes of a bank sample file under the repository's tests/data.
inline std::string bank_sample(std::string_view relative) {
  return tallvane::testing::read_file(std::string(TALLVANE_SOURCE_DIR) + "/tests/data/" +
                                      std::string(relative));
}

// The description titles of a built-in profile, from its stored JSON array.
inline std::vector<std::string> builtin_description_titles(std::string_view stored) {
  if (stored.empty()) return {};
  return nlohmann::json::parse(stored).get<std::vector<std::string>>();
}

inline core::Decimal bank_dec(std::string_view text) { return core::Decimal::parse(text).value(); }

}  // namespace tallvane::import_export::bank::testing
