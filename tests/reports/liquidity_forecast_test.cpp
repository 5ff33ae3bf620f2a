// The liquidity forecast as a plain function of loaded rows and options.
#include "reports/liquidity_forecast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tallvane::reports {
namespace {

// Builds ledger lines, open items and recurring templates in memory, runs the forecast on them and
// compares the resulting amounts as text. Dates are offsets from one fixed day, so the results do
// not depend on the clock. Most cases reduce a forecast to a short string of the weeks in which
// money moves, which shows both the week an amount lands in and its direction. The later tests
// look at the error codes for dates and sums that leave their range.
const core::Date kToday = core::Date::parse("2025-06-01").value();

// The result of add_days is dereferenced unchecked, so the offset has to stay inside the calendar.
// For example, on(-10) is "2025-05-22". Cases at the calendar's edge write their dates out
// instead.
std::string on(std::int64_t days) { return kToday.add_days(days)->to_string(); }

// With the default of 12 weeks the horizon is 84 days after kToday, 2025-08-24. The due-date cases
// pass their own payment days so that each week number can be worked out from the case alone.
ForecastOptions opts(std::uint32_t weeks = 12, std::int64_t payment_days = 30) {
  return {kToday, weeks, payment_days};
}

// For inputs that are meant to succeed. A failure is recorded without stopping the test, and the
// caller then gets an empty forecast. The error text is streamed, which gtest evaluates only when
// the expectation fails, so error() is not read on a forecast that has a value.
LiquidityForecast run(const ForecastOptions& o, const std::vector<LiquidLine>& liquid,
                      const std::vector<OpenItemLine>& items,
                      const std::vector<RecurringTemplate>& templates = {}) {
  auto f = build_liquidity_forecast(o, liquid, items, templates);
  EXPECT_TRUE(f.has_value()) << f.error();
  return f.value_or(LiquidityForecast{});
}

// The weeks with money moving, as "week:+inflow" / "week:-outflow".
std::string flows(const LiquidityForecast& f) {
  std::string out;
  for (const ForecastWeek& w : f.items) {
    // A week is skipped only when both sides are zero. Inflow and outflow are not netted here: a
    // week with 10 in and 5 out would read "1:+10-5", so a case also fails when an amount lands on
    // the wrong side.
    if (w.inflow.is_zero() && w.outflow.is_zero()) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(w.week) + ":";
    if (!w.inflow.is_zero()) out += "+" + w.inflow.to_string();
    // The outflow is stored as a positive amount; the minus sign is added here for the text.
    if (!w.outflow.is_zero()) out += "-" + w.outflow.to_string();
  }
  return out;
}

// The number of weeks is clamped to 1..52: 0 becomes 1, while 53 and the largest 32-bit value
// become 52. The payment days are handed back as given, even when negative.
TEST(LiquidityForecast, EmptyCompanyGivesZeroWeeksClampedToOneToFiftyTwo) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t used;
  } cases[] = {{12, 12}, {0, 1}, {1, 1}, {52, 52}, {53, 52}, {4294967295U, 52}};
  for (const Case& c : cases) {
    const LiquidityForecast f = run(opts(c.asked, -7), {}, {});
    EXPECT_EQ(f.weeks, c.used);
    EXPECT_EQ(f.payment_days, -7);
    EXPECT_EQ(f.as_of, kToday);
    EXPECT_EQ(f.starting_balance.to_string(), "0");
    ASSERT_EQ(f.items.size(), c.used);
    for (const ForecastWeek& w : f.items) {
      // Week n ends 7 * n days after today, so week 1 ends on 2025-06-08 and not on today itself.
      // The 64-bit seven makes the product signed and wide, as add_days is given elsewhere.
      EXPECT_EQ(w.week_ending, *kToday.add_days(std::int64_t{7} * w.week));
      for (const core::Decimal* d : {&w.inflow, &w.outflow, &w.net, &w.balance}) {
        // The text is "0" and not "0.00" because a decimal keeps the scale of what was added to
        // it, and here nothing was.
        EXPECT_EQ(d->to_string(), "0");
      }
    }
    EXPECT_EQ(f.items.front().week, 1U);
    EXPECT_EQ(f.items.front().week_ending.to_string(), "2025-06-08");
  }
}

TEST(LiquidityForecast, StartingBalanceIsDebitMinusCreditOfReadableLines) {
  // 100.00 - 30.5 leaves 69.50, with the larger of the two scales. The other four lines add
  // nothing: an amount that does not read counts as zero instead of failing the forecast, and
  // "debit" in lower case would otherwise have shown up as 999.
  const LiquidityForecast f = run(opts(),
                                  {{2025, false, "Debit", "100.00"},
                                   {2025, false, "Credit", " 30.5\t"},  // white space is trimmed
                                   {2025, false, "Debit", "abc"},       // unreadable: zero
                                   {2025, false, "Debit", ""},
                                   {2025, false, "debit", "999"},  // not a side
                                   {2025, false, "Credit", "1,00"}},
                                  {});
  EXPECT_EQ(f.starting_balance.to_string(), "69.50");
  // Without items or templates the balance is carried unchanged through to the last week.
  EXPECT_EQ(f.items.back().balance.to_string(), "69.50");
}

