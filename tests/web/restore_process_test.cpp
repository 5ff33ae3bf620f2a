// A full restore across a real restart of the server process: a year of Dutch
// bookings, a backup made over HTTP, the books damaged while the server runs,
// a restore staged from the backup list, a stop with SIGTERM and a new
// process on the same database file. The restored books must be the backup's
// to the row and to the cent, and the damaged database must be kept beside
// them. Once with a plain backup, once with a backup sealed under the
// password saved in the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_container.hpp"
#include "core/json.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestoreProcessPassword = "Zeer geheim wachtwoord";

class RestoreProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  bool encrypted() const { return GetParam(); }

  void SetUp() override {
    work_ = root_.mkdir("work");
    db_file_ = work_ / "data" / "tallvane.db";
  }
  testing::ProcessOptions options() const {
    return testing::ProcessOptions{
        testing::tallvane_binary(),
        work_,
        {{"PORT", std::to_string(port_)}, {"DATABASE_URL", "sqlite:" + db_file_.string()}},
        db_file_.parent_path() / "tallvane.log"};
  }
  static std::unique_ptr<storage::Connection> open_file(const fs::path& file) {
    auto conn = storage::Connection::open(file.string());
    EXPECT_TRUE(conn) << conn.error().display();
    return conn ? std::move(*conn) : nullptr;
  }
  testing::HttpAnswer call(std::string_view method, std::string_view target,
                           const nlohmann::json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-session-id", token_}};
    if (body.is_null()) return testing::http_request(port_, method, target, headers);
    headers.emplace_back("content-type", "application/json");
    return testing::http_request(port_, method, target, headers, body.dump());
  }
  // The files beside the database whose names begin with "pre_restore_" and
  // end in ".db" (their companions left out).
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(db_file_.parent_path())) {
      const std::string name = e.path().filename();
      if (name.starts_with("pre_restore_") && name.ends_with(".db")) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir root_;
  fs::path work_;
  fs::path db_file_;
  std::string token_;
  std::uint16_t port_ = testing::free_loopback_port();
};

