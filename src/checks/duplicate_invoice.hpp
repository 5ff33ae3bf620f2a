// The duplicate-invoice check: an invoice of the new booking (a line's
// relation and invoice reference, both as stored) that another booking of the
// company carries on the same account and side, dated up to 365 days before
// or after it. A payment settling the invoice holds the pair on the other
// side and is no match.
#pragma once

#include "checks/booking_checks.hpp"

namespace tallvane::checks {

class DuplicateInvoiceCheck final : public Check {
 public:
  std::string_view name() const override { return "duplicate_invoice"; }
  // One warning per distinct (relation, invoice reference) with matches, in
  // the order the pairs first occur on the lines; at most 5 bookings each.
  std::vector<journal::CheckWarning> run(const journal::CheckContext& input) const override;
};

}  // namespace tallvane::checks