TEST(LiquidityForecast, StartingBalanceCountsFromTheLastOpening) {
  // 2024 closed with the bank at 400.00, carried into 2025 as its opening.
  const LiquidityForecast f = run(opts(),
                                  {{2024, false, "Debit", "500.00"},
                                   {2024, false, "Credit", "100.00"},
                                   {2025, true, "Debit", "400.00"},
                                   {2025, false, "Credit", "25.00"}},
                                  {});
  EXPECT_EQ(f.starting_balance.to_string(), "375.00");
}

// An item is the net of the lines sharing an account and a reference. It falls due at its latest
// effective date plus the payment days, in week (days from today / 7) + 1, held within the
// forecast's weeks. An invoice of day -10 with 30 payment days is due on day 20, and 20 / 7 + 1
// gives week 3. Day -70 goes to week 1 and day 365 to week 12.
TEST(LiquidityForecast, OpenItemsLandInTheWeekTheyAreDue) {
  struct Case {
    const char* what;
    std::int64_t payment_days;
    // In the form written by flows(); an empty string means the item is left out of every week.
    const char* expected;
    std::vector<OpenItemLine> lines;
  } cases[] = {
      {"customer invoice ten days old: due in 20 days",
       30,
       "3:+121.00",
       {{"1300", "F1", "Debit", "121.00", on(-10)}}},
      {"overdue invoice: week 1", 30, "1:+121.00", {{"1300", "F1", "Debit", "121.00", on(-100)}}},
      {"due after the last week: the last week",
       365,
       "12:+121.00",
       {{"1300", "F1", "Debit", "121.00", on(0)}}},
      {"supplier invoice due in 9 days",
       30,
       "2:-500.00",
       {{"1600", "I1", "Credit", "500.00", on(-21)}}},
      {"credit note to a customer is paid out",
       30,
       "1:-50.00",
       {{"1300", "C1", "Credit", "50.00", on(-30)}}},
      {"refund from a supplier comes in",
       30,
       "2:+80.00",
       {{"1600", "R1", "Debit", "80.00", on(-23)}}},
      {"customer overpaid: the difference goes out",
       30,
       "1:-30.00",
       {{"1300", "F1", "Debit", "100.00", on(-30)}, {"1300", "F1", "Credit", "130.00", on(-30)}}},
      {"payment days -30", -30, "1:+10.00", {{"1300", "F1", "Debit", "10.00", on(10)}}},
      {"due on day 6: week 1", 0, "1:+10.00", {{"1300", "F1", "Debit", "10.00", on(6)}}},
      {"due on day 7: week 2", 0, "2:+10.00", {{"1300", "F1", "Debit", "10.00", on(7)}}},
      {"paid in full",
       0,
       "",
       {{"1300", "F1", "Debit", "121.00", on(0)}, {"1300", "F1", "Credit", "121.00", on(0)}}},
      {"remainder 0.005 counts as settled",
       0,
       "",
       {{"1300", "F1", "Debit", "121.00", on(0)}, {"1300", "F1", "Credit", "120.995", on(0)}}},
      {"remainder of exactly 0.01 is placed",
       0,
       "1:+0.01",
       {{"1300", "F1", "Debit", "121.00", on(0)}, {"1300", "F1", "Credit", "120.99", on(0)}}},
      {"the latest effective date sets the due date",
       30,
       "4:+60.00",
       {{"1300", "F1", "Debit", "100.00", on(-40)}, {"1300", "F1", "Credit", "40.00", on(-5)}}},
      {"no effective date: left out", 0, "", {{"1300", "F1", "Debit", "10.00", std::nullopt}}},
      {"latest text does not read as a date: left out",
       0,
       "",
       {{"1300", "F1", "Debit", "10.00", on(0)}, {"1300", "F1", "Debit", "1.00", "not a date"}}},
      {"side not exactly Debit or Credit adds nothing",
       0,
       "1:+10.00",
       {{"1300", "F1", "Debit", "10.00", on(0)}, {"1300", "F1", "debit", "99.00", on(0)}}},
      {"amounts are trimmed; unreadable ones count as zero",
       0,
       "1:+10.00",
       {{"1300", "F1", "Debit", " 10.00 ", on(0)}, {"1300", "F1", "Debit", "x", on(0)}}},
      {"same reference on two accounts: two items",
       0,
       "1:+10.00 3:-10.00",
       {{"1300", "F1", "Debit", "10.00", on(0)}, {"1310", "F1", "Credit", "10.00", on(14)}}},
  };
  for (const Case& c : cases) {
    // There are no liquid lines and no templates, so each flow in the text comes from the open
    // items of the case.
    EXPECT_EQ(flows(run(opts(12, c.payment_days), {}, c.lines)), c.expected) << c.what;
  }
}

