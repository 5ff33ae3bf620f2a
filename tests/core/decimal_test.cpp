/*
 * Pins the behaviour of Decimal, a sign, a coefficient of up to 96 bits and a scale of 0 to 28
 * decimals, with half-even rounding where an exact result does not fit. Tables for reading,
 * arithmetic, rounding, comparison and conversion come first, then properties over pseudo-random
 * values. Table texts mostly pass through dec into a Decimal, the operation runs, and text_of or
 * to_string turns the result back into text. That detour matters because == ignores the scale.
 * Failure appears as an empty optional from the checked_ calls, an error text from parse, and
 * DecimalOverflow from the operators.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tallvane::core {
namespace {

// 2^96 - 1, the largest coefficient, at scale 0. It has 29 digits, so some 29-digit numbers fit
// and others do not; the tables step one unit or half a unit past it to hit the limit exactly.
constexpr const char* kMaxText = "79228162514264337593543950335";

// A bad text is recorded with ADD_FAILURE and replaced by zero, because gtest's ASSERT_ macros
// return without a value and cannot be used in a function that returns a Decimal. The calling test
// keeps running and may report follow-on mismatches.
Decimal dec(std::string_view text) {
  const auto parsed = Decimal::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test input '" << text << "' does not parse: " << parsed.error();
    return Decimal();
  }
  return *parsed;
}

// Folds overflow into the text, so one expected column can hold either a number or "nullopt".
// Comparing text also checks the scale, which == on Decimal would let pass.
std::string text_of(const std::optional<Decimal>& d) {
  return d ? d->to_string() : std::string("nullopt");
}

// ---- reading and canonical text --------------------------------------------

TEST(DecimalParse, ReadsPlainNotationKeepingTheScale) {
  struct Case {
    const char* in;
    const char* text;
    std::uint32_t scale;
  };
  // Leading zeros go, trailing decimals stay: "000123.4500" is coefficient 1234500 at scale 4.
  // Underscores are skipped once a digit has been read, and a zero loses its minus sign but keeps
  // its decimals. A digit may be absent on one side of the point, not on both.
  const std::vector<Case> cases = {
      {"0", "0", 0},
      {"12", "12", 0},
      {"12.50", "12.50", 2},
      {"100.00", "100.00", 2},
      {"-250.50", "-250.50", 2},
      {"+3", "3", 0},
      {"+3.10", "3.10", 2},
      {".5", "0.5", 1},
      {"-.5", "-0.5", 1},
      {"5.", "5", 0},
      {"000123.4500", "123.4500", 4},
      {"0.005", "0.005", 3},
      {"1_000.00", "1000.00", 2},
      {"1_000_000", "1000000", 0},
      {"1.000_5", "1.0005", 4},
      {"-0", "0", 0},
      {"-0.00", "0.00", 2},
      {"+0.000", "0.000", 3},
      {kMaxText, kMaxText, 0},
      {"-79228162514264337593543950335", "-79228162514264337593543950335", 0},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28},
      {"7.9228162514264337593543950335", "7.9228162514264337593543950335", 28},
      {"123456789012345678", "123456789012345678", 0},    // fast path limit
      {"1234567890123456789", "1234567890123456789", 0},  // general path
      {"-1234567890.123456789012", "-1234567890.123456789012", 12},
  };
  for (const Case& c : cases) {
    const auto d = Decimal::parse(c.in);
    // ASSERT rather than EXPECT, since the next lines dereference d. The streamed d.error() is
    // evaluated only when the assertion fails, so it is not called on a successful parse.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error();
    EXPECT_EQ(d->to_string(), c.text) << c.in;
    EXPECT_EQ(d->scale(), c.scale) << c.in;
  }
}

TEST(DecimalParse, RefusesWithTheReaderTexts) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Which error wins is part of the contract. An integer part that outgrows 96 bits while being
  // read gives "too many digits". 79228162514264337593543950335.5 has an integer part that just
  // fits, but the tie rounds the odd last digit up to ...336, so it fails later, "after rounding".
  // The same number with .4 is accepted in the next test.
  const std::vector<Case> cases = {
      {"", "Invalid decimal: empty"},
      {"-", "Invalid decimal: no digits found"},
      {"+", "Invalid decimal: no digits found"},
      {".", "Invalid decimal: no digits found"},
      {"-.", "Invalid decimal: no digits found"},
      {"abc", "Invalid decimal: unknown character"},
      {"ten", "Invalid decimal: unknown character"},
      {"12,50", "Invalid decimal: unknown character"},
      {"1.234,56", "Invalid decimal: unknown character"},
      {" 12", "Invalid decimal: unknown character"},
      {"12 ", "Invalid decimal: unknown character"},
      {" 1.1", "Invalid decimal: unknown character"},
      {"1e5", "Invalid decimal: unknown character"},
      {"--1", "Invalid decimal: unknown character"},
      {"+-1", "Invalid decimal: unknown character"},
      {"1-", "Invalid decimal: unknown character"},
      {"€5", "Invalid decimal: unknown character"},
      {"1.2.3", "Invalid decimal: two decimal points"},
      {"1..", "Invalid decimal: two decimal points"},
      {"1.234.56", "Invalid decimal: two decimal points"},
      {"_1", "Invalid decimal: must start lead with a number"},
      {"-_1", "Invalid decimal: must start lead with a number"},
      {"._5", "Invalid decimal: must start lead with a number"},
      {"79228162514264337593543950336", "Invalid decimal: overflow from too many digits"},
      {"100000000000000000000000000000.5", "Invalid decimal: overflow from too many digits"},
      {"-99999999999999999999999999999999", "Invalid decimal: overflow from too many digits"},
      {"79228162514264337593543950335.5", "Invalid decimal: overflow from mantissa after rounding"},
      {"79228162514264337593543950335.9", "Invalid decimal: overflow from mantissa after rounding"},
  };
  for (const Case& c : cases) {
    const auto d = Decimal::parse(c.in);
    // The message dereferences d, which is valid there because it is built only when the text did
    // parse.
    ASSERT_FALSE(d.has_value()) << c.in << " read as " << d->to_string();
    // Compared letter for letter, so any rewording of a parse error shows up here.
    EXPECT_EQ(d.error(), c.error) << c.in;
  }
}

TEST(DecimalParse, RoundsDigitsBeyondThePrecisionHalfEven) {
  struct Case {
    const char* in;
    const char* text;
  };
  // Excess digits are judged as a whole, not only by the first one dropped: at 28 decimals a
  // remainder of 5 is a tie and goes to the even neighbour (0.5 units to 0, 1.5 units to 2), while
  // 51 is past the tie and rounds up. The coefficient limit can cut earlier than scale 28: 10
  // keeps 27 decimals, since 10 at scale 28 would need 10^29.
  const std::vector<Case> cases = {
      // 29 and more decimals: cut back to 28.
      {"0.00000000000000000000000000004", "0.0000000000000000000000000000"},
      {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000051", "0.0000000000000000000000000001"},
      {"0.12345678901234567890123456789", "0.1234567890123456789012345679"},
      {"-0.12345678901234567890123456785", "-0.1234567890123456789012345678"},
      {"1.000000000000000000000000000000", "1.0000000000000000000000000000"},
      // Fewer decimals once the coefficient is full.
      {"79228162514264337593543950335.4", kMaxText},
      {"7922816251426433759354395033.51", "7922816251426433759354395033.5"},
      {"7922816251426433759354395033.6", "7922816251426433759354395034"},
      {"10.000000000000000000000000000000", "10.000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const auto d = Decimal::parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error();
    EXPECT_EQ(d->to_string(), c.text) << c.in;
  }
}

TEST(DecimalParse, ReadsTheExponentFormOnlyThroughItsOwnReader) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: refused
  };
  // The exponent is subtracted from the scale: "1.50e1" goes from scale 2 to 1 and prints 15.0.
  // When the scale would turn negative the coefficient is multiplied instead, so "1.5e3" becomes
  // 15 * 100 = 1500. Scales past 28 are rounded back: 7 * 10^28 with e-57 is 0.7 units of the last
  // place and gives 1, with e-58 it is 0.07 and gives 0. A text without an exponent is refused,
  // and so is an exponent too large to matter.
  const std::vector<Case> cases = {
      {"1.5e3", "1500"},
      {"1e2", "100"},
      {"1.5e1", "15"},
      {"1.50e1", "15.0"},
      {"1.25E3", "1250"},
      {"125e-2", "1.25"},
      {"1E-2", "0.01"},
      {"-2.5e+2", "-250"},
      {"0e5", "0"},
      {"0.00e1", "0.0"},
      {"1e-28", "0.0000000000000000000000000001"},
      {"1e-29", "0.0000000000000000000000000000"},
      {"6e-29", "0.0000000000000000000000000001"},
      {"5e-57", "0.0000000000000000000000000000"},
      {"7.9e-29", "0.0000000000000000000000000001"},
      {"70000000000000000000000000000e-57", "0.0000000000000000000000000001"},
      {"70000000000000000000000000000e-58", "0.0000000000000000000000000000"},
      {"7e-100", "0.0000000000000000000000000000"},
      {"7.9228162514264337593543950335e28", kMaxText},
      {"1e29", nullptr},
      {"1e99999999999", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"e5", nullptr},
      {"1.5", nullptr},
      {"1e5x", nullptr},
      {"1e 5", nullptr},
  };
  for (const Case& c : cases) {
    const auto d = Decimal::parse_scientific(c.in);
    // The two branches differ in strictness: a refusal needs no dereference, so EXPECT is enough,
    // while the accepted case must stop before reading an empty result.
    if (c.text == nullptr) {
      EXPECT_FALSE(d.has_value()) << c.in << " read as " << d->to_string();
    } else {
      ASSERT_TRUE(d.has_value()) << c.in;
      EXPECT_EQ(d->to_string(), c.text) << c.in;
    }
  }
  // Body readers try plain notation first, then the exponent form.
  EXPECT_EQ(text_of(Decimal::parse_plain_or_scientific("100.00")), "100.00");
  EXPECT_EQ(text_of(Decimal::parse_plain_or_scientific("1e2")), "100");
  EXPECT_EQ(text_of(Decimal::parse_plain_or_scientific("abc")), "nullopt");
}

TEST(DecimalText, PrintsNegativeZeroWithoutSign) {
  // Zero has one sign whichever way it comes about: by negation, by reading, by cancelling in a
  // sum, or by rounding a small negative away. The decimals survive in each of these cases.
  EXPECT_EQ((-dec("0.00")).to_string(), "0.00");
  EXPECT_EQ(dec("-0.00").to_string(), "0.00");
  EXPECT_EQ(dec("-0").to_string(), "0");
  EXPECT_FALSE(dec("-0.00").is_negative());
  EXPECT_FALSE(dec("-0.00").is_positive());
  EXPECT_EQ(text_of(dec("-5.00").checked_add(dec("5.00"))), "0.00");
  // Control case for the two lines that follow: -0.004 is not zero, so it keeps its sign until
  // rounding or truncation to two decimals removes its last non-zero digit.
  EXPECT_EQ(text_of(dec("-0.004").checked_mul(dec("1"))), "-0.004");
  EXPECT_EQ(dec("-0.004").round_dp(2).to_string(), "0.00");
  EXPECT_EQ(dec("-0.004").trunc_dp(2).to_string(), "0.00");
  EXPECT_EQ(Decimal().to_string(), "0");
}

// ---- arithmetic -------------------------------------------------------------

struct BinaryCase {
  const char* a;
  const char* b;
  const char* result;  // "nullopt" for overflow
};

TEST(DecimalArithmetic, AddTakesTheLargerScale) {
  // The result has the larger of the two scales, even if the sum is zero: -1.5 + 1.5 is "0.0".
  // Around the maximum, 0.4 is rounded away, while 0.5 is a tie on the odd digit 5, goes up to
  // ...336 and overflows. From ...334 the same tie stays on the even digit, and only 0.51 moves it
  // to ...335.
  const std::vector<BinaryCase> cases = {
      {"100.00", "50.5", "150.50"},
      {"1", "2", "3"},
      {"0", "0.00", "0.00"},
      {"1.1", "2.20", "3.30"},
      {"-1.5", "1.5", "0.0"},
      {"-10", "2.5", "-7.5"},
      {"10", "-2.55", "7.45"},
      {"-1.25", "-1.25", "-2.50"},
      {"0.0000000000000000000000000001", "1", "1.0000000000000000000000000001"},
      {kMaxText, "0", kMaxText},
      {kMaxText, "-1", "79228162514264337593543950334"},
      // The exact sum needs more than 96 bits at scale 1: rounded to fit.
      {kMaxText, "0.4", kMaxText},
      {"-79228162514264337593543950334", "-0.5", "-79228162514264337593543950334"},
      {"-79228162514264337593543950334", "-0.51", "-79228162514264337593543950335"},
      {kMaxText, "1", "nullopt"},
      {kMaxText, "0.5", "nullopt"},
      {"-79228162514264337593543950335", "-1", "nullopt"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(text_of(dec(c.a).checked_add(dec(c.b))), c.result) << c.a << " + " << c.b;
    // Runs each row with the operands swapped too, so the one with fewer decimals appears on both
    // sides and the rounding cannot depend on the order.
    EXPECT_EQ(text_of(dec(c.b).checked_add(dec(c.a))), c.result) << c.b << " + " << c.a;
  }
}

TEST(DecimalArithmetic, SubtractTakesTheLargerScale) {
  // Zero operands still count for the scale: 0 - 0.000 is "0.000" and 3.000 - 0 is "3.000".
  // Subtracting a negative at the maximum overflows just as adding a positive does.
  const std::vector<BinaryCase> cases = {
      {"10.00", "10", "0.00"},
      {"100.00", "0.5", "99.50"},
      {"5", "7.25", "-2.25"},
      {"-5", "-7.25", "2.25"},
      {"-5", "7.25", "-12.25"},
      {"0", "0.000", "0.000"},
      {"0", "3", "-3"},
      {"3.000", "0", "3.000"},
      {"-79228162514264337593543950335", "1", "nullopt"},
      {kMaxText, "-1", "nullopt"},
      {kMaxText, kMaxText, "0"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(text_of(dec(c.a).checked_sub(dec(c.b))), c.result) << c.a << " - " << c.b;
  }
}

TEST(DecimalArithmetic, MultiplyAddsTheScalesAndRoundsOnlyWhenItMust) {
  // Scales add up and trailing zeros are kept: 100.00 * 0.9200 has 2 + 4 = 6 decimals. Digits go
  // only under pressure: 100 * 1.0869565217391304347826086957 would need a 31-digit coefficient,
  // so two decimals are dropped and 26 remain. Unlike addition, a zero factor discards the scale.
  // Overflow is reported only when the integer part itself does not fit.
  const std::vector<BinaryCase> cases = {
      {"100.00", "0.9200", "92.000000"},
      {"10.00", "1.1", "11.000"},
      {"10", "2", "20"},
      {"1.5", "1.4826", "2.22390"},
      {"2.22390", "4", "8.89560"},
      {"-3.5", "2", "-7.0"},
      {"-3.5", "-2.0", "7.00"},
      {"100.00", "21", "2100.00"},
      // A zero factor gives plain 0.
      {"0.00", "1.25", "0"},
      {"-5.5", "0.000", "0"},
      // More than 28 decimals: rounded half-even to 28.
      {"0.0000000000000000000000000001", "0.5", "0.0000000000000000000000000000"},
      {"0.0000000000000000000000000003", "0.5", "0.0000000000000000000000000002"},
      {"0.0000000000000000000000000001", "0.6", "0.0000000000000000000000000001"},
      {"0.3333333333333333333333333333", "3", "0.9999999999999999999999999999"},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001",
       "0.0000000000000000000000000000"},
      // Beyond 96 bits: decimals rounded off until it fits.
      {"100", "1.0869565217391304347826086957", "108.69565217391304347826086957"},
      {kMaxText, "0.1", "7922816251426433759354395033.5"},
      {kMaxText, "1.0", kMaxText},
      {"3.3333333333333333333333333333", "3.3333333333333333333333333333",
       "11.111111111111111111111111111"},
      {"79228162514264337593543950.335", "1000", kMaxText},
      // Integer part too large.
      {kMaxText, "2", "nullopt"},
      {kMaxText, "1.5", "nullopt"},
      {"10000000000000000000", "10000000000", "nullopt"},
      {"-79228162514264337593543950335", "1.00000001", "nullopt"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(text_of(dec(c.a).checked_mul(dec(c.b))), c.result) << c.a << " * " << c.b;
    // The swapped product must match as text, so neither rounding nor scale may depend on which
    // factor comes first.
    EXPECT_EQ(text_of(dec(c.b).checked_mul(dec(c.a))), c.result) << c.b << " * " << c.a;
  }
}

TEST(DecimalArithmetic, DivideIsExactWhenItTerminatesElseFullPrecision) {
  // An exact quotient gets the dividend's scale minus the divisor's, not below 0: 6.00 / 3.0 gives
  // 2.0 and 6 / 3.00 gives 2. It gets more decimals if it needs them, as in 13.44 / 128 = 0.105.
  // Quotients that do not terminate fill the coefficient: 1 / 3 has 28 decimals, 100 / 3 only 27,
  // because one more would pass 96 bits.
  const std::vector<BinaryCase> cases = {
      {"1", "3", "0.3333333333333333333333333333"},
      {"2", "3", "0.6666666666666666666666666667"},
      {"-2", "3", "-0.6666666666666666666666666667"},
      {"10", "3", "3.3333333333333333333333333333"},
      {"100", "3", "33.333333333333333333333333333"},
      {"1", "7", "0.1428571428571428571428571429"},
      {"10", "4", "2.5"},
      {"1", "8", "0.125"},
      {"25", "2", "12.5"},
      {"3.0", "2", "1.5"},
      {"6", "3", "2"},
      {"6.00", "3", "2.00"},
      {"6.00", "3.0", "2.0"},
      {"6", "3.00", "2"},
      {"1", "0.5", "2"},
      {"1", "-0.25", "-4"},
      {"1", "1.25", "0.8"},
      {"1", "0.9200", "1.0869565217391304347826086957"},
      // Preferred scale: dividend's decimals minus the divisor's.
      {"1000000.00", "20000.00", "50"},
      {"1000000.00", "20000", "50.00"},
      {"1234567.00", "20000.00", "61.72835"},
      {"2100.00", "121", "17.355371900826446280991735537"},
      {"13.44", "128", "0.105"},
      {"2541", "121", "21"},
      {"2541.00", "121", "21.00"},
      {"0.00", "3", "0.00"},
      {"0", "0.03", "0"},
      {"10000000000000000000000000000", "3", "3333333333333333333333333333.3"},
      {kMaxText, "10", "7922816251426433759354395033.5"},
      {kMaxText, "1", kMaxText},
      {kMaxText, "-1", "-79228162514264337593543950335"},
      {"0.0000000000000000000000000003", "2", "0.0000000000000000000000000002"},
      // A tie at the last place goes to even, then trailing zeros go.
      {"0.0000000000000000000000000001", "2", "0"},
      // Division by zero and integer parts that do not fit.
      {"1", "0", "nullopt"},
      {"0", "0.00", "nullopt"},
      {kMaxText, "0.1", "nullopt"},
      {"1", "0.0000000000000000000000000001", "10000000000000000000000000000"},
      {"10", "0.0000000000000000000000000001", "nullopt"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(text_of(dec(c.a).checked_div(dec(c.b))), c.result) << c.a << " / " << c.b;
  }
}

// Goes through dec, so a mistyped entry counts as a test failure and enters the column as zero.
std::vector<Decimal> decs(const std::vector<const char*>& texts) {
  std::vector<Decimal> out;
  for (const char* t : texts) out.push_back(dec(t));
  return out;
}

TEST(DecimalArithmetic, SumTotalsAColumnExactly) {
  struct Case {
    std::vector<const char*> values;
    const char* total;
  };
  // The total takes the largest scale in the column, also when the values are all zero, and an
  // empty column is plain 0. Range is judged on the final total, so maximum + 1 - 1 succeeds where
  // a chain of checked_add would stop at the second value. In the rounded case, 10^21 has 22
  // digits, which leaves room for 7 decimals in a 29-digit coefficient.
  const std::vector<Case> cases = {
      {{}, "0"},
      {{"0.00"}, "0.00"},
      {{"0", "0.000", "0.0"}, "0.000"},
      {{"100.00", "50.5"}, "150.50"},
      {{"1.10", "-1.10"}, "0.00"},
      {{"-5", "2.25", "-0.125"}, "-2.875"},
      {{"1", "0.0000000000000000000000000001"}, "1.0000000000000000000000000001"},
      // A partial sum beyond the range that later values bring back.
      {{kMaxText, "1", "-1"}, kMaxText},
      {{kMaxText, kMaxText, "-79228162514264337593543950335"}, kMaxText},
      {{kMaxText, "1"}, "nullopt"},
      {{"-79228162514264337593543950335", "-0.5"}, "nullopt"},
      {{"1000000000.0000000000000000001", "2000000000.0000000000000000001"},
       "3000000000.0000000000000000002"},
      // Too large for the accumulator at scale 28: rounded as checked_add rounds.
      {{"1000000000000000000000", "0.0000000000000000000000000001"},
       "1000000000000000000000.0000000"},
      {{"7922816251426433759354395033.5", "0.0000000000000000000000000001"},
       "7922816251426433759354395033.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(Decimal::sum(decs(c.values))), c.total) << c.values.size() << " values";
  }
}

TEST(DecimalArithmetic, SumAgreesWithAnAddLoopOverLongColumns) {
  // Long enough for several blocks, with values that leave the fast path
  // (other scales, large coefficients) in some of them.
  std::mt19937_64 rng(11);
  // A fixed seed and one draw per statement give the same columns on each run. With 500 to 5499
  // values and three special kinds at one in a thousand each, a column mixes long plain stretches
  // with a few unusual values.
  for (int round = 0; round < 20; ++round) {
    std::vector<Decimal> values;
    const std::size_t n = 500 + rng() % 5000;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t scale = 2;
      // Ordinary values are at most 999999.99 at scale 2.
      uint128_t coefficient = rng() % 100000000;
      const auto kind = rng() % 1000;
      if (kind == 0) scale = static_cast<std::uint32_t>(rng() % 29);
      if (kind == 1) coefficient = (uint128_t{1} << 60) + rng() % 1000;
      // A 64-bit draw shifted by 20 reaches 84 bits, beyond what a 64-bit coefficient can hold but
      // well inside the 96-bit limit.
      if (kind == 2) coefficient = (uint128_t{rng()} << 20);
      // Dereferencing is valid because the scale stays at or below 28 and the coefficient below
      // 2^96, the two conditions from_parts checks.
      values.push_back(*Decimal::from_parts(rng() % 3 == 0, coefficient, scale));
    }
    std::optional<Decimal> loop = Decimal();
    // Each step dereferences the previous result, so partial sums must stay in range. They do: a
    // value is below 2^84 / 100, about 1.9 * 10^23, and 5499 of them stay near 10^27, under the
    // limit of about 7.9 * 10^28.
    for (const Decimal& v : values) loop = loop->checked_add(v);
    const auto total = Decimal::sum(values);
    ASSERT_TRUE(loop.has_value());
    ASSERT_TRUE(total.has_value());
    // Text comparison requires the same scale as the loop, not just an equal value.
    EXPECT_EQ(total->to_string(), loop->to_string()) << "round " << round;
  }
}

TEST(DecimalArithmetic, OperatorsThrowOnOverflowAndDivisionByZero) {
  EXPECT_EQ((dec("100.00") + dec("50.5")).to_string(), "150.50");
  EXPECT_EQ((dec("100.00") - dec("0.5")).to_string(), "99.50");
  EXPECT_EQ((dec("10.00") * dec("1.1")).to_string(), "11.000");
  EXPECT_EQ((dec("10") / dec("4")).to_string(), "2.5");
  // Compound assignment keeps the larger scale as it goes: 0 + 1.10 + 2.205 is 3.305, and minus
  // 0.005 gives 3.300 with its zeros.
  Decimal total;
  total += dec("1.10");
  total += dec("2.205");
  total -= dec("0.005");
  EXPECT_EQ(total.to_string(), "3.300");

  EXPECT_THROW(Decimal::max() + dec("1"), DecimalOverflow);
  EXPECT_THROW(Decimal::min() - dec("1"), DecimalOverflow);
  EXPECT_THROW(Decimal::max() * dec("2"), DecimalOverflow);
  EXPECT_THROW(dec("1") / Decimal(), DecimalOverflow);
  EXPECT_THROW(Decimal::max() / dec("0.5"), DecimalOverflow);
  // EXPECT_THROW checks only the type, so the message needs a hand-written catch. Catching
  // std::overflow_error also shows that callers can handle the exception without naming
  // DecimalOverflow.
  try {
    (void)(dec("1") / dec("0"));
    ADD_FAILURE() << "no exception";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "decimal division by zero");
  }
}

// ---- rounding -----------------------------------------------------------------

struct RoundCase {
  const char* in;
  // The most decimals to keep, not a width to fill.
  std::uint32_t dp;
  const char* out;
};

TEST(DecimalRounding, RoundDpIsHalfEvenAndNeverPads) {
  // Only an exact tie looks at the neighbour's parity: 2.345 goes to 2.34, 2.355 to 2.36, and
  // 2.3451 is past the tie and goes to 2.35. A carry may run into the integer part, as 79.95 to
  // 80.0 shows, and the zero it creates is kept. Values with no more than dp decimals come back
  // unchanged.
  const std::vector<RoundCase> cases = {
      {"2.345", 2, "2.34"},
      {"2.355", 2, "2.36"},
      {"2.3451", 2, "2.35"},
      {"-2.345", 2, "-2.34"},
      {"-2.355", 2, "-2.36"},
      {"0.125", 2, "0.12"},
      {"0.135", 2, "0.14"},
      {"0.105", 2, "0.10"},
      {"10.005", 2, "10.00"},
      {"10.25", 1, "10.2"},
      {"10.35", 1, "10.4"},
      {"5.125", 2, "5.12"},
      {"5.175", 2, "5.18"},
      {"79.95", 1, "80.0"},
      {"49.85", 1, "49.8"},
      {"61.72835", 1, "61.7"},
      {"50.00", 1, "50.0"},
      {"0.3333333333333333333333333333", 8, "0.33333333"},
      {"17.355371900826446280991735537", 2, "17.36"},
      {"108.69565217391304347826086957", 6, "108.695652"},
      {"1.0869565217391304347826086957", 6, "1.086957"},
      {"90.000", 2, "90.00"},
      {"0.0034710743801652892561983471", 2, "0.00"},
      {"2.5", 0, "2"},
      {"3.5", 0, "4"},
      {"-0.5", 0, "0"},
      {"0.9999", 2, "1.00"},
      {"7922816251426433759354395033.5", 0, "7922816251426433759354395034"},
      {"7.9228162514264337593543950335", 27, "7.922816251426433759354395034"},
      // Never pads.
      {"1.5", 2, "1.5"},
      {"10", 2, "10"},
      {"120", 2, "120"},
      {"200.00", 2, "200.00"},
      {"0.8", 8, "0.8"},
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(dec(c.in).round_dp(c.dp).to_string(), c.out) << c.in << " round_dp " << c.dp;
  }
}

TEST(DecimalRounding, TruncDpCutsTowardZeroAndNeverPads) {
  // The negative rows separate cutting toward zero from rounding down: -1.999 gives -1, where a
  // floor would give -2. A value with fewer decimals than asked for is returned as it is.
  const std::vector<RoundCase> cases = {
      {"12.345", 2, "12.34"},   {"-12.345", 2, "-12.34"}, {"12.349", 2, "12.34"},
      {"-12.349", 2, "-12.34"}, {"23.99", 1, "23.9"},     {"7", 2, "7"},
      {"0.5", 2, "0.5"},        {"0.999", 0, "0"},        {"-1.999", 0, "-1"},
      {kMaxText, 0, kMaxText},
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(dec(c.in).trunc_dp(c.dp).to_string(), c.out) << c.in << " trunc_dp " << c.dp;
  }
}

TEST(DecimalRounding, NormalizeAndRescale) {
  EXPECT_EQ(dec("1.2300").normalize().to_string(), "1.23");
  EXPECT_EQ(dec("100.00").normalize().to_string(), "100");
  EXPECT_EQ(dec("-0.000").normalize().to_string(), "0");
  // Only zeros after the decimal point are removed; the scale never goes below 0, so 1200 does not
  // shrink to 12.
  EXPECT_EQ(dec("1200").normalize().to_string(), "1200");

  // In contrast to round_dp, rescale pads as well as rounds, and can therefore fail. 1 at scale 28
  // needs the coefficient 10^28, which fits; 10 needs 10^29, which does not; and scale 29 is out
  // of range for any value.
  EXPECT_EQ(text_of(dec("5").rescale(2)), "5.00");
  EXPECT_EQ(text_of(dec("-0.5").rescale(2)), "-0.50");
  EXPECT_EQ(text_of(dec("2.345").rescale(2)), "2.34");
  EXPECT_EQ(text_of(dec("2.355").rescale(2)), "2.36");
  EXPECT_EQ(text_of(dec("1").rescale(28)), "1.0000000000000000000000000000");
  EXPECT_EQ(text_of(dec("10").rescale(28)), "nullopt");
  EXPECT_EQ(text_of(dec("1").rescale(29)), "nullopt");
}

// ---- comparison ---------------------------------------------------------------

TEST(DecimalCompare, ComparesByValueAcrossScales) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a - b
  };
  // Several rows defeat a comparison of bare coefficients. The maximum and
  // 7922816251426433759354395033.5 share one coefficient and differ only in scale, and bringing
  // them to a common scale takes more than 96 bits.
  const std::vector<Case> cases = {
      {"10.5", "10.50", 0},
      {"100", "100.00", 0},
      {"0", "-0.00", 0},
      {"0.000", "0", 0},
      {"2.50", "2.501", -1},
      {"2.501", "2.5", 1},
      {"-2.50", "-2.501", 1},
      {"-1", "0.0", -1},
      {"0", "-0.0000000000000000000000000001", 1},
      {"-3", "2", -1},
      {"1.0000000000000000000000000001", "1", 1},
      {kMaxText, "79228162514264337593543950334", 1},
      {"7922816251426433759354395033.4", "7922816251426433759354395033.5", -1},
      {kMaxText, "7922816251426433759354395033.5", 1},
      {"-79228162514264337593543950335", "-7922816251426433759354395033.5", -1},
      {"0.0000000000000000000000000001", "0.00000000000000000000000000", 1},
  };
  for (const Case& c : cases) {
    const Decimal a = dec(c.a);
    const Decimal b = dec(c.b);
    const auto expected = c.order < 0   ? std::strong_ordering::less
                          : c.order > 0 ? std::strong_ordering::greater
                                        : std::strong_ordering::equal;
    EXPECT_EQ(a <=> b, expected) << c.a << " <=> " << c.b;
    // Comparing 0 with an ordering reverses it: 0 <=> less is greater, and equal stays equal. This
    // checks that swapping the operands mirrors the result.
    EXPECT_EQ(b <=> a, 0 <=> expected) << c.b << " <=> " << c.a;
    EXPECT_EQ(a == b, c.order == 0) << c.a << " == " << c.b;
  }
  EXPECT_TRUE(dec("10.5") == dec("10.50"));
  // Equal values may still print differently, which is why the other tests compare text when the
  // scale matters.
  EXPECT_NE(dec("10.5").to_string(), dec("10.50").to_string());
  EXPECT_LT(Decimal::min(), Decimal::max());
}

// ---- conversions --------------------------------------------------------------

TEST(DecimalConvert, IntegersPartsAndLimits) {
  EXPECT_EQ(Decimal::from_int(0).to_string(), "0");
  EXPECT_EQ(Decimal::from_int(-42).to_string(), "-42");
  // The magnitude of the smallest int64 is 2^63, one more than the type can hold as a positive
  // number, so negating it as an int64 would overflow.
  EXPECT_EQ(Decimal::from_int(std::numeric_limits<std::int64_t>::min()).to_string(),
            "-9223372036854775808");
  EXPECT_EQ(Decimal::from_int(std::numeric_limits<std::int64_t>::max()).to_string(),
            "9223372036854775807");

  EXPECT_EQ(text_of(Decimal::from_parts(true, 12345, 2)), "-123.45");
  EXPECT_EQ(text_of(Decimal::from_parts(false, 5, 28)), "0.0000000000000000000000000005");
  // from_parts refuses bad input rather than rounding it: scale 29 is one too many, and the next
  // line goes one past the largest coefficient.
  EXPECT_EQ(text_of(Decimal::from_parts(false, 5, 29)), "nullopt");
  EXPECT_EQ(text_of(Decimal::from_parts(false, Decimal::kMaxCoefficient + 1, 0)), "nullopt");

  EXPECT_EQ(Decimal::max().to_string(), kMaxText);
  EXPECT_EQ(Decimal::min().to_string(), "-79228162514264337593543950335");
  EXPECT_EQ(dec("-12.34").coefficient(), 1234u);
  EXPECT_EQ(dec("-12.34").abs().to_string(), "12.34");
  EXPECT_EQ((-dec("12.34")).to_string(), "-12.34");
  EXPECT_TRUE(dec("0.01").is_positive());
  EXPECT_TRUE(dec("-0.01").is_negative());
  EXPECT_TRUE(dec("0.00").is_zero());
}

TEST(DecimalConvert, ToI64TruncatesTowardZero) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  };
  // The fraction is dropped before the range is judged, so 9223372036854775807.9 still converts.
  // The range is lopsided: the negative side reaches one further, to ...808.
  const std::vector<Case> cases = {
      {"12.99", 12},
      {"-12.99", -12},
      {"0.5", 0},
      {"-0.5", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807.9", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {kMaxText, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dec(c.in).to_i64(), c.out) << c.in;
  }
}

TEST(DecimalConvert, ToDoubleIsTheNearestDouble) {
  // Exact equality is intended: the conversion must give the very double the compiler picks for
  // the same literal. The maximum has 96 significant bits, more than a double's 53, so both sides
  // round to 2^96.
  EXPECT_EQ(dec("0.1").to_double(), 0.1);
  EXPECT_EQ(dec("-1234.56").to_double(), -1234.56);
  EXPECT_EQ(dec("0.00").to_double(), 0.0);
  EXPECT_EQ(Decimal::max().to_double(), 79228162514264337593543950335.0);
}

// ---- properties over many values ----------------------------------------------

// Random values over the whole range of scales and sizes, fixed seed.
std::vector<Decimal> sample_values() {
  std::mt19937_64 rng(20240501);
  std::vector<Decimal> out;
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t scale = static_cast<std::uint32_t>(rng() % 29);
    uint128_t coefficient = rng();
    const auto size = rng() % 4;  // small amounts, 64 bits, 96 bits, near the maximum
    if (size == 0) coefficient %= 1000000;
    // 64 drawn bits move up by 32 and the top half of a second draw fills the gap. The result has
    // at most 96 bits and so cannot exceed kMaxCoefficient.
    if (size == 2) coefficient = (coefficient << 32) | (rng() >> 32);
    // Gives the maximum itself or one or two units below it, where rounding and rescaling have no
    // headroom.
    if (size == 3) coefficient = Decimal::kMaxCoefficient - (rng() % 3);
    out.push_back(*Decimal::from_parts(rng() % 2 == 0, coefficient, scale));
  }
  return out;
}

TEST(DecimalProperties, TextRoundTripsExactly) {
  for (const Decimal& d : sample_values()) {
    const auto back = Decimal::parse(d.to_string());
    ASSERT_TRUE(back.has_value()) << d;
    EXPECT_EQ(back->to_string(), d.to_string());
    // Checked separately because the value alone would not reveal a lost or added trailing zero.
    EXPECT_EQ(back->scale(), d.scale());
  }
}

TEST(DecimalProperties, OrderAgreesWithTheSignOfTheDifference) {
  const auto values = sample_values();
  // Compares neighbours in the sample. Writing the bound as i + 1 < size() avoids the unsigned
  // wrap that size() - 1 would have on an empty vector.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const Decimal& a = values[i];
    const Decimal& b = values[i + 1];
    // Halve both so the difference cannot overflow, then compare the halves.
    const Decimal ha = *a.checked_div(Decimal::from_int(2));
    const Decimal hb = *b.checked_div(Decimal::from_int(2));
    const auto diff = ha.checked_sub(hb);
    ASSERT_TRUE(diff.has_value()) << ha << " - " << hb;
    const auto order = ha <=> hb;
    if (diff->is_zero()) {
      continue;  // rounding the difference can hide a tiny gap, never flip its sign
    }
    EXPECT_EQ(order,
              diff->is_negative() ? std::strong_ordering::less : std::strong_ordering::greater)
        << ha << " vs " << hb;
  }
}

TEST(DecimalProperties, ExactProductsDivideBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The ranges keep the product exact: coefficients below 10^11 and at most 10^8 multiply to
    // less than 10^19, and the scales add up to at most 18, so no digit is rounded away before
    // dividing back.
    const auto a = *Decimal::from_parts(rng() % 2 == 0, rng() % 100000000000ULL,
                                        static_cast<std::uint32_t>(rng() % 10));
    // The added 1 keeps b from being zero, which would make the division fail.
    const auto b = *Decimal::from_parts(rng() % 2 == 0, 1 + rng() % 100000000ULL,
                                        static_cast<std::uint32_t>(rng() % 10));
    const auto product = a.checked_mul(b);
    ASSERT_TRUE(product.has_value());
    const auto back = product->checked_div(b);
    ASSERT_TRUE(back.has_value());
    // Compared by value because the scale may not survive: if a is 0.00 the product is plain 0.
    // The sum below changes it too, for example 1 + 0.25 - 0.25 is 1.00.
    EXPECT_EQ(*back, a) << a << " * " << b << " / " << b << " gave " << *back;
    const auto sum = a.checked_add(b);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum->checked_sub(b), a) << a << " + " << b;
  }
}

TEST(DecimalProperties, RoundingStaysWithinHalfAStep) {
  for (const Decimal& d : sample_values()) {
    for (std::uint32_t dp : {0u, 2u, 8u}) {
      const Decimal r = d.round_dp(dp);
      // With nothing to cut, the result must be the same text, so neither padding nor trimming may
      // happen.
      if (d.scale() <= dp) {
        EXPECT_EQ(r.to_string(), d.to_string());
        continue;
      }
      EXPECT_EQ(r.scale(), dp);
      // |d - r| <= half of 10^-dp.
      const Decimal half_step = *Decimal::from_parts(false, 5, dp + 1);
      const auto gap = d.checked_sub(r);
      ASSERT_TRUE(gap.has_value()) << d << " round_dp " << dp;
      EXPECT_LE(gap->abs(), half_step) << d << " round_dp " << dp << " = " << r;
      const Decimal t = d.trunc_dp(dp);
      // Cutting toward zero can shrink the magnitude or leave it, but not enlarge it, whichever
      // the sign.
      EXPECT_LE(t.abs(), d.abs()) << d << " trunc_dp " << dp;
    }
  }
}

}  // namespace
}  // namespace tallvane::core
