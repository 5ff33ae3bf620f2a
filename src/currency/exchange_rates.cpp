/*
 * Keeps exchange rates as decimal text and finds the one that applies to a pair on a day. Writing
 * goes through check_exchange_rate, yet the look-up tests the text again with usable_stored_rate,
 * so a row with a bad rate counts as no rate instead of reaching a calculation. The look-up tries
 * the pair as asked, then the pair turned round, and flags the second case so that the caller can
 * round it. Failed queries come back as errors, which keeps them apart from an empty result.
 */
#include "currency/exchange_rates.hpp"

#include <cstdint>
#include <utility>

#include "core/date.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::currency {

namespace {

// The latest row of the pair on or before the day; its rate text, if any.
storage::Result<std::optional<std::string>> latest_rate_text(storage::Connection& conn,
                                                             std::string_view from,
                                                             std::string_view to,
                                                             std::string_view date) {
  // Days are compared as text, which gives calendar order as long as they are written year, month,
  // day with leading zeros: "2024-02-09" sorts before "2024-02-10".
  auto row = conn.query_one(
      "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 "
      "AND date <= ?3 ORDER BY date DESC LIMIT 1",
      {std::string(from), std::string(to), std::string(date)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

}  // namespace

bool is_rate_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::optional<core::Decimal> usable_stored_rate(std::string_view text) {
  auto rate = core::Decimal::parse(text);
  if (!rate || !rate->is_positive()) return std::nullopt;
  return *rate;
}

storage::Result<std::optional<ConversionRate>> find_conversion_rate(storage::Connection& conn,
                                                                    std::string_view from,
                                                                    std::string_view to,
                                                                    std::string_view date) {
  auto direct = latest_rate_text(conn, from, to, date);
  if (!direct) return storage::fail(std::move(direct.error()));
  if (*direct) {
    // Only the pair's latest row is tried: if its text is no usable rate, the search goes on to
    // the inverse pair, not to an older direct row.
    if (auto rate = usable_stored_rate(**direct)) {
      return std::optional<ConversionRate>(ConversionRate{*rate, false});
    }
  }
  auto inverse = latest_rate_text(conn, to, from, date);
  if (!inverse) return storage::fail(std::move(inverse.error()));
  if (!*inverse) return std::optional<ConversionRate>();
  auto stored = usable_stored_rate(**inverse);
  if (!stored) return std::optional<ConversionRate>();
  // A positive decimal is at least 10^-28, so its inverse always fits.
  auto rate = core::Decimal::from_int(1).checked_div(*stored);
  if (!rate)
    return storage::fail(storage::DomainError::validation("error.currency.amount_out_of_range"));
  // With 0.8 stored for USD to EUR, a request for EUR to USD yields 1.25 and the inverse flag.
  return std::optional<ConversionRate>(ConversionRate{*rate, true});
}

storage::Result<std::vector<ExchangeRate>> list_exchange_rates(
    storage::Connection& conn, const std::optional<std::string>& from) {
  // The first parameter switches the filter: 0 lets rows of every from-currency through, 1
  // compares them with the second, which is empty text when no currency was given.
  auto rows = conn.query(
      "SELECT id, from_currency, to_currency, rate, date FROM exchange_rates "
      "WHERE (?1 = 0 OR from_currency = ?2) ORDER BY date DESC, from_currency LIMIT 100",
      {std::int64_t{from ? 1 : 0}, from.value_or("")});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<ExchangeRate> rates;
  rates.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    rates.push_back(ExchangeRate{row.int64(0), row.str(1), row.str(2), row.str(3), row.str(4)});
  }
  return rates;
}

storage::Result<core::Decimal> check_exchange_rate(std::string_view from, std::string_view to,
                                                   std::string_view rate, std::string_view date) {
  // Checks run in the order codes, rate, day, and the first failure decides the message.
  if (!is_rate_currency_code(from) || !is_rate_currency_code(to)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_code"));
  }
  auto value = core::Decimal::parse(rate);
  if (!value || !value->is_positive()) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_rate"));
  }
  if (!core::Date::parse(date)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_date"));
  }
  return *value;
}

storage::Result<void> save_exchange_rate(storage::Connection& conn, std::string_view from,
                                         std::string_view to, std::string_view rate,
                                         std::string_view date) {
  auto value = check_exchange_rate(from, to, rate, date);
  if (!value) return storage::fail(std::move(value.error()));
  // The parsed value is written, not the typed text, so the stored rate has the decimal type's own
  // spelling.
  auto saved = conn.execute(
      "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
      "VALUES (?1, ?2, ?3, ?4)",
      {std::string(from), std::string(to), value->to_string(), std::string(date)});
  if (!saved) return storage::fail(std::move(saved.error()));
  return {};
}

}  // namespace tallvane::currency
