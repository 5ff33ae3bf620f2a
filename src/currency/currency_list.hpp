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

// Every currency by code.
storage::Result<std::vector<Currency>> list_currencies(storage::Connection& conn);

// Stores `currency` under its normalised code and returns that code;
// Validation "error.currency.invalid_code" when it has none.
storage::Result<std::string> save_currency(storage::Connection& conn, Currency currency);

// Validation "error.currency.cannot_delete_base" for EUR; a code not listed
// deletes nothing and is no error.
storage::Result<void> delete_currency(storage::Connection& conn, std::string_view code);

// A code not listed changes nothing and is no error.
storage::Result<void> set_currency_active(storage::Connection& conn, std::string_view code,
                                          bool active);

}  // namespace tallvane::currency
