// A server killed outright in the middle of a manual backup of a large
// database: after a restart the database is whole, nothing is lost, and the
// interrupted backup is neither offered in the list nor counted by pruning.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/server_folder.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class BackupCrashTest : public testing::ServerFolderTest {
 protected:
  // The base class goes first, because backups_ is built from its work_ folder.
  void SetUp() override {
    ServerFolderTest::SetUp();
    backups_ = work_ / "data" / "backups";
  }
  std::vector<std::pair<std::string, std::string>> session() const {
    // The token is empty until the test has added the administrator's session, so requests make
    // sense only after that step.
    return {{"x-session-id", token_}};
  }
  std::vector<std::string> listed() const {
    auto r = testing::http_request(port_, "GET", "/api/v1/settings/backup/list", session());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    // The EXPECT above records the failure but does not stop the function; this return keeps an
    // error body from being parsed as a list.
    if (r.status != 200) return names;
    const json answer = json::parse(r.body);
    for (const auto& item : answer["items"]) names.push_back(item["filename"]);
    return names;
  }

  fs::path backups_;
  std::string token_;
};

// SQLite answers "ok" for a sound database. The other texts say whether opening or the query
// failed, so that a failed comparison explains itself.
std::string crash_test_integrity(const fs::path& file) {
  auto conn = storage::Connection::open(file.string());
  if (!conn) return "cannot open";
  auto row = (*conn)->query_one("PRAGMA integrity_check");
  return row && row->has_value() ? (*row)->str(0) : "no answer";
}

TEST_F(BackupCrashTest, KillDuringBackupNowLeavesNoPartialBackupBehind) {
  // First start: the server makes, migrates and seeds its database.
  {
    testing::TallvaneProcess first(options());
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log() << first.standard_error();
    ASSERT_EQ(first.stop(), 0);
  }
  // A large administration, an administrator with a session, and two older
  // backups with a keep count of two.
  {
    // The server has stopped and this connection closes at the end of the block, so the test does
    // not hold the database open when the server starts again.
    auto conn = open_db();
    // 150000 rows of 900 random bytes make about 135 MB, so that writing the backup takes long
    // enough to be caught halfway.
    ASSERT_TRUE(conn->exec_script(
        "CREATE TABLE bulk_lines (id INTEGER PRIMARY KEY, payload BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO bulk_lines (id, payload) SELECT i, randomblob(900) FROM n;"));
    token_ = testing::add_admin_session(*conn);
    // The helper may record a failure without returning one, so it is checked here before the
    // token is used.
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(
        conn->execute("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
                      "'backup_keep_count', '2')"));
  }
  const std::int64_t lines = count_rows("SELECT COUNT(*) FROM bulk_lines");
  const std::int64_t companies = count_rows("SELECT COUNT(*) FROM companies");
  ASSERT_EQ(lines, 150000);
  fs::create_directories(backups_);
  // Both are real copies of the database with names that sort before any new backup. The year 2020
  // in the name also tells them apart from what the server writes.
  for (const char* name : {"tallvane_2020-01-01_00-00.db", "tallvane_2020-01-02_00-00.db"}) {
    fs::copy_file(db_file_, backups_ / name);
  }

  // Second start: kill -9 while the backup is being written.
  bool saw_partial = false;
  {
    testing::TallvaneProcess server(options());
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.log();
    ASSERT_TRUE(testing::wait_for_port(port_));
    // The request blocks until the server answers or the connection breaks, so it runs on its own
    // thread while this one watches the folder.
    auto request = std::async(std::launch::async, [&] {
      return testing::http_request(port_, "POST", "/api/v1/settings/backup-now", session());
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!saw_partial && std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(backups_, ec)) {
        if (e.path().filename().string().ends_with(".partial")) saw_partial = true;
      }
      // Once the request has finished there is no backup left to interrupt, and waiting out the
      // full minute would be pointless.
      if (request.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    }
    // SIGKILL cannot be caught, so the server gets no chance to tidy up its unfinished file.
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    server.wait_exit();
    // Collected after the kill, since the broken connection is what lets the request return.
    const testing::HttpAnswer answer = request.get();
    // Without this check the test could pass on a backup that had never started or was already
    // complete.
    ASSERT_TRUE(saw_partial) << "the kill must land while the backup is being written; answer "
                             << answer.status << " " << answer.body << server.new_log()
                             << server.standard_error();
  }
  std::vector<std::string> after_kill;
  for (const auto& e : fs::directory_iterator(backups_)) {
    after_kill.push_back(e.path().filename().string());
  }
  for (const std::string& name : after_kill) {
    // A partial file whose name began with "tallvane_" would also be opened here and would have to
    // pass the integrity check.
    if (name.starts_with("tallvane_") && !name.starts_with("tallvane_2020-")) {
      EXPECT_EQ(crash_test_integrity(backups_ / name), "ok") << "only whole backups carry the name";
    }
  }

  // Third start: the database is whole, the list shows only whole backups,
  // and a new backup is pruned against those alone.
  testing::TallvaneProcess restarted(options());
  ASSERT_TRUE(restarted.wait_for_log("Server listening on")) << restarted.log();
  ASSERT_TRUE(testing::wait_for_port(port_));
  for (const std::string& name : listed()) {
    EXPECT_FALSE(name.ends_with(".partial")) << name;
    if (!name.starts_with("tallvane_2020-")) {
      EXPECT_EQ(crash_test_integrity(backups_ / name), "ok") << name;
    }
  }
  auto made = testing::http_request(port_, "POST", "/api/v1/settings/backup-now", session());
  ASSERT_EQ(made.status, 200) << made.body;
  const fs::path written = std::string(json::parse(made.body)["file"]);
  const std::vector<std::string> kept = listed();
  // Two old backups and the new one make three; with a keep count of two the oldest, 2020-01-01,
  // goes. A leftover counted as a backup would have pushed out 2020-01-02 as well. The list runs
  // from new to old.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], written.filename().string());
  EXPECT_EQ(kept[1], "tallvane_2020-01-02_00-00.db");
  ASSERT_EQ(restarted.stop(), 0);

  // The server is stopped first, so the file is examined without a process still writing to it.
  EXPECT_EQ(crash_test_integrity(db_file_), "ok");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM bulk_lines"), lines);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM companies"), companies);
  EXPECT_EQ(crash_test_integrity(written), "ok");
  auto copy = storage::Connection::open(written.string());
  ASSERT_TRUE(copy);
  // A sound file could still lack data, so the backup's own rows are counted against the 150000
  // from before the kill.
  auto row = (*copy)->query_one("SELECT COUNT(*) FROM bulk_lines");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->int64(0), lines);
}

}  // namespace
}  // namespace tallvane::web
