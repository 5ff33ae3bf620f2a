// The figures the system monitor shows that live in the database: the row
// counts of its main tables and what the last backup left behind (five
// `monitor.*` settings of company `default`, written after every backup
// attempt by the scheduled sweep and by a backup made on request). A figure
// that cannot be had falls back (0, nullopt) instead of failing.
// Thread-safety: stateless over the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace tallvane::backup {

inline constexpr std::string_view kMonitoredTables[] = {
    "transactions",      "transaction_lines",
    "ledger_accounts",   "relations",
    "journals",          "vat_codes",
    "documents",         "mailbox_messages",
    "audit_log",         "users",
    "user_invites",      "approval_rules",
    "approval_requests", "transaction_questions"};

// "SELECT COUNT(*)" of one table; 0 when it cannot be counted (a table that
// an older backup lacks).
std::int64_t count_rows_or_zero(storage::Connection& conn, std::string_view table);

struct TableRows {
  std::string_view table;
  std::int64_t rows = 0;
};

// The rows of each of kMonitoredTables, in that order; all 0 when no
// connection can be had.
std::vector<TableRows> monitored_table_rows(storage::Pool& pool);

struct BackupMonitorFigures {
  std::optional<std::string> last_at;  // RFC 3339
  std::int64_t last_bytes = 0;
  std::int64_t last_duration_ms = 0;
  std::optional<std::string> last_status;  // "ok" or "failed"
  bool last_encrypted = false;
};

// What the last backup attempt left (empty texts read as nullopt).
BackupMonitorFigures read_backup_monitor_figures(storage::Pool& pool);

// Called after every backup attempt; writes the five settings one by one and
// never fails (a row that cannot be written keeps its old value, logged).
void write_backup_monitor_stats(storage::Pool& db, std::uint64_t bytes, std::uint64_t duration_ms,
                                bool ok, bool encrypted,
                                const core::Clock& clock = core::system_clock());

// A signed 64-bit decimal ("+" or "-" then digits only); anything else gives 0.
std::int64_t parse_i64_or_zero(std::string_view text);

}  // namespace tallvane::backup
