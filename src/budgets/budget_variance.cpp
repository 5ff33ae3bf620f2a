/*
 * Builds a year's budget report in memory from separate reads: the budget amounts, the chart's
 * accounts, the posted bookings and their lines. Each chart account gets a slot number that
 * indexes its description, its twelve sums and its counted flag, so the chart has to be read
 * before the lines. The bookings must stand in ascending id order before the line scan, which
 * walks both lists forward together. At the end the accounts of both sides become sorted items
 * with totals.
 */
#include "budgets/budget_variance.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/decimal_sum.hpp"

namespace tallvane::budgets {

namespace {

using VarianceTwelve = std::array<core::Decimal, 12>;

// `is_transparent`, together with std::equal_to<>, lets the chart be searched by string_view
// without building a string for each look-up. The standard gives equal text the same hash in both
// types.
struct VarianceTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

storage::DomainError variance_out_of_range(std::string_view account_id) {
  return storage::DomainError::validation("error.budget.amount_out_of_range|account_id=" +
                                          std::string(account_id));
}

std::string_view trim_variance_amount(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Without this return, substr would throw on npos for blank text. For " 12.50 " the first kept
  // index is 1 and the last 5, giving five characters.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

storage::Result<BudgetVariance> budget_variance(storage::Connection& conn, std::string_view company,
                                                std::int32_t year,
                                                const std::optional<std::string>& account_id) {
  const std::string company_text(company);
  std::vector<storage::Value> params = {company_text, std::int64_t{year}};
  if (account_id) params.emplace_back(*account_id);

  std::unordered_map<std::string, VarianceTwelve> budgets;
  std::string budget_sql =
      "SELECT account_id, month, amount FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2";
  if (account_id) budget_sql += " AND account_id = ?3";
  auto budget_rows = conn.query(budget_sql, params);
  if (!budget_rows) return std::unexpected(std::move(budget_rows.error()));
  for (const storage::Row& row : *budget_rows) {
    const std::int64_t month = row.int64(1);
    // Month 0 would turn into a huge index after the subtraction below.
    if (month < 1 || month > 12) continue;
    // Stored as sent and read untrimmed: a text that does not read counts as zero.
    const core::Decimal amount = core::Decimal::parse(row.str(2)).value_or(core::Decimal{});
    // The subscript creates twelve zero months on first use, so an account whose only amount is
    // unreadable still appears in the report.
    budgets[row.str(0)][static_cast<std::size_t>(month - 1)] = amount;
  }

  // The chart's accounts: only their lines count, and they name the items.
  std::unordered_map<std::string, std::size_t, VarianceTextHash, std::equal_to<>> chart;
  std::vector<std::string> descriptions;
  auto described = conn.scan("SELECT id, description FROM ledger_accounts WHERE company_id = ?1",
                             {company_text}, [&](const storage::Cursor& row) {
                               // The slot is the size before the push, and only a new id pushes,
                               // so slots stay dense from 0.
                               if (chart.emplace(std::string(row.text(0)), descriptions.size())
                                       .second) {
                                 descriptions.emplace_back(row.text(1));
                               }
                               return true;
                             });
  if (!described) return std::unexpected(std::move(described.error()));

  // The posted bookings of the year's periods 1..12, in id order from the
  // bookings' covering index, then their lines in one pass along the lines'
  // covering index, matched to the bookings as the two lists go.
  struct VarianceBooking {
    std::int64_t id;
    std::size_t month;  // 0..11
  };
  std::vector<VarianceBooking> bookings;
  // The statement has no ORDER BY; this flag notes whether the rows came in id order anyway, and
  // the sort below runs only if they did not.
  bool sorted = true;
  auto booked = conn.scan(
      "SELECT id, period_number FROM transactions WHERE company_id = ?1 AND is_posted = 1 "
      "AND fiscal_year = ?2",
      {company_text, std::int64_t{year}}, [&](const storage::Cursor& row) {
        // The period is judged here: asked of the statement, it would read
        // the bookings through the period index, a row look-up each.
        const std::int64_t period = row.int64(1);
        if (period < 1 || period > 12) return true;
        const std::int64_t id = row.int64(0);
        if (!bookings.empty() && bookings.back().id > id) sorted = false;
        bookings.push_back({id, static_cast<std::size_t>(period - 1)});
        return true;
      });
  if (!booked) return std::unexpected(std::move(booked.error()));
  if (!sorted) {
    std::sort(bookings.begin(), bookings.end(),
              [](const VarianceBooking& a, const VarianceBooking& b) { return a.id < b.id; });
  }

  // Per chart account its twelve sums, and whether a line reached them.
  std::vector<std::array<core::CentsSum, 12>> sums(descriptions.size());
  // Separates an account whose lines add up to zero, which is reported, from one without lines,
  // which is reported only if it has a budget.
  std::vector<bool> counted(descriptions.size(), false);
  // The scan callback can only return a bool, so it leaves the overflowing account here for the
  // check after the scan.
  std::optional<std::string> overflowed;
  if (!bookings.empty()) {
    // The id range can also span bookings that were left out above, such as held ones, so the walk
    // below must still match each id.
    std::vector<storage::Value> line_params = {company_text, bookings.front().id,
                                               bookings.back().id};
    std::string line_sql =
        "SELECT transaction_id, account_id, debit_credit, COALESCE(base_amount, amount) "
        "FROM transaction_lines WHERE company_id = ?1 AND transaction_id BETWEEN ?2 AND ?3";
    if (account_id) {
      line_sql += " AND account_id = ?4";
      line_params.emplace_back(*account_id);
    }
    line_sql += " ORDER BY transaction_id";
    std::size_t next = 0;
    std::string last_account;
    // The vector's size is no valid slot and so means that no account has been looked up yet.
    std::size_t last_slot = descriptions.size();
    auto scanned = conn.scan(line_sql, line_params, [&](const storage::Cursor& row) {
      // With bookings 3, 7 and 9, a line of booking 5 moves `next` to 7 and is skipped; a line of
      // 7 then matches with `next` unmoved. This works only because the lines come ordered by
      // booking id.
      const std::int64_t booking_id = row.int64(0);
      while (next < bookings.size() && bookings[next].id < booking_id) ++next;
      if (next == bookings.size()) return false;
      if (bookings[next].id != booking_id) return true;
      const std::string_view account = row.text(1);
      if (account != last_account || last_slot == descriptions.size()) {
        const auto it = chart.find(account);
        // Leaves the cached account and slot untouched, so they remain a matching pair.
        if (it == chart.end()) return true;
        last_account.assign(account);
        last_slot = it->second;
      }
      const std::string_view side = row.text(2);
      const bool revenue = account.starts_with('8');
      // Revenue counts credit as positive, every other account debit.
      const bool negate = side == "Debit" ? revenue : !revenue;
      // Set before the side is judged, so a line that is neither debit nor credit still lists its
      // account, with zero added.
      counted[last_slot] = true;
      core::CentsSum& slot = sums[last_slot][bookings[next].month];
      // Text that plain_cents does not take goes through Decimal, trimmed first: " 12.50" counts
      // as 12.50 here, whereas a budget amount is parsed with its spaces.
      const std::string_view text = row.text(3);
      if (side != "Debit" && side != "Credit") {
        if (!slot.add(core::Decimal{})) overflowed = std::string(account);
      } else if (const auto cents = core::plain_cents(text)) {
        slot.add_cents(negate ? -*cents : *cents);
      } else {
        // Stored as sent and read untrimmed: a text that does not read counts as zero.
        core::Decimal amount =
            core::Decimal::parse(trim_variance_amount(text)).value_or(core::Decimal{});
        if (negate) amount = -amount;
        if (!slot.add(amount)) overflowed = std::string(account);
      }
      return !overflowed;
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
  }
  if (overflowed) return storage::fail(variance_out_of_range(*overflowed));

  std::unordered_map<std::string, VarianceTwelve> actuals;
  for (const auto& [id, slot] : chart) {
    if (!counted[slot]) continue;
    VarianceTwelve months;
    for (std::size_t m = 0; m < 12; ++m) {
      if (sums[slot][m].empty()) continue;
      const auto value = sums[slot][m].value();
      if (!value) return storage::fail(variance_out_of_range(id));
      months[m] = *value;
    }
    actuals.emplace(id, months);
  }

  // The set removes duplicates and fixes the report's order, since the maps above iterate in no
  // defined order.
  std::set<std::string> accounts;
  for (const auto& [id, months] : budgets) accounts.insert(id);
  for (const auto& [id, months] : actuals) accounts.insert(id);

  BudgetVariance report;
  report.year = year;
  report.items.reserve(accounts.size());
  const VarianceTwelve zeros{};
  for (const std::string& id : accounts) {
    const auto b = budgets.find(id);
    const auto a = actuals.find(id);
    const VarianceTwelve& planned = b == budgets.end() ? zeros : b->second;
    const VarianceTwelve& posted = a == actuals.end() ? zeros : a->second;
    VarianceItem item;
    item.account_id = id;
    if (auto d = chart.find(id); d != chart.end()) item.description = descriptions[d->second];
    for (std::size_t m = 0; m < 12; ++m) {
      // Planned 1000 and posted 1200 give -200, for costs and for revenue alike.
      auto variance = planned[m].checked_sub(posted[m]);
      auto budget_total = item.budget_total.checked_add(planned[m]);
      auto actual_total = item.actual_total.checked_add(posted[m]);
      if (!variance || !budget_total || !actual_total) {
        return storage::fail(variance_out_of_range(id));
      }
      item.months[m] =
          VarianceMonth{static_cast<std::int32_t>(m + 1), planned[m], posted[m], *variance};
      item.budget_total = *budget_total;
      item.actual_total = *actual_total;
    }
    // Equals the sum of the twelve monthly variances, as no step rounds.
    auto total = item.budget_total.checked_sub(item.actual_total);
    if (!total) return storage::fail(variance_out_of_range(id));
    item.variance_total = *total;
    report.items.push_back(std::move(item));
  }
  return report;
}

}  // namespace tallvane::budgets
