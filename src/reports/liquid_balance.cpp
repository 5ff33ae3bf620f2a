/*
 * Decides which lines count towards a carried balance. The openings have to be noted before the
 * first question is asked, since a later opening can rule out lines already seen.
 */
#include "reports/liquid_balance.hpp"

#include <algorithm>

namespace tallvane::reports {

void OpeningYears::note_opening(std::string_view key, std::int32_t fiscal_year) {
  auto it = latest_.find(key);
  if (it == latest_.end()) {
    latest_.emplace(std::string(key), fiscal_year);
  } else {
    it->second = std::max(it->second, fiscal_year);
  }
}

bool OpeningYears::counts(std::string_view key, std::int32_t fiscal_year) const {
  if (latest_.empty()) return true;
  const auto it = latest_.find(key);
  // With openings noted for 2021 and 2023, a line of 2022 is out and one of 2023 counts.
  return it == latest_.end() || fiscal_year >= it->second;
}

bool is_liquid_account(std::string_view account_id) {
  return account_id.starts_with("10") || account_id.starts_with("11");
}

std::vector<LiquidLine> lines_since_last_opening(const std::vector<LiquidLine>& lines) {
  OpeningYears openings;
  // A separate first pass, so the result doesn't depend on the order of the lines.
  for (const LiquidLine& l : lines) {
    if (l.opening) openings.note_opening(l.account_id, l.fiscal_year);
  }
  std::vector<LiquidLine> counted;
  counted.reserve(lines.size());
  for (const LiquidLine& l : lines) {
    if (openings.counts(l.account_id, l.fiscal_year)) counted.push_back(l);
  }
  return counted;
}

}  // namespace tallvane::reports
