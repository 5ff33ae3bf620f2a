// fixed_assets::compute_asset_depreciation — straight-line depreciation of one
// asset by whole calendar months, the one rule the register's schedule, the
// posting and the annual report's asset schedule share.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::fixed_assets {

struct AssetDepreciation {
  core::Decimal depreciation_this_year;
  core::Decimal accumulated_depreciation;  // up to the end of the year, or the disposal
  core::Decimal book_value_end_of_year;    // purchase price minus accumulated
  std::int64_t months_in_year = 0;         // 0 when the year was not depreciated at all
  bool fully_depreciated = false;
};

// The method "linear" (exactly) writes off price minus residual over a life of
// years * 12 months from the purchase month: yearly amount = depreciable /
// years rounded to 2 places, monthly = yearly / 12 rounded to 4 places, each
// calendar year's charge = monthly * its months of the life rounded to 2
// places and capped at what remains; the year the life ends in takes all that
// remains, so nothing is left to charge after the life. The purchase and the
// disposal month count in full; `months_in_year` is the months of the life
// the year holds (0 after the life or the disposal). Any other method, years
// below 1 or a year before the purchase year depreciate nothing. Roundings
// are half-even and never pad, so amounts keep the places they carry ("120",
// "200.00").
//
// The years between the first and the last are summed in closed form, so any
// 32-bit year costs the same. An intermediate result outside the decimal range
// is the validation error "error.amount_overflow", never a figure.
storage::Result<AssetDepreciation> compute_asset_depreciation(
    const core::Decimal& purchase_price, const core::Decimal& residual_value,
    const core::Date& purchase_date, const std::optional<core::Date>& disposed_date,
    std::string_view depreciation_method, std::int64_t depreciation_years, std::int32_t year);

// The same rule over the fiscal years of a company whose year starts on the
// first of `fiscal_start_month` (1 to 12, others count as 1) and is named by
// the calendar year it starts in: each date counts by its fiscal year and
// period, so fiscal year Y is charged the months of its own twelve periods.
// Start month 1 gives the calendar figures.
storage::Result<AssetDepreciation> compute_fiscal_year_depreciation(
    const core::Decimal& purchase_price, const core::Decimal& residual_value,
    const core::Date& purchase_date, const std::optional<core::Date>& disposed_date,
    std::string_view depreciation_method, std::int64_t depreciation_years,
    std::uint32_t fiscal_start_month, std::int32_t fiscal_year);

// The company's `fiscal_year_start_month` (1 when absent or unreadable).
std::uint32_t fiscal_start_month_of(storage::Connection& conn, std::string_view company_id);

}  // namespace tallvane::fixed_assets
