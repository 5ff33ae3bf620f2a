// While a long write of a company is registered, only its own slices change
// that company's rows: every other writer is refused as a long write running
// (naming the company the writer works for), between the slices and after a
// stop alike, while writes of other companies and the write's own set back go
// on. A writer of the company waits for the write's end first, within its
// wait bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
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
      EXPECT_TRUE(is_long_write_refusal(written.error())) << written.error().debug();
      EXPECT_EQ(written.error().company, "acme");
      EXPECT_EQ(written.error().write_kind, "test");
      EXPECT_FALSE(written.error().started_at.empty());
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

// Long writes in two companies at once: each writer is told of the company
// it writes for, with that company's write's kind, also when the row it
// wrote is another company's.
TEST_F(LongWriteGuardTest, EachRefusalNamesTheCompanyItsWriterWorksFor) {
  auto first = pool_->acquire();
  auto second = pool_->acquire();
  ASSERT_TRUE(first && second);
  auto acme = LongWrite::begin(**first, "acme", "bulk_move_account");
  ASSERT_TRUE(acme) << acme.error().display();
  ASSERT_TRUE(acme->pause());
  auto other = LongWrite::begin(**second, "other", "statement_upload");
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(other->pause());
  const struct {
    const char* company;
    const char* sql;
    const char* kind;
  } cases[] = {
      {"acme", "UPDATE journals SET description = 'x' WHERE company_id = 'acme'",
       "bulk_move_account"},
      {"other", "UPDATE journals SET description = 'x' WHERE company_id = 'other'",
       "statement_upload"},
      // The row is acme's, the writer works for other: its own company named.
      {"other", "UPDATE journals SET description = 'x' WHERE company_id = 'acme'",
       "statement_upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const CompanyWriteScope scope(c.company);
    const NoLongWriteWait at_once;
    auto written = other_writes(c.sql);
    ASSERT_FALSE(written);
    ASSERT_TRUE(is_long_write_refusal(written.error())) << written.error().debug();
    EXPECT_EQ(written.error().company, c.company);
    EXPECT_EQ(written.error().write_kind, c.kind);
  }
  ASSERT_TRUE(acme->resume());
  ASSERT_TRUE(acme->finish(nullptr));
  ASSERT_TRUE(other->resume());
  ASSERT_TRUE(other->finish(nullptr));
}

// A write of the company from another thread waits for the running write
// (holding no turn: the write goes on meanwhile) and is stored after it; a
// second long write of the company waits likewise.
TEST_F(LongWriteGuardTest, AWriterOfTheCompanyWaitsForTheWriteThenWrites) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto write = LongWrite::begin(**conn, "acme", "test");
  ASSERT_TRUE(write) << write.error().display();
  ASSERT_TRUE(write->pause());
  std::optional<Result<std::int64_t>> waited;
  std::thread writer([&] {
    const CompanyWriteScope scope("acme");
    waited.emplace(other_writes(
        "UPDATE journals SET description = 'Na' WHERE company_id = 'acme' AND id = 'K1'"));
  });
  // Its slices go on while the writer waits.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(write->resume());
    ASSERT_TRUE((*conn)->execute("UPDATE journals SET description = 'Kas " + std::to_string(i) +
                                 "' WHERE company_id = 'acme' AND id = 'K1'"));
    ASSERT_TRUE(write->pause());
  }
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish(nullptr));
  writer.join();
  ASSERT_TRUE(waited);
  ASSERT_TRUE(*waited) << waited->error().debug();
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'K1' AND "
                  "description = 'Na'"),
            1);

  // A second long write of the company, asked without a wait of its own,
  // waits as a write does and begins once the first has ended.
  auto again = LongWrite::begin(**conn, "acme", "test");
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->pause());
  std::optional<Result<LongWrite>> second;
  std::thread other([&] {
    auto other_conn = pool_->acquire();
    ASSERT_TRUE(other_conn);
    second.emplace(LongWrite::begin(**other_conn, "acme", "second"));
    if (*second) {
      EXPECT_TRUE((*second)->finish(nullptr));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(again->resume());
  ASSERT_TRUE(again->finish(nullptr));
  other.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second) << second->error().debug();
}

}  // namespace
}  // namespace tallvane::storage
