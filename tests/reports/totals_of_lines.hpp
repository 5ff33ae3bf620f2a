// The report tests' way to build account totals: a chart and a few lines,
// each written as account, side and amount text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "reports/account_totals.hpp"

namespace tallvane::reports {

inline core::Decimal d(std::string_view text) { return core::Decimal::parse(text).value(); }

struct Line {
  const char* account;
  Side side;
  const char* amount;
};

inline std::vector<AccountTotals> totals(std::vector<ReportAccount> accounts,
                                         const std::vector<Line>& lines) {
  AccountTotalsBuilder b(std::move(accounts));
  for (const Line& l : lines) EXPECT_TRUE(b.add_line(l.account, l.side, d(l.amount)));
  return std::move(b).finish().value();
}

}  // namespace tallvane::reports
