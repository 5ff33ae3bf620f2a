#include "report_data/forecast_data.hpp"

#include <expected>
#include <string>
#include <utility>

#include "report_data/report_loader.hpp"

namespace tallvane::report_data {

namespace rep = tallvane::reports;
using storage::Result;
using storage::Row;

Result<std::vector<rep::OpenItemLine>> load_open_item_lines(storage::Connection& conn,
                                                            std::string_view company_id) {
  auto rows = conn.query(R"(
      SELECT la.id AS account_id, tl.invoice_ref, tl.debit_credit,
             COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date
        FROM transaction_lines tl
        JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
        JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
        LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id
       WHERE tl.company_id = ?1 AND t.is_posted = 1
         AND (la.id LIKE '13%' OR la.id LIKE '16%')
         AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
         AND t.period_number <> 0
         AND (j.journal_type IS NULL OR j.journal_type <> 'Opening'))",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rep::OpenItemLine> lines;
  lines.reserve(rows->size());
  for (const Row& r : *rows) {
    Result<std::string> texts[] = {text_column(r, 0), text_column(r, 1), text_column(r, 2),
                                   text_column(r, 3)};
    for (auto& t : texts) {
      if (!t) return std::unexpected(std::move(t.error()));
    }
    auto effective = optional_text_column(r, 4);
    if (!effective) return std::unexpected(std::move(effective.error()));
    lines.push_back({std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]),
                     std::move(*texts[3]), std::move(*effective)});
  }
  return lines;
}

Result<std::vector<rep::RecurringTemplate>> load_recurring_templates(storage::Connection& conn,
                                                                     std::string_view company_id) {
  auto rows = conn.query(R"(
      SELECT id, lines, recurrence_interval, recurring_day, next_run_date
        FROM booking_templates
       WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL)",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rep::RecurringTemplate> templates;
  templates.reserve(rows->size());
  for (const Row& r : *rows) {
    auto lines = text_column(r, 1);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto interval = optional_text_column(r, 2);
    if (!interval) return std::unexpected(std::move(interval.error()));
    auto day = optional_int32_column(r, 3);
    if (!day) return std::unexpected(std::move(day.error()));
    auto next = text_column(r, 4);
    if (!next) return std::unexpected(std::move(next.error()));
    templates.push_back({std::move(*lines), std::move(*interval), *day, std::move(*next)});
  }
  return templates;
}

Result<ForecastInputs> load_forecast_inputs(storage::Connection& conn, std::string_view company_id,
                                            const core::Date& today) {
  auto snapshot = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  ForecastInputs inputs;
  auto liquid = load_liquid_lines(snapshot->conn(), company_id, {std::nullopt, today});
  if (!liquid) return std::unexpected(std::move(liquid.error()));
  inputs.liquid = std::move(*liquid);
  auto open_items = load_open_item_lines(snapshot->conn(), company_id);
  if (!open_items) return std::unexpected(std::move(open_items.error()));
  inputs.open_items = std::move(*open_items);
  auto templates = load_recurring_templates(snapshot->conn(), company_id);
  if (!templates) return std::unexpected(std::move(templates.error()));
  inputs.templates = std::move(*templates);
  return inputs;
}

}  // namespace tallvane::report_data
