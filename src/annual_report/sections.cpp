/*
 * Stores, changes and lists a company's annual-report sections with SQL on the connection the
 * caller passes in. Create and update check the parent key and the label before they write, and
 * failures come back as result values that the caller has to test. Statements that address one
 * section filter on id and company together, which turns another company's id into a missing one.
 * Update and reorder open their own immediate transaction and reach the commit only when every
 * earlier step succeeded, while create and delete are single statements.
 */
#include "annual_report/sections.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace tallvane::annual_report {

// The adjacent literals join into one string: the error code, a '|', then name=route pairs
// separated by '&'. Code that splits the text relies on these marks, so a new pair needs its own
// leading '&'.
storage::DomainError no_sections_error() {
  return storage::DomainError::validation(
      "error.annual_report.no_sections|apply_template=POST /api/v1/annual-report/apply-template"
      "&assign_accounts=POST /api/v1/annual-report/auto-assign-mappings");
}

namespace {

using storage::DomainError;
using storage::Value;

// Only an absent optional becomes NULL; a present text is bound as text, whatever its length.
Value section_optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return storage::Null{};
}

// Trims for the test alone: "   " counts as blank, while " Cash " passes and is stored with its
// spaces.
bool section_label_blank(std::string_view label) { return core::trim(label).empty(); }

}  // namespace

storage::Result<void> validate_section_parent(std::string_view parent) {
  if (std::ranges::find(SECTION_PARENT_KEYS, parent) != SECTION_PARENT_KEYS.end()) return {};
  // Reached only on refusal. The separator goes in front of each key but the first, giving
  // "balance_assets, balance_liabilities, ..." with no trailing comma.
  std::string keys;
  for (std::string_view key : SECTION_PARENT_KEYS) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  return storage::fail(DomainError::validation(
      fmt::format("Invalid parent '{}' (must be one of: {})", parent, keys)));
}

// Reads by position, so the query must select kSectionColumns in that exact order. Moving a column
// there without moving the index here would fill the wrong fields.
AnnualReportSection read_section_row(const storage::Row& row) {
  AnnualReportSection section;
  section.id = row.int64(0);
  section.company_id = row.str(1);
  section.parent = row.str(2);
  section.sort_order = row.int64(3);
  section.label = row.str(4);
  section.show_detail = row.int64(5) != 0;
  section.calculated = row.int64(6) != 0;
  section.calculated_formula = row.text(7);
  return section;
}

storage::Result<std::vector<AnnualReportSection>> list_sections(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& parent) {
  // Only the constant column list is formatted into the SQL; company and parent are bound as
  // parameters.
  std::string sql =
      fmt::format("SELECT {} FROM annual_report_sections WHERE company_id = ?1", kSectionColumns);
  std::vector<Value> params{std::string(company_id)};
  if (parent) {
    // The placeholder and its value are added together, which keeps the number of parameters equal
    // to the number of markers.
    sql += " AND parent = ?2";
    params.emplace_back(*parent);
  }
  // Parents sort as text, not in the order of SECTION_PARENT_KEYS: pl_cost_of_sales, pl_expenses
  // and pl_financial all come before pl_revenue. The id settles equal sort orders, so the listing
  // is stable between calls.
  sql += " ORDER BY parent, sort_order, id";
  auto rows = conn.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AnnualReportSection> sections;
  sections.reserve(rows->size());
  for (const storage::Row& row : *rows) sections.push_back(read_section_row(row));
  return sections;
}

