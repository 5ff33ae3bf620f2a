// auth account mails — the two endpoints that mail a secret: the
// forgotten-password request (a one-hour reset code, redeemed at
// /reset-password-token) and the client invitation (a seven-day link to the
// portal's acceptance page, redeemed at /invite-info and /accept-invite).
// Both store only the SHA-256 digest of the secret; the secret itself leaves
// the server in the mail (and, for an invitation, in the administrator's
// answer) and is never logged. Mails go out with the installation's SMTP
// settings; a mail that fails is reported, never an error of the request.
// Thread-safety: handlers share the state read-only; the limiter carries its
// own lock.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::auth {

// POST /forgot-password (public): the same neutral answer for every address,
// known or not. Limited per caller address ("forgot:") and per typed address
// ("forgot-addr:") on the login limiter.
http::Response request_password_reset(const AppState& state, http::Request& request);

// POST /invite-client: an installation administrator (admin.users in company
// `default`) invites a client into one company's groups (by default its
// built-in `Klant` group; never a group that grants administration).
http::Response invite_client(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::auth
