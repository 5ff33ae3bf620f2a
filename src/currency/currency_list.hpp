// The installation's currency list, shared by every company: reading it,
// saving a currency (a save replaces the whole row), deleting one (never
// EUR) and switching one on or off.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::currency {

struct Currency {
  std::string code;
  std::string name;
  std::string symbol;
  std::int32_t decimals = 2;
  bool active = true;
};

// The code as a save stores it: Unicode white space trimmed, full Unicode
// upper case; none unless that is exactly three bytes.
std::optional<std::string> normalised_currency_code(std::string_view code);

// The one check a currency passes before it is stored, by hand or from a
// file: its normalised code three capitals A-Z, 0 to 4 decimals. The currency
// as it is stored, or Validation "error.currency.invalid_code" or
// "error.currency.invalid_decimals".
storage::Result<Currency> check_currency(Currency currency);

// Every currency by code.
storage::Result<std::vector<Currency>> list_currencies(storage::Connection& conn);

// Stores `currency` under its normalised code and returns that code;
// check_currency's refusals otherwise.
storage::Result<std::string> save_currency(storage::Connection& conn, Currency currency);

// Validation "error.currency.cannot_delete_base" for EUR; a code not listed
// deletes nothing and is no error.
storage::Result<void> delete_currency(storage::Connection& conn, std::string_view code);

// A code not listed changes nothing and is no error.
storage::Result<void> set_currency_active(storage::Connection& conn, std::string_view code,
                                          bool active);

}  // namespace tallvane::currency
