// fixed_assets register — a company's fixed assets: list (by category and by
// year of use), create, update and delete, and the date check they share.
//
// Dates are stored only in the zero-padded "%Y-%m-%d" form: the year filter
// and every reader compare them as text, which orders correctly only in that
// form. Amounts are stored as the exact-decimal text sent.
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::fixed_assets {

// One row of `fixed_assets` as stored (`created_at` left out).
struct FixedAsset {
  std::string id;
  std::string company_id;
  std::string description;
  std::optional<std::string> category;
  std::string purchase_date;
  std::string purchase_price;
  std::string depreciation_method;
  std::int64_t depreciation_years = 0;
  std::optional<std::string> asset_account_id;
  std::optional<std::string> accumulated_depreciation_account_id;
  std::optional<std::string> expense_account_id;
  std::optional<std::string> disposed_date;
  std::string residual_value;
  std::optional<std::string> notes;
};

struct FixedAssetFilter {
  std::optional<std::string> category = std::nullopt;  // exact, case-sensitive
  std::optional<std::int32_t> year = std::nullopt;     // in use at some time in that fiscal year
};

// What a create sends; absent values take the register's defaults (method
// "linear", 5 years, residual value "0", the rest NULL).
struct NewFixedAsset {
  std::string description = {};
  std::optional<std::string> category = std::nullopt;
  std::string purchase_date = {};
  std::string purchase_price = {};
  std::optional<std::string> depreciation_method = std::nullopt;
  std::optional<std::int64_t> depreciation_years = std::nullopt;
  std::optional<std::string> asset_account_id = std::nullopt;
  std::optional<std::string> accumulated_depreciation_account_id = std::nullopt;
  std::optional<std::string> expense_account_id = std::nullopt;
  std::optional<std::string> disposed_date = std::nullopt;
  std::optional<std::string> residual_value = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// What an update changes; an absent value keeps what is stored. A
// `disposed_date` of "" clears the disposal.
struct FixedAssetChanges {
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> category = std::nullopt;
  std::optional<std::string> purchase_date = std::nullopt;
  std::optional<std::string> purchase_price = std::nullopt;
  std::optional<std::string> depreciation_method = std::nullopt;
  std::optional<std::int64_t> depreciation_years = std::nullopt;
  std::optional<std::string> asset_account_id = std::nullopt;
  std::optional<std::string> accumulated_depreciation_account_id = std::nullopt;
  std::optional<std::string> expense_account_id = std::nullopt;
  std::optional<std::string> disposed_date = std::nullopt;
  std::optional<std::string> residual_value = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// The most years an asset is written off over: more says nothing a schedule
// can use, and the category percentages sum the years of many assets.
inline constexpr std::int64_t kMaxDepreciationYears = 100;

// Below 1 or above the most: the coded validation error
// "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100".
storage::Result<void> check_depreciation_years(std::int64_t years);

// A stored amount of asset `asset_id` (purchase price, residual value): a
// text that is no exact decimal is the coded validation error
// "error.fixed_asset.invalid_amount|asset_id=<id>&field=<field>", the same in
// every reader (schedule, posting, investment deduction, annual report).
storage::Result<core::Decimal> stored_asset_amount(std::string_view asset_id,
                                                   std::string_view field, std::string_view text);

// The date of a strict, zero-padded "%Y-%m-%d" text ("2026-3-14" is refused);
// else Validation "Invalid date: <text as sent>".
storage::Result<core::Date> parse_iso_date(std::string_view text);

// The company's assets by purchase date, then description (byte order). With
// a year: bought on or before its last day and not disposed of before its
// first. Validation "Invalid year: <year>" outside -262143..262142.
storage::Result<std::vector<FixedAsset>> list_fixed_assets(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const FixedAssetFilter& filter);

// Checks in this order, the first failure reported and nothing written:
// description not blank ("description is required"), purchase date, price
// ("Invalid decimal for 'purchase_price': …"), method "linear" or "none",
// years 1 to kMaxDepreciationYears, residual value, disposal date. Returns the new UUID.
storage::Result<std::string> create_fixed_asset(storage::Connection& conn,
                                                std::string_view company_id,
                                                const NewFixedAsset& asset);

// Merges the changes into the stored row (NotFound "FixedAsset" when the
// company has no asset `id`), checks the merged values as the create does and
// writes every column, read and write in one transaction.
storage::Result<void> update_fixed_asset(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id, const FixedAssetChanges& changes);

// NotFound "FixedAsset" when the company has no asset `id`. Bookings already
// made for the asset stay.
storage::Result<void> delete_fixed_asset(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id);

}  // namespace tallvane::fixed_assets
