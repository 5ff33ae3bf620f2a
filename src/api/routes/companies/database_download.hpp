// database downloads — the whole installation database for an administrator
// (key `admin.settings` in company `default`): as an SQLite file made from a
// consistent snapshot (never a raw copy of a live WAL database), and as an SQL
// text dump read inside one read transaction that loads back into an empty
// database with the same rows.
// Thread-safety: stateless; each request uses its own pooled connection.
#pragma once

#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/timestamp.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::companies {

// A consistent copy of the database behind `conn` as file bytes (VACUUM INTO
// a private temporary file, read back and removed).
storage::Result<std::string> database_snapshot(storage::Connection& conn);

// The SQL dump text; `generated` is the local time written in its header.
storage::Result<std::string> sql_dump(storage::Connection& conn, const core::CivilTime& generated);

// A table or column name as an SQL identifier: in double quotes, inner ones doubled.
std::string quote_identifier(std::string_view name);

// One value as an SQL literal (exposed for tests): text that is not valid
// UTF-8 keeps its bytes as CAST(X'..' AS TEXT).
std::string sql_literal(const storage::Value& value);

http::Response download_backup(const AppState& state, http::Request& request);
http::Response download_backup_sql(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::companies
