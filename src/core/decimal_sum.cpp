#include "core/decimal_sum.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tallvane::core {

namespace {

// A sum that had to round comes back at a smaller scale than its terms'.
std::optional<Decimal> unless_rounded(std::optional<Decimal> result, std::uint32_t scale) {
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
    if (auto d = Decimal::parse(trimmed)) values.push_back(*d);
  }
  return exact_sum(values);
}

}  // namespace tallvane::core
