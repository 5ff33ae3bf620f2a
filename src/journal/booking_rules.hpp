// The rules the booking roads share, as plain functions over a connection:
// base-currency conversion, the duplicate warning's candidate search and the
// VAT split of an amount that includes VAT. The booking service runs the
// first two; the roads that build a booking from an amount use the split.
// Thread-safety: stateless functions; each takes the connection its caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// Settles the currency fields of `transaction` in place. In the base currency
// of the booking's company (storage::base_currency), or without a
// currency, the currency, rate and base amounts are cleared. Otherwise the
// rate is the booking's own, else the latest stored direct rate on or before
// the booking date, else 1 / the latest opposite rate rounded to 8 decimals;
// every line without a base amount gets amount * rate rounded to 2 decimals,
// and the rounding difference between the sides goes to one line: with every
// base amount computed, each side is brought to the booking's total * rate
// rounded to 2 decimals; with one side's base amounts all given, the other
// side is brought to that side's total; in both cases on the side's largest
// computed line (the first of equals), and by at most a cent per computed line.
// A missing rate, a stored rate that does not read and an opposite rate of 0
// are "error.currency.rate_not_found|currency=..&date=..". On failure the
// booking is left unchanged.
storage::Result<void> convert_to_base_currency(storage::Connection& conn,
                                               storage::Transaction& transaction);

struct DuplicateCandidate {
  std::int64_t id = 0;
  std::string date;
  std::string description;
  std::string journal_id;
  std::string amount;  // the new booking's Debit total
};
void to_json(nlohmann::ordered_json& j, const DuplicateCandidate& c);

// Up to three earlier bookings of the company within three days of the
// booking's date that have a Debit line on the account of its largest Debit
// line with that amount text, and the same Debit total. A booking whose Debit
// total is zero has none.
storage::Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(
    storage::Connection& conn, std::string_view company_id,
    const storage::Transaction& transaction);

inline constexpr std::string_view kDuplicateMessage =
    "Lijkt op een eerdere boeking \xE2\x80\x94 bevestig om toch op te slaan";

// The highest VAT percentage a booking road accepts.
inline constexpr std::uint8_t kMaxVatRate = 100;

// (VAT, net) of a gross amount that includes `rate` percent VAT: VAT = gross *
// rate / (100 + rate) rounded half-even to 2 decimals, net = gross - VAT
// rounded the same way; at rate 0 the VAT is 0 and the net the gross. None
// when the rate is above kMaxVatRate or the product leaves the decimal range.
std::optional<std::pair<core::Decimal, core::Decimal>> split_vat_inclusive(
    const core::Decimal& gross, std::uint8_t rate);

}  // namespace tallvane::journal
