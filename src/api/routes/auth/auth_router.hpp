// auth router — the paths under /api/v1/auth: sign-in, sessions, setup,
// invitations, single-user sign-in, the TOTP second factor and reset by code.
// The frame's authentication layer decides first which requests reach it
// (the sign-in paths are public). The user-administration endpoints under the
// same prefix (users, API keys, TOTP set-up and disable, forgotten password,
// client invitations) are registered here by that module, on the request
// records of auth/user_admin_records.hpp.
// Built once at start-up; the router may then serve any number of threads.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::auth {

http::Router build_auth_router(const SharedState& state);

}  // namespace tallvane::api::routes::auth
