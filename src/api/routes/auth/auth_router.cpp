/*
 * Builds the router for sign-in, sessions, setup and invitations, then lets four route groups add
 * their own paths to it. Most handlers take the state and the request; the TOTP handlers also need
 * the replay guard, which `with_replay` binds in.
 */
#include "api/routes/auth/auth_router.hpp"

#include <memory>

#include "api/module.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/route_groups.hpp"
#include "identity/totp_replay.hpp"

namespace tallvane::api::routes::auth {

http::Router build_auth_router(const SharedState& state) {
  // One replay guard for both TOTP endpoints, living as long as the router.
  auto replay = std::make_shared<identity::TotpReplayGuard>();
  // The outer lambda may capture by reference because it is called only before this function
  // returns. The inner one lives on in the router, so it copies the `shared_ptr` and thereby keeps
  // the guard alive.
  auto with_replay = [&state, &replay](auto handler) {
    return with_state(state, [replay, handler](const AppState& s, http::Request& request) {
      return handler(s, *replay, request);
    });
  };

  http::Router r;
  r.post("/login", with_state(state, password_login));
  r.post("/logout", with_state(state, logout));
  r.get("/me", with_state(state, get_me));
  r.get("/check", with_state(state, check_session));
  r.get("/mode", with_state(state, get_auth_mode));
  r.post("/auto-login", with_state(state, auto_login));
  r.get("/needs-setup", with_state(state, get_needs_setup));
  r.post("/setup", with_state(state, setup_first_admin));
  r.post("/reset-password-token", with_state(state, reset_password_with_token));
  r.post("/totp/verify", with_replay(verify_totp));
  r.post("/totp/login", with_replay(totp_login));
  r.post("/accept-invite", with_state(state, accept_invite));
  r.get("/invite-info", with_state(state, get_invite_info));
  add_user_admin_routes(r, state);
  add_own_account_routes(r, state, replay);
  add_account_mail_routes(r, state);
  add_api_key_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::auth
