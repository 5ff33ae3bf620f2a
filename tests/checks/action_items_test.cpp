// The dashboard's to-do list over a real database, on a clock the test sets:
// the unfiled VAT quarter or month and its due month, the dormant bank account, the
// year not closed, the old open periods, and the order of the items.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "checks/action_items.hpp"
#include "core/clock.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::checks {
namespace {

using testing::kCompany;

// Noon UTC keeps the calendar day the same in zones from UTC-12 up to just under UTC+12, so a
// test's day is also the local day there. The day must be a valid YYYY-MM-DD, because the parse
// result is dereferenced at once.
core::ManualClock action_clock_at(const std::string& day) {
  return core::ManualClock(*core::Timestamp::parse_rfc3339(day + "T12:00:00Z"));
}

// Fixture that writes rows straight into the tables, so that a test sets the booked period, the
// date and the filings on their own. The base fixture brings a booking of its own, which is why
// tests that need exact bookings empty transactions first.
class ActionItemsTest : public testing::LedgerTest {
 protected:
  // A bare booking row: the checks only count and date bookings.
  void add_booking(std::int64_t id, const std::string& journal, const std::string& day,
                   std::int64_t year, std::int64_t period) {
    // The parameters bind in column order, period as ?4 and year as ?5, while the function takes
    // the year first. Swapping them would still insert, as both are integers.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, ?3, 'Boeking', ?4, ?5, ?6)",
        {std::string(kCompany), id, journal, period, year, day});
  }
  // The presence of a row is what marks a return as filed. The number is read by its type: 1 to 4
  // for "quarter", 1 to 12 for "month".
  void file_return(std::int64_t year, const std::string& type, std::int64_t number) {
    exec(
        "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
        "VALUES (?1, ?2, ?3, ?4)",
        {std::string(kCompany), year, type, number});
  }
  // A new clock on each call lets one test ask about the same rows on several days without
  // touching the database.
  std::vector<ActionItem> items_on(const std::string& day) {
    core::ManualClock clock = action_clock_at(day);
    return list_action_items(db(), kCompany, clock);
  }
  // Returns the first item of that type, as a pointer into the caller's vector, so the vector must
  // outlive it. Tests that read the item keep the list in a local; a temporary list is passed only
  // where the result is compared with null in the same expression.
  static const ActionItem* find_item(const std::vector<ActionItem>& items, std::string_view type) {
    for (const ActionItem& item : items) {
      if (item.type == type) return &item;
    }
    return nullptr;
  }
};

TEST_F(ActionItemsTest, AFreshCompanyHasNothingToDo) {
  // The booking of the base fixture has to go, but its open periods stay: they must not produce an
  // item by themselves.
  exec("DELETE FROM transactions");
  EXPECT_TRUE(items_on("2025-06-15").empty());
}

struct VatCase {
  std::string name;
  std::string today;
  std::vector<std::pair<std::int64_t, std::int64_t>> booked;               // (year, period)
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> filed;  // year, type, number
  // Year, number and severity of the item; nullopt means that no vat_not_filed item may appear.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> expected;
  std::string unit = "quarter";  // what the expected item names beside its year
};

