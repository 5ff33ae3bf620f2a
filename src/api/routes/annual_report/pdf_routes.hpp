// The printed annual report under /api/v1/annual-report:
//   GET /pdf?fiscal_year=&post_result_destination=&exclude_result_accounts=
// answered inline as "jaarrekening-{year}-{company}.pdf". Key: `report.view`.
// Thread-safety: a stateless handler over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

// Registers the route on the annual-report router.
void add_annual_report_pdf_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
