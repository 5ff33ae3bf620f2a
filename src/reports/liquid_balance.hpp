// carried balances — how a balance carries from one fiscal year into the
// next. An opening booking (period 0, or a journal of type Opening) restates
// the balance of each account it has a line on, so per account the latest
// fiscal year with an opening line starts the count: its lines and those of
// later years; the years before it are already in that opening. An account
// without any opening line counts every line. A year closed with an account
// at zero carries no opening line for it, so its earlier lines still count.
// The balance sheet, the liquidity trend and the liquidity forecast count by
// this one rule; the open items per relation count by it per relation.
// Liquid accounts are cash and bank: numbers beginning with 10 or 11.
// Thread-safety: pure functions; an OpeningYears is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::reports {

// The latest fiscal year with an opening line, per account (or per other
// key, such as a relation).
class OpeningYears {
 public:
  void note_opening(std::string_view key, std::int32_t fiscal_year);
  // Whether a line of `key` in `fiscal_year` counts towards its balance.
  bool counts(std::string_view key, std::int32_t fiscal_year) const;

 private:
  std::map<std::string, std::int32_t, std::less<>> latest_;
};

// A posted line on a liquid account. A side other than "Debit" or "Credit"
// adds nothing; an amount that does not read (after trimming white space)
// counts as zero.
struct LiquidLine {
  std::int32_t fiscal_year = 0;
  bool opening = false;  // period 0 or a journal of type Opening
  std::string side;
  std::string amount;
  std::string account_id = {};
};

bool is_liquid_account(std::string_view account_id);

// The lines that count towards the balance, in their given order.
std::vector<LiquidLine> lines_since_last_opening(const std::vector<LiquidLine>& lines);

}  // namespace tallvane::reports
