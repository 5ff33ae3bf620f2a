// User administration handlers — the installation-wide management of user
// accounts under /api/v1/auth: the user list, creating, changing and deleting
// accounts, their group memberships and company access, and passwords set or
// reset by an administrator. Every handler first reads its request record,
// then requires `admin.users` in company `default` of the caller.
// Changes that can take away the last administrator run inside one
// BEGIN IMMEDIATE transaction with identity::AdminGuard.
// Thread-safety: stateless; each request uses its own pooled connection.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::auth {

// The request's caller needs `admin.users` in `default` for every handler below.
inline constexpr std::string_view kUserAdminPermission = "admin.users";


// GET /users: every account with its companies and group memberships.
http::Response list_users(const AppState& state, http::Request& request);
// POST /users: an account with its companies and groups, in one transaction.
http::Response create_user(const AppState& state, http::Request& request);
// PUT /users/update: display name, active flag, e-mail address.
http::Response update_user(const AppState& state, http::Request& request);
// DELETE /users/delete?id=: the account and its memberships.
http::Response delete_user(const AppState& state, http::Request& request);

// PUT /users/groups: replaces the memberships in one company.
http::Response set_user_groups(const AppState& state, http::Request& request);
// PUT /users/companies: replaces the companies the user may use.
http::Response set_user_companies(const AppState& state, http::Request& request);

// PUT /users/password: a password the administrator chose.
http::Response set_user_password(const AppState& state, http::Request& request);
// PUT /users/reset-password: a temporary password, shown once in the answer.
http::Response admin_reset_password(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::auth
