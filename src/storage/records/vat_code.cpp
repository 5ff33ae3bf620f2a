/*
 * Converts VAT codes between records, JSON and database rows. The rate is an exact decimal that
 * travels as text and is parsed on the way in, and the row reader returns the first error it meets
 * instead of a partly filled record.
 */
#include "storage/records/vat_code.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const VatCode& r) {
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["id"] = r.id;
  j["description"] = r.description;
  j["rate"] = r.rate.to_string();
  // The key is written even without an account, with null as its value.
  core::json::set_or_null(j, "to_pay_account_id", r.to_pay_account_id);
  core::json::set_or_null(j, "to_claim_account_id", r.to_claim_account_id);
}

core::json::Result<VatCode> read_json(core::json::Value v, core::json::Tag<VatCode>) {
  VatCode r;
  core::json::RecordReader reader("VatCode");
  reader.required("company_id", r.company_id);
  reader.required("id", r.id);
  reader.required("description", r.description);
  reader.required("rate", r.rate);
  reader.optional("to_pay_account_id", r.to_pay_account_id);
  reader.optional("to_claim_account_id", r.to_claim_account_id);
  return reader.read(v, r);
}

Result<VatCode> vat_code_from_row(const Row& row) {
  // The rate is read and parsed before the record is built, so a bad rate is reported ahead of a
  // problem in another column.
  auto rate_text = columns::required_text(row, "rate");
  if (!rate_text) return fail(rate_text.error());
  auto rate = core::Decimal::parse(*rate_text);
  if (!rate) return fail(DomainError::storage(fmt::format("Invalid rate: {}", rate.error())));
  VatCode r;
  r.rate = *rate;
  // These three are plain required texts and share a loop; the pointers lead into r, which
  // outlives it.
  for (auto [column, out] : {std::pair{"company_id", &r.company_id}, std::pair{"id", &r.id},
                             std::pair{"description", &r.description}}) {
    auto text = columns::required_text(row, column);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  // An absent account is a normal result and leaves the member empty; only a failed read of the
  // column is an error.
  auto to_pay = columns::optional_text(row, "to_pay_account_id");
  if (!to_pay) return fail(to_pay.error());
  r.to_pay_account_id = std::move(*to_pay);
  auto to_claim = columns::optional_text(row, "to_claim_account_id");
  if (!to_claim) return fail(to_claim.error());
  r.to_claim_account_id = std::move(*to_claim);
  return r;
}

}  // namespace tallvane::storage
