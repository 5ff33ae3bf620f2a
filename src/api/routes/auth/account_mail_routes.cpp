/*
 * Registers the two POST paths whose handlers send account mails on the caller's router, binding
 * each to the shared state.
 */
#include "api/module.hpp"
#include "api/routes/auth/account_mails.hpp"
#include "api/routes/auth/route_groups.hpp"

namespace tallvane::api::routes::auth {

void add_account_mail_routes(http::Router& r, const SharedState& state) {
  r.post("/forgot-password", with_state(state, request_password_reset));
  r.post("/invite-client", with_state(state, invite_client));
}

}  // namespace tallvane::api::routes::auth
