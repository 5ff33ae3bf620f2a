// storage::database_url — the one reader of DATABASE_URL. The pool, the
// restore hand-over, the backups and the monitor all take the database file
// from here, so they always address the same file.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

// Used when DATABASE_URL is absent or empty: an empty URL must not open a
// private temporary database whose content is lost at exit.
inline constexpr std::string_view kDefaultDatabaseUrl = "sqlite:./data/tallvane.db";
inline constexpr std::string_view kDefaultDatabasePath = "./data/tallvane.db";

struct DatabaseUrl {
  enum class Mode { ReadOnly, ReadWrite, ReadWriteCreate, Memory };

  std::string path{};  // file path, percent escapes decoded; ":memory:" for an in-memory database
  std::optional<Mode> mode{};
  std::optional<bool> shared_cache{};  // cache=shared / cache=private
  std::optional<bool> immutable{};
  std::optional<std::string> vfs{};

  bool in_memory() const { return path == ":memory:" || mode == Mode::Memory; }
};

// Reads "sqlite:<path>", "sqlite://<path>" or a bare path, each optionally
// followed by "?name=value&..." with the options mode (ro, rw, rwc, memory),
// cache (shared, private), immutable (true, false, 1, 0) and vfs. The path
// ends at the first "?" and has its percent escapes decoded (the result must
// be UTF-8). An empty URL or an empty path means the default database.
// Fails on an unknown option, a bad option value or a bad escape.
Result<DatabaseUrl> parse_database_url(std::string_view url);

// The database file path of a URL, as parse_database_url reads it.
Result<std::string> database_path_from_url(std::string_view url);

}  // namespace tallvane::storage
