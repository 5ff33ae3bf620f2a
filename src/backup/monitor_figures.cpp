/*
 * Turns table counts and stored setting texts into typed figures, and writes the last backup's
 * outcome as such texts. The writer and the reader are joined only by the setting keys, the
 * company and the spellings of the values, so a change to one of these has to be made on both
 * sides.
 */
#include "backup/monitor_figures.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/query_reader.hpp"
#include "storage/settings.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::backup {

namespace {

constexpr std::string_view kStatsDescription =
    "v0.80.0 monitor-stats — auto-written by backup loop";

// The reader passes "" as the default, so a setting that is missing and one stored empty both end
// as nullopt.
std::optional<std::string> non_empty_figure(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::int64_t parse_i64_or_zero(std::string_view text) {
  auto r = core::query::parse_integer<std::int64_t>(text);
  return r ? *r : 0;
}

std::int64_t count_rows_or_zero(storage::Connection& conn, std::string_view table) {
  // SQL cannot bind a table name as a parameter, so it goes into the text as a quoted identifier.
  auto row =
      conn.query_one(fmt::format("SELECT COUNT(*) FROM {}", storage::quote_identifier(table)));
  if (!row || !row->has_value()) return 0;
  return (*row)->int64(0);
}

std::vector<TableRows> monitored_table_rows(storage::Pool& pool) {
  std::vector<TableRows> out;
  auto conn = pool.acquire();
  for (std::string_view table : kMonitoredTables) {
    // The connection is tested per table, not up front, so the list keeps its full length and
    // order without one.
    out.push_back({table, conn ? count_rows_or_zero(**conn, table) : 0});
  }
  return out;
}

BackupMonitorFigures read_backup_monitor_figures(storage::Pool& pool) {
  const std::string_view dflt = storage::kDefaultCompany;
  BackupMonitorFigures out;
  out.last_at = non_empty_figure(storage::setting_get(pool, dflt, "monitor.last_backup_at", ""));
  out.last_bytes =
      parse_i64_or_zero(storage::setting_get(pool, dflt, "monitor.last_backup_bytes", "0"));
  out.last_duration_ms =
      parse_i64_or_zero(storage::setting_get(pool, dflt, "monitor.last_backup_duration_ms", "0"));
  out.last_status =
      non_empty_figure(storage::setting_get(pool, dflt, "monitor.last_backup_status", ""));
  // Only the exact text "true" counts; "1" or "TRUE" would read as false.
  out.last_encrypted =
      storage::setting_get(pool, dflt, "monitor.last_backup_encrypted", "false") == "true";
  return out;
}

void write_backup_monitor_stats(storage::Pool& db, std::uint64_t bytes, std::uint64_t duration_ms,
                                bool ok, bool encrypted, const core::Clock& clock) {
  // One reading of the clock, taken before a connection is asked for, so waiting for one does not
  // shift the recorded time.
  const std::array<std::pair<std::string_view, std::string>, 5> rows = {{
      {"monitor.last_backup_at", clock.now_rfc3339()},
      {"monitor.last_backup_bytes", std::to_string(bytes)},
      {"monitor.last_backup_duration_ms", std::to_string(duration_ms)},
      {"monitor.last_backup_status", ok ? "ok" : "failed"},
      {"monitor.last_backup_encrypted", encrypted ? "true" : "false"},
  }};
  auto conn = db.acquire();
  if (!conn) {
    TV_WARN("tallvane::api", "Backup monitor figures not written: {}", conn.error().display());
    return;
  }
  // A failed row does not end the loop: the remaining figures are still tried.
  for (const auto& [key, value] : rows) {
    auto r = storage::setting_put(**conn, storage::kDefaultCompany, key, value,
                                  std::string(kStatsDescription));
    if (!r)
      TV_WARN("tallvane::api", "Backup monitor figure {} not written: {}", key,
              r.error().display());
  }
}

}  // namespace tallvane::backup
