#include "api/routes/monitor/monitor.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "core/logging.hpp"
#include "core/query_reader.hpp"
#include "storage/master_key.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::monitor {

namespace {

constexpr std::array<std::string_view, 14> kMonitoredTables = {
    "transactions",      "transaction_lines",
    "ledger_accounts",   "relations",
    "journals",          "vat_codes",
    "documents",         "mailbox_messages",
    "audit_log",         "users",
    "user_invites",      "approval_rules",
    "approval_requests", "transaction_questions"};

constexpr std::string_view kStatsDescription =
    "v0.80.0 monitor-stats — auto-written by backup loop";

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::optional<std::string> modified_time(const std::filesystem::path& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return core::Timestamp::from_system(
             std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys))
      .to_rfc3339();
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::int64_t parse_i64_or_zero(std::string_view text) {
  auto r = core::query::parse_integer<std::int64_t>(text);
  return r ? *r : 0;
}

namespace {

// "ok", or "missing" with the coded error start-up logged: the key file is
// gone while sealed values wait for it, so none of them opens.
core::json::Json master_key_status_json() {
  const storage::MasterKeyStatus status = storage::master_key_status();
  core::json::Json out = core::json::Json::object();
  if (!status.missing) {
    out["status"] = "ok";
    return out;
  }
  out["status"] = "missing";
  out["error_key"] = kMasterKeyMissingKey;
  core::json::Json params = core::json::Json::object();
  params["key_file"] = status.key_file_name;
  params["sealed_values"] = status.sealed_values;
  out["error_params"] = std::move(params);
  return out;
}

}  // namespace

core::json::Json monitor_status(const AppState& state, const MonitorSources& sources) {
  using core::json::Json;
  const platform::LinuxSystemInfo linux_info;
  const platform::SystemInfo& info = sources.system ? *sources.system : linux_info;
  const int pid = sources.pid != 0 ? sources.pid : platform::current_pid();

  Json process = Json::object();
  const auto figures = info.process(pid);
  process["pid"] = pid;
  process["rss_bytes"] = figures ? figures->rss_bytes.value_or(0) : 0;
  process["vsz_bytes"] = figures ? figures->vsz_bytes.value_or(0) : 0;
  process["cpu_pct"] = figures ? figures->cpu_percent.value_or(0.0F) : 0.0F;

  Json system = Json::object();
  const platform::MemoryFigures memory = info.memory();
  system["total_ram_bytes"] = memory.total_bytes.value_or(0);
  system["available_ram_bytes"] = memory.available_bytes.value_or(0);
  system["cpu_cores"] = info.physical_cores().value_or(0);
  system["os"] = info.os_name().value_or("unknown");

  // The file the pool has open, which is the database whatever form its URL took.
  const std::filesystem::path path = state.db->path();
  const std::uint64_t db_bytes = file_size_or_zero(path);
  const std::uint64_t wal_bytes = file_size_or_zero(path.string() + "-wal");
  const std::uint64_t shm_bytes = file_size_or_zero(path.string() + "-shm");
  Json database = Json::object();
  database["path"] = path.string();
  database["db_bytes"] = db_bytes;
  database["wal_bytes"] = wal_bytes;
  database["shm_bytes"] = shm_bytes;
  database["total_bytes"] = db_bytes + wal_bytes + shm_bytes;
  core::json::set_or_null(database, "modified", modified_time(path));
  Json tables = Json::array();
  {
    auto conn = state.db->acquire();
    for (std::string_view table : kMonitoredTables) {
      std::int64_t rows = 0;
      if (conn) {
        // The table names are the fixed list above, never outside text.
        auto r = (*conn)->query_one("SELECT COUNT(*) FROM " + std::string(table));
        if (r && *r) rows = (*r)->int64(0);
      }
      Json entry = Json::object();
      entry["table"] = table;
      entry["rows"] = rows;
      tables.push_back(std::move(entry));
    }
  }
  database["tables"] = std::move(tables);

  const core::Timestamp now = state.clock->now();
  const std::int64_t uptime = core::seconds_between(state.started_at, now);

  storage::Pool& db = *state.db;
  const std::string_view dflt = storage::kDefaultCompany;
  Json backup = Json::object();
  core::json::set_or_null(backup, "last_at",
                          non_empty(storage::setting_get(db, dflt, "monitor.last_backup_at", "")));
  backup["last_bytes"] =
      parse_i64_or_zero(storage::setting_get(db, dflt, "monitor.last_backup_bytes", "0"));
  backup["last_duration_ms"] =
      parse_i64_or_zero(storage::setting_get(db, dflt, "monitor.last_backup_duration_ms", "0"));
  core::json::set_or_null(
      backup, "last_status",
      non_empty(storage::setting_get(db, dflt, "monitor.last_backup_status", "")));
  backup["last_encrypted"] =
      storage::setting_get(db, dflt, "monitor.last_backup_encrypted", "false") == "true";

  Json out = Json::object();
  out["process"] = std::move(process);
  out["system"] = std::move(system);
  out["database"] = std::move(database);
  out["uptime_seconds"] = uptime < 0 ? 0 : uptime;
  out["version"] = kVersion;
  out["backup"] = std::move(backup);
  out["master_key"] = master_key_status_json();
  out["timestamp"] = now.to_rfc3339();
  return out;
}

http::Response get_monitor_status(const AppState& state, http::Request& request) {
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  return json_answer(monitor_status(state));
}

void write_backup_monitor_stats(storage::Pool& db, std::uint64_t bytes, std::uint64_t duration_ms,
                                bool ok, bool encrypted, const core::Clock& clock) {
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
  for (const auto& [key, value] : rows) {
    auto r = (*conn)->execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
        "VALUES ('default', ?1, ?2, ?3)",
        {std::string(key), value, std::string(kStatsDescription)});
    if (!r)
      TV_WARN("tallvane::api", "Backup monitor figure {} not written: {}", key,
              r.error().display());
  }
}

http::Router build_monitor_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_monitor_status));
  return r;
}

}  // namespace tallvane::api::routes::monitor