// A return is "attention" in the month after it ends and "urgent" from the first day of the month
// after that: Q1 2025 on 10 April against 1 May. In these cases filings by month alone make the
// item name a month; with a quarter filing beside them, or with no filing, it names a quarter.
TEST_F(ActionItemsTest, TheOldestUnfiledReturnWithBookingsIsDueTheMonthAfterIt) {
  // Traced for "filed quarters of years past": periods 1 and 5 of 2019 and 7 of 2023 fall in
  // quarters 1, 2 and 3, all filed. Period 2 of 2025 leaves quarter 1, due in April, so on 15 June
  // it is urgent.
  const std::vector<VatCase> cases = {
      {"q4 in january", "2025-01-15", {{2024, 11}}, {}, std::tuple{2024, 4, "attention"}},
      {"q4 in february", "2025-02-15", {{2024, 11}}, {}, std::tuple{2024, 4, "urgent"}},
      {"q1 on 10 april",
       "2025-04-10",
       {{2024, 11}, {2025, 2}},
       {{2024, "quarter", 4}},
       std::tuple{2025, 1, "attention"}},
      {"q1 on 1 may", "2025-05-01", {{2025, 2}}, {}, std::tuple{2025, 1, "urgent"}},
      {"q4 before q1 in april",
       "2025-04-10",
       {{2024, 11}, {2025, 2}},
       {},
       std::tuple{2024, 4, "urgent"}},
      {"a filed quarter", "2025-05-01", {{2025, 2}}, {{2025, "quarter", 1}}, std::nullopt},
      {"a quarter without bookings",
       "2025-01-15",
       {{2024, 8}},
       {{2024, "quarter", 3}},
       std::nullopt},
      // The oldest return left unfiled, whatever its year: September's
      // quarter in January, a quarter unmarked two years on.
      {"q3 of last year in january",
       "2025-01-15",
       {{2024, 8}, {2024, 11}},
       {},
       std::tuple{2024, 3, "urgent"}},
      {"a quarter of two years ago",
       "2025-06-15",
       {{2023, 5}, {2025, 2}},
       {{2025, "quarter", 1}},
       std::tuple{2023, 2, "urgent"}},
      {"filed quarters of years past",
       "2025-06-15",
       {{2019, 1}, {2019, 5}, {2023, 7}, {2025, 2}},
       {{2019, "quarter", 1}, {2019, "quarter", 2}, {2023, "quarter", 3}},
       std::tuple{2025, 1, "urgent"}},
      {"the running quarter", "2025-02-15", {{2025, 1}}, {}, std::nullopt},
      // A monthly filer is asked for months: the quarter of three filed months
      // is filed, and the next item names the month.
      {"a monthly filer's quarter of filed months",
       "2025-07-20",
       {{2025, 4}, {2025, 5}, {2025, 6}},
       {{2025, "month", 4}, {2025, "month", 5}, {2025, "month", 6}},
       std::nullopt},
      {"a monthly filer's unfiled month",
       "2025-07-20",
       {{2025, 5}, {2025, 6}},
       {{2025, "month", 5}},
       std::tuple{2025, 6, "attention"},
       "month"},
      {"a monthly filer's month due a month ago",
       "2025-08-01",
       {{2025, 5}, {2025, 6}},
       {{2025, "month", 5}},
       std::tuple{2025, 6, "urgent"},
       "month"},
      {"a monthly filer's december in january",
       "2025-01-15",
       {{2024, 12}},
       {{2024, "month", 11}},
       std::tuple{2024, 12, "attention"},
       "month"},
      {"a monthly filer's september in january",
       "2025-01-15",
       {{2024, 9}, {2024, 10}, {2024, 11}},
       {{2024, "month", 10}, {2024, "month", 11}},
       std::tuple{2024, 9, "urgent"},
       "month"},
      {"a monthly filer's month of two years ago",
       "2025-03-10",
       {{2023, 6}, {2024, 12}, {2025, 1}},
       {{2024, "month", 12}, {2025, "month", 1}},
       std::tuple{2023, 6, "urgent"},
       "month"},
      // A quarterly filer whose first quarter was marked month by month.
      {"a quarter of three filed months",
       "2025-11-10",
       {{2025, 2}, {2025, 8}},
       {{2025, "month", 1}, {2025, "month", 2}, {2025, "month", 3}, {2025, "quarter", 2}},
       std::tuple{2025, 3, "urgent"}},
      {"two filed months leave the quarter unfiled",
       "2025-11-10",
       {{2025, 2}, {2025, 8}},
       {{2025, "month", 1}, {2025, "month", 2}, {2025, "quarter", 2}},
       std::tuple{2025, 1, "urgent"}},
  };
  for (const VatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so both tables are emptied first; a filing left from an
    // earlier case could hide a return or change the unit asked for.
    exec("DELETE FROM transactions");
    exec("DELETE FROM vat_return_status");
    std::int64_t id = 100;
    for (const auto& [year, period] : c.booked) {
      // Dated in its period's month, as every booking road dates it.
      const std::string month = (period < 10 ? "-0" : "-") + std::to_string(period);
      // Period 2 of 2025 becomes 2025-02-10 and period 11 of 2024 becomes 2024-11-10; the added
      // zero keeps the text a valid date.
      add_booking(id++, "MEM", std::to_string(year) + month + "-10", year, period);
    }
    for (const auto& [year, type, number] : c.filed) file_return(year, type, number);
    const auto items = items_on(c.today);
    const ActionItem* vat = find_item(items, "vat_not_filed");
    if (!c.expected) {
      EXPECT_EQ(vat, nullptr);
      continue;
    }
    // A failure with continue, not an ASSERT, which would leave the test and skip the remaining
    // cases. The null must not reach the reads below.
    if (vat == nullptr) {
      ADD_FAILURE() << "no vat_not_filed item";
      continue;
    }
    // The binding named quarter holds a month number in the cases whose unit is "month".
    const auto& [year, quarter, severity] = *c.expected;
    EXPECT_EQ(vat->severity, severity);
    // Comparing the whole text, such as {"year":2025,"month":6}, also catches an extra key or
    // another key order.
    EXPECT_EQ(vat->title_params.dump(), "{\"year\":" + std::to_string(year) + ",\"" + c.unit +
                                            "\":" + std::to_string(quarter) + "}");
    EXPECT_FALSE(vat->count.has_value());
  }
}

