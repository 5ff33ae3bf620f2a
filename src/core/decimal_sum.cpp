/*
 * Wraps Decimal's sums, which may round, so that a caller gets an exact total or nullopt. The free
 * sum functions and CentsSum::add pass their results through one scale check. CentsSum keeps whole
 * cents apart from other amounts, and value() joins the two parts when read.
 */
#include "core/decimal_sum.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tallvane::core {

namespace {

// A sum that had to round comes back at a smaller scale than its terms'.
std::optional<Decimal> unless_rounded(std::optional<Decimal> result, std::uint32_t scale) {
  // The scale gives rounding away: max() + 0.1 comes back at scale 0 where 1 was due, so it
  // becomes nullopt.
  if (!result || result->scale() != scale) return std::nullopt;
  return result;
}

}  // namespace

std::optional<Decimal> exact_add(const Decimal& a, const Decimal& b) {
  return unless_rounded(a.checked_add(b), std::max(a.scale(), b.scale()));
}

std::optional<Decimal> exact_sub(const Decimal& a, const Decimal& b) {
  return unless_rounded(a.checked_sub(b), std::max(a.scale(), b.scale()));
}

std::optional<Decimal> exact_sum(std::span<const Decimal> values) {
  std::uint32_t scale = 0;
  for (const Decimal& v : values) scale = std::max(scale, v.scale());
  return unless_rounded(Decimal::sum(values), scale);
}

std::optional<Decimal> sum_decimal_texts(std::vector<std::string> texts) {
  std::vector<Decimal> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) continue;
    // A text that fails to parse is left out entirely, so its decimals don't widen the scale of
    // the sum.
    if (auto d = Decimal::parse(trimmed)) values.push_back(*d);
  }
  return exact_sum(values);
}

std::optional<std::int64_t> plain_cents(std::string_view text) {
  const std::size_t n = text.size();
  // 19 characters are 18 digits and the point, which keeps cents below 10^18 and within int64.
  if (n < 4 || n > 19 || text[n - 3] != '.') return std::nullopt;
  std::int64_t cents = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == n - 3) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    cents = cents * 10 + (c - '0');
  }
  return cents;
}

bool CentsSum::add(const Decimal& amount) {
  auto sum = exact_add(other_, amount);
  // On failure other_ keeps its earlier sum.
  if (!sum) return false;
  other_ = *sum;
  has_other_ = true;
  return true;
}

std::optional<Decimal> CentsSum::value() const {
  // Adding 0.00 here would turn a sum of 5 into 5.00.
  if (!has_cents_) return other_;
  const bool negative = cents_ < 0;
  const auto magnitude = static_cast<uint128_t>(negative ? -cents_ : cents_);
  auto cents = Decimal::from_parts(negative, magnitude, 2);
  if (!cents) return std::nullopt;
  if (!has_other_) return cents;
  return exact_add(other_, *cents);
}

}  // namespace tallvane::core
