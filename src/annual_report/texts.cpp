/*
 * Reads and writes a company's report texts, and copies out the default texts of a legal form
 * without using the database. The upsert begins no transaction itself, so
 * apply_annual_report_template can run it inside its own, and the texts stand or fall with the
 * sections.
 */
#include "annual_report/texts.hpp"

#include <fmt/format.h>

#include "annual_report/legal_forms.hpp"
#include "core/text.hpp"

namespace tallvane::annual_report {

storage::Result<std::vector<AnnualReportText>> list_annual_report_texts(storage::Connection& conn,
                                                                        std::string_view company) {
  auto rows =
      conn.query("SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key",
                 {std::string(company)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AnnualReportText> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.emplace_back(r.str(0), r.str(1));
  return out;
}

storage::Result<void> upsert_annual_report_text(storage::Connection& conn, std::string_view company,
                                                std::string_view key, std::string_view value) {
  // Trimming serves only this test: the key is stored as sent, so "a" and " a" are two texts.
  if (core::trim(key).empty()) {
    return std::unexpected(storage::DomainError::validation("key is required"));
  }
  // The conflict clause needs a unique index or primary key on exactly (company_id, key); SQLite
  // rejects the statement without one.
  auto r = conn.execute(R"sql(
    INSERT INTO annual_report_texts (company_id, key, value, updated_at)
    VALUES (?1, ?2, ?3, datetime('now'))
    ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')
  )sql",
                        {std::string(company), std::string(key), std::string(value)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

storage::Result<std::vector<AnnualReportText>> annual_report_text_defaults(
    std::string_view legal_form) {
  // Needed because legal_form_texts reports no error for an unknown code.
  if (!is_known_legal_form(legal_form)) {
    return std::unexpected(
        storage::DomainError::validation(fmt::format("Invalid legal_form '{}'", legal_form)));
  }
  std::vector<AnnualReportText> out;
  for (const ReportText& t : legal_form_texts(legal_form)) {
    out.emplace_back(std::string(t.key), std::string(t.value));
  }
  return out;
}

}  // namespace tallvane::annual_report
