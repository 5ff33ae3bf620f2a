// The fixed-asset movement schedule of the annual report: per category the
// cost and accumulated depreciation at the first day of the fiscal year, the
// additions, disposals and depreciation of the year, and the figures at its
// last day, so that each column adds up from the first day to the last; and
// one line per registered asset. Depreciation is the register's own rule
// (fixed_assets::compute_asset_depreciation).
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

// Depreciation figures are negative (or 0), so that every book value is a
// cost plus a depreciation figure. Disposals are the purchase prices leaving
// the cost; disposals_depreciation is the accumulated depreciation leaving
// with them (up to the disposal, a positive amount):
//   closing_cost = opening_cost + additions - disposals
//   closing_depreciation = opening_depreciation + depreciation_this_year
//                          + disposals_depreciation
struct AssetCategoryMovements {
  std::string name;  // "Overig" for assets without a category
  core::Decimal opening_cost;
  core::Decimal opening_depreciation;
  core::Decimal opening_book_value;
  core::Decimal additions;
  core::Decimal disposals;
  core::Decimal disposals_depreciation;
  core::Decimal depreciation_this_year;
  core::Decimal closing_cost;
  core::Decimal closing_depreciation;
  core::Decimal closing_book_value;
  std::int64_t depreciation_pct = 0;  // 100 / average years, whole; 0 when not 1..100
};

struct ScheduledAsset {
  std::string asset_id;
  std::string description;
  std::optional<std::string> category;
  std::string purchase_date;
  core::Decimal purchase_price;
  core::Decimal residual_value;
  std::string depreciation_method;
  std::int64_t depreciation_years = 0;
  std::optional<std::string> disposed_date;
  core::Decimal depreciation_this_year;
  core::Decimal accumulated_depreciation;
  core::Decimal book_value_end_of_year;
  bool fully_depreciated = false;
};

struct FixedAssetSchedule {
  std::vector<AssetCategoryMovements> categories;  // by name, byte order
  std::vector<ScheduledAsset> assets;              // by category, purchase date, description
};

// Every asset of the register whose purchase date reads ("YYYY-MM-DD"); a
// disposal date that does not read counts as no disposal; an amount that does
// not read is the register's "error.fixed_asset.invalid_amount" naming the
// asset. The year is a fiscal year of the company's calendar, charged (and
// bought in, disposed of in) by its own months. An asset disposed of before the year, or bought
// after it, is in no amount column of its category but is listed and counts for the percentage.
storage::Result<FixedAssetSchedule> compute_fixed_asset_schedule(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t fiscal_year);

// {"categories": [{"name", "opening_cost", "opening_depreciation",
// "opening_book_value", "additions", "disposals", "disposals_depreciation",
// "depreciation_this_year", "closing_cost", "closing_depreciation",
// "closing_book_value", "depreciation_pct"}], "assets": [{"asset_id",
// "description", "category", "purchase_date", "purchase_price",
// "residual_value", "depreciation_method", "depreciation_years",
// "disposed_date", "depreciation_this_year", "accumulated_depreciation",
// "book_value_end_of_year", "fully_depreciated"}]}; amounts half to even to
// two decimals, the percentage as digits.
core::json::Json to_json(const FixedAssetSchedule& schedule);

}  // namespace tallvane::annual_report
