// The next run date of a recurring template.
#include "journal/recurrence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallvane::journal {
namespace {

// Runs next_recurrence_date on literal dates and compares the outcome as text, first for ordinary
// steps and then where the calendar ends. This helper unwraps the parse result unconditionally, so
// every literal passed to it must be a valid date.
core::Date day(const char* text) { return core::Date::parse(text).value(); }

TEST(NextRecurrenceDate, StepsByIntervalAndDayOfMonth) {
  struct Case {
    const char* from;
    // Matched exactly, case included: "Weekly" and "daily" are not recognised and step one month,
    // so 2024-03-10 becomes 2024-04-10.
    const char* interval;
    // Without a day, a month step keeps the day of the starting date; with one, that day is
    // limited to the target month. So 2024-01-15 with 31 gives 29 February, and from there 31
    // March, while 0 and -5 both become the 1st.
    std::optional<std::int32_t> recurring_day;
    const char* expected;
  } cases[] = {
      {"2024-12-28", "weekly", std::nullopt, "2025-01-04"},
      {"2024-12-28", "weekly", 3, "2025-01-04"},  // the day plays no part
      {"2024-01-31", "monthly", std::nullopt, "2024-02-29"},
      {"2024-02-29", "monthly", std::nullopt, "2024-03-29"},  // once lowered, stays lowered
      {"2024-01-15", "monthly", 31, "2024-02-29"},
      {"2024-02-29", "monthly", 31, "2024-03-31"},
      {"2023-01-31", "monthly", std::nullopt, "2023-02-28"},
      {"2024-03-31", "monthly", std::nullopt, "2024-04-30"},
      {"2024-02-29", "yearly", std::nullopt, "2025-02-28"},
      {"2024-11-30", "quarterly", 31, "2025-02-28"},
      {"2024-12-15", "monthly", std::nullopt, "2025-01-15"},
      {"2024-10-10", "quarterly", std::nullopt, "2025-01-10"},
      {"2024-03-10", "monthly", 0, "2024-04-01"},
      {"2024-03-10", "monthly", -5, "2024-04-01"},
      {"2024-03-10", "monthly", 1, "2024-04-01"},
      {"2024-03-10", "monthly", 99, "2024-04-30"},
      {"2024-03-10", "Weekly", std::nullopt, "2024-04-10"},
      {"2024-03-10", "daily", std::nullopt, "2024-04-10"},
      {"2024-03-10", "", std::nullopt, "2024-04-10"},
      {"2024-03-10", "Quarterly", std::nullopt, "2024-04-10"},
  };
  for (const Case& c : cases) {
    const auto next = next_recurrence_date(day(c.from), c.interval, c.recurring_day);
    ASSERT_TRUE(next.has_value()) << c.from << " " << c.interval;
    // A printed day of -999 means the case passed no day.
    EXPECT_EQ(next->to_string(), c.expected)
        << c.from << " " << c.interval << " day " << c.recurring_day.value_or(-999);
  }
}

TEST(NextRecurrenceDate, AtTheEndOfTheCalendar) {
  // The target month lies beyond year 9999: thirty days on, when that exists.
  EXPECT_EQ(next_recurrence_date(day("9999-11-15"), "quarterly", std::nullopt)->to_string(),
            "9999-12-15");
  EXPECT_EQ(next_recurrence_date(day("9999-12-01"), "monthly", std::nullopt)->to_string(),
            "9999-12-31");
  EXPECT_EQ(next_recurrence_date(day("9999-06-01"), "yearly", 31)->to_string(), "9999-07-01");
  // Nothing representable follows.
  EXPECT_EQ(next_recurrence_date(day("9999-12-15"), "monthly", std::nullopt), std::nullopt);
  // Seven days after 25 December is already 1 January of the year 10000.
  EXPECT_EQ(next_recurrence_date(day("9999-12-25"), "weekly", std::nullopt), std::nullopt);
  EXPECT_EQ(next_recurrence_date(day("9999-12-10"), "yearly", 31), std::nullopt);
}

}  // namespace
}  // namespace tallvane::journal
