// Exact sums of decimals. Decimal's own addition rounds off the last decimals
// of a result that no longer fits 96 bits at the larger scale; a total of
// money must never do that, so these give nothing instead of a rounded
// figure: an overflow is an error, never a wrong amount.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <span>
#include <string>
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

}  // namespace tallvane::core
