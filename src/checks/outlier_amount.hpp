// The outlier-amount check: a line at least ten times, or at most a tenth of,
// what its relation usually gets on the same account and side (the upper
// median of the amounts of the 365 days before the booking date, at least 5
// of them), with the amount shifted by one decimal place as the suggestion.
#pragma once

#include <vector>

#include "checks/booking_checks.hpp"

namespace tallvane::checks {

class OutlierAmountCheck final : public Check {
 public:
  std::string_view name() const override { return "outlier_amount"; }
  // At most one warning per line with a relation and a non-zero amount, in
  // line order.
  std::vector<journal::CheckWarning> run(const journal::CheckContext& input) const override;
};

}  // namespace tallvane::checks
