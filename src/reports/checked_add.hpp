// Adding into a running total without leaving the decimal range.
// Thread-safety: stateless.
#pragma once

#include "core/decimal.hpp"
#include "core/decimal_sum.hpp"

namespace tallvane::reports {

// Adds `value` to `total`; false (total unchanged) when the exact sum leaves
// the decimal range, so a report answers an error instead of a wrong figure
// (checked_add would round off the cents of a total near the limit).
[[nodiscard]] inline bool add_to(core::Decimal& total, const core::Decimal& value) {
  auto sum = core::exact_add(total, value);
  if (!sum) return false;
  total = *sum;
  return true;
}

}  // namespace tallvane::reports
