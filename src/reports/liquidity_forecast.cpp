/*
 * Projects the liquid balance week by week from ledger lines, open items and recurring templates.
 * Lines are first gathered into sums per account and year and per open item; building then fixes
 * the starting balance, places the open items and template runs into weekly inflows and outflows,
 * and carries a running balance through the weeks. Overflow while gathering is remembered in a
 * flag or error key and reported when building. Building uses up the open items and adds to the
 * weekly sums, so a tally is meant to be built once, after its last line.
 */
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

// Walks each template from its next run date to the horizon and passes the runs from today onward
// to add_flow. A template whose date doesn't parse or whose cash effect is zero is skipped, while
// an amount out of range fails the whole forecast.
std::expected<void, std::string> place_templates(
    const ForecastOptions& options, const std::vector<RecurringTemplate>& templates,
    Date horizon, const std::function<bool(Date, const Decimal&)>& add_flow) {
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
      // Runs before today are stepped over without being placed, as add_flow needs a day that is
      // not in the past.
      if (run >= options.today && !add_flow(run, *amount)) return fail(kAmountOutOfRange);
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

// Nets the template's lines on liquid accounts, debits up and credits down. A debit of 500 on 1000
// against a credit of 500 on 8000 gives +500, because 8000 is not liquid. Text that is not a JSON
// array gives zero, which place_templates skips; nullopt is kept for a sum out of range.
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
      // A side given as text must be exactly "Debit" to add; other text subtracts.
      debit = text && *text == "Debit";
    }
    auto sum = debit ? effect.checked_add(amount) : effect.checked_sub(amount);
    if (!sum) return std::nullopt;
    effect = *sum;
  }
  return effect;
}

// The weeks are held between 1 and 52, so 0 becomes 1 and 80 becomes 52, and the last week in
// add_flow exists. The two flow vectors take their size from weeks_, which must therefore be
// declared before them.
LiquidityForecastTally::LiquidityForecastTally(const ForecastOptions& options)
    : options_(options),
      weeks_(std::clamp<std::uint32_t>(options.weeks, 1, 52)),
      inflow_(weeks_),
      outflow_(weeks_) {}

LiquidityForecastTally::~LiquidityForecastTally() = default;

// Requires a day on or after today, which both callers see to. Days 0 to 6 fall in the first week
// and day 7 in the second. Later days are held in the last week: with four weeks, day 28 gives
// index 4 and is booked at index 3. Outflows are stored as positive amounts.
bool LiquidityForecastTally::add_flow(Date day, const Decimal& amount) {
  const std::int64_t week = core::days_between(options_.today, day) / 7;
  const auto last = static_cast<std::int64_t>(inflow_.size()) - 1;
  const auto index = static_cast<std::size_t>(std::min(week, last));
  if (amount.is_negative()) return add_to(outflow_[index], amount.abs());
  return add_to(inflow_[index], amount);
}

// Keeps sums per year instead of one balance, because a later line may still bring a newer opening
// that rules out earlier years. Lines can therefore arrive in any order.
void LiquidityForecastTally::add_liquid_line(std::string_view account_id,
                                             std::int32_t fiscal_year, bool opening,
                                             std::string_view side, std::string_view amount) {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) it = accounts_.emplace(std::string(account_id), LiquidAccount{}).first;
  LiquidAccount& account = it->second;
  if (opening) {
    account.latest_opening = std::max(account.latest_opening.value_or(fiscal_year), fiscal_year);
  }
  auto& [debit, credit] = account.years[fiscal_year];
  const Decimal value = journal::parse_decimal_or_zero(amount);
  // The flag stays set once a sum overflows, and build then fails even if the year concerned would
  // not have counted.
  if (side == "Debit" && !add_to(debit, value)) liquid_overflow_ = true;
  if (side == "Credit" && !add_to(credit, value)) liquid_overflow_ = true;
}

void LiquidityForecastTally::add_liquid_line(const LiquidLine& l) {
  add_liquid_line(l.account_id, l.fiscal_year, l.opening, l.side, l.amount);
}

// Lines with the same account and invoice reference form one item, so a payment offsets its
// invoice. An invoice debit of 121 and a payment credit of 100 leave 21 open.
void LiquidityForecastTally::add_open_item_line(std::string_view account_id,
                                                std::string_view invoice_ref,
                                                std::string_view side, std::string_view amount,
                                                std::optional<std::string_view> effective_date) {
  OpenItem& item = items_[ItemKey{std::string(account_id), std::string(invoice_ref)}];
  const Decimal value = journal::parse_decimal_or_zero(amount);
  if (side == "Debit" && !add_to(item.debit, value)) items_error_ = kAmountOutOfRange;
  if (side == "Credit" && !add_to(item.credit, value)) items_error_ = kAmountOutOfRange;
  // The dates are compared as text, which follows the calendar when they are written year first
  // with fixed widths.
  if (effective_date &&
      (!item.latest_effective_date || *effective_date > *item.latest_effective_date)) {
    item.latest_effective_date = std::string(*effective_date);
  }
}