storage::Result<std::int64_t> create_section(storage::Connection& conn, std::string_view company_id,
                                             const NewSection& section) {
  if (auto ok = validate_section_parent(section.parent); !ok) return std::unexpected(ok.error());
  if (section_label_blank(section.label))
    return storage::fail(DomainError::validation("error.annual_report.label_required"));
  auto inserted = conn.execute(
      "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
      "calculated, calculated_formula) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {std::string(company_id), section.parent, section.sort_order, section.label,
       std::int64_t{section.show_detail ? 1 : 0}, std::int64_t{section.calculated ? 1 : 0},
       section_optional_text(section.calculated_formula)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The row id belongs to the latest insert on this connection, so no other insert may run between
  // the statement above and this read.
  return conn.last_insert_rowid();
}

storage::Result<void> update_section(storage::Connection& conn, std::string_view company_id,
                                     std::int64_t id, const SectionChanges& changes) {
  // Read and write in one transaction, so a concurrent change of the same
  // section is not overwritten with values merged from before it.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto stored = conn.query_one(
      "SELECT parent, sort_order, label, show_detail, calculated, calculated_formula "
      "FROM annual_report_sections WHERE id = ?1 AND company_id = ?2",
      {id, std::string(company_id)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Two levels are tested: the outer result tells whether the query ran, the inner optional
  // whether it found a row.
  if (!*stored)
    return storage::fail(DomainError::not_found("AnnualReportSection", std::to_string(id)));
  // Refers into `stored`, which has to outlive the merge below. Positions follow this SELECT,
  // which leaves out id and company_id: parent is 0 here but 2 in read_section_row.
  const storage::Row& row = **stored;

  if (changes.parent) {
    if (auto ok = validate_section_parent(*changes.parent); !ok) return std::unexpected(ok.error());
  }
  std::string parent = changes.parent.value_or(row.str(0));
  std::int64_t sort_order = changes.sort_order.value_or(row.int64(1));
  std::string label = changes.label.value_or(row.str(2));
  // Stored flags go back as stored; given ones as 1 or 0.
  std::int64_t show_detail = changes.show_detail ? (*changes.show_detail ? 1 : 0) : row.int64(3);
  std::int64_t calculated = changes.calculated ? (*changes.calculated ? 1 : 0) : row.int64(4);
  // Unlike the fields above, the formula may be absent on both sides; a stored NULL with no change
  // given stays NULL.
  std::optional<std::string> formula =
      changes.calculated_formula ? changes.calculated_formula : row.text(5);
  // Tests the merged label, not just a given one, so a change of sort order alone is also refused
  // when the stored label is blank.
  if (section_label_blank(label))
    return storage::fail(DomainError::validation("label is required"));

  auto written = conn.execute(
      "UPDATE annual_report_sections SET parent = ?1, sort_order = ?2, label = ?3, "
      "show_detail = ?4, calculated = ?5, calculated_formula = ?6 WHERE id = ?7 AND company_id = "
      "?8",
      {parent, sort_order, label, show_detail, calculated, section_optional_text(formula), id,
       std::string(company_id)});
  if (!written) return std::unexpected(std::move(written.error()));
  return tx->commit();
}

storage::Result<void> delete_section(storage::Connection& conn, std::string_view company_id,
                                     std::int64_t id) {
  auto deleted =
      conn.execute("DELETE FROM annual_report_sections WHERE id = ?1 AND company_id = ?2",
                   {id, std::string(company_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The statement succeeds even when it matches nothing, so the count of deleted rows is what
  // reveals an unknown id.
  if (*deleted == 0)
    return storage::fail(DomainError::not_found("AnnualReportSection", std::to_string(id)));
  return {};
}

storage::Result<void> reorder_sections(storage::Connection& conn, std::string_view company_id,
                                       const std::vector<SectionOrder>& items) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Items run in list order: {7, 1} followed by {7, 3} leaves section 7 at 3. An empty list goes
  // straight to the commit and succeeds.
  for (const SectionOrder& item : items) {
    auto written = conn.execute(
        "UPDATE annual_report_sections SET sort_order = ?1 WHERE id = ?2 AND company_id = ?3",
        {item.sort_order, item.id, std::string(company_id)});
    // Leaves before the commit, so the items already written in this loop are not committed
    // either.
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return tx->commit();
}

}  // namespace tallvane::annual_report
