// Which liquid lines make up a balance: those since the latest fiscal year
// with an opening line, or all of them when no year has one.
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

TEST(LiquidBalance, LiquidAccountsAreCashAndBank) {
  for (const char* id : {"10", "1000", "1100", "11abc"}) EXPECT_TRUE(is_liquid_account(id)) << id;
  for (const char* id : {"", "1", "1200", "0110", "2100"}) {
    EXPECT_FALSE(is_liquid_account(id)) << id;
  }
}

}  // namespace
}  // namespace tallvane::reports
