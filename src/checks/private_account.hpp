// The private-expense check: a booking that says it is private, lines on
// accounts named private, or a description naming typical private spending
// (groceries, clothing, holidays, dining). Texts are compared lower-cased
// (full Unicode), as substrings without word boundaries.
#pragma once

#include "checks/booking_checks.hpp"

namespace tallvane::checks {

class PrivateAccountCheck final : public Check {
 public:
  std::string_view name() const override { return "private_account"; }
  // The explicit warning first, then one per account named private, then the
  // category warning, which an explicit one leaves out.
  std::vector<journal::CheckWarning> run(const journal::CheckContext& input) const override;
};

}  // namespace tallvane::checks
