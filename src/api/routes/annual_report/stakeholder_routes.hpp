// The stakeholder routes under /api/v1/annual-report: GET /stakeholders (the
// query's company), POST /stakeholders and PUT /stakeholders/update (the
// body's company, resolved for the caller first), DELETE
// /stakeholders/delete (the query's company). Reads need `report.view`,
// writes `ledger.manage`.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

http::Response list_stakeholders(const AppState& state, http::Request& request);
http::Response create_stakeholder(const AppState& state, http::Request& request);
http::Response update_stakeholder(const AppState& state, http::Request& request);
http::Response delete_stakeholder(const AppState& state, http::Request& request);

void add_stakeholder_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
