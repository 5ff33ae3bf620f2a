/*
 * Converts ledger accounts to and from JSON and reads them from database rows; account balances
 * are only written. The type and three text columns of a row must be present, while category and
 * rgs_code may be absent without failing the account.
 */
#include "storage/records/ledger_account.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const LedgerAccount& r) {
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["id"] = r.id;
  j["description"] = r.description;
  j["account_type"] = std::string(to_string(r.account_type));
  core::json::set_or_null(j, "category", r.category);
  core::json::set_or_null(j, "rgs_code", r.rgs_code);
}

// Writes the three amounts as they stand; balance is not recomputed from debit and credit, so
// whoever fills the record must keep them consistent. With debit 100.00 and credit 40.00, balance
// should already hold 60.00.
void to_json(nlohmann::ordered_json& j, const AccountBalance& r) {
  j = nlohmann::ordered_json::object();
  j["account_id"] = r.account_id;
  j["description"] = r.description;
  j["account_type"] = std::string(to_string(r.account_type));
  j["debit"] = r.debit.to_string();
  j["credit"] = r.credit.to_string();
  j["balance"] = r.balance.to_string();
}

core::json::Result<LedgerAccount> read_json(core::json::Value v, core::json::Tag<LedgerAccount>) {
  LedgerAccount r;
  core::json::RecordReader reader("LedgerAccount");
  reader.required("company_id", r.company_id);
  reader.required("id", r.id);
  reader.required("description", r.description);
  reader.required("account_type", r.account_type);
  reader.optional("category", r.category);
  reader.optional("rgs_code", r.rgs_code);
  return reader.read(v, r);
}

Result<LedgerAccount> ledger_account_from_row(const Row& row) {
  auto type_text = columns::required_text(row, "account_type");
  if (!type_text) return fail(type_text.error());
  // The type is checked before the other columns, so an unknown type is the error reported even
  // when a text column is missing too.
  auto type = account_type_from(*type_text);
  if (!type) {
    return fail(DomainError::storage(fmt::format("Unknown account type in DB: {}", *type_text)));
  }
  LedgerAccount r;
  r.account_type = *type;
  for (auto [column, out] : {std::pair{"company_id", &r.company_id}, std::pair{"id", &r.id},
                             std::pair{"description", &r.description}}) {
    auto text = columns::required_text(row, column);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  // A database without these columns still gives a usable account, with both fields empty. A value
  // that is not text also ends up as nullopt.
  r.category = columns::tolerant_text(row, "category");
  r.rgs_code = columns::tolerant_text(row, "rgs_code");
  return r;
}

}  // namespace tallvane::storage
