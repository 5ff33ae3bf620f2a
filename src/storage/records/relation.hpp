// Relation (customer or supplier) with its Address values and BankAccount
// list: records, JSON forms and row readers.
// Thread-safety: plain values; the functions are stateless.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

struct Address {
  std::string street;
  std::string city;
  std::string postal_code;
  std::string country;

  friend bool operator==(const Address&, const Address&) = default;
};

struct BankAccount {
  std::string account_nr;  // IBAN or other
  std::optional<std::string> bank_id;

  friend bool operator==(const BankAccount&, const BankAccount&) = default;
};

struct Relation {
  std::string company_id;
  std::string id;  // relation code, unique per company
  std::string name;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> commerce_nr;
  std::string tax_registration_country = "NL";
  std::optional<std::string> tax_ident;
  Address street_address;
  std::optional<Address> postal_address;
  std::vector<BankAccount> bank_accounts;

  friend bool operator==(const Relation&, const Relation&) = default;
};

// Every optional member is written, as null when absent; `bank_accounts`
// always, as [] when empty.
void to_json(nlohmann::ordered_json& j, const Address& r);
void to_json(nlohmann::ordered_json& j, const BankAccount& r);
void to_json(nlohmann::ordered_json& j, const Relation& r);
core::json::Result<Address> read_json(core::json::Value v, core::json::Tag<Address>);
core::json::Result<BankAccount> read_json(core::json::Value v, core::json::Tag<BankAccount>);
core::json::Result<Relation> read_json(core::json::Value v, core::json::Tag<Relation>);

// A `relations` row; `bank_accounts` stays empty. The postal address is
// present exactly when postal_address_street is not NULL (its other NULL
// columns then read as empty texts).
Result<Relation> relation_from_row(const Row& row);
// `relation_bank_accounts` rows (account_nr, bank_id), in the order given.
Result<std::vector<BankAccount>> bank_accounts_from_rows(const std::vector<Row>& rows);
Result<BankAccount> bank_account_from_row(const Row& row);

}  // namespace tallvane::storage
