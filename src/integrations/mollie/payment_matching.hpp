// integrations — which booked invoice (or which customer) a payment that a
// payment provider reports settles. Four rules, tried in order, the first hit
// wins: an invoice booking id in the payment's metadata, a relation id in the
// metadata, an invoice number in the payment's description, and finally the
// amount and the date against the company's open receivable items. The
// matcher only reads; a database failure inside a rule counts as nothing
// found for that rule, so matching never fails a sync.
//
// The invoice found also names the receivable account its amount stands on
// (the company's debtor account pattern), so the draft settles the invoice
// where it was booked, whatever the company's chart calls its debtors.
// Thread-safety: stateless; borrows one pooled connection per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/match_result.hpp"
#include "integrations/suggested_booking.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// One payment as the provider reported it; provider-neutral.
struct PaymentMatchInput {
  std::string external_id;
  // The payment's currency code; empty counts as the company's own. In
  // another currency the amount cannot be compared with booked amounts, so
  // the amount-and-date rule is skipped.
  std::string currency;
  std::string description;  // empty when the provider gave none
  core::Decimal amount;
  // The provider's metadata object; absent (or not an object) skips the two
  // metadata rules.
  std::optional<core::json::Json> metadata;
  // A date or date-time whose first ten characters are "%Y-%m-%d"; absent
  // skips the amount-and-date rule.
  std::optional<std::string> date;
};

// Days either side of the payment date an open item's booking may lie.
inline constexpr int kPaymentMatchWindowDays = 14;
// Candidates the amount-and-date rule counts at most.
inline constexpr std::size_t kPaymentMatchMaxCandidates = 10;

MatchResult match_payment(storage::Pool& pool, std::string_view company_id,
                          const PaymentMatchInput& input);

// The first invoice-number-like token of `text`: up to four ASCII letters,
// one optional "-", "/" or "_", then digits, "-" and "/" holding at least
// three digits, 24 bytes at most ("Factuur 2024-0012" gives "2024-0012",
// "INV-2024-001 betaling" gives "INV-2024-001"). Pure; never fails.
std::optional<std::string> extract_invoice_number(std::string_view text);

// The company's reporting currency (storage::base_currency).
std::string company_base_currency(storage::Connection& conn, std::string_view company_id);

// Whether `currency` (empty: the company's) differs from `base`, ASCII case ignored.
bool is_foreign_currency(std::string_view currency, std::string_view base);

// The draft of a payment in another currency: no lines, kIssueForeignCurrency
// added, since its amounts would otherwise be read as the company's currency.
void mark_foreign_currency_draft(SuggestedBooking& draft);

}  // namespace tallvane::integrations
