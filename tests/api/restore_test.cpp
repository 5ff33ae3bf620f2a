// Restores of the settings module against the real server: staging a full
// restore by upload and from the backup folder (and what is refused without
// staging anything), deleting backups, the preview, one company restored as a
// scenario, and the round trip of a year of Dutch bookings through a backup,
// damage, a restore and a restart on the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_container.hpp"
#include "backup/backup_files.hpp"
#include "backup/restore_preview.hpp"
#include "backup/restore_source.hpp"
#include "audit/audit_store.hpp"
#include "backup/database_snapshot.hpp"
#include "api_fixture.hpp"
#include "backup_fixture.hpp"
#include "core/decimal.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/secret_settings.hpp"
#include "storage/tenant_copy.hpp"
#include "storage/seed.hpp"
#include "support/dutch_books.hpp"
#include "support/temp_dir.hpp"
#include "web/restore.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Both names carry the same moment, and the encrypted one only adds .enc to the other. They fit
// the form the routes accept, so a test that stores a backup under one of them gets past the name
// check and reaches the behaviour it is about.
constexpr std::string_view kBackupName = "tallvane_2025-05-31_23-00.db";
constexpr std::string_view kEncryptedName = "tallvane_2025-05-31_23-00.db.enc";

using TableCounts = tallvane::testing::TableCounts;
using TrialBalance = tallvane::testing::TrialBalance;

// Fixture for the restore routes. SetUp prepares the folders, the key, the users and the sessions
// but doesn't start the server, so a test can first fill the database, store a backup and do
// damage, and then call start(). A whole restore only stages pending_restore.db beside the live
// file; the books change once restart_on_the_same_file() has activated it. A scenario restore
// works on the running database instead.
class RestoreTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base only leaves the base's own function, so without this check the
    // set-up would go on with a folder or database that was never made.
    if (HasFatalFailure()) return;
    backups_ = dir_ / "backups";
    scratch_ = dir_ / "tmp";
    fs::create_directories(backups_);
    fs::create_directories(scratch_);
    // Working copies of previews and scenarios land here, where the test sees them.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
    // The key is set outside the fixture object, which is why TearDown has to set it back to null.
    // It must be there before a test seals or opens a secret setting. The values are fixed so that
    // the key file test can write the same key as text.
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(
        storage::MasterKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // The routes that take a file name look in the folder this setting names, so whatever
    // store_backup() writes there is what the server finds.
    put_setting("default", "backup_path", backups_.string());
    add_user("admin", {{"default", "Admin"}});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    admin_ = add_session("admin");
    clerk_ = add_session("clerk");
  }
  // The environment belongs to the process and outlives the test. An absent TMPDIR is kept apart
  // from an empty one: absent is removed again, any other value, even an empty one, is put back as
  // it was.
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ApiTest::TearDown();
  }

  // Both files lie in the same folder. Activation is given only the path of the live database, so
  // the staged file has to stand beside it under this exact name.
  fs::path db_file() const { return dir_ / "tallvane.db"; }
  fs::path pending() const { return dir_ / "pending_restore.db"; }

  // A consistent image of the live database, as a backup holds it.
  std::string snapshot() {
    // On failure the expectation marks the test as failed and the caller goes on with an empty
    // string, so a test that uses the image will report follow-up failures after this one.
    auto bytes = tallvane::backup::database_snapshot(db());
    EXPECT_TRUE(bytes) << bytes.error().display();
    return bytes.value_or("");
  }
  // Encrypts with the explicit cost kLightBackupCost and puts no master key in the container. The
  // key file test depends on that: it uses these containers as the older kind, and
  // encrypt_backup_with_key() for the kind that carries a key.
  std::string sealed(const std::string& image, const std::string& password) {
    auto c = backup::encrypt_backup(image, password, kLightBackupCost);
    EXPECT_TRUE(c);
    return c.value_or("");
  }
  // Replaces a file of the same name, which the refusal test relies on when it stores one case
  // after another. The stream is a temporary, so the bytes are flushed and the file is closed at
  // the end of the statement, before the next request can read it.
  void store_backup(std::string_view name, const std::string& content) {
    std::ofstream(backups_ / std::string(name), std::ios::binary) << content;
  }

  // `path` is only the last part of the route. With no token the request is the administrator's;
  // access tests pass the address of another session token.
  http::ClientResponse post_json(const std::string& path, const Json& body,
                                 const std::string* token = nullptr) {
    return as(token ? *token : admin_, "POST", "/api/v1/settings/backup/" + path,
              core::json::dump(body));
  }
  // Builds the request itself because the body is multipart and not JSON. It always uses the
  // administrator's session, so a test of another user's upload has to build its own request.
  http::ClientResponse upload(std::vector<http::MultipartBody::Part> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings/backup/restore";
    request.headers = session_headers(admin_);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    // When the request itself fails, the caller gets an empty response instead of an error, so its
    // status check fails in the ordinary way and nothing reads a missing value.
    return response.value_or(http::ClientResponse{});
  }
  static http::MultipartBody::Part file_part(std::string data, std::string name = "backup.db") {
    return {"file", std::move(data), std::move(name), "application/octet-stream"};
  }

  // Entries of a folder whose names begin with `prefix`.
  static std::vector<std::string> entries(const fs::path& folder, std::string_view prefix) {
    // The order of a directory iterator is unspecified and is not sorted here. Callers therefore
    // look only at emptiness, the size or a list of one entry; a comparison of several names would
    // need a sort first. Subfolders are not searched.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  TableCounts table_counts() { return tallvane::testing::table_row_counts(db()); }
  TrialBalance trial_balance() { return tallvane::testing::trial_balance(db()); }
  void book_a_dutch_year() { tallvane::testing::book_a_dutch_year(db(), "acme"); }

  // Deletes and changes bookings and adds a relation.
  void damage_the_books() {
    // The three statements make different kinds of difference. Seven bookings less shows in the
    // row counts, the changed amounts show in the balances though no line is added or removed by
    // that statement, and X99 is a marker: while it is found, the damaged books are still the live
    // ones. The preview test depends on these numbers, with deltas of -7 transactions and +1
    // relation.
    exec(
        "DELETE FROM transactions WHERE company_id = 'acme' AND id IN "
        "(SELECT id FROM transactions WHERE company_id = 'acme' ORDER BY id LIMIT 7)");
    exec("UPDATE transaction_lines SET amount = '1.00' WHERE company_id = 'acme' AND line_nr = 1");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'X99', 'Onbekend')");
  }

  // Stops the server, lets start-up activate the pending restore, and starts
  // again on the same file, as the next start of the process does.
  void restart_on_the_same_file() {
    // Everything that uses the file is let go from the outside in: first the server, then the
    // audit queue once it has written what it holds, then the fixture's own connection, and the
    // pool last. Activation replaces the database file, so a connection kept open here would go on
    // working on the old one.
    server_->stop();
    server_.reset();
    audit_->wait_idle();
    audit_.reset();
    conn_.reset();
    pool_.reset();
    // This has to run between closing the old pool and opening the new one. Any outcome other than
    // Activated, such as no staged file being found, ends the restart here.
    ASSERT_EQ(web::activate_pending_restore(db_file(), clock_), web::RestoreOutcome::Activated);
    storage::PoolOptions opts;
    opts.path = db_file().string();
    auto pool = storage::Pool::open(opts);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    // Migration and seeding run on the restored file just as on any start. They must leave the
    // books alone, since the round trip tests compare the row counts with those of the backup
    // after this point.
    ASSERT_TRUE(storage::migrate(*pool_));
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    conn_.emplace(std::move(*conn));
    storage::FirstAdminOptions admin;
    admin.loopback_bind = true;
    ASSERT_TRUE(storage::seed_database(db(), admin));
    // The old queue was bound to the pool that is gone, so a new one is made on the new pool
    // before the server starts.
    audit_ = std::make_shared<audit::AuditQueue>(pool_);
    start();
  }

  fs::path backups_;
  fs::path scratch_;
  // Empty when TMPDIR was not set at all before the test.
  std::optional<std::string> old_tmpdir_;
  std::string admin_;
  std::string clerk_;
};

