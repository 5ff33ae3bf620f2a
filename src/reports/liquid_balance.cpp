#include "reports/liquid_balance.hpp"

#include <algorithm>
#include <optional>

namespace tallvane::reports {

bool is_liquid_account(std::string_view account_id) {
  return account_id.starts_with("10") || account_id.starts_with("11");
}

std::vector<LiquidLine> lines_since_last_opening(const std::vector<LiquidLine>& lines) {
  std::optional<std::int32_t> first_year;
  for (const LiquidLine& l : lines) {
    if (l.opening) first_year = std::max(first_year.value_or(l.fiscal_year), l.fiscal_year);
  }
  std::vector<LiquidLine> counted;
  counted.reserve(lines.size());
  for (const LiquidLine& l : lines) {
    if (!first_year || l.fiscal_year >= *first_year) counted.push_back(l);
  }
  return counted;
}

}  // namespace tallvane::reports
