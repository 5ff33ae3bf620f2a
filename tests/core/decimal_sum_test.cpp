/*
 * Checks that decimal sums are exact or absent: a total that would need rounding gives no value.
 * Text that does not read as a number is skipped instead and leaves the rest of the sum intact.
 */
#include "core/decimal_sum.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallvane::core {
namespace {

// For valid literals only, since the parse result is dereferenced unchecked.
Decimal sum_dec(std::string_view text) { return *Decimal::parse(text); }

// "none" keeps a refused sum apart from a sum of zero.
std::string sum_text_of(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }

TEST(DecimalSum, SumDecimalTextsReadsEachTextAndSkipsWhatDoesNotRead) {
  struct Case {
    std::vector<std::string> texts;
    std::string sum;
  } cases[] = {
      {{}, "0"},
      {{"", "  "}, "0"},
      {{" 10.50 ", "\t2", "abc", "", "1.005"}, "13.505"},
      {{"-3.10", "3.1"}, "0.00"},
      {{"1,50", "2.50"}, "2.50"},  // a comma is no decimal separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_text_of(sum_decimal_texts(c.texts)), c.sum) << ::testing::PrintToString(c.texts);
  }
}

TEST(DecimalSum, ASumThatWouldRoundIsNoSum) {
  // Decimal's own addition keeps 29 digits and rounds the 0.40s away.
  const std::vector<std::string> big = {"12345678901234567890123456789", "0.40", "0.40", "0.40"};
  // The large value already fills 29 digits, so there is no room left for the cents.
  EXPECT_EQ(sum_text_of(sum_decimal_texts(big)), "none");
  EXPECT_EQ(sum_text_of(exact_add(sum_dec("12345678901234567890123456789"), sum_dec("0.40"))), "none");
  // The first value is 2^96 - 1; one more must give no sum.
  EXPECT_EQ(sum_text_of(exact_add(sum_dec("79228162514264337593543950335"), sum_dec("1"))), "none");
  EXPECT_EQ(sum_text_of(exact_sub(sum_dec("100.00"), sum_dec("50.5"))), "49.50");
  const std::vector<Decimal> values = {sum_dec("1.1"), sum_dec("2.22"), sum_dec("-0.005")};
  EXPECT_EQ(sum_text_of(exact_sum(values)), "3.315");
}

}  // namespace
}  // namespace tallvane::core
