// auth handlers — the sign-in endpoints under /api/v1/auth. Each reads its
// record through the request reader (plain-text refusals before any work),
// then answers JSON or the error answer of the frame. Sign-in events write
// their own audit rows under company "system" (the automatic trail skips this
// prefix). Rate limits key on the caller's address as the frame establishes
// it (the socket peer; forwarding headers only from a loopback peer) and on
// the account.
// Thread-safety: handlers share the state read-only; the limiter and the
// replay guard carry their own locks.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "identity/totp_replay.hpp"

namespace tallvane::api::routes::auth {

// POST /login: password sign-in with rate limits and the 15-minute lock after
// the fifth wrong password in a row.
http::Response password_login(const AppState& state, http::Request& request);
// POST /auto-login: single-user mode signs the earliest active administrator
// in, for a caller on this machine only.
http::Response auto_login(const AppState& state, http::Request& request);

// GET /check and GET /me: who the session belongs to.
http::Response check_session(const AppState& state, http::Request& request);
http::Response get_me(const AppState& state, http::Request& request);
// POST /logout: ends the request's session.
http::Response logout(const AppState& state, http::Request& request);
// GET /mode and GET /needs-setup: what the front-end asks before sign-in.
http::Response get_auth_mode(const AppState& state, http::Request& request);
http::Response get_needs_setup(const AppState& state, http::Request& request);

// POST /setup: the first administrator, from a caller on this machine only.
http::Response setup_first_admin(const AppState& state, http::Request& request);

// GET /invite-info and POST /accept-invite.
http::Response get_invite_info(const AppState& state, http::Request& request);
http::Response accept_invite(const AppState& state, http::Request& request);

// POST /totp/login (second step of a sign-in) and POST /totp/verify
// (confirming a new secret). A code is accepted once per user.
http::Response totp_login(const AppState& state, identity::TotpReplayGuard& replay,
                          http::Request& request);
http::Response verify_totp(const AppState& state, identity::TotpReplayGuard& replay,
                           http::Request& request);

// POST /reset-password-token: a mailed reset code sets a new password.
http::Response reset_password_with_token(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::auth
