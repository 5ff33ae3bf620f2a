// liquid balance — which posted lines on the liquid accounts (cash and bank:
// numbers beginning with 10 or 11) make up their balance. An opening booking
// (period 0, or a journal of type Opening) restates every balance before it,
// so the latest fiscal year with an opening line on a liquid account starts
// the count: its lines and those of later years; the years before it are
// already in that opening. Without any opening line every line counts.
// The liquidity trend and the liquidity forecast both count by this rule.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::reports {

// A posted line on a liquid account. A side other than "Debit" or "Credit"
// adds nothing; an amount that does not read (after trimming white space)
// counts as zero.
struct LiquidLine {
  std::int32_t fiscal_year = 0;
  bool opening = false;  // period 0 or a journal of type Opening
  std::string side;
  std::string amount;
};

bool is_liquid_account(std::string_view account_id);

// The lines that count towards the balance, in their given order.
std::vector<LiquidLine> lines_since_last_opening(const std::vector<LiquidLine>& lines);

}  // namespace tallvane::reports
