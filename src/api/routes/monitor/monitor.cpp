/*
 * Builds the monitor's status object and serves the list and the resolving of long writes. Each
 * handler asks for the administrator permission first and answers a refusal at once;
 * `monitor_status` checks nothing itself, so whoever calls it must have done so. The status
 * gathers its figures one after another and puts a fallback where one is missing, while the two
 * long-write handlers answer with an error when their storage call fails. All of them work on the
 * state's one database pool.
 */
#include "api/routes/monitor/monitor.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "backup/backup_files.hpp"
#include "backup/monitor_figures.hpp"
#include "core/query_reader.hpp"
#include "storage/long_write.hpp"
#include "storage/master_key.hpp"
#include "vat/return_status.hpp"

namespace tallvane::api::routes::monitor {

namespace {

// The error-code overload does not throw, so a file that is absent or unreadable counts as 0 bytes
// instead of ending the whole status.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// "ok", or "missing" with the coded error start-up logged: the key file is
// gone while sealed values wait for it, so none of them opens.
core::json::Json master_key_status_json() {
  const storage::MasterKeyStatus status = storage::master_key_status();
  core::json::Json out = core::json::Json::object();
  // The "ok" form carries only `status`; a reader must test that before it looks for `error_key`
  // or `error_params`.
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

// One registration as JSON. The state goes out by name, and `stopped_reason` is present even
// without a reason, then as null.
core::json::Json long_write_json(const storage::LongWriteEntry& e) {
  core::json::Json out = core::json::Json::object();
  out["id"] = e.id;
  out["company_id"] = e.company;
  out["kind"] = e.kind;
  out["started_at"] = e.started_at;
  out["status"] = storage::long_write_state_name(e.state);
  core::json::set_or_null(out, "stopped_reason", e.stopped);
  return out;
}

}  // namespace

core::json::Json monitor_status(const AppState& state, const MonitorSources& sources) {
  using core::json::Json;
  // Declared at function level because `info` may refer to it until the function ends; it is built
  // even when the sources bring their own reader.
  const platform::LinuxSystemInfo linux_info;
  const platform::SystemInfo& info = sources.system ? *sources.system : linux_info;
  const int pid = sources.pid != 0 ? sources.pid : platform::current_pid();

  Json process = Json::object();
  const auto figures = info.process(pid);
  process["pid"] = pid;
  // Two fallbacks meet here: the process could not be read at all, or only this figure is missing.
  // Either way the answer is 0, so a 0 can also mean unknown.
  process["rss_bytes"] = figures ? figures->rss_bytes.value_or(0) : 0;
  process["vsz_bytes"] = figures ? figures->vsz_bytes.value_or(0) : 0;
  process["cpu_pct"] = figures ? figures->cpu_percent.value_or(0.0F) : 0.0F;

  Json system = Json::object();
  const platform::MemoryFigures memory = info.memory();
  system["total_ram_bytes"] = memory.total_bytes.value_or(0);
  system["available_ram_bytes"] = memory.available_bytes.value_or(0);
  // Physical cores, so the number can be lower than the count of logical processors on a machine
  // with several threads per core.
  system["cpu_cores"] = info.physical_cores().value_or(0);
  system["os"] = info.os_name().value_or("unknown");

  // The file the pool has open, which is the database whatever form its URL took.
  const std::filesystem::path path = state.db->path();
  const std::uint64_t db_bytes = file_size_or_zero(path);
  // SQLite keeps its write-ahead log and shared-memory file beside the database, named by
  // appending to the full file name: "books.db" has "books.db-wal" and "books.db-shm". They may
  // rightly be absent, which counts as 0.
  const std::uint64_t wal_bytes = file_size_or_zero(path.string() + "-wal");
  const std::uint64_t shm_bytes = file_size_or_zero(path.string() + "-shm");
  Json database = Json::object();
  database["path"] = path.string();
  database["db_bytes"] = db_bytes;
  database["wal_bytes"] = wal_bytes;
  database["shm_bytes"] = shm_bytes;
  // Summed from the three sizes already read, so the total matches the parts shown even if a file
  // grows meanwhile. With 8192 bytes of database, no log and 32768 bytes of shared memory it is
  // 40960.
  database["total_bytes"] = db_bytes + wal_bytes + shm_bytes;
  core::json::set_or_null(database, "modified", tallvane::backup::file_modified_time(path));
  Json tables = Json::array();
  for (const tallvane::backup::TableRows& counted :
       tallvane::backup::monitored_table_rows(*state.db)) {
    Json entry = Json::object();
    entry["table"] = counted.table;
    entry["rows"] = counted.rows;
    tables.push_back(std::move(entry));
  }
  database["tables"] = std::move(tables);

  // One clock reading serves both the uptime and the `timestamp` member, so the two agree.
  const core::Timestamp now = state.clock->now();
  const std::int64_t uptime = core::seconds_between(state.started_at, now);

  const tallvane::backup::BackupMonitorFigures last =
      tallvane::backup::read_backup_monitor_figures(*state.db);
  Json last_backup = Json::object();
  core::json::set_or_null(last_backup, "last_at", last.last_at);
  last_backup["last_bytes"] = last.last_bytes;
  last_backup["last_duration_ms"] = last.last_duration_ms;
  core::json::set_or_null(last_backup, "last_status", last.last_status);
  last_backup["last_encrypted"] = last.last_encrypted;

  Json out = Json::object();
  out["process"] = std::move(process);
  out["system"] = std::move(system);
  out["database"] = std::move(database);
  // A clock set back to before the start gives a negative span; -5 seconds is shown as 0.
  out["uptime_seconds"] = uptime < 0 ? 0 : uptime;
  out["version"] = kVersion;
  out["backup"] = std::move(last_backup);
  out["master_key"] = master_key_status_json();
  const storage::LongWriteCounts writes = storage::long_write_counts(*state.db);
  Json long_writes = Json::object();
  long_writes["registered"] = writes.registered;
  long_writes["stopped"] = writes.stopped;
  out["long_writes"] = std::move(long_writes);
  // The filing marks the schema update left without their days, for the
  // administrator to check (none listed when they cannot be read).
  Json marks = Json::array();
  // The connection is scoped to this block. A failure to get one or to read the marks is dropped
  // without an error, so an empty list does not prove that no marks are left.
  if (auto conn = state.db->acquire(); conn) {
    if (auto left = tallvane::vat::marks_without_days(**conn); left) {
      for (const tallvane::vat::MarkWithoutDays& m : *left) {
        Json mark = Json::object();
        mark["company_id"] = m.company_id;
        mark["fiscal_year"] = m.fiscal_year;
        mark["period_type"] = m.period_type;
        mark["period_number"] = m.period_number;
        mark["filed_at"] = m.filed_at;
        core::json::set_or_null(mark, "reference", m.reference);
        marks.push_back(std::move(mark));
      }
    }
  }
  out["vat_marks_without_days"] = std::move(marks);
  out["timestamp"] = now.to_rfc3339();
  return out;
}

http::Response get_monitor_status(const AppState& state, http::Request& request) {
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  // With the default sources this reports on the server's own process through the Linux reader.
  return json_answer(monitor_status(state));
}

// Answers a bare array, empty when nothing is registered. A failed read is reported as an error,
// so an empty array here does mean no entries.
http::Response get_monitor_long_writes(const AppState& state, http::Request& request) {
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto entries = storage::list_long_writes(**conn);
  if (!entries) return error_response(std::move(entries.error()));
  core::json::Json out = core::json::Json::array();
  for (const storage::LongWriteEntry& e : *entries) out.push_back(long_write_json(e));
  return json_answer(out);
}

// Finishes one stopped long write. The parameters are read and checked before storage is called,
// so a malformed request changes nothing; the rest of the function only turns the result into
// JSON.
http::Response resolve_monitor_long_write(const AppState& state, http::Request& request) {
  // The result is kept, not just tested: the user it yields is handed to the resolving call below.
  auto user = permissions::require_session_permission(state, request, "admin.settings");
  if (!user) return error_response(std::move(user.error()));
  std::string id;
  // A repeated `id` is not refused; the last one wins, so "id=a&id=b" resolves b. The pairs belong
  // to this loop, which makes moving the value out harmless.
  for (auto& [name, value] : core::query::parse_pairs(request.query)) {
    if (name == "id") id = std::move(value);
  }
  auto remove_bookings = read_remove_bookings(request);
  // This error is already a response and needs no conversion. It comes before the `id` check, so a
  // request wrong in both ways hears about the bookings first.
  if (!remove_bookings) return std::move(remove_bookings.error());
  // An absent `id` and an empty one end up the same here and get the same refusal.
  if (id.empty()) return detail::refuse_query(core::query::Error{"missing field `id`"});
  auto resolved =
      storage::resolve_stopped_long_write(*state.db, id, *user, std::move(*remove_bookings));
  if (!resolved) return error_response(std::move(resolved.error()));
  core::json::Json out = core::json::Json::object();
  out["id"] = resolved->id;
  out["company_id"] = resolved->company;
  out["kind"] = resolved->kind;
  out["rows_set_back"] = resolved->rows_set_back;
  core::json::Json by_table = core::json::Json::object();
  // An object keyed by table name, each with its own count, whereas the lists below are arrays in
  // the order storage gave them.
  for (const auto& [table, n] : resolved->set_back_by_table) by_table[table] = n;
  out["set_back_by_table"] = std::move(by_table);
  out["rows_kept"] = resolved->rows_kept;
  core::json::Json kept = core::json::Json::array();
  for (const std::string& name : resolved->kept) kept.push_back(name);
  out["kept"] = std::move(kept);
  core::json::Json removed = core::json::Json::array();
  for (const std::int64_t number : resolved->removed_bookings) removed.push_back(number);
  out["removed_bookings"] = std::move(removed);
  // Every number given up, as runs ("2003-12348"): never handed out again.
  core::json::Json given_up = core::json::Json::array();
  for (const std::string& run : resolved->numbers_given_up) given_up.push_back(run);
  out["numbers_given_up"] = std::move(given_up);
  core::json::Json also = core::json::Json::array();
  for (const std::string& name : resolved->also_set_back) also.push_back(name);
  out["also_set_back"] = std::move(also);
  return json_answer(out);
}

// Paths are relative to where the router is mounted. Resolving is a POST because it changes stored
// data; the two reads are GETs.
http::Router build_monitor_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_monitor_status));
  r.get("/long-writes", with_state(state, get_monitor_long_writes));
  r.post("/long-writes/resolve", with_state(state, resolve_monitor_long_write));
  return r;
}

}  // namespace tallvane::api::routes::monitor
