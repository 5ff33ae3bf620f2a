// The system monitor: who may read it, its figures and their fallbacks, and
// the backup figures the backups leave behind.
#include <gtest/gtest.h>

#include <fstream>

#include "api/routes/monitor/monitor.hpp"
#include "backup/monitor_figures.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// A platform that knows nothing: every figure must fall back.
class BlankSystem final : public platform::SystemInfo {
 public:
  // Ignores the pid it is asked for, so a pid in the reply can come only from the caller of
  // monitor_status.
  std::optional<platform::ProcessFigures> process(int) const override { return std::nullopt; }
  platform::MemoryFigures memory() const override { return {}; }
  std::optional<std::uint32_t> physical_cores() const override { return std::nullopt; }
  std::optional<std::uint32_t> logical_cpus() const override { return std::nullopt; }
  std::optional<std::chrono::seconds> uptime() const override { return std::nullopt; }
  std::optional<std::string> os_name() const override { return std::nullopt; }
};

// A platform with known figures, each different from the others, so that a value ending up in the
// wrong field shows in the expected JSON.
class FixedSystem final : public platform::SystemInfo {
 public:
  // Hands back the pid it was asked for, which shows that the monitor asks about the process it
  // was given. 1.5 is exact in binary, so the float prints as 1.5 without stray digits.
  std::optional<platform::ProcessFigures> process(int pid) const override {
    platform::ProcessFigures f;
    f.pid = pid;
    f.rss_bytes = 1000;
    f.vsz_bytes = 2000;
    f.cpu_percent = 1.5F;
    return f;
  }
  platform::MemoryFigures memory() const override { return {8000, 4000}; }
  // Differs from the 8 logical CPUs on purpose for the check: the monitor reports 4 as cpu_cores,
  // so it counts physical cores.
  std::optional<std::uint32_t> physical_cores() const override { return 4; }
  std::optional<std::uint32_t> logical_cpus() const override { return 8; }
  std::optional<std::chrono::seconds> uptime() const override { return std::chrono::seconds(9); }
  std::optional<std::string> os_name() const override { return "Debian GNU/Linux 12 (bookworm)"; }
};

// Most tests here call monitor_status directly with a platform of their own and need no server.
// The access test starts one, because permissions are decided on the way in.
class MonitorTest : public ApiTest {
 protected:
  // Builds the state on the fixture's pool and clock, with the audit log added by hand. Call it
  // before moving the clock: the 42 seconds of uptime in the next test are those that pass after
  // this call.
  AppState state() {
    AppState s = make_app_state(pool_, false, clock_);
    s.audit = audit_;
    return s;
  }
};

