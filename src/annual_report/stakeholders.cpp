/*
 * Keeps the stakeholder register in the database: validated creates, merging updates, deletes, an
 * ordered listing and an existence test. Create and update share the name, role and decimal
 * checks, but create runs them on the values after defaults, while update runs them on the merged
 * name and on the other fields only when given. Lookups by id also filter on the company, and a
 * miss becomes the same not-found error in update and delete. Update holds one immediate
 * transaction from its read to its commit; the other writes are single statements.
 */
#include "annual_report/stakeholders.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "annual_report/decimal_field.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace tallvane::annual_report {

namespace {

using storage::DomainError;
using storage::Value;

// Maps absence to SQL NULL for the nullable columns, mirroring stakeholder_from_row, which reads
// NULL back as an absent optional.
Value stakeholder_optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return storage::Null{};
}

// Looks at a trimmed view and changes nothing, so a name such as " Ann " passes and keeps its
// spaces in the table.
storage::Result<void> check_stakeholder_name(std::string_view name) {
  if (core::trim(name).empty())
    return storage::fail(DomainError::validation("error.annual_report.name_required"));
  return {};
}

DomainError stakeholder_not_found(std::string_view id) {
  return DomainError::not_found("Stakeholder", std::string(id));
}

}  // namespace

storage::Result<void> validate_stakeholder_role(std::string_view role) {
  if (std::ranges::find(STAKEHOLDER_ROLES, role) != STAKEHOLDER_ROLES.end()) return {};
  // Built only for the error text. `keys` is empty just for the first role, which therefore gets
  // no comma: "owner, partner, ...".
  std::string keys;
  for (std::string_view key : STAKEHOLDER_ROLES) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return storage::fail(DomainError::validation(
      fmt::format("Invalid stakeholder role '{}' (must be one of: {})", role, keys)));
}

// Positions must match kStakeholderColumns. A column inserted in the middle of that list shifts
// each index after it, so both have to change together.
Stakeholder stakeholder_from_row(const storage::Row& row) {
  Stakeholder s;
  s.id = row.str(0);
  s.company_id = row.str(1);
  s.name = row.str(2);
  s.role = row.str(3);
  s.share_pct = row.str(4);
  s.capital_account_id = row.text(5);
  s.current_account_id = row.text(6);
  s.interest_rate_pct = row.text(7);
  s.sort_order = row.int64(8);
  return s;
}

