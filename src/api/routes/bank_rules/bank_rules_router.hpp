// bank_rules module — the company's bank match rules under
// /api/v1/bank/match-rules: list (company access and `report.view`), create,
// replace, delete and switch on or off (company access and `bank.import`).
// The company is the body's `company_id` (create, replace), else the query's,
// else "default", resolved through the request context, so a company the
// caller may not use is refused 403 `error.access_denied.company`. Replace,
// delete and toggle of an id that names no rule of the company answer 404.
// Each handler runs one statement on `bank_match_rules`.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::bank_rules {

http::Response list_bank_match_rules(const AppState& state, http::Request& request);
http::Response create_bank_match_rule(const AppState& state, http::Request& request);
http::Response update_bank_match_rule(const AppState& state, http::Request& request);
http::Response delete_bank_match_rule(const AppState& state, http::Request& request);
http::Response toggle_bank_match_rule(const AppState& state, http::Request& request);

// GET "/", POST "/", PUT "/:id", DELETE "/:id", POST "/:id/toggle".
http::Router build_bank_match_rules_router(const SharedState& state);

}  // namespace tallvane::api::routes::bank_rules