TEST_F(MonitorTest, FiguresInTheirOrder) {
  const AppState s = state();
  clock_.advance(std::chrono::seconds(42));
  FixedSystem system;
  // The reply is dumped and parsed again into ordered JSON, which keeps the keys in the order they
  // were written. That is what lets the checks below compare text and key order.
  json j = json::parse(routes::monitor::monitor_status(s, {&system, 77}).dump());
  EXPECT_EQ(j["process"].dump(), R"({"pid":77,"rss_bytes":1000,"vsz_bytes":2000,"cpu_pct":1.5})");
  // The second literal needs its own delimiter, x, because the text holds a bracket followed by a
  // quote after "bookworm", which would end a plain raw string.
  EXPECT_EQ(j["system"].dump(),
            R"({"total_ram_bytes":8000,"available_ram_bytes":4000,"cpu_cores":4,)"
            R"x("os":"Debian GNU/Linux 12 (bookworm)"})x");
  // Comes from the application clock, which was moved 42 seconds, and not from the platform, whose
  // uptime is 9 seconds.
  EXPECT_EQ(j["uptime_seconds"], 42);
  EXPECT_EQ(j["version"], "0.95.25");
  EXPECT_EQ(j["timestamp"], "2025-06-01T12:00:42+00:00");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the top-level keys as a list, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"process", "system", "database", "uptime_seconds",
                                            "version", "backup", "master_key", "long_writes",
                                            "vat_marks_without_days", "timestamp"}));
  EXPECT_EQ(j["master_key"].dump(), R"({"status":"ok"})");
  const json& db = j["database"];
  EXPECT_EQ(db["path"], (dir_ / "tallvane.db").string());
  EXPECT_GT(db["db_bytes"].get<std::int64_t>(), 0);
  // The total must equal the sum of the main file, the write-ahead log and the shared memory file,
  // whatever their sizes are in this run.
  EXPECT_EQ(db["total_bytes"].get<std::int64_t>(), db["db_bytes"].get<std::int64_t>() +
                                                       db["wal_bytes"].get<std::int64_t>() +
                                                       db["shm_bytes"].get<std::int64_t>());
  EXPECT_TRUE(db["modified"].is_string());
  // The length with the first and the last name pins the table list at both ends. Other tests here
  // reach into it by index, so a new table may shift their numbers.
  ASSERT_EQ(db["tables"].size(), 14U);
  EXPECT_EQ(db["tables"][0].dump(), R"({"table":"transactions","rows":0})");
  EXPECT_EQ(db["tables"][13]["table"], "transaction_questions");
  // No backup attempt yet.
  EXPECT_EQ(j["backup"].dump(),
            R"({"last_at":null,"last_bytes":0,"last_duration_ms":0,"last_status":null,)"
            R"("last_encrypted":false})");
}

TEST_F(MonitorTest, FallbacksWhenFiguresAreMissing) {
  AppState s = state();
  // The clock stands before the start time: no negative uptime.
  s.started_at = clock_.now() + std::chrono::hours(1);
  // Makes the count of this table fail. It must keep its place at index 13 with 0 rows instead of
  // vanishing from the list or failing the reply.
  exec("DROP TABLE transaction_questions");
  // With one user the table at index 9 counts 1, which cannot be mistaken for the fallback 0.
  exec(
      "INSERT INTO users (id, username, password_hash, display_name, role) "
      "VALUES ('u', 'u', 'x', 'U', 'Api')");
  BlankSystem blank;
  json j = json::parse(routes::monitor::monitor_status(s, {&blank, 77}).dump());
  // The pid is still 77, since it comes from the caller. Just the measured figures fall back to
  // zero.
  EXPECT_EQ(j["process"].dump(), R"({"pid":77,"rss_bytes":0,"vsz_bytes":0,"cpu_pct":0.0})");
  EXPECT_EQ(j["system"].dump(),
            R"({"total_ram_bytes":0,"available_ram_bytes":0,"cpu_cores":0,"os":"unknown"})");
  // The start time lies an hour ahead, so a plain subtraction would give -3600.
  EXPECT_EQ(j["uptime_seconds"], 0);
  // A table that cannot be counted gives 0; the others are still counted.
  EXPECT_EQ(j["database"]["tables"][13].dump(), R"({"table":"transaction_questions","rows":0})");
  EXPECT_EQ(j["database"]["tables"][9].dump(), R"({"table":"users","rows":1})");
}

TEST_F(MonitorTest, MissingDatabaseFilesGiveZeroAndNull) {
  storage::PoolOptions opts;
  opts.path = (dir_ / "other.db").string();
  // Opening the pool creates the database, and the files are then deleted while it is still open.
  // The monitor looks the files up by path, so it finds nothing to measure.
  auto pool = storage::Pool::open(opts);
  ASSERT_TRUE(pool);
  AppState s = state();
  s.db = *pool;
  std::filesystem::remove(dir_ / "other.db");
  // remove() returns false for a file that does not exist and does not throw, so it does not
  // matter whether the side files were made.
  std::filesystem::remove(dir_ / "other.db-wal");
  std::filesystem::remove(dir_ / "other.db-shm");
  BlankSystem blank;
  json j = json::parse(routes::monitor::monitor_status(s, {&blank, 1}).dump());
  EXPECT_EQ(j["database"]["db_bytes"], 0);
  EXPECT_EQ(j["database"]["wal_bytes"], 0);
  EXPECT_EQ(j["database"]["shm_bytes"], 0);
  EXPECT_EQ(j["database"]["total_bytes"], 0);
  // A missing time is null and not an empty string or a zero date, so a reader can tell it from a
  // real one.
  EXPECT_TRUE(j["database"]["modified"].is_null());
}

