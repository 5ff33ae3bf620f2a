// The figures of the small-business scheme's status: the share of the
// threshold, the room left and the warning level.
#include <gtest/gtest.h>

#include "core/decimal.hpp"
#include "vat/kor.hpp"

namespace tallvane::vat {
namespace {

using core::Decimal;

// A half is rounded to the even digit: 79.95 becomes 80.0 and 49.85 becomes 49.8. The expected
// percentage is text, so its decimals matter: 10000.00 of 20000.00 reads "50", of 20000 it reads
// "50.0".
TEST(KorFigures, PercentageRoomAndWarningLevel) {
  struct Case {
    bool enabled;
    const char* threshold;
    const char* revenue;
    const char* pct;
    const char* remaining;
    const char* level;
  } cases[] = {
      {true, "20000.00", "10000.00", "50", "10000.00", "notice"},
      {true, "20000.00", "12345.67", "61.7", "7654.33", "notice"},
      {true, "20000.00", "15990.00", "80.0", "4010.00", "warning"},  // 79.95
      {true, "20000.00", "9970.00", "49.8", "10030.00", "none"},     // 49.85
      {true, "20000.00", "20000.00", "100", "0", "exceeded"},
      {false, "20000.00", "25000.00", "125", "0", "none"},
      {true, "0", "0", "0", "0", "none"},
      {true, "-5", "10", "0", "0", "none"},
      {true, "20000", "10000.00", "50.0", "10000.00", "notice"},
      {true, "20000.00", "-100.00", "-0.5", "20100.00", "none"},
  };
  for (const Case& c : cases) {
    // The room never drops below zero, but negative revenue widens it: 20000.00 + 100.00 =
    // 20100.00. A threshold of zero or less gives "0" for both figures instead of a division, and
    // a disabled scheme has level "none" even at 125 percent.
    const auto f = kor_figures(c.enabled, *Decimal::parse(c.threshold), *Decimal::parse(c.revenue));
    EXPECT_EQ(f.pct_of_threshold, c.pct) << c.revenue << " of " << c.threshold;
    EXPECT_EQ(f.remaining, c.remaining) << c.revenue << " of " << c.threshold;
    EXPECT_EQ(f.warning_level, c.level) << c.revenue << " of " << c.threshold;
  }
}

}  // namespace
}  // namespace tallvane::vat
