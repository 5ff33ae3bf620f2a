// The two route groups of the approvals module: the rules (list, create,
// update, delete); and the requests (inbox, counter, history, decision).
// Thread-safety: called once while the router is built.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::approvals {

void add_rule_routes(http::Router& r, const SharedState& state);
void add_request_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::approvals
