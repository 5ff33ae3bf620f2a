// The annual-report routes of its texts, its set-up document and its
// multi-year figures, under /api/v1/annual-report:
//   GET /texts, POST /texts, GET /text-defaults,
//   GET /config/export, POST /config/import, GET /multi-year.
// Keys: reads need `report.view` in the company, writes `ledger.manage`; an
// import that holds a global rule (one for every company) also needs
// `admin.settings` in company "default". The default texts name no company.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

// Registers the six routes on the annual-report router.
void add_annual_report_config_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
