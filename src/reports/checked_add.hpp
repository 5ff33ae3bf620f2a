// Adding into a running total without leaving the decimal range.
// Thread-safety: stateless.
#pragma once

#include "core/decimal.hpp"

namespace tallvane::reports {

// Adds `value` to `total`; false (total unchanged) when the sum leaves the
// decimal range, so a report answers an error instead of a wrong figure.
[[nodiscard]] inline bool add_to(core::Decimal& total, const core::Decimal& value) {
  auto sum = total.checked_add(value);
  if (!sum) return false;
  total = *sum;
  return true;
}

}  // namespace tallvane::reports
