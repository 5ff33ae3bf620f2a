// VatCode (BTW-code): a company's VAT code with its default rate and the
// ledger accounts for VAT payable and reclaimable. Record, JSON form and row
// reader. Thread-safety: a plain value; the functions are stateless.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

struct VatCode {
  std::string company_id;
  std::string id;  // the code itself, unique per company
  std::string description;
  core::Decimal rate;
  std::optional<std::string> to_pay_account_id;
  std::optional<std::string> to_claim_account_id;

  friend bool operator==(const VatCode&, const VatCode&) = default;
};

// The two account ids are null when absent; the rate keeps its scale ("21.00").
void to_json(nlohmann::ordered_json& j, const VatCode& r);
core::json::Result<VatCode> read_json(core::json::Value v, core::json::Tag<VatCode>);

// A `vat_codes` row: a rate that does not read is "Invalid rate: {}".
Result<VatCode> vat_code_from_row(const Row& row);

}  // namespace tallvane::storage
