// The backup routes: make a backup now, list the backups, download a snapshot
// or a stored backup; who may call them, their answers, and the password.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "backup/backup_container.hpp"
#include "backup_fixture.hpp"
#include "core/json.hpp"
#include "storage/secret_settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The length is given because the header ends in a NUL byte: 15 characters of text plus that NUL
// make 16. Built from the bare literal, the string would stop before the NUL and hold 15 bytes,
// and the comparisons with the first 16 bytes of an image would fail.
const std::string kBackupRouteSqliteHeader("SQLite format 3\0", 16);

// The ordered JSON type iterates in document order, so comparing this list with an expected one
// checks the order of the fields as well as their names.
std::vector<std::string> backup_json_keys(const json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The stream is flushed and closed on return, so the server sees the full content at the next
// request. The folder must exist beforehand, since an output stream creates no directories.
// Content goes out by its length, so a NUL inside it is kept.
void write_backup_fixture_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// Runs the server with one administrator of the company `default`, whose session token the tests
// pass to `as`. Tests that set a secret settings key rely on the inherited TearDown to clear it
// again.
class BackupRoutesTest : public BackupApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("beheerder", {{"default", "Admin"}});
    admin_ = add_session("beheerder");
    start();
  }
  std::string setting(const std::string& key) {
    auto row = db().query_one(
        "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", {key});
    return row && *row ? (**row).str(0) : "<none>";
  }
  std::string admin_;
};

// An API key acts with its user's keys in its own company (never refused
// wholesale): bound to another company it holds nothing here.
TEST_F(BackupRoutesTest, OnlyAdminSettingsInDefaultMayCall) {
  // Three callers who are known but lack the right: a user of `default` outside the Admin group,
  // an administrator of another company, and an administrator's API key bound to that other
  // company.
  add_user("boekhouder", {{"default", "Boekhouder"}});
  const std::string clerk = add_session("boekhouder");
  add_user("acme-admin", {{"acme", "Admin"}}, {"acme"});
  const std::string acme_admin = add_session("acme-admin");
  // The key's user is an administrator in `default`, so the 403 below comes from the company the
  // key is bound to and not from a user without rights.
  const std::string key = add_api_key("beheerder", "acme");
  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {{"POST", "/api/v1/settings/backup-now"},
                          {"GET", "/api/v1/settings/backup/list"},
                          {"GET", "/api/v1/settings/backup/download"}};
  for (const Route& r : routes) {
    // No credentials at all gives 401; the callers below are recognised and get 403.
    EXPECT_EQ(send(r.method, r.target).status, 401) << r.target;
    EXPECT_EQ(as(clerk, r.method, r.target).status, 403) << r.target;
    // The request names the company in which this user is an administrator, which shows that
    // rights there do not open the backup routes.
    EXPECT_EQ(as(acme_admin, r.method, std::string(r.target) + "?company_id=acme").status, 403)
        << r.target;
    auto by_key = send(r.method, std::string(r.target) + "?company_id=acme", key_headers(key));
    EXPECT_EQ(by_key.status, 403) << r.target << by_key.body;
  }
  // One of the refused calls was backup-now, which makes the folder when it runs. Its absence
  // shows the refusal came before any work on disk.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(BackupRoutesTest, BackupNowWritesAPlainBackupAndItsFigures) {
  // Without automatic checkpoints the row inserted next stays in the write-ahead log. A backup
  // that merely copied the main database file would miss it.
  exec("PRAGMA wal_autocheckpoint=0");
  exec("INSERT INTO companies (id, name) VALUES ('wal-bedrijf', 'Nog in de log')");
  // The clock stands at 08:15:30 UTC with a local offset of 7200 seconds, so local time is
  // 10:15:30. The file name takes the local minute, 10-15, while the stored
  // `monitor.last_backup_at` stays 08:15:30 in UTC.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T08:15:30+00:00"));
  clock_.set_local_offset(7200);
  auto r = as(admin_, "POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(backup_json_keys(j),
            (std::vector<std::string>{"status", "file", "bytes", "encrypted", "duration_ms",
                                      "warning_key", "warning_params"}));
  EXPECT_EQ(j["status"], "ok");
  // A plain backup does not hold the key its sealed secrets need: the answer
  // says which file to keep with it.
  EXPECT_EQ(j["warning_key"], "warning.backup.key_file_not_included");
  EXPECT_EQ(j["warning_params"].dump(), R"({"key_file":"tallvane.db.key"})");
  const fs::path file = folder() / "tallvane_2025-06-01_10-15.db";
  EXPECT_EQ(j["file"], file.string());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(j["bytes"].get<std::uint64_t>(), fs::file_size(file));
  EXPECT_EQ(j["encrypted"], false);
  EXPECT_TRUE(j["duration_ms"].is_number_unsigned());

  // Opens the backup as a database of its own: the row must be found without the live database's
  // log beside it.
  auto copy = storage::Connection::open(file.string());
  ASSERT_TRUE(copy);
  auto found = (*copy)->query_one("SELECT name FROM companies WHERE id = 'wal-bedrijf'");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found).str(0), "Nog in de log");
  // Closes the copy before the files are counted below. SQLite may keep side files next to an open
  // database, and their names begin with the database's name, so they would be counted as backups.
  copy->reset();

  EXPECT_EQ(setting("monitor.last_backup_status"), "ok");
  EXPECT_EQ(setting("monitor.last_backup_bytes"), std::to_string(fs::file_size(file)));
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "false");
  EXPECT_EQ(setting("monitor.last_backup_at"), "2025-06-01T08:15:30+00:00");

  // The same minute again: one file, the same name.
  auto again = as(admin_, "POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(again.status, 200);
  // The name carries minutes but no seconds and the clock was not moved, so the second run arrives
  // at the same path and has to replace the file there.
  EXPECT_EQ(json::parse(again.body)["file"], file.string());
  int backups = 0;
  for (const auto& e : fs::directory_iterator(folder())) {
    if (e.path().filename().string().starts_with("tallvane_")) ++backups;
  }
  EXPECT_EQ(backups, 1);
}

