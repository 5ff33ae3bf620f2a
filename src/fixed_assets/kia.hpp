// fixed_assets KIA — the small-scale investment deduction over a fiscal
// year's purchases, and the assets disposed of within five fiscal years of
// their purchase (candidates for a disinvestment addition). Only the 2026 rates are
// built in; other years give the sums without a deduction. Nothing is stored.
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

// A price must exceed this to qualify.
inline constexpr std::int64_t kKiaMinInvestmentPerAsset = 450;

struct KiaResult {
  std::int32_t rates_year = 0;
  core::Decimal total_investment;
  core::Decimal kia_amount;  // whole euros
  std::string rate_description;
  std::string source;
};

struct KiaAsset {
  std::string id;
  std::string description;
  std::string purchase_date;     // as stored
  core::Decimal purchase_price;  // a stored text that is no decimal reads as 0
  std::optional<core::Date> disposed_date;
};

struct KiaOverview {
  core::Decimal total_investment;  // plain 0 when nothing qualifies
  std::vector<KiaAsset> qualifying_assets;
  std::optional<KiaResult> kia;  // none for a year without rates
  std::vector<KiaAsset> disposal_candidates;
};

// The bracket of `rates_year`'s table for the total, or none for a year
// without rates. Whole euros round half to even.
std::optional<KiaResult> kia_bracket_for_year(std::int32_t rates_year,
                                              const core::Decimal& total_investment);

// Qualifying: bought in fiscal year `year` (from its own first to its last
// day) for more than 450. Candidate: disposed of in `year`, less than five
// fiscal years after the purchase year. Validation
// "Invalid date: <stored text>" for any stored date of the company's assets
// that is no date.
storage::Result<KiaOverview> calculate_kia(storage::Connection& conn, std::string_view company_id,
                                           std::int32_t year);

}  // namespace tallvane::fixed_assets
