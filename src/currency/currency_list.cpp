/*
 * Reads and changes rows of the currencies table through the caller's connection. A save runs
 * check_currency first, which normalises the code and tests it together with the decimals, so the
 * row and the returned code share one form. Deleting and switching take the code as given, without
 * normalising it.
 */
#include "currency/currency_list.hpp"

#include <utility>

#include "core/text.hpp"
#include "currency/exchange_rates.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::currency {

std::optional<std::string> normalised_currency_code(std::string_view code) {
  std::string out = core::to_uppercase(core::trim(code));
  // The size counts bytes, so a lone "€" with its three UTF-8 bytes passes; check_currency
  // therefore tests the letters as well.
  if (out.size() != 3) return std::nullopt;
  return out;
}

storage::Result<std::vector<Currency>> list_currencies(storage::Connection& conn) {
  auto rows =
      conn.query("SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<Currency> currencies;
  currencies.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Columns are read by position and must follow the order of the SELECT list; a non-zero active
    // counts as on.
    currencies.push_back(Currency{row.str(0), row.str(1), row.str(2),
                                  static_cast<std::int32_t>(row.int64(3)), row.int64(4) != 0});
  }
  return currencies;
}

storage::Result<Currency> check_currency(Currency currency) {
  auto code = normalised_currency_code(currency.code);
  if (!code || !is_rate_currency_code(*code)) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_code"));
  }
  if (currency.decimals < 0 || currency.decimals > 4) {
    return storage::fail(storage::DomainError::validation("error.currency.invalid_decimals"));
  }
  currency.code = std::move(*code);
  return currency;
}

storage::Result<std::string> save_currency(storage::Connection& conn, Currency currency) {
  auto checked = check_currency(std::move(currency));
  if (!checked) return storage::fail(std::move(checked.error()));
  // The code goes in without a move because it is returned once the insert has succeeded, while
  // name and symbol are not needed again.
  auto saved = conn.execute(
      "INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {checked->code, std::move(checked->name), std::move(checked->symbol),
       std::int64_t{checked->decimals}, std::int64_t{checked->active ? 1 : 0}});
  if (!saved) return storage::fail(std::move(saved.error()));
  return std::move(checked->code);
}

storage::Result<void> delete_currency(storage::Connection& conn, std::string_view code) {
  if (code == "EUR") {
    return storage::fail(storage::DomainError::validation("error.currency.cannot_delete_base"));
  }
  auto deleted = conn.execute("DELETE FROM currencies WHERE code = ?1", {std::string(code)});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  return {};
}

storage::Result<void> set_currency_active(storage::Connection& conn, std::string_view code,
                                          bool active) {
  // Only the statement's error is looked at, not how many rows it changed, which is why an
  // unlisted code succeeds.
  auto changed = conn.execute("UPDATE currencies SET active = ?1 WHERE code = ?2",
                              {std::int64_t{active ? 1 : 0}, std::string(code)});
  if (!changed) return storage::fail(std::move(changed.error()));
  return {};
}

}  // namespace tallvane::currency
