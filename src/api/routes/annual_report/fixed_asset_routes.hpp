// The fixed-asset routes under /api/v1/annual-report:
//   GET /fixed-assets, POST /fixed-assets, PUT /fixed-assets/update,
//   DELETE /fixed-assets/delete, POST /fixed-assets/calculate-depreciation,
//   GET /fixed-assets/kia.
// Keys: the list, the schedule and the deduction need `report.view` in the
// company; create, update and delete `ledger.manage`. Create and update act
// on the company their body names, the others on the query's (default
// "default"), resolved for the caller before anything is read or written.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

// Registers the six routes on the annual-report router.
void add_fixed_asset_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
