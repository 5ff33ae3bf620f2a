// trend reports — the dashboard's reports under /api/v1/reports: revenue and
// costs per month (/monthly-trend), the liquid balance per month
// (/liquidity-trend), journals and months without bookings (/missing-bookings)
// and the headline figures (/stats). Each needs company access and
// `report.view`. The year defaults to the current UTC year, except /stats,
// which takes the server's local year.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::reports {

// GET /monthly-trend?company_id&fiscal_year&kind ("both", "revenue", "expense").
http::Response monthly_trend_report(const AppState& state, http::Request& request);
// GET /liquidity-trend?company_id&fiscal_year.
http::Response liquidity_trend_report(const AppState& state, http::Request& request);
// GET /missing-bookings?company_id&fiscal_year.
http::Response missing_bookings_report(const AppState& state, http::Request& request);
// GET /stats?company_id&fiscal_year (date, from and to are read and unused).
http::Response stats_report(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::reports
