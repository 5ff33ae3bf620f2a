/*
 * Adds the list, create and revoke paths for API keys to the caller's router; revoking is a DELETE
 * with its own path.
 */
#include "api/module.hpp"
#include "api/routes/auth/api_keys.hpp"
#include "api/routes/auth/route_groups.hpp"

namespace tallvane::api::routes::auth {

void add_api_key_routes(http::Router& r, const SharedState& state) {
  r.get("/api-keys", with_state(state, list_api_keys));
  r.post("/api-keys", with_state(state, create_api_key));
  r.del("/api-keys/revoke", with_state(state, revoke_api_key));
}

}  // namespace tallvane::api::routes::auth
