// The scheduled backup: the switch, the backup it writes, the figures it
// leaves, and the mails about its outcome through a real SMTP server.
#include "web/backup_sweep.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "backup/backup_container.hpp"
#include "storage/secret_settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_waiter.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_dir.hpp"
#include "web/loops.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

// One SMTP server serves the whole suite and keeps its messages, so each test counts only what
// arrived after its own set-up. The database, the folder and the clock are new for each test.
class BackupSweepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { smtp_ = new testing::SmtpTestServer(); }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(testing::copy_migrated_database(dir_.path() / "live.db"));
    auto pool = storage::connect_database("sqlite:" + (dir_.path() / "live.db").string());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    exec("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'D')");
    // This key is shared by the whole process. It has to be in place before a secret is sealed
    // below, and TearDown clears it so that no later test inherits it.
    storage::set_secret_settings_key(
        std::make_shared<const storage::MasterKey>(storage::MasterKey{3}));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"smtp_host", "127.0.0.1"},
             {"smtp_port", std::to_string(smtp_->port("plain"))},
             {"smtp_username", testing::SmtpTestServer::kUser},
             {"smtp_tls", "none"}}) {
      put(key, value);
    }
    // The password is sealed and not written with put(), which stores its value in clear.
    ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "smtp_password",
                                             testing::SmtpTestServer::kPassword));
    // Taken at the end of the set-up as the zero point for new_mails().
    mails_before_ = smtp_->message_count("plain");
  }
  void TearDown() override { storage::set_secret_settings_key(nullptr); }

  void exec(std::string_view sql, const std::vector<storage::Value>& params = {}) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, params);
    // An ASSERT in a helper returns only from the helper; the test itself runs on with the failure
    // recorded.
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  void put(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
         {key, value});
  }
  std::string setting(const std::string& key) {
    auto conn = pool_->acquire();
    auto row = (*conn)->query_one(
        "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", {key});
    return row && *row ? (**row).str(0) : "<none>";
  }
  int new_mails() const { return smtp_->message_count("plain") - mails_before_; }
  // Messages are numbered from 1, so the count is also the number of the latest one.
  std::string last_mail() const { return smtp_->message("plain", smtp_->message_count("plain")); }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Before the first backup the folder may not exist; the error code turns that into an empty
    // list instead of an exception.
    for (const auto& e : fs::directory_iterator(dir_.path() / "backups", ec))
      out.push_back(e.path());
    return out;
  }

  static testing::SmtpTestServer* smtp_;
  testing::TempDir dir_;
  // Declared after dir_, so the fixture lets go of its pool before the folder with the database is
  // cleared away.
  std::shared_ptr<storage::Pool> pool_;
  // The clock stands still unless a test advances it, which makes the file names predictable:
  // 10:00 on 1 March 2025 gives tallvane_2025-03-01_10-00.db.
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2025-03-01T10:00:00+00:00")};
  int mails_before_ = 0;
};

testing::SmtpTestServer* BackupSweepTest::smtp_ = nullptr;

TEST_F(BackupSweepTest, OnlyExactlyTrueSwitchesBackupsOn) {
  // With an address on file, a backup that was tried and failed would send a mail and be noticed
  // in the count at the end.
  put("notification_email", "beheer@bakkerij.test");
  for (const char* value : {"<unset>", "True", "TRUE", "1", " true", "true ", "yes", ""}) {
    // The row is removed on each round, so that "<unset>" really means no row and no earlier value
    // lingers.
    exec("DELETE FROM settings WHERE key = 'backup_enabled'");
    if (std::string_view(value) != "<unset>") put("backup_enabled", value);
    run_scheduled_backup(*pool_, clock_);
    EXPECT_TRUE(backups().empty()) << value;
    // A sweep that is switched off leaves the figures alone as well; it does not report a skipped
    // backup.
    EXPECT_EQ(setting("monitor.last_backup_status"), "<none>") << value;
  }
  EXPECT_EQ(new_mails(), 0);
}

TEST_F(BackupSweepTest, TheLoopBacksUpAtOnceAndPausesTheInterval) {
  put("backup_enabled", "true");
  // The plus sign is accepted, so "+2" counts as two hours and does not fall back to some default.
  put("backup_interval_hours", "+2");
  LoopInputs in;
  in.db = pool_;
  in.clock = &clock_;
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 1);
  backup_loop(in, LoopControl(stop.get_token(), waiter));
  // One recorded pause of two hours, 7200000 milliseconds, together with exactly one backup shows
  // a single round of the loop.
  EXPECT_EQ(waiter.waits(), std::vector<milliseconds>{std::chrono::hours(2)});
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].filename(), "tallvane_2025-03-01_10-00.db");
  EXPECT_EQ(setting("monitor.last_backup_status"), "ok");
  // The recorded size is that of the file on disk, which the success mail also quotes.
  EXPECT_EQ(setting("monitor.last_backup_bytes"), std::to_string(fs::file_size(backups()[0])));
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "false");
  EXPECT_EQ(new_mails(), 0) << "no success mail unless asked for";
}

