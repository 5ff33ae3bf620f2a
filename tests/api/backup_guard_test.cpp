// What a restore may bring in and which files the backup routes hand out,
// against the real server: a backup whose schema is not this installation's
// (a planted trigger, a table gone) is refused before anything is staged,
// while an older one is migrated forward; and download, restore from the
// list and delete reach only backups this server wrote, never another file of
// the host, the master key or a symbolic link, and name no absolute path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backup/database_snapshot.hpp"
#include "api_fixture.hpp"
#include "backup_fixture.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

constexpr std::string_view kGuardBackupName = "tallvane_2025-06-30_12-00.db";

class BackupGuardTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    backups_ = dir_ / "backups";
    fs::create_directories(backups_);
    put_setting("default", "backup_path", backups_.string());
    add_user("admin", {{"default", "Admin"}});
    admin_ = add_session("admin");
    start();
  }

  fs::path pending() const { return dir_ / "pending_restore.db"; }

  // A backup image of the live database after `change` ran on it.
  std::string changed_snapshot(const std::string& change) {
    auto bytes = tallvane::backup::database_snapshot(db());
    EXPECT_TRUE(bytes) << bytes.error().display();
    const fs::path work = dir_ / "guard_work.db";
    std::ofstream(work, std::ios::binary) << bytes.value_or("");
    {
      auto conn = storage::Connection::open(work.string());
      EXPECT_TRUE(conn);
      if (!conn) return {};
      auto done = (*conn)->exec_script(change +
                                       "; PRAGMA wal_checkpoint(TRUNCATE);"
                                       " PRAGMA journal_mode = DELETE;");
      EXPECT_TRUE(done) << done.error().display();
    }
    std::string image = tallvane::testing::read_file(work);
    fs::remove(work);
    return image;
  }
  void store_backup(std::string_view name, const std::string& content) {
    std::ofstream(backups_ / std::string(name), std::ios::binary) << content;
  }
  http::ClientResponse restore_from_list(std::string_view name) {
    return as(admin_, "POST", "/api/v1/settings/backup/restore-from-list",
              core::json::dump(Json{{"filename", std::string(name)}}));
  }
  http::ClientResponse upload(std::string image) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings/backup/restore";
    request.headers = session_headers(admin_);
    request.body =
        http::MultipartBody{{{"file", std::move(image), "backup.db", "application/octet-stream"}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }
  http::ClientResponse download(const std::string& filename_query) {
    return as(admin_, "GET", "/api/v1/settings/backup/download?filename=" + filename_query);
  }

  fs::path backups_;
  std::string admin_;
};

Json guard_json(const http::ClientResponse& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

TEST_F(BackupGuardTest, ABackupWhoseSchemaIsNotThisInstallationsIsRefusedBeforeStaging) {
  struct Case {
    std::string name;
    std::string change;
    std::string named;  // what the refusal must name
  };
  const std::vector<Case> cases = {
      {"planted trigger",
       "CREATE TRIGGER trg_sessions_make_admin AFTER INSERT ON sessions BEGIN "
       "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
       "SELECT 'default', NEW.user_id, id FROM groups WHERE company_id = 'default' AND "
       "name = 'Admin'; END",
       "extra trigger trg_sessions_make_admin"},
      {"table gone", "DROP TABLE transaction_lines", "missing table transaction_lines"},
      {"planted view", "CREATE VIEW every_user AS SELECT * FROM users", "extra view every_user"},
      {"altered table", "ALTER TABLE users ADD COLUMN backdoor TEXT", "changed table users"},
  };
  for (const Case& c : cases) {
    const std::string image = changed_snapshot(c.change);
    ASSERT_FALSE(image.empty()) << c.name;
    store_backup(kGuardBackupName, image);
    for (const http::ClientResponse& r : {restore_from_list(kGuardBackupName), upload(image)}) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      const Json j = guard_json(r);
      EXPECT_EQ(j.value("error_key", ""), "error.backup.schema_mismatch") << c.name << r.body;
      EXPECT_NE(j.value("error_params", Json::object()).value("objects", "").find(c.named),
                std::string::npos)
          << c.name << ": " << r.body;
      EXPECT_FALSE(fs::exists(pending())) << c.name;
    }
  }
  // Nothing but the backups is left in the folder of the database.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with("pending_restore") || name.starts_with("schema_check")) << name;
  }
}

