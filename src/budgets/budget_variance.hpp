// budget variance — a year's budget per account and month beside the signed
// sum of the posted booking lines of the matching period (period n counts
// toward month n). Lines of held bookings, of periods outside 1..12 and on
// accounts missing from the chart do not count; a line with an amount in the
// base currency counts that amount. Revenue accounts (id beginning with "8")
// count credit as positive, all others debit. No rounding anywhere.
// Thread-safety: stateless; each call works on the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::budgets {

struct VarianceMonth {
  std::int32_t month = 0;  // 1..12
  core::Decimal budget;
  core::Decimal actual;
  core::Decimal variance;  // budget - actual
};

struct VarianceItem {
  std::string account_id;
  std::string description;  // "" when the chart has no such account
  std::array<VarianceMonth, 12> months;
  core::Decimal budget_total;
  core::Decimal actual_total;
  core::Decimal variance_total;
};

struct BudgetVariance {
  std::int32_t year = 0;
  std::vector<VarianceItem> items;  // ascending byte order of the account id
};

// The report of one year, for every account with a budget or a counted line,
// or for `account_id` alone. A sum beyond the decimal range is refused
// (`error.budget.amount_out_of_range`) rather than reported wrong.
storage::Result<BudgetVariance> budget_variance(storage::Connection& conn, std::string_view company,
                                                std::int32_t year,
                                                const std::optional<std::string>& account_id);

}  // namespace tallvane::budgets
