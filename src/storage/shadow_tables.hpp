// storage::ShadowTables — a dry run's private copies of the tables it writes.
// On one connection, TEMP tables of the same names, columns, keys, indexes
// and triggers are filled from the real ones in a read snapshot; unqualified
// names resolve to TEMP first, so the owning components' own reads and
// writes run on the copies unchanged: each row sees the rows before it, and
// nothing shows to anybody else. No write turn is taken and no write lock of
// the file is held, so other writers go on meanwhile. A guard refuses any
// statement that would write outside TEMP ("not authorized"), so a write the
// dry run did not foresee fails instead of reaching the database.
// Ending the scope rolls the snapshot back and drops the copies.
// Thread-safety: as the Connection; one scope per connection at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::storage {

class ShadowTables {
 public:
  // Copies `tables` (each with its indexes and triggers) in one read
  // snapshot; with `company_id`, a table's rows of that company only.
  // REQUIRES: `conn` is in autocommit mode.
  static Result<ShadowTables> begin(Connection& conn, std::span<const std::string_view> tables,
                                    std::optional<std::string_view> company_id);
  ShadowTables(ShadowTables&& o) noexcept;
  ShadowTables& operator=(ShadowTables&&) = delete;
  ~ShadowTables();

  Connection& conn() { return *conn_; }

 private:
  explicit ShadowTables(Connection& conn) : conn_(&conn) {}
  void end();

  Connection* conn_;
  std::optional<Tx> snapshot_;
  std::vector<std::string> made_;  // in the order made
  bool active_ = true;
};

}  // namespace tallvane::storage
