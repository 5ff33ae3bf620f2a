#include "api/routes/auth/route_groups.hpp"

namespace tallvane::api::routes::auth {

void add_api_key_routes(http::Router& /*r*/, const SharedState& /*state*/) {}

}  // namespace tallvane::api::routes::auth
