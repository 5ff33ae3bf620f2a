/*
 * Builds one router and lets the two route groups add the rule and the request paths.
 */
#include "api/routes/approvals/approvals_router.hpp"

#include "api/routes/approvals/route_groups.hpp"

namespace tallvane::api::routes::approvals {

http::Router build_approvals_router(const SharedState& state) {
  http::Router r;
  add_rule_routes(r, state);
  add_request_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::approvals