// Follows the password through one backup: it must open the written file, and it may appear
// neither in the log nor in the answer.
TEST_F(BackupRoutesTest, BackupNowSealsWithTheStoredPasswordAndNeverLogsIt) {
  seal_password("Kluis-Sleutel-2025");
  // Capturing from debug level makes the search for the password below cover the detailed lines
  // too, not just the normal ones.
  tallvane::testing::LogCapture log("debug");
  auto r = as(admin_, "POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["encrypted"], true);
  const std::string file = j["file"];
  EXPECT_TRUE(file.ends_with(".db.enc"));
  const std::string container = tallvane::testing::read_file(file);
  // Opening the container with the stored password shows which password sealed it. The header
  // check then shows that the content is a raw SQLite image.
  auto image = backup::decrypt_backup(container, "Kluis-Sleutel-2025");
  ASSERT_TRUE(image.has_value()) << image.error().display_text();
  EXPECT_EQ(image->substr(0, 16), kBackupRouteSqliteHeader);
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "true");
  EXPECT_TRUE(log.contains("Manual backup created: " + file)) << log.text();
  EXPECT_FALSE(log.contains("Kluis-Sleutel-2025"));
  EXPECT_EQ(r.body.find("Kluis-Sleutel-2025"), std::string::npos);
}

TEST_F(BackupRoutesTest, BackupNowWithAPasswordInClearFailsInsteadOfWritingPlain) {
  put_setting("default", "backup_encryption_password", "niet-verzegeld");
  // A key is set on purpose, so that the failure is due to the unsealed value and not to a key
  // that is absent.
  storage::set_secret_settings_key(
      std::make_shared<const storage::MasterKey>(storage::MasterKey{9}));
  auto r = as(admin_, "POST", "/api/v1/settings/backup-now");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.find("niet-verzegeld"), std::string::npos);
  // Both a folder that was never made and an empty one pass. The existence test must come first,
  // because `is_empty` throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(folder()) && !fs::is_empty(folder()));
  EXPECT_EQ(setting("monitor.last_backup_status"), "<none>");
}

