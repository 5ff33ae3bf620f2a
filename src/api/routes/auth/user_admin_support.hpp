// User administration support — the steps the user-administration handlers
// share: the caller check, and running one of identity's user changes on a
// pooled connection.
// Thread-safety: stateless; connections are the caller's.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

// The caller's user id when he holds `admin.users` in company `default`;
// a change (any method but GET) also needs a person's session, not a key.
storage::Result<std::string> require_user_admin(const AppState& state,
                                                const http::Request& request);

// Runs `change(conn)`, which gives a storage::Result<void>, on a pooled
// connection (identity's user administration: one transaction per change).
template <class Change>
storage::Result<void> run_user_change(const AppState& state, Change&& change) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return std::forward<Change>(change)(**conn);
}

}  // namespace tallvane::api::routes::auth
