// A long write's record of a group of rows it inserted: a failure, or the
// sweep after a stop, deletes exactly those rows, and rows others wrote
// between the slices stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;

class LongWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::open(PoolOptions{.path = dir_.file("tallvane.db")});
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto report = migrate(**conn);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->failed, 0u);
    ASSERT_TRUE((*conn)->exec_script("CREATE TABLE rows_made (n INTEGER NOT NULL)"));
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto row = (*conn)->query_one(sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).int64(0) : -1;
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(LongWriteTest, RowsRecordedAsAGroupAreDeletedByAFailureOrTheSweep) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped, then swept" : "failed");
    {
      auto conn = pool_->acquire();
      ASSERT_TRUE(conn);
      auto write = LongWrite::begin(**conn, "default", "test");
      ASSERT_TRUE(write) << write.error().display();
      // Two batches of the write's own rows, a slice each.
      for (std::int64_t batch = 0; batch < 2; ++batch) {
        std::vector<std::int64_t> keys;
        for (std::int64_t i = 0; i < 3; ++i) {
          ASSERT_TRUE((*conn)->execute("INSERT INTO rows_made (n) VALUES (?1)", {batch}));
          keys.push_back((*conn)->last_insert_rowid());
        }
        ASSERT_TRUE(write->record_inserted("rows_made", keys));
        ASSERT_TRUE(write->pause());
        // Another writer's row, between the slices.
        auto other = pool_->acquire();
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute("INSERT INTO rows_made (n) VALUES (99)"));
        ASSERT_TRUE(write->resume());
      }
      ASSERT_EQ(count("SELECT COUNT(*) FROM rows_made WHERE n <> 99"), 6);
      if (!stopped) (void)write->fail(DomainError::validation("refused"));
    }
    if (stopped) {
      EXPECT_EQ(sweep_long_writes(*pool_), 1U);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM rows_made WHERE n <> 99"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows_made WHERE n = 99"), 4);
}

}  // namespace
}  // namespace tallvane::storage
