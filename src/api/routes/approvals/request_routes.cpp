/*
 * Binds the four approval request paths to their handlers on a router the caller owns: GET for the
 * three that read, POST for the decision.
 */
#include "api/module.hpp"
#include "api/routes/approvals/request_handlers.hpp"
#include "api/routes/approvals/route_groups.hpp"

namespace tallvane::api::routes::approvals {

void add_request_routes(http::Router& r, const SharedState& state) {
  r.get("/pending", with_state(state, list_pending_approvals));
  r.get("/pending-count", with_state(state, count_pending_approvals));
  r.get("/for-transaction", with_state(state, list_transaction_approvals));
  r.post("/decide", with_state(state, decide_approval_request));
}

}  // namespace tallvane::api::routes::approvals
