/*
 * Maps VAT codes to and from the table `vat_codes`, with the company's id in every WHERE clause.
 * Reads go through vat_code_from_row, and a row it cannot turn into a record is an error, not a
 * gap. Both writes check the texts first and then bind the same list of six values, so their SQL
 * must agree with that list on what each placeholder number means.
 */
#include "storage/vat_codes_repo.hpp"

#include "storage/records/columns.hpp"
#include "storage/validation.hpp"

namespace tallvane::storage {

namespace {

// The order is the contract with the SQL below: ?1 and ?2 are the key, ?3 to ?6 the fields an
// update may change. The rate goes in as text, which keeps its scale.
std::vector<Value> code_values(const VatCode& c) {
  return {c.company_id,
          c.id,
          c.description,
          c.rate.to_string(),
          columns::optional_value(c.to_pay_account_id),
          columns::optional_value(c.to_claim_account_id)};
}

}  // namespace

// Tells three outcomes apart: an error when the query or the row's conversion fails, an empty
// optional when the company has no such code, and otherwise the code.
Result<std::optional<VatCode>> get_vat_code(Connection& conn, std::string_view company_id,
                                            std::string_view code_id) {
  auto row = conn.query_one("SELECT * FROM vat_codes WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(code_id)});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<VatCode>();
  auto code = vat_code_from_row(**row);
  if (!code) return fail(code.error());
  return std::optional<VatCode>(std::move(*code));
}

Result<std::vector<VatCode>> list_vat_codes(Connection& conn, std::string_view company_id) {
  auto rows = conn.query("SELECT * FROM vat_codes WHERE company_id = ?1 ORDER BY id",
                         {std::string(company_id)});
  if (!rows) return fail(rows.error());
  std::vector<VatCode> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto code = vat_code_from_row(row);
    // One row that cannot be converted fails the whole list; the codes read before it are not
    // returned.
    if (!code) return fail(code.error());
    out.push_back(std::move(*code));
  }
  return out;
}

namespace {

// Typed in or read from a CSV file: within the text bound, the accounts
// within what the audit file carries (a new code's id too, checked by the
// insert).
Result<void> check_vat_code_texts(const VatCode& code) {
  // Held to the general bound only, since updates pass here too and may carry an id longer than
  // 35.
  if (auto ok = check_text_bound("id", code.id); !ok) return ok;
  if (auto ok = check_text_bound("description", code.description); !ok) return ok;
  if (auto ok = check_text_bound("to_pay_account_id", code.to_pay_account_id, kMaxIdentifierText);
      !ok) {
    return ok;
  }
  return check_text_bound("to_claim_account_id", code.to_claim_account_id, kMaxIdentifierText);
}

}  // namespace

Result<void> insert_vat_code(Connection& conn, const VatCode& code) {
  if (auto ok = check_new_identifier("id", code.id); !ok) return ok;
  if (auto ok = check_vat_code_texts(code); !ok) return ok;
  auto r = conn.execute(R"sql(
    INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6)
  )sql",
                        code_values(code));
  if (!r) return fail(r.error());
  return {};
}

// The id serves to find the row and cannot be changed here. When no row matches, the statement
// still succeeds, so success does not show that the code exists.
Result<void> update_vat_code(Connection& conn, const VatCode& code) {
  if (auto ok = check_vat_code_texts(code); !ok) return ok;
  auto r = conn.execute(R"sql(
    UPDATE vat_codes
    SET description = ?3, rate = ?4, to_pay_account_id = ?5, to_claim_account_id = ?6
    WHERE company_id = ?1 AND id = ?2
  )sql",
                        code_values(code));
  if (!r) return fail(r.error());
  return {};
}

// As with the update, deleting a code that is not there succeeds.
Result<void> delete_vat_code(Connection& conn, std::string_view company_id,
                             std::string_view code_id) {
  auto r = conn.execute("DELETE FROM vat_codes WHERE company_id = ?1 AND id = ?2",
                        {std::string(company_id), std::string(code_id)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tallvane::storage
