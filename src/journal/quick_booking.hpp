// Quick booking: a purchase or sale from one amount that includes VAT, split
// into net and VAT on the VAT account of a VAT code with that rate, booked
// through the booking service.
// Thread-safety: stateless over the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::journal {

struct QuickBookingInput {
  bool expense = false;  // a purchase (else a sale)
  std::string amount_inc_vat;
  std::uint8_t vat_rate = 0;
  std::string date;
  std::optional<std::string> description;
  std::string category_account_id;
  std::string payment_account_id;
  std::optional<std::string> relation_id;
};

struct QuickBooked {
  std::int64_t id = 0;
  core::Decimal vat;
  core::Decimal net;
  std::optional<std::string> vat_account;  // none when no VAT was due
};

// Books the purchase (journal INKOOP) or sale (VERKOOP) for `company_id`.
// Refusals: Validation "error.quickbook.invalid_amount", ".amount_zero",
// ".vat_rate_too_high" (above 30), ".invalid_date", ".no_vat_account" (VAT
// is due but no VAT code of the rate names an account); the booking
// service's own refusals.
storage::Result<QuickBooked> quick_book(storage::Pool& pool, std::string_view company_id,
                                        const QuickBookingInput& input,
                                        std::optional<std::string> requester);

}  // namespace tallvane::journal
