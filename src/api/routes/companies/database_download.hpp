// database downloads — the whole installation database for an administrator
// (key `admin.settings` in company `default`): as an SQLite file made from a
// consistent snapshot, and as an SQL text dump (backup/database_snapshot.hpp).
// Thread-safety: stateless; each request uses its own pooled connection.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::companies {

http::Response download_backup(const AppState& state, http::Request& request);
http::Response download_backup_sql(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::companies
