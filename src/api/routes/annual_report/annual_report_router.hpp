// annual-report module under /api/v1/annual-report: the report's sections
// (GET/POST /sections, PUT /sections/update, DELETE /sections/delete, POST
// /sections/reorder) and the proposed section per account (GET
// /suggest-mappings); the texts, the set-up export and import and the
// multi-year sums are added by add_annual_report_config_routes; the placing
// of accounts, the template, auto-assign and the reclassification
// suggestions by add_annual_report_mapping_routes.
//
// Keys: reads need `report.view`, writes `ledger.manage`, both in the company
// the handler acts on. Create, update and reorder act on the company their
// body names (default "default"), resolved for the caller before anything is
// read or written; list, delete and the suggestions on the query's.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

inline constexpr std::string_view kAnnualReportViewKey = "report.view";
inline constexpr std::string_view kAnnualReportManageKey = "ledger.manage";

http::Router build_annual_report_router(const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
