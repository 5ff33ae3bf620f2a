// The whole installation database as one file or as SQL text: a consistent
// snapshot (never a raw copy of a live WAL database), and an SQL text dump
// read inside one read transaction that loads back into an empty database
// with the same rows. Both hold every company's books and the password
// hashes; callers decide who may have them.
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <string>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::backup {

// A consistent copy of the database behind `conn` as file bytes (VACUUM INTO
// a private temporary file, read back and removed).
storage::Result<std::string> database_snapshot(storage::Connection& conn);

// The SQL dump text; `generated` is the local time written in its header.
storage::Result<std::string> sql_dump(storage::Connection& conn, const core::CivilTime& generated);

// One value as an SQL literal (exposed for tests): text that is not valid
// UTF-8 keeps its bytes as CAST(X'..' AS TEXT).
std::string sql_literal(const storage::Value& value);

}  // namespace tallvane::backup
