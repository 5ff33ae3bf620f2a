// The annual report's figures: GET /generate answers the document of one
// company and fiscal year (query AnnualReportQuery; key `report.view` in the
// query's company).
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::annual_report {

http::Response generate_annual_report(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::annual_report
