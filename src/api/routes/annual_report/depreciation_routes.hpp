// The depreciation posting under /api/v1/annual-report:
//   POST /fixed-assets/post-depreciation?year=Y[&company_id=C]
// Books the year's depreciation of the company's fixed assets once; needs
// `booking.create` in the company. Answers 200 with `status` "posted",
// "already_posted" or "no_depreciation".
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

// Registers the posting route on the annual-report router.
void add_depreciation_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
