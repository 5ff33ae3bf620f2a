// scenarios module under /api/v1/scenarios: GET / lists a parent's scenarios
// (query `parent_company_id`), POST / makes one (body `company_id`, `label`,
// `note`), DELETE /:id removes one with every row that names it, GET
// /:id/compare shows the parent's key figures beside the scenario's.
//
// Keys: making and deleting a scenario need `admin.companies` in company
// `default`, as creating and purging a company do; the list and the
// comparison need `report.view` in the parent. Scenarios serve
// administrators: no user is linked to one.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::scenarios {

inline constexpr std::string_view kScenarioAdminKey = "admin.companies";
inline constexpr std::string_view kScenarioReadKey = "report.view";

http::Router build_scenarios_router(const SharedState& state);

}  // namespace tallvane::api::routes::scenarios
