// One server per database file, through the real executable: a second
// server started on a file another one serves waits its stated while and
// then exits non-zero naming the file and the other process (and takes the
// file over when the first one stops meanwhile, as in a restart); a start
// whose schema update meets a write lock held by another program waits for
// it, saying so, and either runs the update whole or exits with nothing of
// it applied.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_folder.hpp"

namespace tallvane::testing {
namespace {

class OneServerPerFileTest : public ServerFolderTest {
 protected:
  // The options of a second server on the same file, on a port of its own,
  // waiting `lock_wait` seconds at start.
  ProcessOptions second_options(int lock_wait) {
    ProcessOptions o = options();
    second_port_ = free_loopback_port();
    o.env["PORT"] = std::to_string(second_port_);
    o.env["TALLVANE_LOCK_WAIT"] = std::to_string(lock_wait);
    return o;
  }
  std::uint16_t second_port_ = 0;
};

TEST_F(OneServerPerFileTest, ASecondServerOnTheFileExitsNamingTheFileAndTheFirstServer) {
  auto first = serve();
  ASSERT_TRUE(first);
  TallvaneProcess second(second_options(1));
  const int status = second.wait_exit(std::chrono::seconds(30));
  EXPECT_EQ(status, 101) << second.standard_error();
  const std::string said = second.standard_error();
  EXPECT_NE(said.find(db_file_.string()), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(first->pid())), std::string::npos) << said;
  EXPECT_NE(said.find("in use by another server"), std::string::npos) << said;
  // The first one serves on.
  EXPECT_EQ(http_request(port_, "GET", "/api/v1/auth/needs-setup").status, 200);
  EXPECT_EQ(first->stop(), 0);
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
