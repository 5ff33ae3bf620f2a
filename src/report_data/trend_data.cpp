/*
 * Runs SQL over posted bookings and hands the rows to functions of the reports namespace, which do
 * the arithmetic. The two monthly readers collect period, side and amount per line into a vector
 * and total it once the query has ended. The headline figures build on the account totals of the
 * report loader instead, with a mailbox count beside them. A failed ledger or journal query passes
 * its error to the caller, so no partial list gets out.
 */
#include "report_data/trend_data.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "mailbox/mailbox_store.hpp"
#include "report_data/report_loader.hpp"

namespace tallvane::report_data {

namespace {

namespace rep = tallvane::reports;

// Waiting mailbox messages of every source.
std::int64_t pending_mailbox_messages(storage::Connection& conn, std::string_view company_id) {
  auto count = mailbox::count_pending_mailbox_messages(conn, company_id);
  if (!count) {
    core::log::get("tallvane::api")
        .warn("stats: counting pending mailbox messages failed: {}", count.error().display());
    return 0;
  }
  return *count;
}

}  // namespace

// CROSS JOIN makes SQLite read the transactions first and their lines second. Opening bookings are
// excluded by journal type, so one is left out even when its period lies between 1 and 12. The
// prefix becomes a LIKE pattern: "80" takes accounts 8000 and 8010 but not 1800.
storage::Result<rep::MonthlyTotals> monthly_profit_loss_by_prefix(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int32_t fiscal_year,
                                                                  std::string_view prefix,
                                                                  bool credit_positive) {
  std::vector<rep::PeriodLine> lines;
  // The year's bookings from their covering index, then their lines; the
  // accounts are chosen once ("+" keeps SQLite from seeking the lines of
  // each booking once per account, and the period test from choosing an
  // index that is not covering).
  auto run = conn.for_each(
      R"(
      SELECT t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount
        FROM transactions t
        CROSS JOIN transaction_lines tl
       WHERE t.company_id = ?1 AND t.is_posted = 1 AND t.fiscal_year = ?2
         AND +t.period_number BETWEEN 1 AND 12
         AND t.journal_id NOT IN (SELECT id FROM journals
                                   WHERE company_id = ?1 AND journal_type = 'Opening')
         AND tl.company_id = t.company_id AND tl.transaction_id = t.id
         AND +tl.account_id IN (SELECT id FROM ledger_accounts
                                 WHERE company_id = ?1 AND account_type = 'ProfitLoss'
                                   AND id LIKE ?3 || '%' ESCAPE '\'))",
      {std::string(company_id), std::int64_t{fiscal_year}, core::like_literal(prefix)},
      [&](const storage::Row& r) {
        // The indexes follow the SELECT list, so a change to its columns must be made here too.
        // The amount is still text at this point; monthly_totals works out the figures.
        lines.push_back({r.int64(0), r.str(1), r.str(2)});
        return true;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  return rep::monthly_totals(lines, credit_positive);
}

// Joins two reads: load_liquid_lines supplies the lines behind the starting balance, and the query
// below supplies the movements of the year itself. Period 0 stays out of the movements because it
// belongs to the opening balance, not to a month.
storage::Result<rep::LiquidityTrend> load_liquidity_trend(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          std::int32_t fiscal_year) {
  auto before = load_liquid_lines(conn, company_id, {fiscal_year, std::nullopt});
  if (!before) return std::unexpected(std::move(before.error()));

  std::vector<rep::PeriodLine> movements;
  // The two LIKE patterns must select the same accounts as is_liquid_account; if one changes
  // without the other, the trend and the forecast cover different accounts.
  auto during = conn.for_each(
      R"(
      SELECT t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount)
        FROM transactions t
        CROSS JOIN transaction_lines tl
       WHERE t.company_id = ?1 AND t.is_posted = 1 AND t.fiscal_year = ?2
         AND +t.period_number BETWEEN 1 AND 12
         AND tl.company_id = t.company_id AND tl.transaction_id = t.id
         AND +tl.account_id IN (SELECT id FROM ledger_accounts
                                 WHERE company_id = ?1 AND (id LIKE '10%' OR id LIKE '11%')))",
      {std::string(company_id), std::int64_t{fiscal_year}}, [&](const storage::Row& r) {
        movements.push_back({r.int64(0), r.str(1), r.str(2)});
        return true;
      });
  if (!during) return std::unexpected(std::move(during.error()));
  return rep::build_liquidity_trend(*before, movements);
}

// The tests on year, posting and period stand in the ON clause; in WHERE they would drop the
// journals without bookings. COUNT(t.id) skips nulls, so such a journal counts 0 and not 1. A Bank
// journal with three bookings in period 1 and two in period 4 gives two rows, an unused Cash
// journal one row. The query has no ORDER BY, so callers can't rely on the row order.
storage::Result<std::vector<rep::JournalPeriodCount>> load_journal_period_counts(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year) {
  std::vector<rep::JournalPeriodCount> rows;
  auto run = conn.for_each(
      R"(
      SELECT j.id AS journal_id, j.description, j.journal_type, t.period_number,
             COUNT(t.id) AS tx_count
        FROM journals j
        LEFT JOIN transactions t
          ON t.company_id = j.company_id AND t.journal_id = j.id AND t.fiscal_year = ?2
         AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND 12
       WHERE j.company_id = ?1 AND j.journal_type IN ('Bank', 'Purchase', 'Sales', 'Cash')
       GROUP BY j.id, t.period_number)",
      {std::string(company_id), std::int64_t{fiscal_year}}, [&](const storage::Row& r) {
        // The period column is null for a journal without bookings, so it must be read in a way
        // that keeps null apart from a number.
        rows.push_back({r.str(0), r.text(1), r.text(2), r.integer(3), r.int64(4)});
        return true;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  return rows;
}

storage::Result<rep::ReportStats> load_report_stats(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::int32_t fiscal_year) {
  // Every profit-and-loss account, all periods of the year, opening included.
  auto totals = load_account_totals(
      conn, company_id, {fiscal_year, std::nullopt, std::nullopt, std::string("ProfitLoss")});
  if (!totals) return std::unexpected(std::move(totals.error()));
  // The totals are checked first, so the mailbox is not queried when the ledger read has failed.
  return rep::build_stats(fiscal_year, *totals, pending_mailbox_messages(conn, company_id));
}

}  // namespace tallvane::report_data
