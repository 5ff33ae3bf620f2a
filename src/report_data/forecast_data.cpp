/*
 * Streams database rows into the forecast tally and returns the recurring templates as a list. The
 * combined loader opens one transaction and runs the liquid lines, the open items and the
 * templates through it in that order, stopping at the first error. Column values are checked for
 * their type before use, and a bad one ends the load with an error.
 */
#include "report_data/forecast_data.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "report_data/report_loader.hpp"

namespace tallvane::report_data {

namespace rep = tallvane::reports;
using storage::Result;
using storage::Row;

Result<void> add_open_item_lines(storage::Connection& conn, std::string_view company_id,
                                 rep::LiquidityForecastTally& tally) {
  // In the order of the reference index, so that the lines of one reference
  // come together and the tally holds one reference's items at a time: the
  // lines held whole took about 150 bytes a line for an answer of a few weeks.
  std::optional<std::string> reference;
  // The row callback can only answer whether to go on, so a column error is carried out through
  // this variable.
  std::optional<storage::DomainError> failed;
  // In SQLite, CROSS JOIN fixes the join order, so the lines are walked along the named index and
  // each booking is looked up from its line. INDEXED BY makes the statement fail if that index is
  // gone, instead of choosing another plan. A booking without a journal passes the journal test
  // through its IS NULL branch.
  auto ran = conn.for_each(R"(
      SELECT la.id AS account_id, tl.invoice_ref, tl.debit_credit,
             COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date
        FROM transaction_lines tl INDEXED BY idx_tl_invoice_ref
        CROSS JOIN transactions t
        JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
        LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id
       WHERE tl.company_id = ?1 AND t.company_id = tl.company_id AND t.id = tl.transaction_id
         AND t.is_posted = 1
         AND (la.id LIKE '13%' OR la.id LIKE '16%')
         AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
         AND t.period_number <> 0
         AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')
       ORDER BY tl.invoice_ref)",
                           {std::string(company_id)}, [&](const Row& r) {
                             Result<std::string> texts[] = {text_column(r, 0), text_column(r, 1),
                                                            text_column(r, 2), text_column(r, 3)};
                             for (auto& t : texts) {
                               if (!t) {
                                 failed = std::move(t.error());
                                 return false;
                               }
                             }
                             // A null date is valid and reaches the tally as nullopt; only a value
                             // of another type is an error.
                             auto effective = optional_text_column(r, 4);
                             if (!effective) {
                               failed = std::move(effective.error());
                               return false;
                             }
                             // The reference starts unset, so the first row also counts as a
                             // change. For rows A, A, B the placing runs before the first A and
                             // before B; no call here follows the last row.
                             if (reference != *texts[1]) {
                               tally.place_open_items();
                               reference = *texts[1];
                             }
                             // The views passed point into locals of this callback and end with
                             // it.
                             tally.add_open_item_line(
                                 *texts[0], *texts[1], *texts[2], *texts[3],
                                 *effective ? std::optional<std::string_view>(**effective)
                                            : std::nullopt);
                             return true;
                           });
  // Looked at before ran, so the column error is reported whatever for_each returns for a scan
  // stopped early.
  if (failed) return storage::fail(std::move(*failed));
  return ran;
}

// One unreadable row fails the whole load, and no partial list is returned. Interval and day may
// be null, while the next run date is read as required because the statement filters out nulls.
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

// On an error the tally may already hold some of the lines, so its contents are not a complete
// forecast.
Result<std::vector<rep::RecurringTemplate>> add_forecast_inputs(
    storage::Connection& conn, std::string_view company_id, const core::Date& today,
    rep::LiquidityForecastTally& tally) {
  // A deferred transaction starts its read at the first select, and the later selects then see the
  // same state. It has to stay open until the templates are read, which is why that call is made
  // inside the return statement.
  auto snapshot = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // No fiscal year limit is given, only the date, and a line dated today is included.
  auto liquid = for_each_liquid_line(snapshot->conn(), company_id, {std::nullopt, today},
                                     [&](rep::LiquidLine&& l) { tally.add_liquid_line(l); });
  if (!liquid) return std::unexpected(std::move(liquid.error()));
  auto open_items = add_open_item_lines(snapshot->conn(), company_id, tally);
  if (!open_items) return std::unexpected(std::move(open_items.error()));
  return load_recurring_templates(snapshot->conn(), company_id);
}

}  // namespace tallvane::report_data
