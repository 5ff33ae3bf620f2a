// budgets records — the query strings and JSON bodies of /api/v1/budgets
// (objects, or arrays in member order) and the answers built from the
// budgets component's results.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budgets/budget_alert.hpp"
#include "budgets/budget_lines.hpp"
#include "budgets/budget_variance.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::budgets {

// The 0 in `year` is only a starting value; the reader requires the field, so a successful read
// has replaced it.
struct BudgetListQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
};
core::query::Result<BudgetListQuery> read_BudgetListQuery(std::string_view raw_query);

// Names exactly one budget line: company, year, account and month together.
struct BudgetDeleteQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string account_id;
  // An unsigned byte, so the type itself holds 0 to 255; this record sets no narrower range.
  std::uint8_t month = 0;
};
core::query::Result<BudgetDeleteQuery> read_BudgetDeleteQuery(std::string_view raw_query);

struct VarianceQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  // Handed to the variance function as it stands, absent or not.
  std::optional<std::string> account_id;
};
core::query::Result<VarianceQuery> read_VarianceQuery(std::string_view raw_query);

struct UpsertBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  // The same cell type as the elements of `BulkBody::items`, so single and bulk saves carry the
  // same data per line.
  tallvane::budgets::BudgetCell cell;
};
core::json::Result<UpsertBody> read_UpsertBody(core::json::Value v);

// One company and one year cover all the items; a grid that spans two years takes two requests.
struct BulkBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::vector<tallvane::budgets::BudgetCell> items;
};
core::json::Result<BulkBody> read_BulkBody(core::json::Value v);

struct CopyFromBody {
  std::optional<std::string> company_id;
  std::int32_t source_year = 0;
  std::int32_t target_year = 0;
  // Kept as text and passed on unparsed; the answer reports the multiplier that the copy returns,
  // not this one.
  std::optional<std::string> multiplier;
  bool overwrite = false;
};
core::json::Result<CopyFromBody> read_CopyFromBody(core::json::Value v);

// The handler settles the two optional choices before use: an empty `to` is dropped and a missing
// `through_month` is filled in.
struct AlertParams {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::optional<std::uint8_t> through_month;  // a fiscal period; none: today's (UTC)
  std::optional<std::string> to;              // empty counts as none
  bool dry_run = false;
};
core::json::Result<AlertParams> read_AlertParams(core::json::Value v);

// Pass the year that was asked for: it is written to the answer without being compared with the
// lines.
core::json::Json budget_lines_to_json(std::int32_t year,
                                      const std::vector<tallvane::budgets::BudgetLine>& lines);
core::json::Json budget_variance_to_json(const tallvane::budgets::BudgetVariance& report);
core::json::Json budget_overruns_to_json(
    const std::vector<tallvane::budgets::BudgetOverrun>& overruns);

}  // namespace tallvane::api::routes::budgets
