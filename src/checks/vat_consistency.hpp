// The VAT-rate consistency check: the booking's VAT to pay as a whole
// percentage of its revenue (Credit lines only) against the same percentage
// over its relation's lines of the 180 days before the booking date, given at
// least 3 such bookings; 5 points or more apart is a warning.
#pragma once

#include "checks/booking_checks.hpp"

namespace tallvane::checks {

class VatConsistencyCheck final : public Check {
 public:
  std::string_view name() const override { return "vat_rate_consistency"; }
  // At most one warning.
  std::vector<journal::CheckWarning> run(const journal::CheckContext& input) const override;
};

}  // namespace tallvane::checks
