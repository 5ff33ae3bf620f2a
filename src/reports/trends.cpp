/*
 * Folds loaded rows into arrays of twelve months, a list of gaps in the bookings and the headline
 * figures. The two monthly series share month_index to pick the slot and amount_or_zero to read
 * stored text, so a bad period or amount never stops a report. last_closed_period gives a period
 * number of the kind find_missing_bookings takes as its limit.
 */
#include "reports/trends.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::reports {

namespace {

core::Decimal amount_or_zero(std::string_view text) {
  auto d = core::Decimal::parse(text);
  return d ? *d : core::Decimal();
}

}  // namespace

std::size_t month_index(std::int64_t period_number) {
  // Clamping comes before the subtraction and the cast: period 0 would otherwise become -1 and
  // then a huge unsigned index. Period 14 ends up at index 11.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(period_number, 1, 12) - 1);
}

MonthlyTotals monthly_totals(const std::vector<PeriodLine>& lines, bool credit_positive) {
  MonthlyTotals totals{};
  const std::string_view adding = credit_positive ? "Credit" : "Debit";
  for (const PeriodLine& l : lines) {
    const core::Decimal amount = amount_or_zero(l.amount);
    core::Decimal& month = totals[month_index(l.period_number)];
    if (l.side == adding) {
      month += amount;
    } else {
      month -= amount;
    }
  }
  return totals;
}

TrendSelection trend_selection(std::string_view kind) {
  return {kind == "both" || kind == "revenue", kind == "both" || kind == "expense"};
}

std::vector<TrendSeries> build_monthly_trend(const std::optional<MonthlyTotals>& revenue,
                                             const std::optional<MonthlyTotals>& costs) {
  std::vector<TrendSeries> series;
  if (revenue) series.push_back({"Omzet", *revenue});
  if (costs) series.push_back({"Kosten", *costs});
  return series;
}

LiquidityTrend build_liquidity_trend(const std::vector<LiquidLine>& before,
                                     const std::vector<PeriodLine>& movements) {
  core::Decimal debit;
  core::Decimal credit;
  // An opening restates the years before it, so summing all of `before` would count those years
  // twice.
  for (const LiquidLine& l : lines_since_last_opening(before)) {
    const core::Decimal amount = amount_or_zero(core::trim(l.amount));
    if (l.side == "Debit") {
      debit += amount;
    } else if (l.side == "Credit") {
      credit += amount;
    }
  }
  MonthlyTotals moved{};
  for (const PeriodLine& l : movements) {
    const core::Decimal amount = amount_or_zero(core::trim(l.amount));
    // A period 0 line would land in January through month_index, so opening lines belong in
    // `before`, not in the movements.
    core::Decimal& month = moved[month_index(l.period_number)];
    if (l.side == "Debit") {
      month += amount;
    } else if (l.side == "Credit") {
      month -= amount;
    }
  }
  LiquidityTrend trend;
  trend.opening_balance = debit - credit;
  // With an opening of 1000, +200 in period 1 and -50 in period 2, the values are 1200, 1150 and
  // then 1150 for each later month without movements.
  core::Decimal running = trend.opening_balance;
  for (std::size_t m = 0; m < moved.size(); ++m) {
    running += moved[m];
    trend.values[m] = running;
  }
  return trend;
}

std::array<std::string_view, 12> period_month_labels(std::uint32_t start_month) {
  if (start_month < 1 || start_month > 12) start_month = 1;
  std::array<std::string_view, 12> out{};
  // For start month 4, p = 0 gives index 3 (apr), p = 9 wraps to index 0 (jan) and p = 11 gives
  // index 2 (mrt). The check above keeps a start month of 0 from wrapping in the unsigned
  // subtraction.
  for (std::size_t p = 0; p < out.size(); ++p) out[p] = kMonthLabels[(start_month - 1 + p) % 12];
  return out;
}

std::int64_t last_closed_period(std::int32_t fiscal_year, const core::Date& today,
                                std::uint32_t start_month) {
  const journal::FiscalPeriodRef now = journal::fiscal_period_for(today, start_month);
  if (fiscal_year < now.fiscal_year) return 12;
  // The current period is still running and does not count: in period 5 the answer is 4, in period
  // 1 it is 0.
  if (fiscal_year == now.fiscal_year) return std::int64_t{now.period_number} - 1;
  return 0;
}

bool compare_missing_booking_items(const MissingBookingItem& a, const MissingBookingItem& b) {
  const std::int64_t pa = a.period_number.value_or(0);
  const std::int64_t pb = b.period_number.value_or(0);
  if (pa != pb) return pa > pb;
  // std::string compares as unsigned bytes, which is byte order.
  return a.journal_type < b.journal_type;
}

std::vector<MissingBookingItem> find_missing_bookings(const std::vector<JournalPeriodCount>& rows,
                                                      std::int32_t fiscal_year,
                                                      std::int64_t last_period) {
  struct Journal {
    std::string description;
    std::string type;
    std::array<std::int64_t, 12> counts{};
  };
  // Keyed by id, so journals equal in period and type come out by id.
  std::map<std::string, Journal> journals;
  for (const JournalPeriodCount& r : rows) {
    // The lookup creates the entry even for a row without a period, which is how a journal without
    // bookings gets into the result at all.
    Journal& j = journals[r.journal_id];
    j.description = r.description.value_or("");
    j.type = r.journal_type.value_or("");
    if (r.period_number && *r.period_number >= 1 && *r.period_number <= 12) {
      // The count is assigned, not added, so this relies on one row per journal and period. Period
      // 0 is passed over, so a journal with only opening bookings counts as dormant.
      j.counts[static_cast<std::size_t>(*r.period_number - 1)] = r.tx_count;
    }
  }

  std::vector<MissingBookingItem> items;
  const std::int64_t last = std::clamp<std::int64_t>(last_period, 0, 12);
  for (const auto& [id, j] : journals) {
    // All twelve months are tested, also those after `last`: with a limit of 5, a journal booked
    // only in period 8 gives five empty months and is not dormant.
    const bool dormant =
        std::all_of(j.counts.begin(), j.counts.end(), [](std::int64_t c) { return c == 0; });
    if (dormant) {
      items.push_back(
          {MissingKind::DormantJournal, id, j.description, j.type, std::nullopt, fiscal_year});
      continue;
    }
    for (std::int64_t p = 1; p <= last; ++p) {
      if (j.counts[static_cast<std::size_t>(p - 1)] == 0) {
        items.push_back({MissingKind::EmptyMonth, id, j.description, j.type, p, fiscal_year});
      }
    }
  }
  // The comparison ignores the id, so only a stable sort keeps the map's id order among ties.
  std::stable_sort(items.begin(), items.end(), compare_missing_booking_items);
  return items;
}

// Account types are not looked at, so the caller must pass only accounts that belong in the
// result. Balances of -900, 250 and 0 give revenue 900, expenses 250 and profit 650.
ReportStats build_stats(std::int32_t fiscal_year, const std::vector<AccountTotals>& accounts,
                        std::int64_t pending_messages) {
  ReportStats stats;
  stats.fiscal_year = fiscal_year;
  for (const AccountTotals& a : accounts) {
    if (a.balance.is_negative()) {
      stats.revenue += a.balance.abs();
    } else if (a.balance.is_positive()) {
      stats.expenses += a.balance;
    }
  }
  stats.profit = stats.revenue - stats.expenses;
  stats.unbooked_transactions = pending_messages;
  return stats;
}

}  // namespace tallvane::reports