TEST(LiquidityForecast, NetAndRunningBalancePerWeek) {
  // With zero payment days the items fall due on days 0, 8 and 9, which puts the last two together
  // in week 2. The third week has no items and shows the balance being carried on.
  const LiquidityForecast f = run(opts(3, 0), {{2025, false, "Debit", "1000.00"}},
                                  {{"1300", "F1", "Debit", "200.00", on(0)},
                                   {"1600", "I1", "Credit", "300.5", on(8)},
                                   {"1300", "F2", "Debit", "50.00", on(9)}});
  ASSERT_EQ(f.items.size(), 3U);
  // The columns are inflow, outflow, net and closing balance. Week 2 nets 50.00 - 300.5 = -250.50,
  // and the balance goes from 1000.00 to 1200.00 to 949.50.
  const char* expected[][4] = {{"200.00", "0", "200.00", "1200.00"},
                               {"50.00", "300.5", "-250.50", "949.50"},
                               {"0", "0", "0", "949.50"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const ForecastWeek& w = f.items[i];
    EXPECT_EQ(w.inflow.to_string(), expected[i][0]) << "week " << w.week;
    EXPECT_EQ(w.outflow.to_string(), expected[i][1]) << "week " << w.week;
    EXPECT_EQ(w.net.to_string(), expected[i][2]) << "week " << w.week;
    EXPECT_EQ(w.balance.to_string(), expected[i][3]) << "week " << w.week;
  }
}

// The effect sums the lines on liquid accounts, debits as plus and credits as minus; the 8000 line
// in the first case therefore does not cancel the bank's 1000.00. The reading differs from that of
// booked lines: here "debit" in lower case is subtracted, where a liquid line ignores it, and an
// amount of " 5" is not trimmed but counts as zero.
TEST(LiquidityForecast, TemplateCashEffect) {
  struct Case {
    const char* lines;
    const char* expected;
  } cases[] = {
      {R"([{"account_id":"1100","amount":"1000.00","debit_credit":"Debit"},)"
       R"({"account_id":"8000","amount":"1000.00","debit_credit":"Credit"}])",
       "1000.00"},
      {R"([{"account_id":"1000","amount":"25.5","debit_credit":"Credit"}])", "-25.5"},
      {R"([{"account_id":"1000","amount":"5","debit_credit":"debit"}])", "-5"},
      {R"([{"account_id":"1000","amount":"5"}])", "5"},  // no side: a debit
      {R"([{"account_id":"1000","amount":"5","debit_credit":1}])", "5"},
      {R"([{"account_id":"4000","amount":"5"},{"account_id":"1600","amount":"7"}])", "0"},
      {R"([{"account_id":"1","amount":"5"},{"account_id":1100,"amount":"5"}])", "0"},
      {R"([{"account_id":"1100","amount":12.5}])", "0"},   // a number is no amount
      {R"([{"account_id":"1100","amount":"1,5"}])", "0"},  // unreadable
      {R"([{"account_id":"1100","amount":" 5"}])", "0"},   // not trimmed
      {R"([{"account_id":"1100"},{"account_id":"11","amount":"2"}])", "2"},
      {R"([{"account_id":"1100","amount":"5"}] x)", "0"},  // trailing text
      {R"({"account_id":"1100","amount":"5"})", "0"},      // not an array
      {R"([1, "a", null, [{"account_id":"1100","amount":"5"}]])", "0"},
      {"", "0"},
  };
  for (const Case& c : cases) {
    const auto effect = template_cash_effect(c.lines);
    // Text that is empty, malformed or not an array still gives a value, namely zero, so a broken
    // template does not fail the forecast. The assertion also guards the dereference that follows.
    ASSERT_TRUE(effect.has_value()) << c.lines;
    EXPECT_EQ(effect->to_string(), c.expected) << c.lines;
  }
}

// Each run from the next run date on is placed by its distance from today, as the items are.
// Monthly from 2025-06-01 the runs fall on days 0, 30 and 61, hence weeks 1, 5 and 9. Day 84 would
// compute as week 13 but is still within the horizon, so it goes in week 12. The walk ends after
// 100 runs, counting those before today: from 99 weeks back the hundredth is today and next week's
// is not reached.
TEST(LiquidityForecast, RecurringTemplatesRunUpToTheHorizon) {
  const std::string bank_in =
      R"([{"account_id":"1100","amount":"1000.00","debit_credit":"Debit"},)"
      R"({"account_id":"8000","amount":"1000.00","debit_credit":"Credit"}])";
  const std::string bank_out =
      R"([{"account_id":"1000","amount":"40.00","debit_credit":"Credit"}])";
  // No liquid account is touched, so the effect is zero and the runs leave no trace in any week.
  const std::string no_cash = R"([{"account_id":"4000","amount":"40.00","debit_credit":"Debit"}])";
  struct Case {
    const char* what;
    RecurringTemplate t;
    const char* expected;
  } cases[] = {
      // Today is 2025-06-01; 12 weeks end on 2025-08-24.
      {"monthly inflow",
       {bank_in, "monthly", std::nullopt, on(0)},
       "1:+1000.00 5:+1000.00 9:+1000.00"},
      {"no interval steps monthly",
       {bank_in, std::nullopt, std::nullopt, on(0)},
       "1:+1000.00 5:+1000.00 9:+1000.00"},
      {"recurring day", {bank_out, "monthly", 20, "2025-06-20"}, "3:-40.00 8:-40.00 12:-40.00"},
      {"runs before today are stepped over",
       {bank_out, "monthly", std::nullopt, "2025-04-17"},
       "3:-40.00 7:-40.00 12:-40.00"},
      {"a run on the horizon counts in the last week",
       {bank_out, "weekly", std::nullopt, on(84)},
       "12:-40.00"},
      {"a run the day after the horizon does not", {bank_out, "weekly", std::nullopt, on(85)}, ""},
      {"99 weeks behind: the hundredth step is today",
       {bank_out, "weekly", std::nullopt, on(-99 * 7)},
       "1:-40.00"},
      {"more than 100 weeks behind: nothing", {bank_out, "weekly", std::nullopt, on(-100 * 7)}, ""},
      {"no cash effect", {no_cash, "weekly", std::nullopt, on(0)}, ""},
      {"next run date does not read", {bank_in, "weekly", std::nullopt, "2025-6-1"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flows(run(opts(), {}, {}, {c.t})), c.expected) << c.what;
  }
}

// Both ends of the 64-bit range are tried, and also a single day past the first and last dates of
// the calendar. Such a due date fails the whole forecast instead of being moved into the first or
// last week.
TEST(LiquidityForecast, DatesOutsideTheCalendarAreAnError) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // It has to stay unsettled, since a due date is worked out only for an item with something left
  // to pay.
  const std::vector<OpenItemLine> open = {{"1300", "F1", "Debit", "10.00", on(0)}};
  struct Case {
    std::int64_t payment_days;
    std::vector<OpenItemLine> lines;
  } cases[] = {
      {kMax, open},
      {kMin, open},
      {1, {{"1300", "F1", "Debit", "10.00", "9999-12-31"}}},
      {-1, {{"1600", "F1", "Credit", "10.00", "0001-01-01"}}},
  };
  for (const Case& c : cases) {
    auto f = build_liquidity_forecast(opts(12, c.payment_days), {}, c.lines, {});
    ASSERT_FALSE(f.has_value()) << c.payment_days;
    EXPECT_EQ(f.error(), "error.report.date_out_of_range");
  }
  // A settled item never gets a due date, so it cannot overflow.
  EXPECT_TRUE(
      build_liquidity_forecast(
          opts(12, kMax), {},
          {{"1300", "F1", "Debit", "10.00", on(0)}, {"1300", "F1", "Credit", "10.00", on(0)}}, {})
          .has_value());
  // The forecast itself would run past the calendar.
  auto late = build_liquidity_forecast({*core::Date::parse("9999-12-20"), 12, 30}, {}, {}, {});
  // There are no lines at all here, so the failure comes from the week endings: 2 weeks after
  // 9999-12-20 already lies beyond 9999-12-31.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "error.report.date_out_of_range");
}

TEST(LiquidityForecast, SumsBeyondTheDecimalRangeAreAnError) {
  // One such amount still reads as a decimal. It takes two of them to leave the range, so the
  // error comes from the adding and not from the parsing.
  const std::string max = "79228162514264337593543950335";
  auto liquid = build_liquidity_forecast(
      opts(), {{2025, false, "Debit", max}, {2025, false, "Debit", max}}, {}, {});
  ASSERT_FALSE(liquid.has_value());
  EXPECT_EQ(liquid.error(), "error.report.amount_out_of_range");
  // Two references make two items, each within the range. Both fall due on day 30, in week 5, and
  // overflow when they are added together there.
  auto items = build_liquidity_forecast(
      opts(), {}, {{"1300", "A", "Debit", max, on(0)}, {"1300", "B", "Debit", max, on(0)}}, {});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), "error.report.amount_out_of_range");
}

}  // namespace
}  // namespace tallvane::reports
