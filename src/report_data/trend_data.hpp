// trend data — what the dashboard's reports read: the profit-and-loss totals
// per month of an account range, the liquid balance per month, the bookings
// per journal and month, and the headline figures of a year.
// Thread-safety: uses the connection it is given, one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "reports/trends.hpp"
#include "storage/db.hpp"

namespace tallvane::report_data {

// The profit-and-loss totals of periods 1 to 12 of `fiscal_year` on the
// `ProfitLoss` accounts whose number begins with `prefix` (taken literally:
// "%" and "_" in it match only themselves), over posted lines outside
// opening journals, each at its base-currency amount. With `credit_positive`
// credits add and debits subtract; otherwise the reverse. An amount that does
// not read counts as zero. Failure: Storage with the database's text.
storage::Result<tallvane::reports::MonthlyTotals> monthly_profit_loss_by_prefix(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year,
    std::string_view prefix, bool credit_positive);

// The liquid balance (cash and bank: accounts beginning with 10 or 11) at the
// end of each month of `fiscal_year`, from its opening balance by the rule of
// reports/liquid_balance.hpp.
storage::Result<tallvane::reports::LiquidityTrend> load_liquidity_trend(storage::Connection& conn,
                                                                        std::string_view company_id,
                                                                        std::int32_t fiscal_year);

// The posted bookings of periods 1 to 12 per Bank, Purchase, Sales and Cash
// journal and period; a journal without any comes once with no period.
storage::Result<std::vector<tallvane::reports::JournalPeriodCount>> load_journal_period_counts(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year);

// The headline figures of `fiscal_year`: revenue, expenses and profit over
// every profit-and-loss account (all periods, opening included) and the
// mailbox messages waiting. The waiting count is informative: a failed count
// is logged and shown as 0.
storage::Result<tallvane::reports::ReportStats> load_report_stats(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int32_t fiscal_year);

}  // namespace tallvane::report_data
