// The ledger integrity check under /api/v1/integrity (checks/ledger_integrity.hpp):
// GET /status reads what the last check stored for the company (its own rows,
// needs `report.view`); POST /check-now checks the company at once (needs
// `admin.audit` in company `default`, judged alike for sessions and API keys,
// and counts under "integrity_check_now" on the action limiter).
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::integrity {

http::Response get_integrity_status(const AppState& state, http::Request& request);
http::Response check_integrity_now(const AppState& state, http::Request& request);

http::Router build_integrity_router(const SharedState& state);

}  // namespace tallvane::api::routes::integrity
