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
#include <optional>
#include <string>
#include <string_view>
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

// What one run of a template does to the liquid accounts, positive for money
// coming in: the sum over its lines on accounts beginning with 10 or 11 of
// the amount (a JSON string; anything else or an unreadable text is zero),
// added for the side "Debit" or a missing side and subtracted for any other
// side text. Lines that are not a JSON array give zero. nullopt when the sum
// leaves the decimal range.
std::optional<core::Decimal> template_cash_effect(std::string_view lines);

}  // namespace tallvane::reports
