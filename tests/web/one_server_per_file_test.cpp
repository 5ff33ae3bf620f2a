// One server per database file, through the real executable: a second
// server started on a file another one serves, by its path or through a
// symbolic or a hard link, waits its stated while and then exits non-zero
// naming the file and the other process (and takes the
// file over when the first one stops meanwhile, as in a restart); a start
// whose schema update meets a write lock held by another program waits for
// it, saying so, and either runs the update whole or exits with nothing of
// it applied.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/server_folder.hpp"

namespace tallvane::testing {
namespace {

class OneServerPerFileTest : public ServerFolderTest {
 protected:
  // The options of a second server on the same file, on a port of its own,
  // waiting `lock_wait` seconds at start; `database_file` names the file
  // (the first server's path when empty).
  ProcessOptions second_options(int lock_wait, const std::filesystem::path& database_file = {}) {
    ProcessOptions o = options();
    second_port_ = free_loopback_port();
    o.env["PORT"] = std::to_string(second_port_);
    o.env["TALLVANE_LOCK_WAIT"] = std::to_string(lock_wait);
    if (!database_file.empty()) o.env["DATABASE_URL"] = "sqlite:" + database_file.string();
    return o;
  }
  std::uint16_t second_port_ = 0;
};

// Whatever path names the file the first server serves, a second server is
// turned away before it touches the file.
TEST_F(OneServerPerFileTest, ASecondServerOnTheFileExitsNamingTheFileAndTheFirstServer) {
  auto first = serve();
  ASSERT_TRUE(first);
  const std::filesystem::path others = work_ / "elsewhere";
  std::filesystem::create_directories(others);
  std::filesystem::create_symlink(db_file_, others / "symbolic.db");
  std::filesystem::create_hard_link(db_file_, others / "hard.db");
  std::filesystem::create_directory_symlink(db_file_.parent_path(), work_ / "folder_link");
  struct Case {
    std::string name;
    std::filesystem::path file;
    bool log_of_its_own;  // SQLite would keep a write-ahead log by this name
  } cases[] = {
      {"the same path", db_file_, false},
      {"a symbolic link to the file", others / "symbolic.db", false},
      {"a hard link to the file", others / "hard.db", true},
      {"a symbolic link to its folder", work_ / "folder_link" / "tallvane.db", false},
  };
  for (const Case& c : cases) {
    TallvaneProcess second(second_options(1, c.file));
    const int status = second.wait_exit(std::chrono::seconds(30));
    EXPECT_EQ(status, 101) << c.name << ": " << second.standard_error();
    const std::string said = second.standard_error();
    EXPECT_NE(said.find(c.file.string()), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find("process " + std::to_string(first->pid())), std::string::npos)
        << c.name << ": " << said;
    EXPECT_NE(said.find("in use by another server"), std::string::npos) << c.name << ": " << said;
    // Turned away before it opened the file: no log of its own beside it.
    if (c.log_of_its_own) {
      EXPECT_FALSE(std::filesystem::exists(c.file.string() + "-wal")) << c.name;
    }
  }
  // The first one serves on.
  EXPECT_EQ(http_request(port_, "GET", "/api/v1/auth/needs-setup").status, 200);
  EXPECT_EQ(first->stop(), 0);
}

// A start that puts a pending restore in place of the live file holds the
// restored file: a second server through a hard link to it is turned away.
TEST_F(OneServerPerFileTest, TheLockHoldsTheFileARestorePutInPlace) {
  {
    auto first = serve();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stop(), 0);
  }
  const std::filesystem::path pending = db_file_.parent_path() / "pending_restore.db";
  ASSERT_TRUE(open_db()->exec_script("VACUUM INTO '" + pending.string() + "'"));
  auto restarted = serve();
  ASSERT_TRUE(restarted);
  ASSERT_FALSE(std::filesystem::exists(pending));
  EXPECT_NE(restarted->log().find("Pending restore geactiveerd"), std::string::npos)
      << restarted->log();
  const std::filesystem::path hard = work_ / "hard.db";
  std::filesystem::create_hard_link(db_file_, hard);
  TallvaneProcess second(second_options(1, hard));
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 101) << second.standard_error();
  EXPECT_NE(second.standard_error().find("process " + std::to_string(restarted->pid())),
            std::string::npos)
      << second.standard_error();
  EXPECT_EQ(http_request(port_, "GET", "/api/v1/auth/needs-setup").status, 200);
  EXPECT_EQ(restarted->stop(), 0);
}

// A restart's new process may come up while the old one still stops: it
// waits for the file and then serves it.
TEST_F(OneServerPerFileTest, ASecondServerTakesTheFileOverWhenTheFirstStopsWithinItsWait) {
  auto first = serve();
  ASSERT_TRUE(first);
  TallvaneProcess second(second_options(60));
  ASSERT_TRUE(second.wait_for_log("is held by another server")) << second.new_log();
  EXPECT_NE(second.new_log().find("process " + std::to_string(first->pid())), std::string::npos);
  EXPECT_EQ(first->stop(), 0);
  ASSERT_TRUE(wait_for_port(second_port_)) << second.standard_error();
  EXPECT_EQ(http_request(second_port_, "GET", "/api/v1/auth/needs-setup").status, 200);
  EXPECT_EQ(second.stop(), 0);
}

// Another program holds the write lock of a new database file: the start
// says what it waits for and, the lock kept past its wait, exits with no
// table made; given up within the wait, the start makes the whole schema
// and serves.
TEST_F(OneServerPerFileTest, TheSchemaUpdateWaitsForAWriteLockHeldElsewhereAndRunsWholeOrNotAtAll) {
  auto holder = open_db();
  ASSERT_TRUE(holder->exec_script("BEGIN IMMEDIATE"));
  {
    ProcessOptions o = options();
    o.env["TALLVANE_LOCK_WAIT"] = "1";
    TallvaneProcess start(o);
    EXPECT_EQ(start.wait_exit(std::chrono::seconds(60)), 101) << start.standard_error();
    EXPECT_NE(start.standard_error().find("Failed to apply the database schema"),
              std::string::npos)
        << start.standard_error();
    EXPECT_NE(start.new_log().find("Waiting for the database's write lock to update the schema"),
              std::string::npos)
        << start.new_log();
  }
  ASSERT_TRUE(holder->exec_script("ROLLBACK"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM sqlite_master"), 0);

  ASSERT_TRUE(holder->exec_script("BEGIN IMMEDIATE"));
  ProcessOptions o = options();
  o.env["TALLVANE_LOCK_WAIT"] = "60";
  TallvaneProcess start(o);
  ASSERT_TRUE(start.wait_for_log("Waiting for the database's write lock to update the schema"))
      << start.new_log();
  ASSERT_TRUE(holder->exec_script("ROLLBACK"));
  ASSERT_TRUE(wait_for_port(port_)) << start.standard_error();
  EXPECT_EQ(http_request(port_, "GET", "/api/v1/auth/needs-setup").status, 200);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM companies WHERE id IN ('default', 'system')"), 2);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM currencies WHERE code = 'EUR'"), 1);
  EXPECT_EQ(start.stop(), 0);
}

}  // namespace
}  // namespace tallvane::testing
