// Multi-year section balances: a company's annual-report sections side by
// side over a run of fiscal years, per parent key of the balance sheet and of
// the profit-and-loss account (not the tax on the result). Balance-sheet
// sections give each year's year-end balance, carried from earlier years as
// the balance sheet carries it; profit-and-loss sections give the year's
// movement. Only posted bookings count.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

struct MultiYearSection {
  std::string label;
  std::vector<core::Decimal> values;  // one per year
};

struct MultiYearParent {
  std::string parent;
  std::string label;
  std::vector<MultiYearSection> sections;
  std::vector<core::Decimal> totals_per_year;
};

struct MultiYearBalances {
  std::vector<std::int32_t> fiscal_years;  // oldest first
  std::vector<MultiYearParent> parents;    // the six parent keys in report order
};

// The years ending at `end_year`: `years` limited to 2..10, 5 when absent.
std::vector<std::int32_t> multi_year_list(std::int32_t end_year, std::optional<std::int32_t> years);

// The balances of `fiscal_years` (ascending, as multi_year_list gives them).
// A stored amount that does not read is a Storage error, never a zero.
storage::Result<MultiYearBalances> multi_year_balances(
    storage::Connection& conn, std::string_view company,
    const std::vector<std::int32_t>& fiscal_years);

// Each amount rounded half to even to two decimals, in plain notation; one
// with two decimals or fewer is written as it is, never padded (12.5, 100).
std::vector<std::string> amounts_to_texts(const std::vector<core::Decimal>& amounts);

// {"fiscal_years": [...], "parents": [{"parent", "label", "sections":
// [{"label", "values"}], "totals_per_year"}]}; amounts as amounts_to_texts
// writes them.
core::json::Json to_json(const MultiYearBalances& balances);

}  // namespace tallvane::annual_report
