// The system monitor: GET /api/v1/monitor/status gives an administrator (a
// caller holding `admin.settings` in company `default`) the figures of the
// server process, the machine, the database file and its row counts, the
// uptime, the last backup and whether the master key was found (member
// `master_key`: status "ok", or "missing" with `error_key`
// "error.master_key.missing" and `error_params` `key_file` and
// `sealed_values`); `write_backup_monitor_stats` is how backups
// leave their figures (five `monitor.*` settings of company `default`). Every
// figure that cannot be had falls back (0, "unknown", null) instead of
// failing the answer. Thread-safety: stateless over the shared state.
#pragma once

#include <cstdint>
#include <string>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "http/router.hpp"
#include "platform/system_info.hpp"

namespace tallvane::api::routes::monitor {

inline constexpr std::string_view kVersion = "0.95.25";
inline constexpr std::string_view kMasterKeyMissingKey = "error.master_key.missing";

// Where the figures come from; tests replace the system reader.
struct MonitorSources {
  const platform::SystemInfo* system = nullptr;  // nullptr: the Linux reader
  int pid = 0;                                   // 0: this process
};

// The status object, built from the state's pool, clock and start time.
core::json::Json monitor_status(const AppState& state, const MonitorSources& sources = {});

http::Response get_monitor_status(const AppState& state, http::Request& request);

// Called after every backup attempt; writes the five settings one by one and
// never fails (a row that cannot be written keeps its old value, logged).
void write_backup_monitor_stats(storage::Pool& db, std::uint64_t bytes, std::uint64_t duration_ms,
                                bool ok, bool encrypted,
                                const core::Clock& clock = core::system_clock());

// A signed 64-bit decimal ("+" or "-" then digits only); anything else gives 0.
std::int64_t parse_i64_or_zero(std::string_view text);

http::Router build_monitor_router(const SharedState& state);

}  // namespace tallvane::api::routes::monitor
