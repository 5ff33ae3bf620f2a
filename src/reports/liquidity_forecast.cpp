#include "reports/liquidity_forecast.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/json_reader.hpp"
#include "journal/balances.hpp"
#include "journal/recurrence.hpp"
#include "reports/checked_add.hpp"

namespace tallvane::reports {

namespace {

using core::Date;
using core::Decimal;

constexpr std::string_view kDateOutOfRange = "error.report.date_out_of_range";
constexpr std::string_view kAmountOutOfRange = "error.report.amount_out_of_range";
// Stored templates are stepped at most this often, so one far in the past costs little.
constexpr int kMaxTemplateSteps = 100;

std::unexpected<std::string> fail(std::string_view key) {
  return std::unexpected(std::string(key));
}

// total += amount; false when the sum leaves the decimal range.
struct ItemKey {
  std::string account_id;
  std::string invoice_ref;
  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    const std::size_t h = std::hash<std::string>{}(k.account_id);
    return h ^
           (std::hash<std::string>{}(k.invoice_ref) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct OpenItem {
  std::optional<std::string> latest_effective_date;  // greatest as text
  Decimal debit;
  Decimal credit;
};

// The inflows and outflows of the forecast weeks, both non-negative.
class WeekFlows {
 public:
  WeekFlows(Date today, std::uint32_t weeks) : today_(today), inflow_(weeks), outflow_(weeks) {}

  // Money in when `amount` is positive, out when negative, in the week of
  // `day` (REQUIRES: day >= today); days past the last week go to the last week.
  [[nodiscard]] bool add(Date day, const Decimal& amount) {
    const std::int64_t week = core::days_between(today_, day) / 7;
    const auto last = static_cast<std::int64_t>(inflow_.size()) - 1;
    const auto index = static_cast<std::size_t>(std::min(week, last));
    if (amount.is_negative()) return add_to(outflow_[index], amount.abs());
    return add_to(inflow_[index], amount);
  }

  const Decimal& inflow(std::size_t i) const { return inflow_[i]; }
  const Decimal& outflow(std::size_t i) const { return outflow_[i]; }

 private:
  Date today_;
  std::vector<Decimal> inflow_;
  std::vector<Decimal> outflow_;
};

std::expected<Decimal, std::string> starting_balance(const std::vector<LiquidLine>& lines) {
  Decimal debit;
  Decimal credit;
  for (const LiquidLine& l : lines_since_last_opening(lines)) {
    const Decimal amount = journal::parse_decimal_or_zero(l.amount);
    if (l.side == "Debit" && !add_to(debit, amount)) return fail(kAmountOutOfRange);
    if (l.side == "Credit" && !add_to(credit, amount)) return fail(kAmountOutOfRange);
  }
  auto balance = debit.checked_sub(credit);
  if (!balance) return fail(kAmountOutOfRange);
  return *balance;
}

std::expected<void, std::string> place_open_items(const ForecastOptions& options,
                                                  const std::vector<OpenItemLine>& lines,
                                                  WeekFlows& flows) {
  std::unordered_map<ItemKey, OpenItem, ItemKeyHash> items;
  for (const OpenItemLine& l : lines) {
    OpenItem& item = items[ItemKey{l.account_id, l.invoice_ref}];
    const Decimal amount = journal::parse_decimal_or_zero(l.amount);
    if (l.side == "Debit" && !add_to(item.debit, amount)) return fail(kAmountOutOfRange);
    if (l.side == "Credit" && !add_to(item.credit, amount)) return fail(kAmountOutOfRange);
    if (l.effective_date &&
        (!item.latest_effective_date || *l.effective_date > *item.latest_effective_date)) {
      item.latest_effective_date = l.effective_date;
    }
  }

  static const Decimal kCent = *Decimal::from_parts(false, 1, 2);
  for (const auto& [key, item] : items) {
    if (!item.latest_effective_date) continue;
    const std::optional<Date> effective = Date::parse(*item.latest_effective_date);
    if (!effective) continue;
    auto net = item.debit.checked_sub(item.credit);
    if (!net) return fail(kAmountOutOfRange);
    if (net->abs() < kCent) continue;  // settled
    std::optional<Date> due = effective->add_days(options.payment_days);
    if (!due) return fail(kDateOutOfRange);
    // The sign of the net, not the kind of account, says which way the money
    // goes: a credit note on a customer is paid out, a supplier's refund comes in.
    if (!flows.add(std::max(*due, options.today), *net)) return fail(kAmountOutOfRange);
  }
  return {};
}

std::expected<void, std::string> place_templates(const ForecastOptions& options,
                                                 const std::vector<RecurringTemplate>& templates,
                                                 Date horizon, WeekFlows& flows) {
  for (const RecurringTemplate& t : templates) {
    const std::string_view interval =
        t.recurrence_interval ? std::string_view(*t.recurrence_interval) : "monthly";
    const std::optional<Date> first = Date::parse(t.next_run_date);
    if (!first) continue;
    const std::optional<Decimal> amount = template_cash_effect(t.lines);
    if (!amount) return fail(kAmountOutOfRange);
    if (amount->is_zero()) continue;

    Date run = *first;
    for (int step = 0; step < kMaxTemplateSteps && run <= horizon; ++step) {
      if (run >= options.today && !flows.add(run, *amount)) return fail(kAmountOutOfRange);
      const std::optional<Date> next =
          journal::next_recurrence_date(run, interval, t.recurring_day);
      // No next date in the calendar: it would lie beyond the horizon anyway.
      if (!next) break;
      run = *next;
    }
  }
  return {};
}

}  // namespace

std::optional<Decimal> template_cash_effect(std::string_view lines) {
  auto doc = core::json::parse(lines);
  if (!doc || !doc->root().is_array()) return Decimal();
  Decimal effect;
  for (const core::json::Value line : doc->root().children()) {
    const std::optional<core::json::Value> account = line.find("account_id");
    if (!account || !account->is_string()) continue;
    const auto account_id = account->string();
    if (!account_id || !is_liquid_account(*account_id)) continue;

    Decimal amount;
    if (const auto text = line.find("amount"); text && text->is_string()) {
      const auto s = text->string();
      if (s) amount = core::Decimal::parse(*s).value_or(Decimal());
    }
    // A line without a side (or with one that is no text) counts as a debit.
    bool debit = true;
    if (const auto side = line.find("debit_credit"); side && side->is_string()) {
      const auto text = side->string();
      debit = text && *text == "Debit";
    }
    auto sum = debit ? effect.checked_add(amount) : effect.checked_sub(amount);
    if (!sum) return std::nullopt;
    effect = *sum;
  }
  return effect;
}

std::expected<LiquidityForecast, std::string> build_liquidity_forecast(
    const ForecastOptions& options, const std::vector<LiquidLine>& liquid_lines,
    const std::vector<OpenItemLine>& open_item_lines,
    const std::vector<RecurringTemplate>& templates) {
  const std::uint32_t weeks = std::clamp<std::uint32_t>(options.weeks, 1, 52);
  const Date today = options.today;

  auto start = starting_balance(liquid_lines);
  if (!start) return std::unexpected(std::move(start.error()));

  const std::optional<Date> horizon = today.add_days(std::int64_t{7} * weeks);
  if (!horizon) return fail(kDateOutOfRange);

  WeekFlows flows(today, weeks);
  if (auto placed = place_open_items(options, open_item_lines, flows); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (auto placed = place_templates(options, templates, *horizon, flows); !placed) {
    return std::unexpected(std::move(placed.error()));
  }

  LiquidityForecast out{*start, today, weeks, options.payment_days, {}};
  out.items.reserve(weeks);
  Decimal running = *start;
  for (std::uint32_t n = 1; n <= weeks; ++n) {
    const Decimal& in = flows.inflow(n - 1);
    const Decimal& outflow = flows.outflow(n - 1);
    auto net = in.checked_sub(outflow);
    if (!net || !add_to(running, *net)) return fail(kAmountOutOfRange);
    // Every week ends on or before the horizon, which is in the calendar.
    const Date week_ending = *today.add_days(std::int64_t{7} * n);
    out.items.push_back(ForecastWeek{n, week_ending, in, outflow, *net, running});
  }
  return out;
}

}  // namespace tallvane::reports
