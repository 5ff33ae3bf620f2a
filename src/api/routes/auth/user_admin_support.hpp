// User administration support — the steps the user-administration handlers
// share: the caller check, the look-ups that turn an unknown user or company
// into its refusal, the password length rule, and running a change inside a
// BEGIN IMMEDIATE transaction watched by identity::AdminGuard.
// Thread-safety: stateless; connections are the caller's.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "http/request.hpp"
#include "identity/admin_guard.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

// The caller's user id when he holds `admin.users` in company `default`;
// a change (any method but GET) also needs a person's session, not a key.
storage::Result<std::string> require_user_admin(const AppState& state,
                                                const http::Request& request);

// NotFound ("User", id) when no account has the id.
storage::Result<void> require_user_row(storage::Connection& conn, std::string_view user_id);

// Validation "error.invalid_company_id" when any id names no company.
storage::Result<void> require_known_companies(storage::Connection& conn,
                                              const std::vector<std::string>& company_ids);

// Runs `change(conn)` in one BEGIN IMMEDIATE transaction and commits only when
// an administrator who existed before still exists afterwards; otherwise the
// Validation error `refusal_key` and nothing is kept. `change` returns
// Result<Json>, the answer.
template <class Change>
storage::Result<core::json::Json> run_guarded_user_change(const AppState& state,
                                                          std::string_view refusal_key,
                                                          Change&& change) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return identity::run_guarded_change(**conn, refusal_key, std::forward<Change>(change));
}

}  // namespace tallvane::api::routes::auth
