// trends — the year-by-month reports of the dashboard as plain functions of
// loaded rows: revenue and costs per month, the liquid balance at the end of
// each month, the journals and months without posted bookings, and the
// headline figures (revenue, expenses, profit, waiting mailbox messages).
// Months are the periods 1 to 12 of a fiscal year; period 0 is the opening.
// Thread-safety: stateless functions over plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "reports/account_totals.hpp"
#include "reports/liquid_balance.hpp"

namespace tallvane::reports {

// Chart labels of the twelve months, January first.
inline constexpr std::array<std::string_view, 12> kMonthLabels = {
    "jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};

// The labels of a fiscal year's twelve periods, period 1 first: the months
// from `start_month` (1 to 12; other values count as 1), "apr" … "mrt" for
// a year from April.
std::array<std::string_view, 12> period_month_labels(std::uint32_t start_month);

// One total per month, index 0 for period 1.
using MonthlyTotals = std::array<core::Decimal, 12>;

// A posted line as the monthly series read it: its period, its side
// ("Debit" or "Credit") and its amount text as stored.
struct PeriodLine {
  std::int64_t period_number = 0;
  std::string side;
  std::string amount;
};

// The index of a period's month: below 1 counts as January, above 12 as December.
std::size_t month_index(std::int64_t period_number);

// Profit-and-loss totals per month. With `credit_positive` a "Credit" line adds
// and any other line subtracts; without it a "Debit" line adds and any other
// subtracts. An amount that does not read as a decimal (white space included)
// counts as zero; a month without lines is 0.
MonthlyTotals monthly_totals(const std::vector<PeriodLine>& lines, bool credit_positive);

// ---- monthly trend ---------------------------------------------------------

// Which series a `kind` asks for: "both", "revenue" or "expense", exactly;
// any other text asks for none.
struct TrendSelection {
  bool revenue = false;
  bool costs = false;
};
TrendSelection trend_selection(std::string_view kind);

struct TrendSeries {
  std::string name;  // "Omzet" or "Kosten"
  MonthlyTotals values;
};

// Revenue first ("Omzet"), then costs ("Kosten"), each only when computed.
std::vector<TrendSeries> build_monthly_trend(const std::optional<MonthlyTotals>& revenue,
                                             const std::optional<MonthlyTotals>& costs);

// ---- liquidity trend -------------------------------------------------------

struct LiquidityTrend {
  core::Decimal opening_balance;
  // The balance at the end of each month: opening plus the months so far.
  MonthlyTotals values;
};

// `before` holds the liquid lines of the earlier years and of the year's
// opening period; of those, the lines since the last opening make up the
// opening balance (see liquid_balance.hpp). Amounts are read after trimming
// white space; one that does not read counts as zero. Debits add, credits
// subtract; lines of another side are ignored.
LiquidityTrend build_liquidity_trend(const std::vector<LiquidLine>& before,
                                     const std::vector<PeriodLine>& movements);

// ---- missing bookings ------------------------------------------------------

// One row of the count per journal and period: a journal without posted
// bookings in the year comes as one row with no period and count 0.
struct JournalPeriodCount {
  std::string journal_id;
  std::optional<std::string> description;
  std::optional<std::string> journal_type;
  std::optional<std::int64_t> period_number;
  std::int64_t tx_count = 0;
};

enum class MissingKind { EmptyMonth, DormantJournal };

struct MissingBookingItem {
  MissingKind kind = MissingKind::EmptyMonth;
  std::string journal_id;
  std::string journal_description;
  std::string journal_type;
  std::optional<std::int64_t> period_number;  // set for an empty month only
  std::int32_t year = 0;
};

// The last period that is over by `today` in a fiscal year starting in
// `start_month`: 12 for an earlier fiscal year, the period before today's for
// today's fiscal year, 0 for a later one.
std::int64_t last_closed_period(std::int32_t fiscal_year, const core::Date& today,
                                std::uint32_t start_month = 1);

// Higher period first, then journal type ascending (byte order); a dormant
// journal counts as period 0 and so comes after every empty month.
bool compare_missing_booking_items(const MissingBookingItem& a, const MissingBookingItem& b);

// Per journal: one dormant item when it has no posted booking in periods 1 to
// 12, otherwise an empty-month item for each period up to `last_period` without
// bookings. Ordered by compare_missing_booking_items; ties by journal id.
std::vector<MissingBookingItem> find_missing_bookings(const std::vector<JournalPeriodCount>& rows,
                                                      std::int32_t fiscal_year,
                                                      std::int64_t last_period);

// ---- statistics ------------------------------------------------------------

struct ReportStats {
  std::int32_t fiscal_year = 0;
  core::Decimal revenue;   // credit balances, as positive amounts
  core::Decimal expenses;  // debit balances
  core::Decimal profit;    // revenue - expenses
  std::int64_t unbooked_transactions = 0;
};

// The sign of each account's balance decides where it goes, not its number:
// a credit balance is revenue, a debit balance an expense, zero neither.
ReportStats build_stats(std::int32_t fiscal_year, const std::vector<AccountTotals>& accounts,
                        std::int64_t pending_messages);

}  // namespace tallvane::reports
