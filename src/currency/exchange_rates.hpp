// Exchange rates kept by the installation: one row per pair and day, meaning
// that one unit of `from_currency` is worth `rate` units of `to_currency`.
// The list, the hand entry of a rate with the checks a rate must pass before
// it is stored, and the look-up conversion and revaluation use.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::currency {

// Exactly three capitals A-Z: the form of the codes rates are kept under.
bool is_rate_currency_code(std::string_view code);

// A stored rate text as a usable rate: a plain decimal above 0. Zero, a
// negative value or text that does not read is no rate at all.
std::optional<core::Decimal> usable_stored_rate(std::string_view text);

// The rate that takes an amount in `from` to `to` on `date` (compared as
// text with the stored days): the latest usable direct rate on or before the
// date, else 1 divided by the latest usable rate of the inverse pair, to the
// full precision of the decimal type. None when neither pair has one.
struct ConversionRate {
  core::Decimal rate;
  bool inverse = false;
};
storage::Result<std::optional<ConversionRate>> find_conversion_rate(storage::Connection& conn,
                                                                    std::string_view from,
                                                                    std::string_view to,
                                                                    std::string_view date);

// A stored rate row; the rate and day as stored.
struct ExchangeRate {
  std::int64_t id = 0;
  std::string from_currency;
  std::string to_currency;
  std::string rate;
  std::string date;
};

// The latest 100 rows (by day, then currency), of one from-currency when given.
storage::Result<std::vector<ExchangeRate>> list_exchange_rates(
    storage::Connection& conn, const std::optional<std::string>& from);

// The one check a rate passes before it is stored, by hand or from a file: two
// codes of three capitals A-Z, a plain decimal above 0, a day written
// "%Y-%m-%d" that exists. The rate as it is stored, or Validation
// "error.currency.invalid_code", "error.currency.invalid_rate" or
// "error.currency.invalid_date".
storage::Result<core::Decimal> check_exchange_rate(std::string_view from, std::string_view to,
                                                   std::string_view rate, std::string_view date);

// Stores the rate of a pair on a day, replacing the day's earlier one.
// Conversion and revaluation multiply by what is stored here: only a
// positive decimal under two real codes on a real day is kept
// (check_exchange_rate's refusals otherwise).
storage::Result<void> save_exchange_rate(storage::Connection& conn, std::string_view from,
                                         std::string_view to, std::string_view rate,
                                         std::string_view date);

}  // namespace tallvane::currency
