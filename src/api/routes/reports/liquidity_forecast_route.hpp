// liquidity forecast route — GET /api/v1/reports/liquidity-forecast: reads
// `ForecastQuery`, checks company access and `report.view`, loads the liquid
// lines dated up to today (UTC), the open items and the recurring templates, and
// answers the forecast of reports/liquidity_forecast.hpp as JSON.
// Thread-safety: the handler shares the state read-only; any thread may run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::reports {

struct ForecastQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> weeks;
  std::optional<std::int64_t> payment_days;
};

core::query::Result<ForecastQuery> read_forecast_query(std::string_view raw);

// GET /liquidity-forecast?company_id&weeks&payment_days.
http::Response liquidity_forecast_report(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::reports
