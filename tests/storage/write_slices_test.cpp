// Write slices commit without a sync of their own and give the connection
// its own sync level back when the run finishes or is given up.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "db_test_util.hpp"
#include "storage/company_build.hpp"

namespace tallvane::storage {
namespace {

std::int64_t sync_level(Connection& conn) {
  auto row = conn.query_one("PRAGMA main.synchronous");
  EXPECT_TRUE(row && *row);
  return row && *row ? (**row).int64(0) : -1;
}

TEST(WriteSlicesTest, SlicesRunAtNormalSyncAndTheConnectionsLevelComesBack) {
  test_db::TempDir dir;
  auto opened = Connection::open((dir.path() / "slices.db").string());
  ASSERT_TRUE(opened) << opened.error().display();
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec_script("PRAGMA synchronous = FULL; CREATE TABLE t (n INTEGER);"));
  ASSERT_EQ(sync_level(conn), 2);

  std::vector<std::int64_t> between;
  set_write_slice_budget(std::chrono::milliseconds(0));
  set_write_slice_observer([&] { between.push_back(sync_level(conn)); });
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "given up");
    between.clear();
    {
      auto slices = WriteSlices::begin(conn);
      ASSERT_TRUE(slices) << slices.error().display();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(conn.execute("INSERT INTO t (n) VALUES (?1)", {std::int64_t{i}}));
        ASSERT_TRUE(slices->yield());
      }
      if (finished) ASSERT_TRUE(slices->finish());
    }
    EXPECT_EQ(between, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(sync_level(conn), 2);
    EXPECT_FALSE(conn.in_transaction());
  }
  set_write_slice_observer(nullptr);
  set_write_slice_budget(kWriteSliceBudget);
  // Each run's three committed slices stand; nothing was left open.
  auto rows = conn.query_one("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).int64(0), 6);
}

}  // namespace
}  // namespace tallvane::storage
