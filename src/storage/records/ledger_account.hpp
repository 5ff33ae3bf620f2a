// LedgerAccount (grootboekrekening) and AccountBalance (the totals of one
// account): records, JSON forms and the account row reader.
// Thread-safety: plain values; the functions are stateless.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "storage/db.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::storage {

struct LedgerAccount {
  std::string company_id;
  std::string id;  // account number, unique per company
  std::string description;
  AccountType account_type = AccountType::Balance;
  std::optional<std::string> category;  // free sub-grouping for reports
  std::optional<std::string> rgs_code;  // Dutch reference chart code

  friend bool operator==(const LedgerAccount&, const LedgerAccount&) = default;
};

struct AccountBalance {
  std::string account_id;
  std::string description;
  AccountType account_type = AccountType::Balance;
  core::Decimal debit;
  core::Decimal credit;
  core::Decimal balance;  // debit - credit, whatever the account type

  friend bool operator==(const AccountBalance&, const AccountBalance&) = default;
};

// `category` and `rgs_code` are written as null when absent.
void to_json(nlohmann::ordered_json& j, const LedgerAccount& r);
void to_json(nlohmann::ordered_json& j, const AccountBalance& r);
core::json::Result<LedgerAccount> read_json(core::json::Value v, core::json::Tag<LedgerAccount>);

// A `ledger_accounts` row; an account_type that is no variant name is the
// Storage error "Unknown account type in DB: {}". category and rgs_code came
// with a later migration and are read tolerantly.
Result<LedgerAccount> ledger_account_from_row(const Row& row);

}  // namespace tallvane::storage