TEST_P(RestoreProcessTest, BooksComeBackAfterARestartOnTheSameFile) {
  // First start: the server makes, migrates and seeds its database.
  {
    testing::TallvaneProcess first(options());
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log() << first.standard_error();
    ASSERT_EQ(first.stop(), 0);
  }
  testing::TrialBalance booked;
  {
    auto conn = open_file(db_file_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(storage::ensure_company(*conn, "acme", "Bakkerij Acme BV"));
    testing::book_a_dutch_year(*conn, "acme");
    ASSERT_FALSE(HasFatalFailure());
    token_ = testing::add_admin_session(*conn);
    ASSERT_FALSE(HasFailure());
    booked = testing::trial_balance(*conn);
  }
  // Nine accounts carry the year's bookings, and the books balance.
  core::Decimal total;
  int acme_accounts = 0;
  for (const auto& [key, net] : booked) {
    total = total + net;
    if (key.first == "acme") ++acme_accounts;
  }
  ASSERT_EQ(acme_accounts, 9);
  ASSERT_TRUE(total.is_zero()) << total.to_string();

  testing::TallvaneProcess server(options());
  ASSERT_TRUE(server.wait_for_log("Server listening on"))
      << server.log() << server.standard_error();
  ASSERT_TRUE(testing::wait_for_port(port_));

  if (encrypted()) {
    auto saved = call(
        "POST", "/api/v1/settings",
        {{"key", "backup_encryption_password"}, {"value", std::string(kRestoreProcessPassword)}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto conn = open_file(db_file_);
    ASSERT_TRUE(conn);
    auto stored = conn->query_one(
        "SELECT value FROM settings WHERE company_id = 'default' AND key = "
        "'backup_encryption_password'");
    ASSERT_TRUE(stored && stored->has_value());
    const std::string value = (*stored)->str(0);
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value.find(kRestoreProcessPassword), std::string::npos) << "stored sealed";
  }

  auto made = call("POST", "/api/v1/settings/backup-now");
  ASSERT_EQ(made.status, 200) << made.body;
  const nlohmann::json made_json = nlohmann::json::parse(made.body);
  EXPECT_EQ(made_json["encrypted"], encrypted());
  const fs::path backup_file = made_json["file"].get<std::string>();
  const std::string backup_name = backup_file.filename();
  ASSERT_TRUE(backup_name.ends_with(encrypted() ? ".db.enc" : ".db")) << backup_name;
  ASSERT_EQ(backup_file.parent_path(), db_file_.parent_path() / "backups");

  // What the backup holds is the measure: read from the file itself, so
  // nothing the server writes after the backup counts.
  std::string image = testing::read_file(backup_file);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(backup::is_backup_container(image), encrypted());
  if (encrypted()) {
    auto opened = backup::decrypt_backup(image, kRestoreProcessPassword);
    ASSERT_TRUE(opened) << opened.error().display_text();
    image = std::move(*opened);
  }
  const fs::path at_backup_file = root_.write("at_backup.db", image);
  testing::TableCounts counts_at_backup;
  testing::TrialBalance balance_at_backup;
  {
    auto conn = open_file(at_backup_file);
    ASSERT_TRUE(conn);
    counts_at_backup = testing::table_row_counts(*conn);
    balance_at_backup = testing::trial_balance(*conn);
  }
  ASSERT_EQ(balance_at_backup, booked);
  ASSERT_EQ(counts_at_backup.at("transactions"), 60);

  auto list = call("GET", "/api/v1/settings/backup/list");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> listed;
  const nlohmann::json list_json = nlohmann::json::parse(list.body);
  for (const auto& item : list_json["items"]) {
    listed.push_back(item["filename"]);
  }
  EXPECT_EQ(listed, std::vector<std::string>{backup_name});

  // Damage while the server runs: bookings deleted, an amount changed, a
  // relation added.
  {
    auto conn = open_file(db_file_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_script(
        "DELETE FROM transaction_lines WHERE company_id = 'acme' AND transaction_id IN "
        "(SELECT id FROM transactions WHERE company_id = 'acme' ORDER BY id LIMIT 7);"
        "DELETE FROM transactions WHERE company_id = 'acme' AND id IN "
        "(SELECT id FROM transactions WHERE company_id = 'acme' ORDER BY id LIMIT 7);"
        "UPDATE transaction_lines SET amount = '1.00' WHERE company_id = 'acme' AND line_nr = 1;"
        "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'X99', 'Onbekend');"));
    ASSERT_NE(testing::trial_balance(*conn), balance_at_backup);
    ASSERT_NE(testing::table_row_counts(*conn), counts_at_backup);
  }

  // No password in the request: an encrypted backup opens with the sealed setting.
  auto staged =
      call("POST", "/api/v1/settings/backup/restore-from-list", {{"filename", backup_name}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  const nlohmann::json staged_json = nlohmann::json::parse(staged.body);
  EXPECT_EQ(staged_json["status"], "pending");
  EXPECT_EQ(staged_json["bytes"], image.size());
  const fs::path pending = db_file_.parent_path() / "pending_restore.db";
  EXPECT_EQ(fs::path(staged_json["pending_path"].get<std::string>()), pending);
  ASSERT_TRUE(fs::exists(pending));
  EXPECT_EQ(testing::read_file(pending), image);
  EXPECT_TRUE(kept_copies().empty());
  ASSERT_EQ(server.stop(), 0) << server.standard_error();

  testing::TallvaneProcess restarted(options());
  ASSERT_TRUE(restarted.wait_for_log("Server listening on"))
      << restarted.new_log() << restarted.standard_error();
  ASSERT_TRUE(testing::wait_for_port(port_));
  EXPECT_FALSE(testing::lines_with(restarted.new_log(), "Pending restore geactiveerd").empty())
      << restarted.new_log();
  // The restored database serves: the session of the backup is still valid.
  auto after = call("GET", "/api/v1/settings/backup/list");
  EXPECT_EQ(after.status, 200) << after.body;

  {
    auto conn = open_file(db_file_);
    ASSERT_TRUE(conn);
    EXPECT_EQ(testing::table_row_counts(*conn), counts_at_backup);
    EXPECT_EQ(testing::trial_balance(*conn), balance_at_backup);
  }
  EXPECT_FALSE(fs::exists(pending));
  // The damaged database is kept beside the restored one, damage and all.
  const std::vector<fs::path> kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  {
    auto conn = open_file(kept[0]);
    ASSERT_TRUE(conn);
    auto extra = conn->query_one("SELECT COUNT(*) FROM relations WHERE id = 'X99'");
    ASSERT_TRUE(extra && extra->has_value());
    EXPECT_EQ((*extra)->int64(0), 1);
    EXPECT_EQ(testing::table_row_counts(*conn).at("transactions"), 53);
  }
  EXPECT_EQ(restarted.stop(), 0) << restarted.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Backups, RestoreProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Encrypted" : "Plain");
                         });

}  // namespace
}  // namespace tallvane::web