TEST_F(MonitorTest, BackupFiguresWrittenAndRead) {
  const AppState s = state();
  // Records a failed, encrypted backup of 0 bytes that took 1234 ms. The reply below shows where
  // each argument lands: false becomes "failed" and true becomes last_encrypted.
  tallvane::backup::write_backup_monitor_stats(*pool_, 0, 1234, false, true, clock_);
  // The five figures are stored as separate settings of company `default`, and the description
  // must match exactly, dash included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND key LIKE "
                  "'monitor.%' AND description = ?1",
                  {std::string("v0.80.0 monitor-stats — auto-written by backup loop")}),
            5);
  BlankSystem blank;
  json j = json::parse(routes::monitor::monitor_status(s, {&blank, 1}).dump());
  EXPECT_EQ(j["backup"].dump(),
            R"({"last_at":"2025-06-01T12:00:00+00:00","last_bytes":0,"last_duration_ms":1234,)"
            R"("last_status":"failed","last_encrypted":true})");
  // Settings are text and can be edited to something that is not a number. "lots" then reads as 0,
  // while "+77" is a valid number and reads as 77.
  exec("UPDATE settings SET value = 'lots' WHERE key = 'monitor.last_backup_bytes'");
  exec("UPDATE settings SET value = '+77' WHERE key = 'monitor.last_backup_duration_ms'");
  j = json::parse(routes::monitor::monitor_status(s, {&blank, 1}).dump());
  EXPECT_EQ(j["backup"]["last_bytes"], 0);
  EXPECT_EQ(j["backup"]["last_duration_ms"], 77);
  EXPECT_EQ(tallvane::backup::parse_i64_or_zero("-12"), -12);
  EXPECT_EQ(tallvane::backup::parse_i64_or_zero(" 12"), 0);
  // Twenty nines exceed the 64-bit maximum of 9,223,372,036,854,775,807. The result is 0, not the
  // nearest value that fits. A leading space is refused in the same way, although a sign is
  // accepted.
  EXPECT_EQ(tallvane::backup::parse_i64_or_zero("99999999999999999999"), 0);
}

// The monitor shows figures of the whole installation, so the right to read it is looked up in
// `default`. Naming another company in the query does not change that.
TEST_F(MonitorTest, OnlyHoldersOfTheSettingsPermissionInDefault) {
  add_user("boss", {{"default", "Admin"}}, {"default"});
  add_user("acme_admin", {{"acme", "Admin"}}, {"acme"});
  add_user("robot", {{"default", "Admin"}}, {"default"});
  start();
  using nlohmann::json;
  auto r = send("GET", "/api/v1/monitor/status", session_headers(add_session("boss")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["version"], "0.95.25");
  // admin.settings in acme is not admin.settings in `default`.
  r = send("GET", "/api/v1/monitor/status?company_id=acme",
           session_headers(add_session("acme_admin")));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["error"], "error.access_denied.admin_only");
  // A key acts with its user's keys in its own company: bound to `default`
  // and held by an administrator, it may read the monitor.
  EXPECT_EQ(
      send("GET", "/api/v1/monitor/status", key_headers(add_api_key("robot", "default"))).status,
      200);
  // Without a session or key the answer is 401, not the 403 that a known user without the
  // permission gets.
  EXPECT_EQ(send("GET", "/api/v1/monitor/status").status, 401);
}

}  // namespace
}  // namespace tallvane::api::testing
