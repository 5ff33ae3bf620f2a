// The profit-share routes under /api/v1/annual-report: GET /profit-shares
// (the query's company, optionally one fiscal year), POST /profit-shares (an
// upsert by company, stakeholder and year; the body's company, resolved for
// the caller first), DELETE /profit-shares/delete (the query's company).
// Reads need `report.view`, writes `ledger.manage`.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

http::Response list_profit_shares(const AppState& state, http::Request& request);
http::Response upsert_profit_share(const AppState& state, http::Request& request);
http::Response delete_profit_share(const AppState& state, http::Request& request);

void add_profit_share_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
