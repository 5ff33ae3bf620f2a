/*
 * Binds each user-administration path and HTTP method to its handler, with the shared state
 * attached by with_state.
 */
#include "api/module.hpp"
#include "api/routes/auth/route_groups.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"

namespace tallvane::api::routes::auth {

// The paths are relative to /api/v1/auth, so the router passed in has to be the one served under
// that prefix.
void add_user_admin_routes(http::Router& r, const SharedState& state) {
  r.get("/users", with_state(state, list_users));
  r.post("/users", with_state(state, create_user));
  r.put("/users/update", with_state(state, update_user));
  r.del("/users/delete", with_state(state, delete_user));
  r.put("/users/groups", with_state(state, set_user_groups));
  r.put("/users/companies", with_state(state, set_user_companies));
  r.put("/users/password", with_state(state, set_user_password));
  r.put("/users/reset-password", with_state(state, admin_reset_password));
}

}  // namespace tallvane::api::routes::auth
