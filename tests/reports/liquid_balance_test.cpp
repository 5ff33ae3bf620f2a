// Which liquid lines make up a balance: per account, those since its latest
// fiscal year with an opening line, or all of them when it has none.
#include "reports/liquid_balance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallvane::reports {
namespace {

// The counted lines as their amounts, in order.
std::string counted(const std::vector<LiquidLine>& lines) {
  std::string out;
  for (const LiquidLine& l : lines_since_last_opening(lines)) {
    if (!out.empty()) out += ' ';
    out += l.amount;
  }
  return out;
}

TEST(LiquidBalance, CountsFromTheLatestYearWithAnOpening) {
  struct Case {
    const char* name;
    std::vector<LiquidLine> lines;
    const char* expected;
  } cases[] = {
      {"no opening: every line",
       {{2023, false, "Debit", "a"}, {2024, false, "Credit", "b"}},
       "a b"},
      {"opening in the first year only",
       {{2024, true, "Debit", "a"}, {2024, false, "Debit", "b"}, {2025, false, "Credit", "c"}},
       "a b c"},
      {"closed year: its opening replaces the year before",
       {{2024, false, "Debit", "a"}, {2025, true, "Debit", "b"}, {2025, false, "Credit", "c"}},
       "b c"},
      {"two closed years: the latest opening counts",
       {{2023, false, "Debit", "a"},
        {2024, true, "Debit", "b"},
        {2024, false, "Debit", "c"},
        {2025, true, "Debit", "d"},
        {2025, false, "Credit", "e"},
        {2026, false, "Debit", "f"}},
       "d e f"},
      // A year closed with the bank at zero carries no liquid opening line:
      // the earlier year's own lines still count.
      {"opening without a bank line",
       {{2024, false, "Debit", "a"}, {2024, false, "Credit", "a"}, {2025, false, "Debit", "b"}},
       "a a b"},
      {"order kept, later years in any order",
       {{2026, false, "Debit", "a"}, {2024, false, "Debit", "b"}, {2025, true, "Debit", "c"}},
       "a c"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(counted(c.lines), c.expected) << c.name;
}

// An opening line restates only its own account: the cash without an
// opening keeps its earlier years when the bank has one.
TEST(LiquidBalance, EachAccountCountsFromItsOwnLatestOpening) {
  const std::vector<LiquidLine> lines = {
      {2024, false, "Debit", "cash-2024", "1000"}, {2024, false, "Debit", "bank-2024", "1100"},
      {2025, true, "Debit", "bank-open", "1100"},  {2025, false, "Debit", "cash-2025", "1000"},
      {2023, true, "Debit", "cash-open", "1000"},  {2022, false, "Debit", "cash-2022", "1000"},
  };
  EXPECT_EQ(counted(lines), "cash-2024 bank-open cash-2025 cash-open");
}

TEST(OpeningYears, LatestOpeningPerKey) {
  OpeningYears years;
  EXPECT_TRUE(years.counts("a", 1990));
  years.note_opening("a", 2024);
  years.note_opening("a", 2022);
  EXPECT_FALSE(years.counts("a", 2023));
  EXPECT_TRUE(years.counts("a", 2024));
  EXPECT_TRUE(years.counts("a", 2030));
  EXPECT_TRUE(years.counts("b", 1990));
}

TEST(LiquidBalance, LiquidAccountsAreCashAndBank) {
  for (const char* id : {"10", "1000", "1100", "11abc"}) EXPECT_TRUE(is_liquid_account(id)) << id;
  for (const char* id : {"", "1", "1200", "0110", "2100"}) {
    EXPECT_FALSE(is_liquid_account(id)) << id;
  }
}

}  // namespace
}  // namespace tallvane::reports