TEST_F(ActionItemsTest, ABankAccountIsDormantAfterMoreThan45Days) {
  exec("DELETE FROM transactions");
  add_booking(100, "BANK", "2025-03-01", 2025, 3);
  // If this row counted, 16 April would lie 6 days after the last booking instead of 46 and the
  // item would be missing.
  add_booking(101, "MEM", "2025-04-10", 2025, 4);  // not a bank booking
  for (const auto& [today, days] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2025-04-15", 45}, {"2025-04-16", 46}, {"2025-06-01", 92}}) {
    SCOPED_TRACE(today);
    const auto items = items_on(today);
    const ActionItem* dormant = find_item(items, "dormant_bank");
    // The limit itself is not dormant: 1 March to 15 April is 45 days, one day later is 46.
    if (days <= 45) {
      EXPECT_EQ(dormant, nullptr);
      continue;
    }
    ASSERT_NE(dormant, nullptr);
    EXPECT_EQ(dormant->severity, "info");
    EXPECT_EQ(dormant->title_params.dump(),
              "{\"days\":" + std::to_string(days) + ",\"date\":\"2025-03-01\"}");
  }
}

TEST_F(ActionItemsTest, TheOldestOpenYearWithBookingsOnceAYearWasClosed) {
  exec("DELETE FROM transactions");
  for (std::int64_t year : {2022, 2023, 2024}) {
    // OR REPLACE sets the year to open whether or not a row for it exists already.
    exec(
        "INSERT OR REPLACE INTO fiscal_years (company_id, year, start_date, end_date, closed) "
        "VALUES (?1, ?2, ?3, ?4, 0)",
        {std::string(kCompany), year, std::to_string(year) + "-01-01",
         std::to_string(year) + "-12-31"});
    // The year doubles as the booking id, which keeps the three ids distinct.
    add_booking(year, "MEM", std::to_string(year) + "-05-01", year, 5);
  }
  // Never closed a year: no reminder, however old the open ones.
  EXPECT_EQ(find_item(items_on("2025-06-15"), "year_not_closed"), nullptr);

  // Closing 2022 is what switches the reminder on. Both 2023 and 2024 are then open with bookings,
  // and the item names the older one.
  exec("UPDATE fiscal_years SET closed = 1 WHERE company_id = ?1 AND year = 2022",
       {std::string(kCompany)});
  const auto items = items_on("2025-06-15");
  const ActionItem* year = find_item(items, "year_not_closed");
  ASSERT_NE(year, nullptr);
  EXPECT_EQ(year->severity, "urgent");
  EXPECT_EQ(year->title_params.dump(), R"({"year":2023})");
  EXPECT_FALSE(year->count.has_value());
}