// After the run there are three backups for a keep count of 2: the two of 2020 and the new one.
// The oldest goes. Plain and sealed files count together, and the text file is neither counted nor
// removed.
TEST_F(BackupRoutesTest, BackupNowPrunesToTheKeepCountAndAFailureLeavesTheFigures) {
  fs::create_directories(folder());
  for (const char* name :
       {"tallvane_2020-01-01_00-00.db", "tallvane_2020-01-02_00-00.db.enc", "lees-mij.txt"}) {
    write_backup_fixture_file(folder() / name, "oud");
  }
  // The leading plus sign is deliberate: "+2" has to be read as 2.
  put_setting("default", "backup_keep_count", "+2");
  auto r = as(admin_, "POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path written = std::string(json::parse(r.body)["file"]);
  EXPECT_FALSE(fs::exists(folder() / "tallvane_2020-01-01_00-00.db"));
  EXPECT_TRUE(fs::exists(folder() / "tallvane_2020-01-02_00-00.db.enc"));
  EXPECT_TRUE(fs::exists(folder() / "lees-mij.txt"));
  EXPECT_TRUE(fs::exists(written));
  const std::string figures_at = setting("monitor.last_backup_at");

  // A folder that cannot be made: a storage failure, figures unchanged.
  write_backup_fixture_file(dir_ / "bestand", "x");
  // `bestand` is a regular file, so no directory can be made beneath it and the backup fails
  // before anything is written.
  put_setting("default", "backup_path", (dir_ / "bestand" / "sub").string());
  // Moving the clock makes the last check meaningful: had the failed run stored its time, it would
  // differ from the one remembered above.
  clock_.advance(std::chrono::minutes(5));
  auto failed = as(admin_, "POST", "/api/v1/settings/backup-now");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["error_key"], "error.storage");
  EXPECT_EQ(setting("monitor.last_backup_at"), figures_at);
}

TEST_F(BackupRoutesTest, ListShowsBackupsNewestFirstAndNeverCreatesTheFolder) {
  auto empty = as(admin_, "GET", "/api/v1/settings/backup/list");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compares the whole text, so it fixes the order of the fields and requires an empty array, not
  // null, when the folder does not exist.
  EXPECT_EQ(empty.body, json({{"backup_dir", folder().string()}, {"items", json::array()}}).dump());
  EXPECT_FALSE(fs::exists(folder()));

  fs::create_directories(folder());
  write_backup_fixture_file(folder() / "tallvane_2025-01-01_10-00.db", "123");
  // Both backups carry the same time in their names. The sealed one is written later and its name
  // also sorts after the plain one, so it comes first whether the order goes by name or by file
  // time.
  write_backup_fixture_file(folder() / "tallvane_2025-01-01_10-00.db.enc", "12345");
  write_backup_fixture_file(folder() / ".tallvane-backup-x.partial", "half");
  // Of the four files two may be listed: a partial file and a database without the backup prefix
  // stay out.
  write_backup_fixture_file(folder() / "other.db", "1");
  auto r = as(admin_, "GET", "/api/v1/settings/backup/list");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(backup_json_keys(j), (std::vector<std::string>{"backup_dir", "items"}));
  ASSERT_EQ(j["items"].size(), 2u);
  const json& first = j["items"][0];
  EXPECT_EQ(backup_json_keys(first),
            (std::vector<std::string>{"filename", "path", "bytes", "modified"}));
  EXPECT_EQ(first["filename"], "tallvane_2025-01-01_10-00.db.enc");
  EXPECT_EQ(first["path"], (folder() / "tallvane_2025-01-01_10-00.db.enc").string());
  EXPECT_EQ(first["bytes"], 5);
  const std::string modified = first["modified"];
  EXPECT_TRUE(modified.ends_with("+00:00")) << modified;
  EXPECT_TRUE(core::Timestamp::parse_rfc3339(modified).has_value()) << modified;
  EXPECT_EQ(j["items"][1]["filename"], "tallvane_2025-01-01_10-00.db");
}

