/*
 * Checks, stores, lists and deletes partner profit shares through the caller's connection. Share
 * and amount travel as text from input to column and back: parsing only tests them, so no rounding
 * or reformatting comes in between. The upsert alone spans two statements and therefore opens a
 * transaction; listing and deleting each run one statement. Each statement is bound to the company
 * id, so a row of another company is neither returned nor changed.
 */
#include "annual_report/profit_shares.hpp"

#include <fmt/format.h>
#include <utility>

#include "annual_report/stakeholders.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"

namespace tallvane::annual_report {

namespace {

using storage::DomainError;

// The parsed value is dropped; only success counts. Text "abc" for share_pct gives "share_pct
// 'abc' is geen geldig getal".
storage::Result<void> check_profit_share_decimal(std::string_view text, std::string_view field) {
  if (core::Decimal::parse(text)) return {};
  return storage::fail(
      DomainError::validation(fmt::format("{} '{}' is geen geldig getal", field, text)));
}

// Reads columns by position, so the indexes 0 to 5 must follow the column order of kSelect. The
// company id is not selected and comes from the caller.
ProfitShareRow profit_share_from_row(const storage::Row& row, std::string_view company_id) {
  ProfitShareRow r;
  r.id = row.int64(0);
  r.company_id = std::string(company_id);
  r.stakeholder_id = row.str(1);
  r.fiscal_year = static_cast<std::int32_t>(row.int64(2));
  r.share_pct = row.str(3);
  r.fixed_interest_amount = row.str(4);
  r.notes = row.text(5);
  return r;
}

}  // namespace

storage::Result<std::vector<ProfitShareRow>> list_profit_shares(
    storage::Connection& conn, std::string_view company_id,
    std::optional<std::int32_t> fiscal_year) {
  constexpr std::string_view kSelect =
      "SELECT id, stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes "
      "FROM partner_profit_shares WHERE company_id = ?1";
  // The bound values must match the placeholders: ?2 exists only in the text with a year.
  auto rows =
      fiscal_year
          ? conn.query(fmt::format("{} AND fiscal_year = ?2 ORDER BY stakeholder_id, id", kSelect),
                       {std::string(company_id), std::int64_t{*fiscal_year}})
          : conn.query(fmt::format("{} ORDER BY fiscal_year DESC, stakeholder_id, id", kSelect),
                       {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ProfitShareRow> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(profit_share_from_row(row, company_id));
  return out;
}

storage::Result<std::int64_t> upsert_profit_share(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const ProfitShareInput& share) {
  // Trimming serves this test only; the look-up and the insert use the id as given.
  if (core::trim(share.stakeholder_id).empty())
    return storage::fail(DomainError::validation("stakeholder_id is verplicht"));
  if (auto ok = check_profit_share_decimal(share.share_pct, "share_pct"); !ok)
    return std::unexpected(ok.error());
  // The default goes through the same check and is what gets stored, so an update without an
  // amount resets the old one to "0".
  const std::string amount = share.fixed_interest_amount.value_or("0");
  if (auto ok = check_profit_share_decimal(amount, "fixed_interest_amount"); !ok)
    return std::unexpected(ok.error());

  // The stakeholder must be the company's own, checked in the write's
  // transaction so that it cannot go between the look-up and the insert.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto own = stakeholder_exists(conn, company_id, share.stakeholder_id);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return storage::fail(DomainError::not_found("Stakeholder", share.stakeholder_id));
  // The conflict target needs a unique key on exactly these three columns. RETURNING gives the id
  // for an insert as well as an update, so no second read is needed.
  auto saved = conn.query_one(
      "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
      "fixed_interest_amount, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
      "ON CONFLICT (company_id, stakeholder_id, fiscal_year) DO UPDATE SET share_pct = "
      "excluded.share_pct, fixed_interest_amount = excluded.fixed_interest_amount, notes = "
      "excluded.notes, updated_at = datetime('now') RETURNING id",
      {std::string(company_id), share.stakeholder_id, std::int64_t{share.fiscal_year},
       share.share_pct, amount,
       share.notes ? storage::Value(*share.notes) : storage::Value(storage::Null{})});
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return storage::fail(DomainError::storage("profit share upsert returned no row"));
  // Taken before the commit, but handed out only once the commit has succeeded.
  const std::int64_t id = (*saved)->int64(0);
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return id;
}

storage::Result<void> delete_profit_share(storage::Connection& conn, std::string_view company_id,
                                          std::int64_t id) {
  // The company condition makes an id of another company delete zero rows, which ends as NotFound
  // like an unknown id.
  auto deleted = conn.execute("DELETE FROM partner_profit_shares WHERE id = ?1 AND company_id = ?2",
                              {id, std::string(company_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted == 0)
    return storage::fail(DomainError::not_found("ProfitShare", std::to_string(id)));
  return {};
}

}  // namespace tallvane::annual_report
