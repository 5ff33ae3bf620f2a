// Exact sums of decimals. Decimal's own addition rounds off the last decimals
// of a result that no longer fits 96 bits at the larger scale; a total of
// money must never do that, so these give nothing instead of a rounded
// figure: an overflow is an error, never a wrong amount.
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"

namespace tallvane::core {

// a + b at the larger scale of the two; nullopt when that does not fit.
std::optional<Decimal> exact_add(const Decimal& a, const Decimal& b);
// a - b likewise.
std::optional<Decimal> exact_sub(const Decimal& a, const Decimal& b);
// The sum of all values at the largest scale among them ("0" for none);
// nullopt when it does not fit.
std::optional<Decimal> exact_sum(std::span<const Decimal> values);

// The exact sum of amounts read as texts (a column read from the database):
// each text is trimmed of white space at both ends and read as a decimal; an
// empty text or one that does not read counts as zero; an empty list gives
// "0"; the sum keeps the largest scale of its terms. nullopt only when the
// sum leaves the exact range.
std::optional<Decimal> sum_decimal_texts(std::vector<std::string> texts);

// "1234.50" as 123450: digits, a point and two decimals, at most 18 digits;
// nullopt for any other form (a sign, blanks, another scale), which the
// decimal reader is then for.
std::optional<std::int64_t> plain_cents(std::string_view text);

// An exact sum of many amounts, for a pass over many lines: amounts in whole
// cents are added in a 128-bit integer, others as decimals (exact_add), and
// the two meet once, when the sum is read, at the larger scale — the same
// value and scale as adding each amount as a decimal gives.
class CentsSum {
 public:
  void add_cents(std::int64_t cents) {
    cents_ += cents;
    has_cents_ = true;
  }
  // False when the decimal part leaves the exact range.
  [[nodiscard]] bool add(const Decimal& amount);
  // No amount added.
  bool empty() const { return !has_cents_ && !has_other_; }
  // The sum; nullopt when it leaves the exact range.
  std::optional<Decimal> value() const;

 private:
  __extension__ __int128 cents_ = 0;
  Decimal other_;
  bool has_cents_ = false;
  bool has_other_ = false;
};

}  // namespace tallvane::core