storage::Result<std::vector<Stakeholder>> list_stakeholders(storage::Connection& conn,
                                                            std::string_view company_id) {
  // Stakeholders created without a sort order share 0 and so fall back to name order; the id then
  // separates equal names and keeps the result repeatable.
  auto rows = conn.query(fmt::format("SELECT {} FROM stakeholders WHERE company_id = ?1 "
                                     "ORDER BY sort_order, name, id",
                                     kStakeholderColumns),
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Stakeholder> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(stakeholder_from_row(row));
  return out;
}

storage::Result<std::string> create_stakeholder(storage::Connection& conn,
                                                std::string_view company_id,
                                                const NewStakeholder& stakeholder) {
  if (auto ok = check_stakeholder_name(stakeholder.name); !ok) return std::unexpected(ok.error());
  // Defaults are filled in before the checks, so they pass through the same validation as sent
  // values. A default changed here must remain in STAKEHOLDER_ROLES, or each create without a role
  // would be refused.
  const std::string role = stakeholder.role.value_or("partner");
  if (auto ok = validate_stakeholder_role(role); !ok) return std::unexpected(ok.error());
  const std::string share = stakeholder.share_pct.value_or("100.00");
  // The parsed number is dropped: parsing serves as a check only, and the text itself is stored,
  // so "50.0" is not rewritten as "50.00". The second argument names the field being checked.
  if (auto ok = parse_decimal_field(share, "share_pct"); !ok) return std::unexpected(ok.error());
  // Because of this default a create never writes NULL interest, although the column's readers and
  // the update still allow for it.
  const std::string interest = stakeholder.interest_rate_pct.value_or("0");
  if (auto ok = parse_decimal_field(interest, "interest_rate_pct"); !ok)
    return std::unexpected(ok.error());

  // The id is made here instead of by the database, so it can be returned after the insert without
  // another query.
  std::string id = core::new_uuid_v4();
  auto inserted = conn.execute(
      "INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id, "
      "current_account_id, interest_rate_pct, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9)",
      {id, std::string(company_id), stakeholder.name, role, share,
       stakeholder_optional_text(stakeholder.capital_account_id),
       stakeholder_optional_text(stakeholder.current_account_id), interest,
       stakeholder.sort_order.value_or(0)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

storage::Result<void> update_stakeholder(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id, const StakeholderChanges& changes) {
  // Read and write in one transaction: a concurrent update of the same
  // stakeholder is not overwritten with values merged from before it, and a
  // concurrent delete leaves nothing to answer "updated" for.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto stored = conn.query_one(
      "SELECT name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct, "
      "sort_order FROM stakeholders WHERE id = ?1 AND company_id = ?2",
      {std::string(id), std::string(company_id)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return storage::fail(stakeholder_not_found(id));
  // Points into `stored` and is used until the last merge. This SELECT starts at name, so its
  // positions are two lower than in stakeholder_from_row: sort_order is 6 here and 8 there.
  const storage::Row& row = **stored;

  const std::string name = changes.name.value_or(row.str(0));
  // `ok` can be returned as it is because the check and this method share the type Result<void>;
  // create returns a string and has to rewrap the error.
  if (auto ok = check_stakeholder_name(name); !ok) return ok;
  if (changes.role) {
    if (auto ok = validate_stakeholder_role(*changes.role); !ok) return ok;
  }
  // Only a given percentage is parsed. A stored one is written back unchecked, so changing just
  // the name does not fail on an older share text.
  if (changes.share_pct) {
    if (auto ok = parse_decimal_field(*changes.share_pct, "share_pct"); !ok) return ok;
  }
  if (changes.interest_rate_pct) {
    if (auto ok = parse_decimal_field(*changes.interest_rate_pct, "interest_rate_pct"); !ok)
      return ok;
  }
  const std::string role = changes.role.value_or(row.str(1));
  const std::string share = changes.share_pct.value_or(row.str(2));
  const std::optional<std::string> capital =
      changes.capital_account_id ? changes.capital_account_id : row.text(3);
  const std::optional<std::string> current =
      changes.current_account_id ? changes.current_account_id : row.text(4);
  // Stays optional, unlike share: a stored NULL with no change given is written back as NULL and
  // does not turn into the "0" that create uses.
  const std::optional<std::string> interest =
      changes.interest_rate_pct ? changes.interest_rate_pct : row.text(5);
  const std::int64_t sort_order = changes.sort_order.value_or(row.int64(6));

  auto written = conn.execute(
      "UPDATE stakeholders SET name = ?1, role = ?2, share_pct = ?3, capital_account_id = ?4, "
      "current_account_id = ?5, interest_rate_pct = ?6, sort_order = ?7 WHERE id = ?8 AND "
      "company_id = ?9",
      {name, role, share, stakeholder_optional_text(capital), stakeholder_optional_text(current),
       stakeholder_optional_text(interest), sort_order, std::string(id), std::string(company_id)});
  if (!written) return std::unexpected(std::move(written.error()));
  // Zero updated rows is answered like a failed lookup, and the return comes before the commit.
  if (*written == 0) return storage::fail(stakeholder_not_found(id));
  return tx->commit();
}

storage::Result<void> delete_stakeholder(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id) {
  auto deleted = conn.execute("DELETE FROM stakeholders WHERE id = ?1 AND company_id = ?2",
                              {std::string(id), std::string(company_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Deleting the same id twice succeeds once; the second call matches no row and reports not
  // found.
  if (*deleted == 0) return storage::fail(stakeholder_not_found(id));
  return {};
}

storage::Result<bool> stakeholder_exists(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id) {
  auto row = conn.query_one("SELECT 1 FROM stakeholders WHERE id = ?1 AND company_id = ?2",
                            {std::string(id), std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  // A failed query has already returned above, so false here means that the query ran and found no
  // such stakeholder for the company.
  return row->has_value();
}

}  // namespace tallvane::annual_report