TEST_F(BackupRoutesTest, SnapshotDownloadIsAConsistentPlainFileWithoutAPassword) {
  // With an offset of 3600 seconds 08:15:30 UTC becomes 09:15:30 local time. A live snapshot's
  // name includes the seconds and the word `live`, unlike a stored backup's.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T08:15:30+00:00"));
  clock_.set_local_offset(3600);
  auto r = as(admin_, "GET", "/api/v1/settings/backup/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/octet-stream");
  const std::string disposition(r.headers.get("content-disposition").value_or(""));
  EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
  EXPECT_NE(disposition.find("filename=\"tallvane_live_2025-06-01_09-15-30.db\""),
            std::string::npos)
      << disposition;
  EXPECT_EQ(r.body.substr(0, 16), kBackupRouteSqliteHeader);
}

// Two administrators' snapshots (each reads the database into memory, one
// at a time per caller).
TEST_F(BackupRoutesTest, TwoSnapshotDownloadsAtOnceBothSucceed) {
  add_user("tweede", {{"default", "Admin"}});
  const std::string other = add_session("tweede");
  // The async policy forces a thread of its own for each request. With the default policy the
  // library may postpone the call until `get`, and the two would then run one after the other.
  auto first = std::async(std::launch::async,
                          [&] { return as(admin_, "GET", "/api/v1/settings/backup/download"); });
  auto second = std::async(std::launch::async,
                           [&] { return as(other, "GET", "/api/v1/settings/backup/download"); });
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.headers.get("content-disposition"), b.headers.get("content-disposition"))
      << "same second, same offered name";
}

TEST_F(BackupRoutesTest, WithAPasswordDownloadsLeaveSealedAndSealedOnlyOnce) {
  seal_password("Download-Wachtwoord");
  fs::create_directories(folder());
  // A real database, written through SQLite and closed before the request, so that its bytes on
  // disk are final when the server reads them and the test compares them.
  auto plain = storage::Connection::open((folder() / "tallvane_2025-01-01_10-00.db").string());
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->exec_script("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  plain->reset();
  // Sealed under a password other than the stored one. The route can therefore neither open it nor
  // seal it again without changing its bytes, and the equality below proves it is passed on as it
  // is.
  auto sealed = backup::encrypt_backup(kBackupRouteSqliteHeader + "al verzegeld",
                                       "ander-wachtwoord", kLightBackupCost);
  ASSERT_TRUE(sealed.has_value());
  write_backup_fixture_file(folder() / "tallvane_2025-01-02_10-00.db.enc", *sealed);

  auto snapshot = as(admin_, "GET", "/api/v1/settings/backup/download");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  // The quote after `.enc` is part of the search, so the offered name must end there.
  EXPECT_NE(snapshot.headers.get("content-disposition").value_or("").find(".db.enc\""),
            std::string::npos);
  auto opened = backup::decrypt_backup(snapshot.body, "Download-Wachtwoord");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->substr(0, 16), kBackupRouteSqliteHeader);

  auto stored_plain =
      as(admin_, "GET", "/api/v1/settings/backup/download?filename=tallvane_2025-01-01_10-00.db");
  ASSERT_EQ(stored_plain.status, 200) << stored_plain.body;
  EXPECT_NE(stored_plain.headers.get("content-disposition")
                .value_or("")
                .find("filename=\"tallvane_2025-01-01_10-00.db.enc\""),
            std::string::npos);
  auto opened_plain = backup::decrypt_backup(stored_plain.body, "Download-Wachtwoord");
  ASSERT_TRUE(opened_plain.has_value());
  // The backup on disk is still plain: sealing happens on the way out, and only the offered name
  // gains `.enc`.
  EXPECT_EQ(*opened_plain, tallvane::testing::read_file(folder() / "tallvane_2025-01-01_10-00.db"));

  auto stored_sealed = as(
      admin_, "GET", "/api/v1/settings/backup/download?filename=tallvane_2025-01-02_10-00.db.enc");
  ASSERT_EQ(stored_sealed.status, 200) << stored_sealed.body;
  EXPECT_EQ(stored_sealed.body, *sealed);
  EXPECT_NE(stored_sealed.headers.get("content-disposition")
                .value_or("")
                .find("filename=\"tallvane_2025-01-02_10-00.db.enc\""),
            std::string::npos);
}

