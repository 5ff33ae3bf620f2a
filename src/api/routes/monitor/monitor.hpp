// The system monitor: GET /api/v1/monitor/status gives an administrator (a
// caller holding `admin.settings` in company `default`) the figures of the
// server process, the machine, the database file and its row counts, the
// uptime, the last backup and whether the master key was found (member
// `master_key`: status "ok", or "missing" with `error_key`
// "error.master_key.missing" and `error_params` `key_file` and
// `sealed_values`) and the long writes registered (`long_writes`:
// `registered`, `stopped`). GET /long-writes lists every registration (id,
// company_id, kind, started_at, status "running", "unfinished" or
// "stopped", stopped_reason); POST /long-writes/resolve?id= finishes a
// stopped one (storage::resolve_stopped_long_write), for the same
// administrators, with `remove_booking=<id>` (repeatable) for each booking
// not whole that a refusal named, and answers what it set back, kept and
// removed (`removed_bookings`). The figures kept in the database come from
// backup/monitor_figures.hpp. Every figure that cannot be had falls back (0,
// "unknown", null) instead of failing the answer. Thread-safety: stateless
// over the shared state.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "core/version.hpp"
#include "http/router.hpp"
#include "platform/system_info.hpp"

namespace tallvane::api::routes::monitor {

inline constexpr std::string_view kVersion = core::kProgramVersion;
inline constexpr std::string_view kMasterKeyMissingKey = "error.master_key.missing";

// Where the figures come from; tests replace the system reader.
struct MonitorSources {
  const platform::SystemInfo* system = nullptr;  // nullptr: the Linux reader
  int pid = 0;                                   // 0: this process
};

// The status object, built from the state's pool, clock and start time.
core::json::Json monitor_status(const AppState& state, const MonitorSources& sources = {});

http::Response get_monitor_status(const AppState& state, http::Request& request);
http::Response get_monitor_long_writes(const AppState& state, http::Request& request);
http::Response resolve_monitor_long_write(const AppState& state, http::Request& request);

http::Router build_monitor_router(const SharedState& state);

}  // namespace tallvane::api::routes::monitor
