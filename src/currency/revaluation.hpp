// Foreign-currency revaluation as plain arithmetic: the open invoice items of
// the receivable (13..) and payable (16..) accounts, grouped by account,
// relation, invoice reference and currency, valued at the rate of a reference
// date against the base value they stand at in the books. No database here:
// the caller reads the lines and looks up the rates (revaluation_posting.hpp)
// and hands them in, so the preview and the posting compute the same list.
//
// An item's booked base value includes the lines of earlier revaluations of
// that item (`adjustment` lines: base amount only), so each revaluation books
// only the change since the last one: USD 600.00 open at 548.00 books -8.00
// at 0.90, then +30.00 at 0.95, and nothing when the same rate comes again.
//
// Thread-safety: stateless functions over values.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "currency/exchange_rates.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::currency {

// One booking line that may belong to an open item.
struct RevaluationLine {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  // The item's currency: the booking's own, or for an adjustment line the
  // currency of the item it revalued.
  std::string currency;
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;
  // The stored texts; blank or unreadable text counts as 0.
  std::string amount;
  std::string base_amount;  // the amount itself when the line stores none
  // A line of an earlier revaluation: it moves the booked base value only.
  bool adjustment = false;
};

// The rate each item currency is valued at, in units of the base currency.
using RevaluationRates = std::map<std::string, core::Decimal, std::less<>>;

struct RevaluationItem {
  std::string account_id;
  std::string currency;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  core::Decimal original_amount;  // open amount in the item's currency, unrounded
  core::Decimal historical_base;  // open amount in base currency as booked, 2 decimals
  core::Decimal current_base;     // original_amount * rate, 2 decimals
  core::Decimal delta;            // current_base - historical_base

  friend bool operator==(const RevaluationItem&, const RevaluationItem&) = default;
};

// The rate an item in `currency` is valued at on a day, from the installation's
// look-up (find_conversion_rate, exchange_rates.hpp): a direct rate as
// stored; 1 / the opposite rate rounded half-even to 8 decimals.
core::Decimal revaluation_rate(const ConversionRate& found);

// The items to revalue at `rates`, ordered by account, relation, invoice
// reference and currency. Lines in `base_currency` that are not adjustments,
// and lines without an invoice reference or off the 13/16 accounts, are
// passed over. An item is left out when its open foreign amount is below
// 0.005, when its currency has no rate, or when its delta is below 0.01.
// Sums or products beyond the decimal range are the validation error
// "error.currency.amount_out_of_range".
storage::Result<std::vector<RevaluationItem>> compute_revaluation(
    std::string_view base_currency, std::span<const RevaluationLine> lines,
    const RevaluationRates& rates);

}  // namespace tallvane::currency
