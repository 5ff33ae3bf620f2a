// liquidity forecast — the cash position of one company week by week from
// today: today's balance of the liquid accounts (numbers beginning with 10 or
// 11), plus the open items on receivable (13…) and payable (16…) accounts at
// their expected payment date, plus the coming runs of recurring templates.
// A plain function of the loaded rows and the options; stored texts that do
// not read count as zero or leave their item out, as each row type says.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "reports/liquid_balance.hpp"

namespace tallvane::reports {

// A posted line with an invoice reference on a receivable or payable account,
// outside the opening entries. Lines with the same account and reference form
// one open item.
struct OpenItemLine {
  std::string account_id;
  std::string invoice_ref;
  std::string side;
  std::string amount;
  std::optional<std::string> effective_date;
};

// A recurring template with a next run date.
struct RecurringTemplate {
  std::string lines;                               // the template's lines as stored JSON
  std::optional<std::string> recurrence_interval;  // none steps monthly
  std::optional<std::int32_t> recurring_day;
  std::string next_run_date;
};

struct ForecastOptions {
  core::Date today;
  std::uint32_t weeks = 12;        // 0 counts as 1, above 52 as 52
  std::int64_t payment_days = 30;  // from an item's latest effective date to its payment
};

struct ForecastWeek {
  std::uint32_t week = 0;
  core::Date week_ending;  // the first day of the next week
  core::Decimal inflow;
  core::Decimal outflow;  // a positive amount
  core::Decimal net;
  core::Decimal balance;  // the starting balance plus the nets up to this week
};

struct LiquidityForecast {
  core::Decimal starting_balance;
  core::Date as_of;
  std::uint32_t weeks = 0;
  std::int64_t payment_days = 0;
  std::vector<ForecastWeek> items;
};

// The starting balance counts the liquid lines dated up to today that come
// since the last opening (see liquid_balance.hpp).
// Week n holds what is expected on days 7(n-1) to 7n-1 counted from today.
// An open item is due `payment_days` after its latest effective date (today
// when that has passed; the last week when later than the forecast). Its net
// (debit - credit) decides the direction on receivable and payable accounts
// alike: positive is money coming in, negative money going out; a net below
// 0.01 in size counts as settled. Template runs from today up to and including
// today + 7 × weeks count, at most 100 steps from the stored run date.
// Fails with a coded validation text when a date leaves the calendar
// ("error.report.date_out_of_range") or a sum leaves the decimal range
// ("error.report.amount_out_of_range").
std::expected<LiquidityForecast, std::string> build_liquidity_forecast(
    const ForecastOptions& options, const std::vector<LiquidLine>& liquid_lines,
    const std::vector<OpenItemLine>& open_item_lines,
    const std::vector<RecurringTemplate>& templates);

// The forecast added up as its rows are read, so that a pass holds the sums
// it answers and not the lines: per liquid account and fiscal year its debit
// and credit, and the open items whose lines are still coming. An open
// item's lines may come in any order; place_open_items() settles the items
// added so far, so a reader that hands the lines over grouped by reference
// calls it between references and holds one reference's items at a time.
// The answer is build_liquidity_forecast's over the same rows.
class LiquidityForecastTally {
 public:
  explicit LiquidityForecastTally(const ForecastOptions& options);
  ~LiquidityForecastTally();
  LiquidityForecastTally(const LiquidityForecastTally&) = delete;
  LiquidityForecastTally& operator=(const LiquidityForecastTally&) = delete;

  // A liquid line dated up to today, as LiquidLine describes it.
  void add_liquid_line(std::string_view account_id, std::int32_t fiscal_year, bool opening,
                       std::string_view side, std::string_view amount);
  void add_liquid_line(const LiquidLine& line);
  // An open item's line, as OpenItemLine describes it.
  void add_open_item_line(std::string_view account_id, std::string_view invoice_ref,
                          std::string_view side, std::string_view amount,
                          std::optional<std::string_view> effective_date);
  void add_open_item_line(const OpenItemLine& line);
  // Every item added so far has all its lines: each goes into its week.
  void place_open_items();
  // The forecast, with the coming runs of `templates`.
  std::expected<LiquidityForecast, std::string> build(
      const std::vector<RecurringTemplate>& templates);

 private:
  struct ItemKey {
    std::string account_id;
    std::string invoice_ref;
    friend bool operator==(const ItemKey&, const ItemKey&) = default;
  };
  struct ItemKeyHash {
    std::size_t operator()(const ItemKey& k) const noexcept {
      const std::size_t h = std::hash<std::string>{}(k.account_id);
      return h ^ (std::hash<std::string>{}(k.invoice_ref) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                  (h >> 2));
    }
  };
  struct OpenItem {
    std::optional<std::string> latest_effective_date;  // greatest as text
    core::Decimal debit;
    core::Decimal credit;
  };
  struct LiquidAccount {
    std::optional<std::int32_t> latest_opening;
    std::map<std::int32_t, std::pair<core::Decimal, core::Decimal>> years;  // debit, credit
  };
  // Money in when `amount` is positive, out when negative, in the week of
  // `day` (REQUIRES: day >= today); days past the last week go to the last week.
  [[nodiscard]] bool add_flow(core::Date day, const core::Decimal& amount);

  ForecastOptions options_;
  std::uint32_t weeks_;
  std::vector<core::Decimal> inflow_;
  std::vector<core::Decimal> outflow_;
  std::map<std::string, LiquidAccount, std::less<>> accounts_;
  bool liquid_overflow_ = false;
  std::unordered_map<ItemKey, OpenItem, ItemKeyHash> items_;
  std::optional<std::string_view> items_error_;  // the first failure placing the items
};

// What one run of a template does to the liquid accounts, positive for money
// coming in: the sum over its lines on accounts beginning with 10 or 11 of
// the amount (a JSON string; anything else or an unreadable text is zero),
// added for the side "Debit" or a missing side and subtracted for any other
// side text. Lines that are not a JSON array give zero. nullopt when the sum
// leaves the decimal range.
std::optional<core::Decimal> template_cash_effect(std::string_view lines);

}  // namespace tallvane::reports
