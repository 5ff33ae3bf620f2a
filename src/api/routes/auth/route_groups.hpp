// The account routes of /api/v1/auth, one group per concern, each added to
// the auth router by its own file: user administration (users, their groups
// and companies, passwords set by an administrator), the caller's own account
// (password, locale, TOTP set-up and disable), the mails (forgotten password,
// client invitations) and API keys.
// Thread-safety: called once while the router is built.
#pragma once

#include <memory>

#include "api/app_state.hpp"
#include "http/router.hpp"
#include "identity/totp_replay.hpp"

namespace tallvane::api::routes::auth {

void add_user_admin_routes(http::Router& r, const SharedState& state);
// `replay` is the guard of the sign-in's TOTP routes.
void add_own_account_routes(http::Router& r, const SharedState& state,
                            std::shared_ptr<identity::TotpReplayGuard> replay);
void add_account_mail_routes(http::Router& r, const SharedState& state);
void add_api_key_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::auth
