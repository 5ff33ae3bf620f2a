// Decimal reading and the arithmetic that runs on amounts read from outside.
// The input is one or two texts (split at the first blank). A text that reads
// prints back to text that reads to the same value and scale; the checked
// operations never throw, agree with their commutative twins and with the
// column sum, and what they give prints back to itself.
#include <array>
#include <optional>
#include <string>

#include "core/decimal.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {
namespace {

std::optional<core::Decimal> read_fuzz_decimal(std::string_view text) {
  if (auto plain = core::Decimal::parse(text)) {
    check_decimal_round_trip(*plain, "decimal parse");
    auto either = core::Decimal::parse_plain_or_scientific(text);
    fuzz_check(either.has_value() && *either == *plain && either->scale() == plain->scale(),
               "decimal", "plain-or-scientific reads plain text differently");
    return *plain;
  }
  auto sci = core::Decimal::parse_scientific(text);
  if (sci) check_decimal_round_trip(*sci, "decimal parse_scientific");
  return sci;
}

void check_optional_decimal(const std::optional<core::Decimal>& d, std::string_view what) {
  if (d) check_decimal_round_trip(*d, what);
}

}  // namespace

int fuzz_decimal(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const std::size_t blank = text.find(' ');
  auto a = read_fuzz_decimal(text.substr(0, blank));
  if (blank == std::string_view::npos) {
    if (a) {
      check_decimal_round_trip(a->round_dp(2), "decimal round_dp");
      fuzz_check(a->round_dp(2).scale() <= 2, "decimal", "round_dp(2) keeps more decimals");
      check_decimal_round_trip(a->trunc_dp(2), "decimal trunc_dp");
      check_decimal_round_trip(a->normalize(), "decimal normalize");
      fuzz_check(a->normalize() == *a, "decimal", "normalize changes the value");
      check_optional_decimal(a->rescale(2), "decimal rescale");
    }
    return 0;
  }
  auto b = read_fuzz_decimal(text.substr(blank + 1));
  if (!a || !b) return 0;

  const auto sum = a->checked_add(*b);
  const auto sum_reversed = b->checked_add(*a);
  fuzz_check(sum == sum_reversed, "decimal", "a + b differs from b + a");
  check_optional_decimal(sum, "decimal checked_add");
  const std::array<core::Decimal, 2> column{*a, *b};
  const auto column_sum = core::Decimal::sum(column);
  fuzz_check(column_sum.has_value() == sum.has_value(), "decimal",
             "the column sum and checked_add disagree on overflow");
  if (column_sum && sum) {
    fuzz_check(*column_sum == *sum && column_sum->scale() == sum->scale(), "decimal",
               "the column sum differs from checked_add: " + column_sum->to_string() + " vs " +
                   sum->to_string());
  }
  check_optional_decimal(a->checked_sub(*b), "decimal checked_sub");
  const auto product = a->checked_mul(*b);
  fuzz_check(product == b->checked_mul(*a), "decimal", "a * b differs from b * a");
  check_optional_decimal(product, "decimal checked_mul");
  const auto quotient = a->checked_div(*b);
  fuzz_check(!b->is_zero() || !quotient, "decimal", "division by zero gives a value");
  check_optional_decimal(quotient, "decimal checked_div");
  fuzz_check((*a < *b) == (*b > *a) && (*a == *b) == (*b == *a), "decimal",
             "ordering is not symmetric");
  return 0;
}

}  // namespace tallvane::fuzz
