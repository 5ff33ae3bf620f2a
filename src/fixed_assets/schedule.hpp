// fixed_assets schedule — every asset of a company depreciated for one year,
// with the totals; it only reads.
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "fixed_assets/depreciation.hpp"
#include "storage/db.hpp"

namespace tallvane::fixed_assets {

struct DepreciationLine {
  std::string asset_id;
  std::string description;
  std::optional<std::string> category;
  std::string purchase_date;  // as stored
  core::Decimal purchase_price;
  core::Decimal residual_value;
  std::string depreciation_method;  // as stored
  std::int64_t depreciation_years = 0;
  AssetDepreciation depreciation;
};

struct DepreciationSchedule {
  core::Decimal total_depreciation;
  core::Decimal total_accumulated;
  core::Decimal total_book_value;
  std::vector<DepreciationLine> lines;  // by purchase date, then description
};

// Validation "Invalid date: <stored text>" for a stored purchase date, or a
// non-empty disposal date, that is no date: no partial schedule. A total or
// an amount outside the decimal range is "error.amount_overflow"; a stored
// amount that is no decimal "error.fixed_asset.invalid_amount" (register.hpp).
// `year` is a fiscal year of the company's calendar: it is charged the
// months of its own periods.
storage::Result<DepreciationSchedule> calculate_depreciation_schedule(storage::Connection& conn,
                                                                      std::string_view company_id,
                                                                      std::int32_t year);

}  // namespace tallvane::fixed_assets
