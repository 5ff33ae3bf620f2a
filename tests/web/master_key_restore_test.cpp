// The master key and restores, through the real executable. An encrypted
// backup made on one machine and restored on another (another folder, another
// database name) brings its key along, so the secrets sealed in it open there
// after the restart. A start that finds sealed secrets but no key file draws
// no key over them: it logs the error and the monitor shows it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyRestorePassword = "Sleutel reist mee";

// One installation: its database file, port and a session of an administrator.
struct Machine {
  fs::path db_file;
  std::uint16_t port = testing::free_loopback_port();
  std::string token;

  // Appends to the whole file name instead of replacing the extension, so tallvane.db gives
  // tallvane.db.key and administratie.db gives administratie.db.key.
  fs::path key_file() const {
    fs::path p = db_file;
    p += ".key";
    return p;
  }
  // Each start of a machine gets the same port, database URL and log file, so a later start is a
  // restart of the same installation. The log lies in the database's folder, not in the shared
  // working folder.
  testing::ProcessOptions options(const fs::path& work) const {
    return testing::ProcessOptions{
        testing::tallvane_binary(),
        work,
        {{"PORT", std::to_string(port)}, {"DATABASE_URL", "sqlite:" + db_file.string()}},
        db_file.parent_path() / "tallvane.log"};
  }
  // A null body sends no content type and no payload. The token is read at each call, so giving
  // the machine another token switches the session for the calls that follow.
  testing::HttpAnswer call(std::string_view method, std::string_view target,
                           const nlohmann::json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-session-id", token}};
    if (body.is_null()) return testing::http_request(port, method, target, headers);
    headers.emplace_back("content-type", "application/json");
    return testing::http_request(port, method, target, headers, body.dump());
  }
  // Reads the column straight from the database file, past the server, so a sealed value comes
  // back in its sealed form. A failed query and a missing row both give an empty string; callers
  // must compare with a text that is not empty.
  std::string stored_setting(std::string_view key) const {
    auto conn = storage::Connection::open(db_file.string());
    if (!conn) return "<unopenable>";
    auto row = (*conn)->query_one(
        "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", {std::string(key)});
    return row && row->has_value() ? (*row)->str(0) : std::string();
  }
};

class MasterKeyRestoreTest : public ::testing::Test {
 protected:
  // The working folder is shared by the machines of a test; what sets them apart is the folder of
  // the database file.
  void SetUp() override { work_ = root_.mkdir("work"); }

