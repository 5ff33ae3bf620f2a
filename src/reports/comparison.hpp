// year comparison — the ledger of two fiscal years side by side, as a plain
// function of the account totals of each year (see account_totals.hpp): per
// account the debit, credit and balance of both years, the change of the
// balance and that change as a percentage of the first year's balance.
// Exact decimals throughout; the percentage alone is cut to one decimal.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "reports/account_totals.hpp"

namespace tallvane::reports {

struct ComparisonLine {
  std::string account_id;
  std::string description;
  std::string account_type;  // "ProfitLoss", else "Balance"
  core::Decimal year1_debit;
  core::Decimal year1_credit;
  core::Decimal year1_balance;
  core::Decimal year2_debit;
  core::Decimal year2_credit;
  core::Decimal year2_balance;
  core::Decimal difference;       // year2_balance - year1_balance
  std::string percentage_change;  // exactly one decimal, see percentage_change_text
};

struct ComparisonTotals {
  core::Decimal year1_debit;
  core::Decimal year1_credit;
  core::Decimal year2_debit;
  core::Decimal year2_credit;
};

struct Comparison {
  std::int32_t year1 = 0;
  std::int32_t year2 = 0;
  std::vector<ComparisonLine> lines;
  ComparisonTotals totals;
};

// The change as a percentage of `year1_balance`, cut toward zero to one
// decimal and always written with it: 23.456 -> "23.4", -25 -> "-25.0".
// A negative change that cuts to zero keeps its sign ("-0.0"), so the reader
// still sees the direction. A zero first-year balance gives "0.0" (no
// division). nullopt when the quotient leaves the decimal range.
std::optional<std::string> percentage_change_text(const core::Decimal& year1_balance,
                                                  const core::Decimal& year2_balance);

// REQUIRES: each list in ascending account-id byte order, as the loader gives
// it. An account found in only one list counts zero in the other year.
// Accounts with all four totals zero are left out; one whose debit equals its
// credit is listed. The error names the account whose figures leave the
// decimal range.
std::expected<Comparison, std::string> build_comparison(std::int32_t year1, std::int32_t year2,
                                                        const std::vector<AccountTotals>& first,
                                                        const std::vector<AccountTotals>& second);

}  // namespace tallvane::reports
