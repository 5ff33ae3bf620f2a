// liquidity forecast route — GET /api/v1/reports/liquidity-forecast: reads
// `ForecastQuery`, checks company access and `report.view`, loads the liquid
// lines dated up to today (UTC), the open items and the recurring templates, and
// answers the forecast of reports/liquidity_forecast.hpp as JSON.
// Thread-safety: the handler shares the state read-only; any thread may run it;
// the loaders use the connection they are given, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "core/date.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "reports/liquidity_forecast.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::reports {

struct ForecastQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> weeks;
  std::optional<std::int64_t> payment_days;
};

core::query::Result<ForecastQuery> read_forecast_query(std::string_view raw);

// The loaders fail with Storage on a database failure and on a row whose
// columns are not of the types the statement promises (a blob for a text).

// Posted lines with an invoice reference on accounts beginning with 13 or
// 16, outside the opening period and opening journals.
storage::Result<std::vector<tallvane::reports::OpenItemLine>> load_open_item_lines(
    storage::Connection& conn, std::string_view company_id);

// Recurring templates that have a next run date.
storage::Result<std::vector<tallvane::reports::RecurringTemplate>> load_recurring_templates(
    storage::Connection& conn, std::string_view company_id);

// GET /liquidity-forecast?company_id&weeks&payment_days.
http::Response liquidity_forecast_report(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::reports
