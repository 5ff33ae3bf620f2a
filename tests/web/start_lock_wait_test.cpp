// A start whose schema update meets a write lock held by another program,
// through the real executable: it waits for the lock, saying so, and either
// runs the update whole or exits non-zero with nothing of it applied.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_folder.hpp"

namespace tallvane::testing {
namespace {

class StartLockWaitTest : public ServerFolderTest {};

// Another program holds the write lock of a new database file: the start
// says what it waits for and, the lock kept past its wait, exits with no
// table made; given up within the wait, the start makes the whole schema
// and serves.
TEST_F(StartLockWaitTest, TheSchemaUpdateWaitsForAWriteLockHeldElsewhereAndRunsWholeOrNotAtAll) {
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
