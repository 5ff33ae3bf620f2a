// auth own-account handlers — what a signed-in user changes on their own
// account: password, locale, and the TOTP second factor (set-up and
// switching it off). The caller is the session the authentication layer
// admitted; an API key is no session here. Every time the password is given
// again it passes the sign-in guard (limiter, lock, counted failures).
// Thread-safety: handlers share the state read-only; the limiter and the
// replay guard carry their own locks.
#pragma once

#include <string>

#include "api/app_state.hpp"
#include "api/routes/auth/sign_in_guard.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "identity/own_account.hpp"
#include "identity/totp_replay.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

// Who an own-account request acts for: the user and the stored id of the
// session the frame admitted. AuthFailed "error.auth.no_session" without an
// identity, "error.auth.invalid_session" for an API key.
struct OwnAccountCaller {
  std::string user_id;
  std::string session_id;
};
storage::Result<OwnAccountCaller> own_account_caller(const http::Request& request);

// What the sign-in guard checks a password given again against.
PasswordAccount password_account_of(std::string user_id, identity::OwnAccount account);

// PUT /change-own-password: ends the user's other sessions.
http::Response change_own_password(const AppState& state, http::Request& request);
// PUT /change-own-locale.
http::Response change_own_locale(const AppState& state, http::Request& request);

// POST /totp/setup: a new secret, waiting for a first code at POST
// /totp/verify; replacing a secret in force needs the password and a code.
http::Response setup_totp(const AppState& state, identity::TotpReplayGuard& replay,
                          http::Request& request);
// POST /totp/disable: needs the password; clears both secrets.
http::Response disable_totp(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::auth
