#include "api/routes/approvals/route_groups.hpp"

namespace tallvane::api::routes::approvals {

void add_rule_routes(http::Router&, const SharedState&) {}

}  // namespace tallvane::api::routes::approvals