  // First start (database, schema, key file), then an administrator's session.
  void install(Machine& m) {
    {
      testing::TallvaneProcess first(m.options(work_));
      ASSERT_TRUE(first.wait_for_log("Server listening on"))
          << first.log() << first.standard_error();
      // The process has to be gone before the test opens the file and adds the session itself.
      ASSERT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(fs::exists(m.key_file()));
    auto conn = storage::Connection::open(m.db_file.string());
    ASSERT_TRUE(conn);
    // The session is a row in the database, so it travels with a backup: after a restore the old
    // machine's token is the valid one.
    m.token = testing::add_admin_session(**conn);
  }

  testing::TempDir root_;
  fs::path work_;
};

TEST_F(MasterKeyRestoreTest, AnEncryptedBackupRestoredOnAnotherMachineOpensItsSealedSecrets) {
  Machine old_machine{
      root_.mkdir("oud") / "data" / "tallvane.db", testing::free_loopback_port(), {}};
  fs::create_directories(old_machine.db_file.parent_path());
  install(old_machine);
  // A failed ASSERT inside install() only leaves install(), so the test has to stop itself here.
  ASSERT_FALSE(HasFatalFailure());
  fs::path backup_file;
  {
    testing::TallvaneProcess server(old_machine.options(work_));
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.log();
    ASSERT_TRUE(testing::wait_for_port(old_machine.port));
    // The saved backup password is what makes backup-now encrypt its file; the SMTP password is a
    // second secret in the same database.
    for (const auto& [key, value] :
         {std::pair{"backup_encryption_password", std::string(kKeyRestorePassword)},
          std::pair{"smtp_password", std::string("smtp-geheim")}}) {
      auto saved = old_machine.call("POST", "/api/v1/settings", {{"key", key}, {"value", value}});
      ASSERT_EQ(saved.status, 200) << saved.body;
    }
    auto made = old_machine.call("POST", "/api/v1/settings/backup-now");
    ASSERT_EQ(made.status, 200) << made.body;
    const nlohmann::json made_json = nlohmann::json::parse(made.body);
    ASSERT_EQ(made_json["encrypted"], true);
    EXPECT_FALSE(made_json.contains("warning_key")) << "the key is inside";
    backup_file = made_json["file"].get<std::string>();
    ASSERT_EQ(server.stop(), 0);
  }
  const std::string old_key = testing::read_file(old_machine.key_file());
  ASSERT_FALSE(old_key.empty());

  // Another machine: its own folder, database name and key.
  Machine new_machine{
      root_.mkdir("nieuw") / "boeken" / "administratie.db", testing::free_loopback_port(), {}};
  fs::create_directories(new_machine.db_file.parent_path());
  install(new_machine);
  ASSERT_FALSE(HasFatalFailure());
  const std::string new_key = testing::read_file(new_machine.key_file());
  // If both machines had the same key, the comparison after the restart would pass without any key
  // having moved.
  ASSERT_NE(new_key, old_key);
  const fs::path backups = new_machine.db_file.parent_path() / "backups";
  fs::create_directories(backups);
  // The restore call names the backup by file name alone, so the file has to lie in the "backups"
  // folder beside the new database.
  fs::copy_file(backup_file, backups / backup_file.filename());
  {
    testing::TallvaneProcess server(new_machine.options(work_));
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.log();
    ASSERT_TRUE(testing::wait_for_port(new_machine.port));
    // No backup password has been saved on this machine, so the request has to carry it.
    auto staged = new_machine.call("POST", "/api/v1/settings/backup/restore-from-list",
                                   {{"filename", backup_file.filename().string()},
                                    {"password", std::string(kKeyRestorePassword)}});
    ASSERT_EQ(staged.status, 200) << staged.body;
    // Until the restart the running server keeps its own database and key.
    EXPECT_EQ(testing::read_file(new_machine.key_file()), new_key);
    ASSERT_EQ(server.stop(), 0);
  }

  // Staging only leaves files waiting. This next start on the same database file puts them in
  // place before the server listens.
  testing::TallvaneProcess restarted(new_machine.options(work_));
  ASSERT_TRUE(restarted.wait_for_log("Server listening on"))
      << restarted.new_log() << restarted.standard_error();
  ASSERT_TRUE(testing::wait_for_port(new_machine.port));
  EXPECT_FALSE(testing::lines_with(restarted.new_log(), "Pending restore geactiveerd").empty());
  // The old machine's key now lies under this machine's own name, administratie.db.key, byte for
  // byte.
  EXPECT_EQ(testing::read_file(new_machine.key_file()), old_key);
  struct stat st {};
  ASSERT_EQ(::stat(new_machine.key_file().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The restored database's session, and its sealed backup password opens:
  // a backup made now is sealed again instead of failing.
  new_machine.token = old_machine.token;
  auto again = new_machine.call("POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(again.status, 200) << again.body << restarted.new_log();
  EXPECT_EQ(nlohmann::json::parse(again.body)["encrypted"], true);
  auto monitor = new_machine.call("GET", "/api/v1/monitor/status");
  ASSERT_EQ(monitor.status, 200) << monitor.body;
  EXPECT_EQ(nlohmann::json::parse(monitor.body)["master_key"]["status"], "ok");
  EXPECT_EQ(restarted.stop(), 0);
}

TEST_F(MasterKeyRestoreTest, SealedSecretsWithoutTheirKeyFileGetNoNewKey) {
  Machine m{work_ / "data" / "tallvane.db", testing::free_loopback_port(), {}};
  fs::create_directories(m.db_file.parent_path());
  install(m);
  ASSERT_FALSE(HasFatalFailure());
  {
    testing::TallvaneProcess server(m.options(work_));
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.log();
    ASSERT_TRUE(testing::wait_for_port(m.port));
    // Exactly one secret is saved here, which is why the monitor must count one sealed value
    // below.
    auto saved = m.call(
        "POST", "/api/v1/settings",
        {{"key", "backup_encryption_password"}, {"value", std::string(kKeyRestorePassword)}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_EQ(server.stop(), 0);
  }
  // Read after the server has stopped and kept as the measure for the last check, which wants the
  // same text back unchanged.
  const std::string sealed = m.stored_setting("backup_encryption_password");
  ASSERT_TRUE(sealed.starts_with("sealed:v1:")) << sealed;
  // The key goes while no server runs, so the next start finds a sealed value and no key file.
  fs::remove(m.key_file());

  testing::TallvaneProcess server(m.options(work_));
  ASSERT_TRUE(server.wait_for_log("Server listening on"))
      << server.log() << server.standard_error();
  ASSERT_TRUE(testing::wait_for_port(m.port));
  const auto errors = testing::lines_with(server.new_log(), "ERROR");
  // The missing key is reported once: a second ERROR line from this start, whatever its cause,
  // fails the test.
  ASSERT_EQ(errors.size(), 1u) << server.new_log();
  EXPECT_NE(errors[0].find(m.key_file().string() + " is missing"), std::string::npos) << errors[0];
  EXPECT_FALSE(fs::exists(m.key_file())) << "no key drawn over the sealed secrets";

  auto monitor = m.call("GET", "/api/v1/monitor/status");
  ASSERT_EQ(monitor.status, 200) << monitor.body;
  const nlohmann::json status = nlohmann::json::parse(monitor.body)["master_key"];
  EXPECT_EQ(status["status"], "missing") << monitor.body;
  EXPECT_EQ(status["error_key"], "error.master_key.missing");
  // The monitor gives the bare file name, while the log line above must hold the full path.
  EXPECT_EQ(status["error_params"]["key_file"], "tallvane.db.key");
  EXPECT_EQ(status["error_params"]["sealed_values"], 1);
  // Nothing is sealed or written in its place while the key is missing.
  auto backup = m.call("POST", "/api/v1/settings/backup-now");
  // Only success is ruled out; the exact status of the refusal is left open.
  EXPECT_NE(backup.status, 200) << backup.body;
  EXPECT_EQ(server.stop(), 0);
  // Neither the start nor the refused backup may have rewritten the value, or bringing the right
  // key file back would no longer open it.
  EXPECT_EQ(m.stored_setting("backup_encryption_password"), sealed);
  // Checked a second time because the backup attempt and the stop came after the first check, and
  // either could have made a key.
  EXPECT_FALSE(fs::exists(m.key_file()));
}

}  // namespace
}  // namespace tallvane::web