void LiquidityForecastTally::add_open_item_line(const OpenItemLine& l) {
  add_open_item_line(l.account_id, l.invoice_ref, l.side, l.amount,
                     l.effective_date ? std::optional<std::string_view>(*l.effective_date)
                                      : std::nullopt);
}

void LiquidityForecastTally::place_open_items() {
  static const Decimal kCent = *Decimal::from_parts(false, 1, 2);
  for (const auto& [key, item] : items_) {
    // Also stops before the first item when add_open_item_line has already recorded an overflow.
    if (items_error_) break;
    if (!item.latest_effective_date) continue;
    const std::optional<Date> effective = Date::parse(*item.latest_effective_date);
    if (!effective) continue;
    auto net = item.debit.checked_sub(item.credit);
    if (!net) {
      items_error_ = kAmountOutOfRange;
      break;
    }
    if (net->abs() < kCent) continue;  // settled
    // An item effective on 1 March with 30 payment days is due on 31 March. If today is already 10
    // April, it is placed on 10 April and so in the first week.
    std::optional<Date> due = effective->add_days(options_.payment_days);
    if (!due) {
      items_error_ = kDateOutOfRange;
      break;
    }
    // The sign of the net, not the kind of account, says which way the money
    // goes: a credit note on a customer is paid out, a supplier's refund comes in.
    if (!add_flow(std::max(*due, options_.today), *net)) items_error_ = kAmountOutOfRange;
  }
  items_.clear();
}

std::expected<LiquidityForecast, std::string> LiquidityForecastTally::build(
    const std::vector<RecurringTemplate>& templates) {
  const Date today = options_.today;
  // The starting balance: per account the lines since its last opening.
  Decimal debit;
  Decimal credit;
  bool overflow = liquid_overflow_;
  for (const auto& [id, account] : accounts_) {
    for (const auto& [year, sums] : account.years) {
      // With a latest opening in 2023, the sums of 2022 are passed over because that opening
      // already contains them. An account without an opening counts all its years.
      if (account.latest_opening && year < *account.latest_opening) continue;
      if (!add_to(debit, sums.first) || !add_to(credit, sums.second)) overflow = true;
    }
  }
  if (overflow) return fail(kAmountOutOfRange);
  auto start = debit.checked_sub(credit);
  if (!start) return fail(kAmountOutOfRange);

  const std::optional<Date> horizon = today.add_days(std::int64_t{7} * weeks_);
  if (!horizon) return fail(kDateOutOfRange);

  place_open_items();
  // Has to be tested before the templates are placed and the weeks read, since the flows may be
  // incomplete after an error.
  if (items_error_) return fail(*items_error_);
  auto placed = place_templates(options_, templates, *horizon,
                                [this](Date day, const Decimal& amount) {
                                  return add_flow(day, amount);
                                });
  if (!placed) return std::unexpected(std::move(placed.error()));

  LiquidityForecast out{*start, today, weeks_, options_.payment_days, {}};
  out.items.reserve(weeks_);
  // Starting from 1000, a week with 200 in and 50 out has a net of 150 and ends at 1150, from
  // which the next week goes on.
  Decimal running = *start;
  for (std::uint32_t n = 1; n <= weeks_; ++n) {
    const Decimal& in = inflow_[n - 1];
    const Decimal& outflow = outflow_[n - 1];
    auto net = in.checked_sub(outflow);
    if (!net || !add_to(running, *net)) return fail(kAmountOutOfRange);
    // Every week ends on or before the horizon, which is in the calendar.
    const Date week_ending = *today.add_days(std::int64_t{7} * n);
    out.items.push_back(ForecastWeek{n, week_ending, in, outflow, *net, running});
  }
  return out;
}

// Feeds complete lists through the same tally that a caller can fill line by line, so both ways
// share one set of rules.
std::expected<LiquidityForecast, std::string> build_liquidity_forecast(
    const ForecastOptions& options, const std::vector<LiquidLine>& liquid_lines,
    const std::vector<OpenItemLine>& open_item_lines,
    const std::vector<RecurringTemplate>& templates) {
  LiquidityForecastTally tally(options);
  for (const LiquidLine& l : liquid_lines) tally.add_liquid_line(l);
  for (const OpenItemLine& l : open_item_lines) tally.add_open_item_line(l);
  return tally.build(templates);
}

}  // namespace tallvane::reports