// Parsing is told not to throw, so a body that is no JSON becomes a null value. Looking up a key
// in that result gives null again, and the expectation fails with a readable message instead of an
// exception.
Json parsed(const http::ClientResponse& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// ---------------------------------------------------------------------------

TEST_F(RestoreTest, RoutesAreForAdministratorsOnly) {
  // The backup that is stored is a good one, so a refusal can't come from a missing or broken
  // file. It must also still exist at the end, which shows that the refused delete did nothing.
  start();
  store_backup(kBackupName, snapshot());
  // A key acts with its user's rights: the clerk's key is refused as the clerk is.
  const std::string clerk_key = add_api_key("clerk", "default");
  const Json body = {{"filename", kBackupName}};
  for (const std::string path : {"restore-from-list", "delete", "preview", "restore-as-scenario"}) {
    SCOPED_TRACE(path);
    auto by_clerk = post_json(path, body, &clerk_);
    EXPECT_EQ(by_clerk.status, 403);
    EXPECT_EQ(parsed(by_clerk)["error_key"], "error.access_denied");
    EXPECT_EQ(send("POST", "/api/v1/settings/backup/" + path, key_headers(clerk_key),
                   core::json::dump(body))
                  .status,
              403);
    // Without a session or a key the caller is unknown and gets 401. The clerk is known but lacks
    // the right, hence the 403 above.
    EXPECT_EQ(send("POST", "/api/v1/settings/backup/" + path, {}, core::json::dump(body)).status,
              401);
  }
  // Written out by hand because upload() sends the administrator's session.
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings/backup/restore";
  request.headers = session_headers(clerk_);
  request.body = http::MultipartBody{{file_part(snapshot())}};
  auto upload_by_clerk = http::Client().send(std::move(request));
  ASSERT_TRUE(upload_by_clerk);
  EXPECT_EQ(upload_by_clerk->status, 403);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(fs::exists(backups_ / std::string(kBackupName)));
}

// There are two separate answers: a name of the wrong form is a 400, whether or not a path could
// reach a file, and a name of the right form that isn't in the folder is a 404.
TEST_F(RestoreTest, BackupNamesMustBeBareNamesOfTheFolder) {
  start();
  store_backup(kBackupName, snapshot());
  // A file beside the folder that a path could reach.
  std::ofstream(dir_ / "tallvane_outside.db") << "x";
  // Having the right beginning and ending is not enough.
  // "tallvane_x/../tallvane_2025-05-31_23-00.db" starts with the prefix, ends in .db and points
  // back into the folder, yet the separator alone rules it out; "tallvane_2025..db" has no
  // separator and falls on its double dot. The upper case entries show that prefix and ending are
  // compared with their case.
  const std::vector<std::string> refused = {
      "",
      "TALLVANE_2025-05-31_23-00.db",
      "tallvane_2025-05-31_23-00.DB",
      "tallvane_2025-05-31_23-00.db.bak",
      "tallvane_2025-05-31_23-00.enc",
      "../tallvane_outside.db",
      "tallvane_../../tallvane_outside.db",
      "tallvane_x/../tallvane_2025-05-31_23-00.db",
      "tallvane_x\\tallvane.db",
      "tallvane_2025..db",
      "tallvane_",
  };
  for (const std::string& name : refused) {
    for (const std::string path : {"restore-from-list", "delete", "preview"}) {
      auto r = post_json(path, {{"filename", name}});
      EXPECT_EQ(r.status, 400) << path << " " << name;
      EXPECT_EQ(parsed(r)["error_key"], "error.backup.invalid_filename") << path << " " << name;
    }
  }
  // This name has the right form, so it passes the name check and the answer comes from looking in
  // the folder.
  auto missing = post_json("restore-from-list", {{"filename", "tallvane_2020-01-01_00-00.db"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parsed(missing)["error_params"]["entity"], "Backup");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(fs::exists(dir_ / "tallvane_outside.db"));
}

TEST_F(RestoreTest, WhatIsNoWholeDatabaseIsRefusedWithoutStagingAnything) {
  start();
  const std::string good = snapshot();
  // The loop below writes into pages 30 to 39, counted from zero. Its last byte is 39 * 4096 + 299
  // = 160043, and 64 pages are 262144 bytes, so this check keeps the noise inside the image.
  ASSERT_GT(good.size(), 64u * 4096u);
  std::string damaged = good;
  // Pages in the middle of the file: b-tree headers and cell pointers are noise now.
  for (std::size_t page = 30; page < 40; ++page) {
    // The first page stays whole, so the file still begins as a SQLite database does. A check of
    // the header alone would accept it; only reading through the pages finds the damage.
    for (std::size_t i = 0; i < 300; ++i) damaged[page * 4096 + i] = '\x5A';
  }
  std::string no_core_tables;
  {
    tallvane::testing::TempDir other;
    auto conn = storage::Connection::open((other / "x.db").string());
    ASSERT_TRUE(conn);
    // With the DELETE journal mode all content is in the one file and none in a side file, so
    // reading x.db gives the complete database. It is a sound SQLite file and is refused only
    // because the application's tables are missing.
    ASSERT_TRUE(
        (*conn)->exec_script("PRAGMA journal_mode = DELETE; CREATE TABLE things (id INTEGER); "
                             "INSERT INTO things VALUES (1);"));
    // Closes the database before its file is read.
    conn->reset();
    no_core_tables = tallvane::testing::read_file(other / "x.db");
  }
  // A small piece of the image is enough, since the refusal comes before anything is decrypted.
  // The bytes changed below follow the eight bytes of the container's mark and become 4294967295,
  // which in units of 1 KiB is the 4 TiB of the case.
  std::string huge_memory = sealed(good.substr(0, 4096), "geheim");
  // The header asks 4 TiB of memory for the key: refused before any derivation.
  for (int i = 8; i < 12; ++i) huge_memory[i] = '\xFF';

  // One content with the refusal it must give. An absent password means that the request has no
  // password key or part at all, which is not the same as an empty one. An empty `detail` means
  // that only the error key is compared.
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> password;
    std::string key;
    std::string detail;  // `error` for a plain text, else the start of `msg`
  };
  // The cases share this text on purpose. An encrypted image with damaged pages opens with its
  // password and then fails the same check as a plain one, so it must give the same answer as its
  // plain counterpart and not a decryption error.
  const std::string not_sqlite(backup::kNotASqliteBackup);
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), std::nullopt, "error.validation", not_sqlite},
      {"a damaged page", damaged, std::nullopt, "error.validation", not_sqlite},
      {"no core tables", no_core_tables, std::nullopt, "error.validation", not_sqlite},
      {"text", "just some text, no database", std::nullopt, "error.validation", not_sqlite},
      {"4 TiB key memory", huge_memory, "geheim", "error.backup.decrypt_failed",
       "Key derivation mislukt: "},
      {"wrong password", sealed(good, "geheim"), "fout", "error.backup.wrong_password", ""},
      {"no password anywhere", sealed(good, "geheim"), std::nullopt,
       "error.backup.password_required", ""},
      {"short container", "BKHBAK01 and a little more", "geheim", "error.backup.decrypt_failed",
       "Backup-bestand is te kort om geldig te zijn"},
      {"encrypted damaged page", sealed(damaged, "geheim"), "geheim", "error.validation",
       not_sqlite},
  };
  // An earlier pending restore stays as it was after every refusal.
  store_backup(kBackupName, good);
  // Staging a good backup first makes the test stronger than a check that no file appears: a
  // refusal may neither replace the staged file nor remove it.
  ASSERT_EQ(post_json("restore-from-list", {{"filename", kBackupName}}).status, 200);
  const std::string earlier = tallvane::testing::read_file(pending());
  ASSERT_EQ(earlier, good);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain contents are stored under the .enc name too, and still have to be refused as no
    // database instead of as a failed decryption. The content decides how a file is read, not its
    // ending.
    store_backup(kEncryptedName, c.content);
    Json body = {{"filename", kEncryptedName}};
    if (c.password) body["password"] = *c.password;
    std::vector<http::MultipartBody::Part> parts = {file_part(c.content)};
    if (c.password) parts.push_back({"password", *c.password, std::nullopt, std::nullopt});
    // Both requests are sent while the list is being built, the one from the folder first and then
    // the upload, before the body of the loop runs at all. The checks of the pending file
    // therefore look at the state after both.
    for (const http::ClientResponse& r :
         {post_json("restore-from-list", body), upload(std::move(parts))}) {
      EXPECT_EQ(r.status, 400) << r.body;
      const Json j = parsed(r);
      EXPECT_EQ(j["error_key"], c.key) << r.body;
      // The validation text is compared whole. For the other keys only the start of the message is
      // compared, so what follows "Key derivation mislukt: " may differ.
      if (c.key == "error.validation") {
        EXPECT_EQ(j["error"], c.detail);
      } else if (!c.detail.empty()) {
        EXPECT_TRUE(j["error_params"]["msg"].get<std::string>().starts_with(c.detail)) << r.body;
      }
      EXPECT_EQ(tallvane::testing::read_file(pending()), earlier);
      // The prefix also matches pending_restore.db.key and any other file whose name begins this
      // way, so a leftover beside the staged database would make the list longer.
      EXPECT_EQ(entries(dir_, "pending_restore"), std::vector<std::string>{"pending_restore.db"});
    }
  }
}

