/*
 * Pairs the one shared section table with the texts of a legal form, and writes both into a
 * company. An unknown form is refused first; one transaction then covers the count, the section
 * inserts and the text upserts. A failed step returns before the commit, so no partial layout is
 * kept.
 */
#include "annual_report/template.hpp"

#include <map>
#include <string>
#include <utility>

#include "annual_report/texts.hpp"

namespace tallvane::annual_report {

AnnualReportTemplate annual_report_template_table(std::string_view legal_form) {
  return {TEMPLATE_SECTIONS, legal_form_texts(legal_form)};
}

storage::Result<AppliedTemplate> apply_annual_report_template(storage::Connection& conn,
                                                              std::string_view company_id,
                                                              std::string_view legal_form) {
  using storage::DomainError;
  // An unknown form would still yield texts, some of them empty, and these would replace stored
  // ones.
  if (!is_known_legal_form(legal_form))
    return storage::fail(DomainError::validation(invalid_legal_form_message(legal_form)));
  const std::string company(company_id);
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto existing = conn.query_one(
      "SELECT COUNT(*) FROM annual_report_sections WHERE company_id = ?1", {company});
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Stored texts alone do not refuse the company; those under the template's keys are replaced
  // below.
  if (*existing && (**existing).int64(0) > 0)
    return storage::fail(DomainError::already_exists("AnnualReportTemplate", company));

  const AnnualReportTemplate layout = annual_report_template_table(legal_form);
  AppliedTemplate applied;
  std::map<std::string_view, std::int64_t> next_sort_order;
  for (const TemplateSection& s : layout.sections) {
    // A parent's first lookup creates a 0, so its rows get 10, 20, 30 even when rows of other
    // parents come between.
    const std::int64_t sort_order = next_sort_order[s.parent] += 10;
    storage::Value formula = storage::Null{};
    if (s.calculated_formula) formula = std::string(*s.calculated_formula);
    auto inserted = conn.execute(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
        "calculated, calculated_formula) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {company, std::string(s.parent), sort_order, std::string(s.label),
         std::int64_t{s.show_detail ? 1 : 0}, std::int64_t{s.calculated ? 1 : 0}, formula});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    ++applied.sections_created;
  }
  for (const ReportText& t : layout.texts) {
    // Uses the connection of the open transaction; a replaced text counts as created too.
    auto stored = upsert_annual_report_text(conn, company, t.key, t.value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    ++applied.texts_created;
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return applied;
}

}  // namespace tallvane::annual_report
