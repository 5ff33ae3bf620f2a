// While a long write of a company is registered, only its own slices change
// that company's rows: every other writer is refused with a conflict naming
// the company, between the slices and after a stop alike, while writes of
// other companies and the write's own set back go on.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;

class LongWriteGuardTest : public ::testing::Test {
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
    ASSERT_TRUE((*conn)->exec_script(
        "INSERT OR IGNORE INTO companies (id, name) VALUES ('acme', 'Acme'), ('other', 'Other');"
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('acme', 'K1', 'Kas', 'Cash'), ('other', 'K1', 'Kas', 'Cash')"));
  }

  // What another connection's write of `sql` comes to.
  Result<std::int64_t> other_writes(std::string_view sql) {
    auto conn = pool_->acquire();
    if (!conn) return fail(conn.error());
    return (*conn)->execute(sql);
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto row = (*conn)->query_one(sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).int64(0) : -1;
  }

  // Every kind of write another client can make of company acme's rows.
  void expect_acme_refused() {
    static constexpr std::string_view kWrites[] = {
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'B9', 'Bank', 'Bank')",
        "UPDATE journals SET description = 'Contant' WHERE company_id = 'acme' AND id = 'K1'",
        "UPDATE journals SET company_id = 'other', id = 'K7' WHERE company_id = 'acme'",
        "DELETE FROM journals WHERE company_id = 'acme'",
        "UPDATE companies SET name = 'Acme BV' WHERE id = 'acme'",
        "DELETE FROM companies WHERE id = 'acme'",
    };
    for (const std::string_view sql : kWrites) {
      SCOPED_TRACE(std::string(sql));
      auto written = other_writes(sql);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, DomainError::Kind::AlreadyExists);
      EXPECT_EQ(written.error().entity, kLongWriteEntity);
      EXPECT_EQ(written.error().id, "acme");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'K1' AND "
                    "description = 'Kas'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND name = 'Acme'"), 1);
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(LongWriteGuardTest, OnlyTheWritesOwnSlicesChangeTheCompanyWhileItRuns) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto write = LongWrite::begin(**conn, "acme", "test");
  ASSERT_TRUE(write) << write.error().display();
  // Its own slice writes the company.
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'M1', 'Memoriaal', 'Memorial')"));
  ASSERT_TRUE(write->record_last_inserted("journals"));
  ASSERT_TRUE(write->pause());
  // Between the slices nobody else does; another company goes on, and the
  // trail stays open to everyone.
  expect_acme_refused();
  EXPECT_TRUE(other_writes("UPDATE journals SET description = 'Contant' WHERE company_id = "
                           "'other' AND id = 'K1'"));
  EXPECT_TRUE(other_writes("INSERT INTO audit_log (company_id, user_id, action, entity_type, "
                           "entity_id) VALUES ('acme', 'u', 'read', 'Report', 'r1')"));
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE((*conn)->execute(
      "UPDATE journals SET description = 'Memoriaal 2' WHERE company_id = 'acme' AND id = 'M1'"));
  ASSERT_TRUE(write->finish(nullptr));
  // Once it is finished the company is open again.
  EXPECT_TRUE(other_writes(
      "UPDATE journals SET description = 'Contant' WHERE company_id = 'acme' AND id = 'K1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1' AND "
                  "description = 'Memoriaal 2'"),
            1);
}

TEST_F(LongWriteGuardTest, AStoppedWriteKeepsItsCompanyGuardedUntilTheSweepSetsItBack) {
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "acme", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'M1', 'Memoriaal', 'Memorial')"));
    ASSERT_TRUE(write->record_last_inserted("journals"));
    ASSERT_TRUE(write->yield());
    ASSERT_TRUE(write->pause());
    // Dropped here as a stop leaves it: registered, half written.
  }
  expect_acme_refused();
  EXPECT_EQ(sweep_long_writes(*pool_), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1'"), 0);
  EXPECT_TRUE(other_writes("DELETE FROM journals WHERE company_id = 'acme'"));
}

}  // namespace
}  // namespace tallvane::storage