TEST_F(BackupSweepTest, SuccessMailNamesTheFileWithoutItsFolder) {
  put("backup_enabled", "true");
  put("backup_notify_success", "true");
  put("notification_email", "beheer@bakkerij.test");
  run_scheduled_backup(*pool_, clock_);
  ASSERT_EQ(backups().size(), 1u);
  ASSERT_EQ(new_mails(), 1);
  const std::string mail = last_mail();
  EXPECT_NE(mail.find("Subject: Tallvane - Backup geslaagd"), std::string::npos) << mail;
  // The name follows the colon directly, so a folder in front of it would break the match.
  EXPECT_NE(mail.find("Backup aangemaakt: tallvane_2025-03-01_10-00.db (" +
                      std::to_string(fs::file_size(backups()[0])) + " bytes)"),
            std::string::npos)
      << mail;
  EXPECT_NE(smtp_->envelope("plain", smtp_->message_count("plain")).find("beheer@bakkerij.test"),
            std::string::npos);

  // Asked for, but nobody to tell: nothing is sent and nothing is said.
  testing::LogCapture log("debug");
  put("notification_email", "");
  // File names go down to the minute. Two minutes later the second backup is named 10-02 and does
  // not meet the first one.
  clock_.advance(std::chrono::minutes(2));
  run_scheduled_backup(*pool_, clock_);
  // Still the one mail of the first run. The capture takes in debug lines, so even a quiet remark
  // about email would be found.
  EXPECT_EQ(new_mails(), 1);
  EXPECT_FALSE(log.contains("email")) << log.text();
}

TEST_F(BackupSweepTest, FailureIsRecordedAndMailedEvenWithoutSuccessMails) {
  put("backup_enabled", "true");
  put("backup_notify_success", "false");
  put("notification_email", "beheer@bakkerij.test");
  // With a password set the backup counts as encrypted, and the figure below must say so although
  // no file was written.
  ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "backup_encryption_password", "pw"));
  { std::ofstream(dir_.path() / "bestand") << "x"; }
  // The path runs through a plain file, so creating the folder fails whatever rights the test runs
  // with.
  put("backup_path", (dir_.path() / "bestand" / "backups").string());
  run_scheduled_backup(*pool_, clock_);
  EXPECT_EQ(setting("monitor.last_backup_status"), "failed");
  // A failure overwrites the size with 0, so the size of an earlier backup cannot be read as
  // belonging to this one.
  EXPECT_EQ(setting("monitor.last_backup_bytes"), "0");
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "true");
  // backup_notify_success governs only the good news; a failure is mailed even when it is "false".
  ASSERT_EQ(new_mails(), 1);
  const std::string mail = last_mail();
  EXPECT_NE(mail.find("Subject: Tallvane - Backup mislukt"), std::string::npos) << mail;
  EXPECT_NE(mail.find("De automatische backup is mislukt: Failed to create backup directory: "),
            std::string::npos)
      << mail;
  // SMTP ends lines with CRLF, so the blank line before the advice appears as two of them in a
  // row.
  EXPECT_NE(mail.find("\r\n\r\nControleer de backup instellingen."), std::string::npos) << mail;
}

TEST_F(BackupSweepTest, EncryptedScheduledBackupOpensWithThePassword) {
  put("backup_enabled", "true");
  ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "backup_encryption_password",
                                           "Nacht-Backup"));
  testing::LogCapture log("debug");
  run_scheduled_backup(*pool_, clock_);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].filename(), "tallvane_2025-03-01_10-00.db.enc");
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "true");
  const std::string container = testing::read_file(backups()[0]);
  // Decrypting with the same password shows that the container can be restored, which the .enc
  // ending alone would not prove.
  auto image = backup::decrypt_backup(container, "Nacht-Backup");
  ASSERT_TRUE(image.has_value()) << image.error().display_text();
  // The SQLite header is 16 bytes long including its closing zero byte. The explicit length keeps
  // that byte; without it the string would stop at 15.
  EXPECT_EQ(image->substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(log.contains("Encrypted backup created: ")) << log.text();
  // Checked at debug level, so the password may not turn up in the most detailed lines either.
  EXPECT_FALSE(log.contains("Nacht-Backup"));
}

TEST_F(BackupSweepTest, PasswordStoredInClearFailsTheBackupInsteadOfWritingPlain) {
  put("backup_enabled", "true");
  // put() stores the text unsealed, unlike the sealed password in the test above.
  put("backup_encryption_password", "in-het-klaar");
  put("notification_email", "beheer@bakkerij.test");
  run_scheduled_backup(*pool_, clock_);
  // A password that cannot be used must not lead to an unencrypted backup, so there is no file at
  // all. The encrypted figure stays "true" because encryption was asked for.
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(setting("monitor.last_backup_status"), "failed");
  EXPECT_EQ(setting("monitor.last_backup_encrypted"), "true");
  ASSERT_EQ(new_mails(), 1);
  // The failure mail may report the problem but must not repeat the stored text.
  EXPECT_EQ(last_mail().find("in-het-klaar"), std::string::npos);
}

TEST_F(BackupSweepTest, MailThatCannotBeSentIsWarnedAndTheBackupStands) {
  put("backup_enabled", "true");
  put("backup_notify_success", "true");
  put("notification_email", "beheer@bakkerij.test");
  // This replaces the host from the set-up, so sending fails on the settings before any connection
  // is made.
  put("smtp_host", "");
  testing::LogCapture log("info");
  run_scheduled_backup(*pool_, clock_);
  EXPECT_EQ(backups().size(), 1u);
  // The status describes the backup and not the mail, so it stays "ok" although nobody could be
  // told.
  EXPECT_EQ(setting("monitor.last_backup_status"), "ok");
  // Exactly one line is expected: the failed mail is reported once, with its reason, and not tried
  // again within the same run.
  EXPECT_EQ(
      log.lines("Failed to send backup success email: Email not configured (smtp_host is empty)")
          .size(),
      1u)
      << log.text();
}

}  // namespace
}  // namespace tallvane::web