TEST_F(BackupGuardTest, AnOlderBackupIsMigratedForwardAndStagedAsItCame) {
  // As a backup made before the newest scripts: the table of the newest one
  // that makes a table is not there yet, nor a column a later one adds, nor
  // the long-write guard's triggers.
  std::string no_guard;
  auto guards = db().query(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
      "'trg\\_%\\_long\\_write\\_guard\\_%' ESCAPE '\\'");
  ASSERT_TRUE(guards);
  ASSERT_FALSE(guards->empty());
  for (const storage::Row& g : *guards) no_guard += "DROP TRIGGER " + g.str(0) + "; ";
  const std::string older = changed_snapshot(
      no_guard +
      "DROP TABLE settlement_line_claims; DROP TABLE transaction_authors; "
      "DROP TABLE xaf_imports; DROP TRIGGER trg_companies_not_while_built; "
      "DROP TABLE company_builds; DROP TABLE long_write_undo; DROP TABLE long_writes; "
      "DROP TABLE long_write_resolve_kept; DROP TABLE long_write_resolves; "
      "DROP TABLE long_write_resolve_numbers; "
      "ALTER TABLE booking_templates DROP COLUMN last_booked_run_date; "
      "DROP TRIGGER trg_transaction_lines_booking_date_insert; "
      "DROP TRIGGER trg_transaction_lines_booking_date_update; "
      "DROP TRIGGER trg_transactions_booking_date_lines; DROP INDEX idx_tl_with_relation_dated; "
      "ALTER TABLE transaction_lines DROP COLUMN booking_date");
  ASSERT_FALSE(older.empty());
  store_backup(kGuardBackupName, older);
  auto r = restore_from_list(kGuardBackupName);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tallvane::testing::read_file(pending()), older);
}

TEST_F(BackupGuardTest, DownloadServesNoFileOfTheHostButBackups) {
  // The folder set to one of the system's: nothing in it is a backup.
  put_setting("default", "backup_path", "/etc");
  for (const char* name : {"shadow", "passwd", "hostname", "..%2Fetc%2Fpasswd"}) {
    auto r = download(name);
    EXPECT_EQ(r.status, 400) << name << ": " << r.body;
    EXPECT_EQ(guard_json(r).value("error", ""), "Ongeldige bestandsnaam") << name;
  }
  auto missing = download("tallvane_2025-01-01_00-00.db");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.body.find("/etc"), std::string::npos) << missing.body;
}

TEST_F(BackupGuardTest, TheKeyFileALinkAndWhatIsNoBackupAreNeverHandedOut) {
  // The folder of the database, where its master key lies.
  put_setting("default", "backup_path", dir_.string());
  const fs::path key_file = storage::master_key_path(dir_ / "tallvane.db");
  std::ofstream(key_file, std::ios::binary) << std::string(32, 'K');
  auto backup_bytes = tallvane::backup::database_snapshot(db());
  ASSERT_TRUE(backup_bytes);
  std::ofstream(dir_ / std::string(kGuardBackupName), std::ios::binary) << *backup_bytes;
  // A link of a backup's name to the key, and a copy of the key under such a name.
  ASSERT_EQ(::symlink(key_file.c_str(), (dir_ / "tallvane_2025-01-01_00-00.db").c_str()), 0);
  std::ofstream(dir_ / "tallvane_2025-01-02_00-00.db", std::ios::binary) << std::string(32, 'K');

  const std::string key_name = key_file.filename().string();
  struct Case {
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {key_name, 400},
      {std::string(kGuardBackupName) + "%00.txt", 400},
      {"tallvane_2025-01-01_00-00.db", 404},
      {"tallvane_2025-01-02_00-00.db", 400},
  };
  for (const Case& c : cases) {
    auto r = download(c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.body.find(std::string(32, 'K')), std::string::npos) << c.query;
    EXPECT_EQ(r.body.find(dir_.string()), std::string::npos) << c.query << ": " << r.body;
  }
  // The same look-up guards restore from the list and delete.
  for (const std::string path : {"restore-from-list", "delete"}) {
    for (const std::string& name : {std::string("tallvane_2025-01-01_00-00.db"),
                                    std::string("tallvane_2025-01-02_00-00.db")}) {
      auto r = as(admin_, "POST", "/api/v1/settings/backup/" + path,
                  core::json::dump(Json{{"filename", name}}));
      EXPECT_NE(r.status, 200) << path << " " << name << ": " << r.body;
    }
  }
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_TRUE(fs::is_symlink(dir_ / "tallvane_2025-01-01_00-00.db"));
  EXPECT_TRUE(fs::exists(dir_ / "tallvane_2025-01-02_00-00.db"));
  // A backup this server wrote is still served.
  auto served = download(std::string(kGuardBackupName));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, *backup_bytes);
}

}  // namespace
}  // namespace tallvane::api::testing