TEST_F(RestoreTest, UploadJoinsFilePartsAndTakesThePasswordPart) {
  start();
  const std::string image = snapshot();
  const std::string container = sealed(image, "geheim");
  // The container is cut into halves, each useless alone, so the restore only works when the parts
  // are joined in the order they were sent. The second half has an empty field name and counts as
  // a file because it has a file name. The password comes before the files here and after them in
  // the refusal test, so its place must not matter.
  const std::size_t cut = container.size() / 2;
  auto r = upload({{"password", "geheim", std::nullopt, std::nullopt},
                   file_part(container.substr(0, cut), "first.bin"),
                   {"", container.substr(cut), "tallvane_2025-05-31_23-00.db.enc", std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = parsed(r);
  EXPECT_EQ(j["status"], "pending");
  // Of the two file parts it is the last one's name that is reported, not "first.bin".
  EXPECT_EQ(j["filename"], "tallvane_2025-05-31_23-00.db.enc");
  // The size is that of the decrypted database that was staged, not of the container that was
  // sent.
  EXPECT_EQ(j["bytes"], image.size());
  EXPECT_EQ(j["pending_path"], pending().string());
  EXPECT_EQ(j["instruction"],
            "Sluit de applicatie en start opnieuw. Bij opstart wordt de backup geactiveerd.");
  EXPECT_EQ(tallvane::testing::read_file(pending()), image);

  // A password part in ISO-8859-1 is read in its own character set.
  const std::string accented = sealed(image, "g\u00e9heim");
  // In ISO-8859-1 the accented letter is the single byte E9, in UTF-8 the two bytes C3 A9. The
  // password is six bytes here and seven where the container was sealed, so it opens only if it is
  // converted first.
  auto latin1 = upload({{"password", "g\xe9heim", std::nullopt, "text/plain; charset=ISO-8859-1"},
                        file_part(accented)});
  EXPECT_EQ(latin1.status, 200) << latin1.body;
  // No character set is named here, so the bytes have to be taken as they are, which is already
  // the form used for sealing.
  auto as_sent =
      upload({{"password", "g\u00e9heim", std::nullopt, "text/plain"}, file_part(accented)});
  EXPECT_EQ(as_sent.status, 200) << as_sent.body;

  // There are two ways to send no file: no file part at all, and a file part of zero bytes. Both
  // get the same message.
  auto only_password = upload({{"password", "geheim", std::nullopt, std::nullopt}});
  EXPECT_EQ(only_password.status, 400);
  EXPECT_EQ(parsed(only_password)["error"], "Geen bestand ontvangen");
  auto empty_file = upload({file_part("")});
  EXPECT_EQ(parsed(empty_file)["error"], "Geen bestand ontvangen");
}

TEST_F(RestoreTest, TheSettingPasswordOpensAContainerWhenTheRequestGivesNone) {
  start();
  const std::string image = snapshot();
  // This needs the master key from SetUp, and the server opens the setting with that same key.
  ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "backup_encryption_password",
                                           "uit-de-instelling"));
  store_backup(kEncryptedName, sealed(image, "uit-de-instelling"));
  // Three forms of giving no password: the key left out, an empty string, and a body that is an
  // array, where the file name and the password go by position and the password is null.
  for (const Json& body :
       {Json{{"filename", kEncryptedName}}, Json{{"filename", kEncryptedName}, {"password", ""}},
        Json::array({kEncryptedName, nullptr})}) {
    // Without this the file staged in the previous round would satisfy the comparison below even
    // if this request staged nothing. In the first round there is no file, and removing it is then
    // no error.
    fs::remove(pending());
    auto r = post_json("restore-from-list", body);
    ASSERT_EQ(r.status, 200) << body.dump() << " " << r.body;
    EXPECT_EQ(tallvane::testing::read_file(pending()), image);
  }
  // A password sent with the request is used as it is, even when it is wrong.
  auto wrong = post_json("restore-from-list", {{"filename", kEncryptedName}, {"password", "x"}});
  EXPECT_EQ(parsed(wrong)["error_key"], "error.backup.wrong_password");
}

TEST_F(RestoreTest, DeleteRemovesTheBackupOnce) {
  start();
  store_backup(kBackupName, snapshot());
  auto r = post_json("delete", {{"filename", kBackupName}, {"password", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // count as well.
  EXPECT_EQ(r.body, R"({"status":"deleted","filename":")" + std::string(kBackupName) + "\"}");
  EXPECT_FALSE(fs::exists(backups_ / std::string(kBackupName)));
  EXPECT_EQ(post_json("delete", {{"filename", kBackupName}}).status, 404);
}

TEST_F(RestoreTest, PreviewComparesCountsAndDebitTotals) {
  book_a_dutch_year();
  ASSERT_FALSE(HasFatalFailure());
  const TableCounts at_backup = table_counts();
  // Added up in decimals, as the answer is expected to be. The lines are read before the damage,
  // so this is the total of the backup and not of the live books.
  core::Decimal debits_2024;
  auto amounts = db().query(
      "SELECT amount FROM transaction_lines WHERE debit_credit = 'Debit' AND company_id = 'acme'");
  ASSERT_TRUE(amounts);
  for (const auto& row : *amounts) debits_2024 = debits_2024 + *core::Decimal::parse(row.str(0));
  // The image is taken before the damage is done. In the other order both sides of the preview
  // would be equal and each delta zero.
  store_backup(kEncryptedName, sealed(snapshot(), "geheim"));
  damage_the_books();
  start();

  auto r = post_json("preview", {{"filename", kEncryptedName}, {"password", "geheim"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = parsed(r);
  EXPECT_EQ(j["filename"], kEncryptedName);
  EXPECT_TRUE(j["modified"].is_string());
  ASSERT_EQ(j["tables"].size(), 10u);
  const TableCounts now = table_counts();
  std::vector<std::string> order;
  for (const Json& t : j["tables"]) {
    const std::string table = t["table"];
    order.push_back(table);
    EXPECT_EQ(t["backup"], at_backup.at(table)) << table;
    EXPECT_EQ(t["current"], now.at(table)) << table;
    // The delta is the live count minus that of the backup: negative for rows lost since the
    // backup, positive for rows added since.
    EXPECT_EQ(t["delta"], now.at(table) - at_backup.at(table)) << table;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"transactions", "transaction_lines", "ledger_accounts",
                                             "relations", "journals", "vat_codes", "fiscal_periods",
                                             "users", "approval_rules", "approval_requests"}));
  // The positions follow the fixed order checked just above: index 0 is transactions, where the
  // damage removed seven, and index 3 is relations, where it added X99.
  EXPECT_EQ(j["tables"][0]["delta"], -7);
  EXPECT_EQ(j["tables"][3]["delta"], 1);
  // The debit totals per year are JSON numbers with their exact digits.
  ASSERT_TRUE(j["fiscal_years_backup"].is_array());
  ASSERT_FALSE(j["fiscal_years_backup"].empty());
  for (const Json& entry : j["fiscal_years_backup"]) {
    EXPECT_TRUE(entry[0].is_number_integer());
    EXPECT_TRUE(entry[1].is_number());
  }
  // The changed line amounts make the totals differ.
  EXPECT_NE(j["fiscal_years_backup"], j["fiscal_years_current"]);
  // Written with the exact digits of the decimal total, not through a double.
  EXPECT_NE(r.body.find("\"fiscal_years_backup\":[[2024," + debits_2024.to_string() + "]]"),
            std::string::npos)
      << r.body;
  // Nothing of the preview stays behind.
  EXPECT_TRUE(entries(scratch_, "tallvane_preview_").empty());
}

TEST_F(RestoreTest, DebitTotalsAreExactDecimalsWrittenAsNumbers) {
  tallvane::testing::TempDir other;
  auto conn = storage::Connection::open((other / "t.db").string());
  ASSERT_TRUE(conn);
  // Bookings of a and b share id 1, so lines must be matched on company and id together; on the id
  // alone they would be counted twice. For 2024 that gives 12.50 + 7.75 + 12345678901234567.01 =
  // 12345678901234587.26, with the spaces around 7.75 ignored and the credit of 99 left out. The
  // large amount lies above 2^53, where a double can't hold cents.
  ASSERT_TRUE((*conn)->exec_script(R"sql(
    CREATE TABLE transactions (company_id TEXT, id INTEGER, fiscal_year INTEGER);
    CREATE TABLE transaction_lines (company_id TEXT, transaction_id INTEGER, debit_credit TEXT,
                                    amount TEXT);
    INSERT INTO transactions VALUES ('a', 1, 2024), ('b', 1, 2024), ('a', 2, 2023),
                                    ('a', 3, 2025);
    INSERT INTO transaction_lines VALUES
      ('a', 1, 'Debit', '12.50'), ('b', 1, 'Debit', ' 7.75 '), ('a', 1, 'Credit', '99'),
      ('a', 2, 'Debit', '0.10'), ('a', 2, 'Debit', '0.20'),
      ('a', 3, 'Debit', 'not a number'),
      ('b', 1, 'Debit', '12345678901234567.01');
  )sql"));
  const auto totals = backup::fiscal_year_debit_totals(**conn);
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals[0].fiscal_year, 2023);
  EXPECT_EQ(totals[0].total.to_string(), "0.30");
  EXPECT_EQ(totals[1].fiscal_year, 2024);
  EXPECT_EQ(totals[1].total.to_string(), "12345678901234587.26");
  // The only line of this year has an amount that can't be read. It counts as nothing, but the
  // year is still listed, with a total of zero.
  EXPECT_EQ(totals[2].fiscal_year, 2025);
  EXPECT_TRUE(totals[2].total.is_zero());
}

TEST_F(RestoreTest, OneCompanyComesBackAsAScenario) {
  book_a_dutch_year();
  ASSERT_FALSE(HasFatalFailure());
  // These counts are taken before the damage and are what the scenario must hold. The live company
  // has seven bookings fewer by the time of the restore.
  const std::int64_t transactions =
      count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
  const std::int64_t lines =
      count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'");
  const std::int64_t accounts =
      count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'");
  const TrialBalance balance_at_backup = trial_balance();
  // Mail switches, a recipient and a secret of the company: none may come
  // back with the scenario, or its period close would mail the real people.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
      "('acme', 'email_on_period_close', 'true'), ('acme', 'accountant_email', "
      "'boekhouder@example.nl'), ('acme', 'weekly_summary_enabled', 'true'), "
      "('acme', 'mailbox_imap_host', 'imap.example.nl'), ('acme', 'budget_alert_enabled', "
      "'true'), ('acme', 'mailbox_imap_password', 'sealed:v1:AAAA'), ('acme', 'company_name', "
      "'Acme BV')");
  // The settings written above have to be in the image, otherwise their absence from the scenario
  // would prove nothing.
  store_backup(kBackupName, snapshot());
  damage_the_books();
  start();

  auto r =
      post_json("restore-as-scenario", {{"filename", kBackupName}, {"source_company_id", "acme"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = parsed(r);
  // The id is the source company, "__bak_" and the time of the test clock, 2025-06-01 12:00:00.
  // The clock doesn't move, so a second request for the same company makes the same id, which the
  // conflict at the end depends on.
  const std::string scenario = "acme__bak_20250601_120000";
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = ?1 AND (key LIKE "
                  "'mailbox%' OR key LIKE 'weekly_summary%' OR key IN ('email_on_period_close', "
                  "'accountant_email', 'budget_alert_enabled') OR value LIKE 'sealed:%')",
                  {scenario}),
            0);
  // The counterpart of the check above: an ordinary setting does come along, so the zero there
  // means that the mail settings and the secret were left out and not that no settings were
  // copied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = ?1 AND key = "
                  "'company_name' AND value = 'Acme BV'",
                  {scenario}),
            1);
  EXPECT_EQ(j["status"], "created");
  EXPECT_EQ(j["scenario_id"], scenario);
  EXPECT_EQ(j["parent_company_id"], "acme");
  EXPECT_EQ(j["label"], "Backup " + std::string(kBackupName));
  EXPECT_EQ(j["source_company_in_backup"], "acme");
  // The expected number comes from the table of copy classes itself, so a table added there is
  // counted without a change here. Tables that are copied but had no rows are listed as well, as
  // budgets is below with 0.
  const auto copied_tables = std::ranges::count_if(
      storage::kTenantCopyClasses,
      [](const storage::TenantTableClass& c) { return c.copy != storage::TenantCopy::Never; });
  ASSERT_EQ(j["rows_copied"].size(), static_cast<std::size_t>(copied_tables));
  EXPECT_EQ(j["rows_copied"]["transactions"], transactions);
  EXPECT_EQ(j["rows_copied"]["transaction_lines"], lines);
  EXPECT_EQ(j["rows_copied"]["ledger_accounts"], accounts);
  // Two as in the backup: X99 was added to the live company only after the image was taken.
  EXPECT_EQ(j["rows_copied"]["relations"], 2);
  EXPECT_EQ(j["rows_copied"]["budgets"], 0);

  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1 AND is_scenario = 1 AND "
                  "parent_company_id = 'acme' AND scenario_created_by = '' AND "
                  "scenario_note = 'Ge\u00efmporteerd uit backup-bestand ' || ?2",
                  {scenario, std::string(kBackupName)}),
            1);
  // The scenario holds the books as they were; the live company keeps its damage.
  TrialBalance scenario_balance;
  // A balance is keyed by company first. The scenario's entries are put under "acme" so that they
  // can be compared directly with those of acme at the backup, and the entries of other companies
  // are left out.
  for (const auto& [key, net] : trial_balance()) {
    if (key.first == scenario) scenario_balance[{"acme", key.second}] = net;
  }
  TrialBalance acme_at_backup;
  for (const auto& [key, net] : balance_at_backup) {
    if (key.first == "acme") acme_at_backup[key] = net;
  }
  EXPECT_EQ(scenario_balance, acme_at_backup);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme' AND id = 'X99'"), 1);
  // Audit rows are written by a queue beside the request, so the row may not be there yet when the
  // answer arrives.
  wait_for_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore_as_scenario' "
                  "AND company_id = 'acme' AND entity_id = ?1 AND details = ?2",
                  {scenario, "from=" + std::string(kBackupName) + " src_company=acme"}),
            1);
  EXPECT_TRUE(entries(scratch_, "tallvane_restore_scn_").empty());

  // The same second again: the id is taken, nothing changes.
  auto again =
      post_json("restore-as-scenario", {{"filename", kBackupName}, {"source_company_id", "acme"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id LIKE 'acme__bak_%'"), 1);
}

// A backup of a version whose guard triggers have another text (one that
// lets not even a long write's own set back by), taken while a long write
// of acme ran: acme comes back as a scenario without the half write, and
// the whole backup passes the schema check and restores, with this
// installation's guards made at its start.
TEST_F(RestoreTest, ABackupWithGuardsOfAnotherTextRestoresWholeAndAsAScenario) {
  book_a_dutch_year();
  ASSERT_FALSE(HasFatalFailure());
  const std::int64_t relations =
      count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'");
  const auto guard_sql = [&] {
    // Gives an empty string when the query fails or the trigger doesn't exist, which the assertion
    // below catches before two empty texts could be compared as equal.
    auto row = db().query_one(
        "SELECT sql FROM sqlite_master WHERE name = 'trg_relations_long_write_guard_delete'");
    return row && *row ? (**row).str(0) : std::string();
  };
  const std::string current = guard_sql();
  ASSERT_FALSE(current.empty());
  // Two backups of the same moment: the first caught a long write of acme.
  const std::string image = snapshot();
  constexpr std::string_view kWithoutWrite = "tallvane_2025-05-31_22-00.db";
  // Both files start from the same image and both get the other guard text, but only kBackupName
  // gets the half write. That one is used for the scenario and the other for the whole restore, so
  // each step meets the condition it is about.
  for (const std::string_view name : {kBackupName, kWithoutWrite}) {
    store_backup(name, image);
    auto conn = storage::Connection::open((backups_ / std::string(name)).string());
    ASSERT_TRUE(conn) << conn.error().display();
    if (name == kBackupName) {
      auto write = storage::LongWrite::begin(**conn, "acme", "csv_import_relations");
      ASSERT_TRUE(write) << write.error().display();
      ASSERT_TRUE((*conn)->execute(
          "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'HALF', 'Half')"));
      // Recording the row ties it to the registered write. That is how the restore can tell HALF
      // from the relations that were there before and take it back out.
      ASSERT_TRUE(write->record_last_inserted("relations"));
      ASSERT_TRUE(write->yield());
      ASSERT_TRUE(write->pause());
      // Dropped here, registered, as the backup caught it.
    }
    // Made after the write, since the recorded insert should run under the present guards. This
    // guard refuses each delete of a relation while a write of its company is registered, with no
    // exception for undoing that write itself. The last statement puts everything into the one
    // file, which is all that a restore reads.
    auto older = (*conn)->exec_script(
        "DROP TRIGGER trg_relations_long_write_guard_delete;"
        "CREATE TRIGGER trg_relations_long_write_guard_delete BEFORE DELETE ON relations WHEN "
        "EXISTS (SELECT 1 FROM long_writes WHERE company = OLD.company_id) BEGIN "
        "SELECT RAISE(ABORT, 'a long write of the company is running'); END;"
        "PRAGMA journal_mode = DELETE;");
    ASSERT_TRUE(older) << older.error().display();
  }
  start();

  auto scenario =
      post_json("restore-as-scenario", {{"filename", kBackupName}, {"source_company_id", "acme"}});
  ASSERT_EQ(scenario.status, 200) << scenario.body;
  const std::string scenario_id = parsed(scenario)["scenario_id"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = ?1", {scenario_id}),
            relations);
  // Not limited to the scenario: the half relation may not turn up under any company.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'HALF'"), 0);

  auto whole = post_json("restore-from-list", {{"filename", std::string(kWithoutWrite)}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  restart_on_the_same_file();
  // The staged database came with the other guard text, so equality here means that the start
  // replaced the trigger; finding one of the same name was not enough.
  EXPECT_EQ(guard_sql(), current);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), relations);
}

// A backup caught a long write of acme that another write then changed
// behind it: the booking it made no longer balances, so its resolve keeps
// nothing whole of it. Restored as a scenario, the copy removes that booking
// whole, with the journal the write made for it, and the answer and audit
// row name it; restoring another company of the same backup never meets
// acme's write.
TEST_F(RestoreTest, AStoppedWriteKeepingABookingNotWholeRestoresAsAScenario) {
  book_a_dutch_year();
  ASSERT_FALSE(HasFatalFailure());
  store_backup(kBackupName, snapshot());
  {
    // The backup file itself is opened and changed, and the live database never sees booking 9001.
    // That is why the live acme can serve as the measure for the scenario further down.
    auto conn = storage::Connection::open((backups_ / std::string(kBackupName)).string());
    ASSERT_TRUE(conn) << conn.error().display();
    storage::Connection& c = **conn;
    // An existing booking lends its year, period, date and account, so the new one refers only to
    // things that the books already have.
    auto like = c.query_one(
        "SELECT t.journal_id, t.fiscal_year, t.period_number, t.date, l.account_id FROM "
        "transactions AS t JOIN transaction_lines AS l ON l.company_id = t.company_id AND "
        "l.transaction_id = t.id WHERE t.company_id = 'acme' ORDER BY t.id LIMIT 1");
    ASSERT_TRUE(like && like->has_value());
    const storage::Row& f = **like;
    auto write = storage::LongWrite::begin(c, "acme", "xaf_import");
    ASSERT_TRUE(write) << write.error().display();
    // The journal the import made for it, used by nothing else.
    ASSERT_TRUE(c.execute(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', "
        "'XJ', 'Ingelezen', 'Memorial')"));
    ASSERT_TRUE(write->record_last_inserted("journals"));
    ASSERT_TRUE(c.execute(
        "INSERT INTO transactions (company_id, id, journal_id, description, fiscal_year, "
        "period_number, date, is_posted) VALUES ('acme', 9001, 'XJ', 'Half', ?1, ?2, ?3, 1)",
        {f.at(1), f.at(2), f.at(3)}));
    ASSERT_TRUE(write->record_last_inserted("transactions"));
    // The line number is the count of lines so far plus one: 1 for the debit and 2 for the credit.
    // With 75.00 on both sides the booking balances until the later change, and each line is
    // recorded as part of the write.
    for (const char* side : {"Debit", "Credit"}) {
      ASSERT_TRUE(c.execute(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) VALUES ('acme', 9001, (SELECT "
          "COUNT(*) + 1 FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = "
          "9001), ?1, ?2, 'Half', '75.00', ?3)",
          {f.at(4), f.at(3), std::string(side)}));
      ASSERT_TRUE(write->record_last_inserted("transaction_lines"));
    }
    ASSERT_TRUE(write->yield());
    ASSERT_TRUE(write->pause());
    // Dropped here, registered, as the backup caught it; then another write
    // changes a line past the guard.
  }
  {
    // A connection of its own, opened after the one of the write is closed, so that the change
    // comes from outside that write.
    auto conn = storage::Connection::open((backups_ / std::string(kBackupName)).string());
    ASSERT_TRUE(conn) << conn.error().display();
    auto changed = (*conn)->exec_script(
        "BEGIN IMMEDIATE; UPDATE long_writes SET writing = 1; UPDATE transaction_lines SET "
        "amount = '5.00' WHERE company_id = 'acme' AND transaction_id = 9001 AND line_nr = 1; "
        "UPDATE long_writes SET writing = 0; COMMIT;");
    ASSERT_TRUE(changed) << changed.error().display();
  }
  start();

  // The stopped write belongs to acme alone. For the company "default" the answer must not have
  // the key at all, not even as an empty list.
  auto other = post_json("restore-as-scenario",
                         {{"filename", kBackupName}, {"source_company_id", "default"}});
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_FALSE(parsed(other).contains("removed_bookings")) << other.body;

  auto scenario =
      post_json("restore-as-scenario", {{"filename", kBackupName}, {"source_company_id", "acme"}});
  ASSERT_EQ(scenario.status, 200) << scenario.body;
  const Json answer = parsed(scenario);
  const std::string scenario_id = answer["scenario_id"];
  ASSERT_TRUE(answer.contains("removed_bookings")) << scenario.body;
  ASSERT_EQ(answer["removed_bookings"].size(), 1u) << scenario.body;
  EXPECT_EQ(answer["removed_bookings"][0]["transaction_id"], 9001) << scenario.body;
  EXPECT_EQ(answer["removed_bookings"][0]["kind"], "xaf_import") << scenario.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND id = 9001",
                  {scenario_id}),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                  "transaction_id = 9001",
                  {scenario_id}),
            0);
  // The live acme was not damaged in this test, so equal counts mean that only the half booking
  // was removed and none of the others.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {scenario_id}),
            count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"));
  // Nor the journal the write made only for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = ?1 AND id = 'XJ'",
                  {scenario_id}),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = ?1", {scenario_id}),
            count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore_as_scenario' "
                  "AND entity_id = ?1 AND details LIKE '%removed_bookings=9001%'",
                  {scenario_id}),
            1);
}

