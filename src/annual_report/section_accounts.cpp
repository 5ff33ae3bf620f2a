/*
 * Keeps the rows that place a ledger account in a report section, so that within one company an
 * account stands in at most one section. Both placing functions refuse blank account ids before
 * they open a transaction, then check that the section belongs to the company, remove the
 * account's other placements and write the new row. The removal and the write must commit
 * together, because a removal alone would drop the account from the report. Listing and deleting
 * are single statements that filter on the company themselves.
 */
#include "annual_report/section_accounts.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text.hpp"

namespace tallvane::annual_report {

namespace {

using storage::DomainError;
using storage::Value;

// The conflict branch replaces only caption and position. `add_section_account` relies on it when
// the account already stands in the target section; `bulk_map_section_accounts` has deleted that
// row by then.
constexpr std::string_view kPlaceSectionAccountSql =
    "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sub_label, "
    "sort_order) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(section_id, account_id) DO UPDATE SET "
    "sub_label = excluded.sub_label, sort_order = excluded.sort_order";

// Trimming serves the test only: " 4000 " passes and is stored with its spaces, while "   " is
// refused.
storage::Result<void> refuse_blank_mapped_account(std::string_view account_id) {
  if (core::trim(account_id).empty())
    return storage::fail(DomainError::validation("account_id is required"));
  return {};
}

// Keeps a failed query (error) apart from a section that does not exist or belongs to another
// company (false), so that only the latter becomes NotFound.
storage::Result<bool> mapping_section_of_company(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 std::int64_t section_id) {
  auto row =
      conn.query_one("SELECT id FROM annual_report_sections WHERE id = ?1 AND company_id = ?2",
                     {section_id, std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

// Must run inside the caller's write transaction, otherwise the section could disappear between
// this check and the insert.
storage::Result<void> require_mapping_section(storage::Connection& conn,
                                              std::string_view company_id,
                                              std::int64_t section_id) {
  auto found = mapping_section_of_company(conn, company_id, section_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return storage::fail(DomainError::not_found("AnnualReportSection", std::to_string(section_id)));
  return {};
}

storage::Result<void> insert_placement(storage::Connection& conn,
                                       const SectionAccountPlacement& p) {
  // Starts as NULL so that an absent caption differs from an empty one, which is stored as empty
  // text.
  Value sub_label = storage::Null{};
  if (p.sub_label) sub_label = *p.sub_label;
  auto written = conn.execute(kPlaceSectionAccountSql, {p.section_id, p.company_id, p.account_id,
                                                        sub_label, p.sort_order.value_or(0)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

storage::Result<std::vector<SectionAccount>> list_section_accounts(storage::Connection& conn,
                                                                   std::string_view company_id,
                                                                   std::int64_t section_id) {
  // The company condition makes another company's section give an empty list instead of its rows.
  // Account id breaks ties, so rows that share a sort order keep a fixed sequence.
  auto rows = conn.query(
      "SELECT section_id, company_id, account_id, sub_label, sort_order FROM "
      "annual_report_section_accounts WHERE section_id = ?1 AND company_id = ?2 "
      "ORDER BY sort_order, account_id",
      {section_id, std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SectionAccount> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows)
    out.push_back({r.int64(0), r.str(1), r.str(2), r.text(3), r.int64(4)});
  return out;
}

storage::Result<void> add_section_account(storage::Connection& conn,
                                          const SectionAccountPlacement& placement) {
  if (auto ok = refuse_blank_mapped_account(placement.account_id); !ok) return ok;
  // The section check, the removal from other sections and the insert share
  // one write transaction: a section deleted meanwhile cannot take the row.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ok = require_mapping_section(conn, placement.company_id, placement.section_id); !ok)
    return ok;
  // Spares the row in the target section, which the upsert then updates in place. With account
  // 4000 in sections 1 and 2 and a placement in 2, only the row in 1 goes.
  auto moved = conn.execute(
      "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2 AND "
      "section_id <> ?3",
      {placement.company_id, placement.account_id, placement.section_id});
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (auto ok = insert_placement(conn, placement); !ok) return ok;
  return tx->commit();
}

storage::Result<std::int64_t> bulk_map_section_accounts(
    storage::Connection& conn, const std::vector<SectionAccountPlacement>& placements) {
  // Checks the whole list first, so a blank id at the end costs no write lock and no work to undo.
  for (const SectionAccountPlacement& p : placements) {
    if (auto ok = refuse_blank_mapped_account(p.account_id); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t count = 0;
  for (const SectionAccountPlacement& p : placements) {
    if (auto ok = require_mapping_section(conn, p.company_id, p.section_id); !ok)
      return std::unexpected(std::move(ok.error()));
    // Clears the target section too, including rows written earlier in this loop. Placing 4000 in
    // section 1 and then in section 2 leaves it only in 2, yet the count returned is 2.
    auto cleared = conn.execute(
        "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2",
        {p.company_id, p.account_id});
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    if (auto ok = insert_placement(conn, p); !ok) return std::unexpected(std::move(ok.error()));
    ++count;
  }
  // Every earlier return leaves the transaction uncommitted, so one unknown section discards the
  // placements already written.
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return count;
}

storage::Result<void> delete_section_account(storage::Connection& conn, std::string_view company_id,
                                             std::int64_t section_id, std::string_view account_id) {
  auto deleted = conn.execute(
      "DELETE FROM annual_report_section_accounts WHERE section_id = ?1 AND account_id = ?2 AND "
      "company_id = ?3",
      {section_id, std::string(account_id), std::string(company_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Zero rows also covers a mapping that exists under another company, so the caller cannot tell
  // that case from a missing one.
  if (*deleted == 0)
    return storage::fail(DomainError::not_found("AnnualReportSectionAccount",
                                                fmt::format("{}/{}", section_id, account_id)));
  return {};
}

}  // namespace tallvane::annual_report
