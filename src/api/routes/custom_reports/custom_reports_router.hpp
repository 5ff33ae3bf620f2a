// custom-reports module under /api/v1/custom-reports: saved report
// definitions (GET /list, POST /create, GET /get, POST /update, POST
// /delete), running them (POST /run with an optional date range, POST
// /preview of an unsaved definition) and the dashboard (GET /dashboard, GET
// /dashboard-data).
//
// Keys: `report.custom` to create, update, delete and preview; `report.view`
// to list, read, run and show; for sessions and API keys alike, in the company
// the handler acts on (a POST: the body's `company_id`, else the query's),
// resolved for the caller before anything is read or written. A private
// report exists only for its owner and those who see every report of the
// company (custom_reports/saved_reports.hpp); the owner of a new report is
// the caller.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::custom_reports {

inline constexpr std::string_view kCustomReportDesignKey = "report.custom";
inline constexpr std::string_view kCustomReportViewKey = "report.view";

http::Router build_custom_reports_router(const SharedState& state);

}  // namespace tallvane::api::routes::custom_reports