TEST_F(RestoreTest, AScenarioOfACompanyTheBackupLacksChangesNothing) {
  // The company is created, backed up and then deleted from the live database, so it exists only
  // in the backup. The last part of the test needs that state; the first part asks for a company
  // that neither side has.
  add_company("gamma");
  store_backup(kBackupName, snapshot());
  exec("DELETE FROM companies WHERE id = 'gamma'");
  start();
  const TableCounts before = table_counts();
  auto r = post_json("restore-as-scenario",
                     {{"filename", kBackupName}, {"source_company_id", "nobody"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parsed(r)["error_key"], "error.backup.source_company_not_in_backup");
  EXPECT_EQ(parsed(r)["error_params"]["company"], "nobody");
  wait_for_audit();
  // The audit queue is let run out first, so that the counts are taken from a database in which
  // nothing is still to be written.
  EXPECT_EQ(table_counts(), before);
  EXPECT_TRUE(entries(scratch_, "tallvane_restore_scn_").empty());
  // No connection of the pool keeps the backup attached.
  for (int i = 0; i < 5; ++i) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    // SQLite gives one row here for each database of the connection. A "bak" still attached would
    // stand in the way of the next restore that attaches under that name, and would keep the
    // working copy in use.
    auto attached = (*conn)->query("PRAGMA database_list");
    ASSERT_TRUE(attached);
    for (const auto& row : *attached) EXPECT_NE(row.str("name"), "bak");
  }
  // A company missing from the live database is made from the backup's name.
  auto made =
      post_json("restore-as-scenario", {{"filename", kBackupName}, {"source_company_id", "gamma"}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The parent has to be an ordinary company: the scenario made from it refers to it, and it must
  // not be marked as a scenario itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'gamma' AND is_scenario = 0"), 1);
}

// ---------------------------------------------------------------------------
// The round trip: books, a backup, damage, a restore, a restart on the same file.

class RestoreRoundTrip : public RestoreTest {
 protected:
  // Books the year for each test before the server runs. The tests then keep one order: record the
  // state with the backup, do the damage, start, stage, restart, compare.
  void SetUp() override {
    RestoreTest::SetUp();
    if (HasFatalFailure()) return;
    book_a_dutch_year();
  }
  // Compares with what take_backup() or write_backup_file() recorded, so one of them has to run
  // before the damage. Counts alone would miss a changed amount, and balances alone would miss the
  // extra relation.
  void expect_books_as_at_backup() {
    EXPECT_EQ(table_counts(), counts_at_backup_);
    EXPECT_EQ(trial_balance(), balance_at_backup_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'X99'"), 0);
  }
  // Records the counts and balances right before the image is made, so both describe the same
  // moment. Nothing may be written to the database in between.
  std::string take_backup() {
    counts_at_backup_ = table_counts();
    balance_at_backup_ = trial_balance();
    return snapshot();
  }
  // A backup by the backup writer into the backup folder; its file name.
  std::string write_backup_file(std::string_view password) {
    counts_at_backup_ = table_counts();
    balance_at_backup_ = trial_balance();
    // An empty password gives a plain .db file and any other an encrypted .db.enc, which the tests
    // check by the name returned. On failure the name is empty, and that check then fails.
    auto written = backup::write_backup(*pool_, backups_, 7, password, clock_);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return written ? written->file_name : std::string();
  }
  TableCounts counts_at_backup_;
  TrialBalance balance_at_backup_;
};

TEST_F(RestoreRoundTrip, PlainBackupFromTheList) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string name = write_backup_file("");
  ASSERT_TRUE(name.ends_with(".db")) << name;
  damage_the_books();
  // Makes sure that the damage really changed the balances; if it didn't, the comparison after the
  // restart would pass without a restore.
  ASSERT_NE(trial_balance(), balance_at_backup_);
  start();
  auto r = post_json("restore-from-list", {{"filename", name}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The running server keeps its database until the next start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'X99'"), 1);
  restart_on_the_same_file();
  expect_books_as_at_backup();
  EXPECT_FALSE(fs::exists(pending()));
  // Activation sets the replaced database aside under this prefix instead of throwing it away, and
  // exactly one file is expected.
  EXPECT_EQ(entries(dir_, "pre_restore_").size(), 1u);
  // The restored server answers as before.
  EXPECT_EQ(post_json("preview", {{"filename", name}}).status, 200);
}

TEST_F(RestoreRoundTrip, EncryptedBackupFromTheList) {
  ASSERT_FALSE(HasFatalFailure());
  // Sealed before the backup is written, so the setting is part of the recorded state and is still
  // there, under the same key, after the restore.
  ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "backup_encryption_password",
                                           "Zeer geheim wachtwoord"));
  const std::string name = write_backup_file("Zeer geheim wachtwoord");
  ASSERT_TRUE(name.ends_with(".db.enc")) << name;
  // The first eight bytes are enough to recognise a container, so the file doesn't have to be
  // decrypted for this.
  ASSERT_TRUE(
      backup::is_backup_container(tallvane::testing::read_file(backups_ / name).substr(0, 8)));
  damage_the_books();
  start();
  // No password with the request: the installation's sealed setting opens it.
  auto r = post_json("restore-from-list", {{"filename", name}});
  ASSERT_EQ(r.status, 200) << r.body;
  restart_on_the_same_file();
  expect_books_as_at_backup();
}

TEST_F(RestoreRoundTrip, AnOlderContainerWithoutAKeyStillRestoresAndKeepsTheKeyFile) {
  ASSERT_FALSE(HasFatalFailure());
  const fs::path live_key = dir_ / "tallvane.db.key";
  // The same key as in SetUp, as base64 with a line end. The file has to be byte for byte the same
  // after the staging and after the restart.
  const std::string live_key_text = core::base64_encode(storage::MasterKey{
                                        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) +
                                    "\n";
  std::ofstream(live_key, std::ios::binary) << live_key_text;
  const std::string image = take_backup();
  damage_the_books();
  start();

  // A container of this version stages the key it carries beside the pending file...
  auto keyed = backup::encrypt_backup_with_key(image, storage::MasterKey{9}, "geheim");
  ASSERT_TRUE(keyed);
  auto first = upload({{"password", "geheim", std::nullopt, std::nullopt}, file_part(*keyed)});
  ASSERT_EQ(first.status, 200) << first.body;
  const fs::path pending_key = dir_ / "pending_restore.db.key";
  ASSERT_TRUE(fs::exists(pending_key));
  // Readable and writable by the owner and by no one else, since the file holds a key. The mask
  // leaves only the permission bits to compare.
  EXPECT_EQ(fs::status(pending_key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tallvane::testing::read_file(live_key), live_key_text) << "staging leaves the live key";

  // ...an older one carries none: it restores, and no staged key outlives it.
  store_backup(kEncryptedName, sealed(image, "geheim"));
  auto older =
      post_json("restore-from-list", {{"filename", kEncryptedName}, {"password", "geheim"}});
  ASSERT_EQ(older.status, 200) << older.body;
  // The second staging replaces the first as a whole. If the key stayed, the start would pair this
  // database with a key from another container.
  EXPECT_FALSE(fs::exists(pending_key));

  restart_on_the_same_file();
  expect_books_as_at_backup();
  EXPECT_EQ(tallvane::testing::read_file(live_key), live_key_text);
  EXPECT_EQ(entries(dir_, "pre_restore_").size(), 1u) << "only the database is set aside";
}

TEST_F(RestoreRoundTrip, UploadOfADatabaseOverTwoMebibytes) {
  ASSERT_FALSE(HasFatalFailure());
  // Filler that does not shrink: the image is well over the usual body limit.
  exec(
      "INSERT INTO settings (company_id, key, value) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
      "SELECT 'acme', 'filler_' || i, hex(randomblob(32768)) FROM n");
  // The filler is 48 rows of 32768 random bytes written as hex, 65536 characters each, which is
  // exactly 3 MiB; with the books on top the image is larger than the limit checked below. The
  // rows are added before the counts are recorded, so they belong to the state that must come
  // back.
  const std::string image = take_backup();
  ASSERT_GT(image.size(), 3u * 1024u * 1024u);
  damage_the_books();
  start();
  auto r = upload({file_part(image, std::string(kBackupName))});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["bytes"], image.size());
  restart_on_the_same_file();
  expect_books_as_at_backup();
  // The spooled upload left nothing in the temporary folder.
  EXPECT_TRUE(entries(scratch_, "tallvane_body_").empty());
}

}  // namespace
}  // namespace tallvane::api::testing