TEST_F(BackupRoutesTest, StoredBackupNamesAreCheckedAndMissingFilesAreNotFound) {
  fs::create_directories(folder());
  write_backup_fixture_file(folder() / "tallvane_2025-01-01_10-00.db",
                            kBackupRouteSqliteHeader + "inhoud");
  // This file really exists one level above the backup folder, so a name that climbed out would
  // find something to serve instead of failing by accident.
  write_backup_fixture_file(dir_ / "geheim.db", "buiten de map");
  auto ok =
      as(admin_, "GET", "/api/v1/settings/backup/download?filename=tallvane_2025-01-01_10-00.db");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kBackupRouteSqliteHeader + "inhoud");

  // Only the names backups are written under: no other file of the folder.
  for (const char* name : {"..%2Fgeheim.db", "../geheim.db", "sub/x.db", "sub%5Cx.db", "C:x.db",
                           "..", "a..b", "ontbreekt.db", ""}) {
    // The names cover encoded and bare slashes, a backslash, a drive letter and dots.
    // `ontbreekt.db` fails for lack of the backup prefix. An empty filename is refused too,
    // whereas leaving the parameter out asks for a live snapshot.
    auto r = as(admin_, "GET", std::string("/api/v1/settings/backup/download?filename=") + name);
    EXPECT_EQ(r.status, 400) << name;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["error_key"], "error.validation") << name;
    EXPECT_EQ(j["error"], "Ongeldige bestandsnaam") << name << r.body;
  }
  // This name has the accepted prefix and ending, so it passes the name check and fails only at
  // the look-up: 404 instead of 400.
  for (const char* name : {"tallvane_ontbreekt.db"}) {
    auto r = as(admin_, "GET", std::string("/api/v1/settings/backup/download?filename=") + name);
    EXPECT_EQ(r.status, 404) << name;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["error_key"], "error.not_found") << name;
    EXPECT_EQ(j["error_params"]["entity"], "Backup file") << name;
    EXPECT_EQ(j["error_params"]["id"], name) << "no path: " << r.body;
  }
  // A repeated parameter is refused while the query is parsed, so neither of the two values is
  // picked.
  auto twice = as(admin_, "GET", "/api/v1/settings/backup/download?filename=a&filename=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("Failed to deserialize query string"), std::string::npos) << twice.body;
}

TEST_F(BackupRoutesTest, OfferedNamesCannotBreakTheHeader) {
  fs::create_directories(folder());
  write_backup_fixture_file(folder() / "tallvane_\"aanhalings\".db",
                            kBackupRouteSqliteHeader + "q");
  // The hex escape takes as many hex digits as follow it; the dot after `1f` ends it, so the name
  // holds exactly the two control characters.
  write_backup_fixture_file(folder() / "tallvane_\x01\x1f.db", kBackupRouteSqliteHeader + "c");
  auto quoted =
      as(admin_, "GET", "/api/v1/settings/backup/download?filename=tallvane_%22aanhalings%22.db");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  const std::string q(quoted.headers.get("content-disposition").value_or(""));
  // In the plain `filename` each quote becomes an underscore, so `tallvane_"aanhalings".db` turns
  // into `tallvane__aanhalings_.db` and cannot close the quoted value early. The extended
  // `filename*` keeps the real name with the quotes as %22.
  EXPECT_TRUE(q.starts_with("attachment; filename=\"tallvane__aanhalings_.db\"")) << q;
  EXPECT_NE(q.find("filename*=UTF-8''tallvane_%22aanhalings%22.db"), std::string::npos) << q;

  auto control = as(admin_, "GET", "/api/v1/settings/backup/download?filename=tallvane_%01%1F.db");
  ASSERT_EQ(control.status, 200) << control.body;
  const std::string c(control.headers.get("content-disposition").value_or(""));
  EXPECT_TRUE(c.starts_with("attachment;")) << c;
  // The cast matters where `char` is signed: a byte above 0x7F would be negative there and fail
  // the check. Values below 0x20 include CR and LF, which would end the header line.
  for (char ch : c) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c;
}

}  // namespace
}  // namespace tallvane::api::testing