TEST_F(ActionItemsTest, OldOpenPeriodsCountOnceAPeriodWasClosed) {
  // 2024's periods are all open; on 15 March 2025 the cut-off is 1 February,
  // so the twelve periods of 2024 ended before it.
  EXPECT_EQ(find_item(items_on("2025-03-15"), "open_periods"), nullptr);
  // Closing period 1 does two things: it switches the item on, and it takes that period out of the
  // count.
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = 2024 "
      "AND period_number = 1",
      {std::string(kCompany)});
  // The cut-off is the first day of the month before today's. On 31 December 2024 that is 1
  // November: January to October ended before it, ten periods, less the closed one makes 9. On 10
  // February 2024 it is 1 January, and no period of 2024 had ended.
  for (const auto& [today, expected] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2025-03-15", 11}, {"2024-12-31", 9}, {"2024-02-10", 0}}) {
    SCOPED_TRACE(today);
    const auto items = items_on(today);
    const ActionItem* open = find_item(items, "open_periods");
    // With nothing to count the item is left out, not listed with a count of 0.
    if (expected == 0) {
      EXPECT_EQ(open, nullptr);
      continue;
    }
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->severity, "info");
    EXPECT_EQ(open->count, expected);
    EXPECT_EQ(open->title_params.dump(), "{\"count\":" + std::to_string(expected) + "}");
  }
}

TEST_F(ActionItemsTest, CountedItemsNameWhatWaits) {
  // No booking is added here: the count of 1 below is the fixture's own booking, now marked as a
  // question.
  exec("UPDATE transactions SET review_status = 'question' WHERE company_id = ?1",
       {std::string(kCompany)});
  const auto items = items_on("2024-03-20");
  const ActionItem* review = find_item(items, "review");
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->count, 1);
  EXPECT_EQ(review->title_key, "action.review.title");
  EXPECT_EQ(review->action_url, "/boekingen.html");
  EXPECT_EQ(find_item(items, "bank_staging"), nullptr);
  EXPECT_EQ(find_item(items, "mailbox"), nullptr);
}

// Severity ranks urgent, attention, info, and a larger count comes first within one severity. A
// missing count ranks as 0, so vat_not_filed without a count ties with review at 0 and the two
// keep the order in which they were appended, which takes a stable sort.
TEST(ActionItemsSort, UrgentFirstThenTheLargerCountAndOtherwiseAsAppended) {
  auto item = [](std::string type, std::string severity, std::optional<std::int64_t> count) {
    ActionItem i;
    i.type = std::move(type);
    i.severity = std::move(severity);
    i.count = count;
    return i;
  };
  std::vector<ActionItem> items = {item("bank_staging", "attention", 3),
                                   item("mailbox", "attention", 10),
                                   item("year_not_closed", "urgent", std::nullopt),
                                   item("vat_not_filed", "attention", std::nullopt),
                                   item("dormant_bank", "info", std::nullopt),
                                   item("open_periods", "info", 2),
                                   item("review", "attention", 0)};
  sort_action_items(items);
  std::vector<std::string> order;
  for (const ActionItem& i : items) order.push_back(i.type);
  EXPECT_EQ(order,
            (std::vector<std::string>{"year_not_closed", "mailbox", "bank_staging", "vat_not_filed",
                                      "review", "open_periods", "dormant_bank"}));
}

}  // namespace
}  // namespace tallvane::checks
