// What a watched read meets of a company's long write: a statement that
// reads a table the write is writing (named by its undo records; through a
// view or by a count too) is not run, and every statement after it neither;
// a read of other tables, or of another company, runs; after the read, one
// that ran while the write ended is refused when it read a company's table.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_reads.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;

class LongWriteReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test_db::open_migrated_pool(dir_);
    ASSERT_TRUE(pool_);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(
        "CREATE TABLE written_rows (company_id TEXT NOT NULL, amount INTEGER NOT NULL);"
        "CREATE VIEW written_view AS SELECT company_id, sum(amount) AS total FROM written_rows "
        "GROUP BY company_id;"
        "CREATE TABLE other_rows (company_id TEXT NOT NULL, v TEXT);"
        "CREATE TABLE plain_rows (v TEXT);"
        "INSERT INTO other_rows VALUES ('acme', 'x'); INSERT INTO plain_rows VALUES ('y');"));
  }

  // A long write of acme that inserted one row of written_rows, committed.
  std::optional<LongWrite> begin_write(PooledConnection& conn) {
    auto write = LongWrite::begin(*conn, "acme", "test");
    EXPECT_TRUE(write) << write.error().display();
    if (!write) return std::nullopt;
    EXPECT_TRUE(conn->execute("INSERT INTO written_rows VALUES ('acme', 5)"));
    EXPECT_TRUE(write->record_last_inserted("written_rows"));
    EXPECT_TRUE(write->pause());
    return std::optional<LongWrite>(std::move(*write));
  }

  LongWritesInProgress in_progress(const std::string& company) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    auto now = long_writes_in_progress(**conn, company);
    EXPECT_TRUE(now) << now.error().display();
    return now ? *now : LongWritesInProgress{};
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(LongWriteReadsTest, AStatementThatReadsATableBeingWrittenIsNotRun) {
  auto writer = pool_->acquire();
  ASSERT_TRUE(writer);
  auto write = begin_write(*writer);
  ASSERT_TRUE(write);
  const LongWritesInProgress now = in_progress("acme");
  EXPECT_TRUE(now.tables().contains("written_rows"));
  EXPECT_FALSE(now.tables().contains("other_rows"));
  ASSERT_TRUE(now.refusal());

  // Each way of reading the table: a column, a count, a view, a subquery.
  for (const char* sql :
       {"SELECT amount FROM written_rows", "SELECT count(*) FROM written_rows",
        "SELECT total FROM written_view",
        "SELECT v FROM other_rows WHERE EXISTS (SELECT 1 FROM written_rows)"}) {
    SCOPED_TRACE(sql);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    LongWriteReads reads(now);
    EXPECT_TRUE((*conn)->query("SELECT v FROM other_rows"));
    EXPECT_FALSE(reads.stopped());
    auto refused = (*conn)->query(sql);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_long_write_refusal(refused.error())) << refused.error().display();
    EXPECT_EQ(refused.error().company, "acme");
    EXPECT_TRUE(reads.stopped());
    // Nothing after it runs either; a statement that reads no table does.
    EXPECT_FALSE((*conn)->query("SELECT v FROM plain_rows"));
    EXPECT_TRUE((*conn)->ping());
    auto settled = reads.settle(conn->get());
    ASSERT_TRUE(settled);
    EXPECT_TRUE(is_long_write_refusal(*settled));
  }

  // Reads of other tables, and another company's reads, answer.
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    LongWriteReads reads(now);
    EXPECT_TRUE((*conn)->query("SELECT v FROM other_rows"));
    EXPECT_TRUE((*conn)->query("SELECT v FROM plain_rows"));
    EXPECT_FALSE(reads.settle(conn->get()));
    EXPECT_EQ(reads.tables_read(), (std::set<std::string, std::less<>>{"other_rows",
                                                                        "plain_rows"}));
  }
  {
    const LongWritesInProgress others = in_progress("other");
    EXPECT_TRUE(others.tables().empty());
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    LongWriteReads reads(others);
    EXPECT_TRUE((*conn)->query("SELECT amount FROM written_rows"));
    EXPECT_FALSE(reads.settle(conn->get()));
  }
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish([](Connection&) -> Result<void> { return {}; }));
}

TEST_F(LongWriteReadsTest, AReadDuringWhichTheWriteEndedIsRefusedWhenItReadACompanysTable) {
  for (const bool company_table : {true, false}) {
    SCOPED_TRACE(company_table ? "a company's table" : "a table of no company");
    auto writer = pool_->acquire();
    ASSERT_TRUE(writer);
    auto write = begin_write(*writer);
    ASSERT_TRUE(write);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    std::optional<LongWriteReads> reads(std::in_place, in_progress("acme"));
    // A table the write had not written when the read began.
    EXPECT_TRUE((*conn)->query(company_table ? "SELECT v FROM other_rows"
                                             : "SELECT v FROM plain_rows"));
    EXPECT_FALSE(reads->stopped());
    // The write ends meanwhile, on a thread of its own (not watched).
    std::thread ending([&] {
      EXPECT_TRUE(write->resume());
      EXPECT_TRUE(write->finish([](Connection&) -> Result<void> { return {}; }));
    });
    ending.join();
    const std::optional<DomainError> settled = reads->settle(conn->get());
    EXPECT_EQ(settled.has_value(), company_table);
  }
}

// A write counts from its registration's commit on, and what a write that
// began or ended during a read could have written is its own company's
// tables, or the installation's rates and currencies: a read of a
// company's rows across an installation write, or across the uncommitted
// start of any write, showed a state before or after.
TEST_F(LongWriteReadsTest, AWriteThatCameOrWentDuringAReadCountsOnlyWhatItCouldWrite) {
  enum class Phase { BegunUncommitted, CameAndWent, Ended };
  struct Case {
    std::string company;
    Phase phase;
    const char* read;
    bool refused;
  };
  const std::string installation(kInstallationLongWrite);
  const std::vector<Case> cases = {
      {installation, Phase::BegunUncommitted, "SELECT v FROM other_rows", false},
      {installation, Phase::CameAndWent, "SELECT v FROM other_rows", false},
      {installation, Phase::Ended, "SELECT v FROM other_rows", false},
      {installation, Phase::CameAndWent, "SELECT count(*) FROM exchange_rates", true},
      {installation, Phase::Ended, "SELECT count(*) FROM exchange_rates", true},
      {"acme", Phase::BegunUncommitted, "SELECT v FROM other_rows", false},
      {"acme", Phase::CameAndWent, "SELECT v FROM other_rows", true},
      {"acme", Phase::Ended, "SELECT v FROM other_rows", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company + " " + std::to_string(static_cast<int>(c.phase)) + " " + c.read);
    auto writer = pool_->acquire();
    ASSERT_TRUE(writer);
    std::optional<LongWrite> write;
    const auto begin = [&] {
      auto begun = LongWrite::begin(**writer, c.company, "test");
      ASSERT_TRUE(begun) << begun.error().display();
      write.emplace(std::move(*begun));
    };
    const auto finish = [&] {
      EXPECT_TRUE(write->finish([](Connection&) -> Result<void> { return {}; }));
      write.reset();
    };
    if (c.phase == Phase::Ended) {
      begin();
      ASSERT_TRUE(write->pause());
    }
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    std::optional<LongWriteReads> reads(std::in_place, in_progress("acme"));
    EXPECT_TRUE((*conn)->query(c.read));
    EXPECT_FALSE(reads->stopped());
    // The write's own steps run on a thread of their own (not watched).
    std::thread writing([&] {
      if (c.phase == Phase::Ended) {
        EXPECT_TRUE(write->resume());
        finish();
        return;
      }
      begin();
      if (c.phase == Phase::CameAndWent) {
        ASSERT_TRUE(write->pause());
        ASSERT_TRUE(write->resume());
        finish();
      }
    });
    writing.join();
    const std::optional<DomainError> settled = reads->settle(conn->get());
    EXPECT_EQ(settled.has_value(), c.refused) << (settled ? settled->display() : "");
    if (settled) {
      EXPECT_TRUE(is_long_write_refusal(*settled));
      EXPECT_EQ(settled->company, c.company);
    }
    // A start left uncommitted is rolled back as the write's own failure would.
    if (write) (void)write->fail(DomainError::validation("test"));
  }
}

// A read of several companies judges each itself, in its own snapshot: the
// companies a registration holds there are named (and their rows left
// unread), the watch of the request's company no longer stops or refuses
// it, and a write that ends meanwhile is still seen as holding its company
// in the snapshot that saw it registered. Without a transaction it is
// refused: its figures would be of no one snapshot.
TEST_F(LongWriteReadsTest, AReadOfSeveralCompaniesNamesTheHeldOnesInItsOwnSnapshot) {
  auto writer = pool_->acquire();
  ASSERT_TRUE(writer);
  auto write = begin_write(*writer);
  ASSERT_TRUE(write);
  const std::vector<std::string> listed = {"acme", "beta"};

  auto reader = pool_->acquire();
  ASSERT_TRUE(reader);
  LongWriteReads reads(in_progress("acme"));
  auto outside = companies_held_by_long_writes(**reader, listed);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, DomainError::Kind::Internal);

  std::optional<Tx> snapshot(std::in_place, *Tx::begin(**reader));
  auto held = companies_held_by_long_writes(**reader, listed);
  ASSERT_TRUE(held) << held.error().display();
  ASSERT_EQ(held->size(), 1U);
  const CompanyHeldByLongWrite& acme = held->at("acme");
  EXPECT_EQ(acme.kind, "test");
  EXPECT_FALSE(acme.stopped);
  EXPECT_EQ(acme.started_at.size(), 19U) << acme.started_at;
  // beta's rows of the table acme's write is writing are read.
  auto beta = (*reader)->query("SELECT count(*) FROM written_rows WHERE company_id = 'beta'");
  ASSERT_TRUE(beta) << beta.error().display();
  EXPECT_FALSE(reads.stopped());

  // The write ends: the snapshot still sees it holding acme; a new one sees
  // acme free, with the row the write made.
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish([](Connection&) -> Result<void> { return {}; }));
  auto still = companies_held_by_long_writes(**reader, listed);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->contains("acme"));
  snapshot.reset();
  EXPECT_FALSE(reads.settle(reader->get()));

  std::optional<Tx> after(std::in_place, *Tx::begin(**reader));
  auto free = companies_held_by_long_writes(**reader, listed);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->empty());
  auto rows = (*reader)->query_one("SELECT count(*) FROM written_rows WHERE company_id = 'acme'");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).int64(0), 1);
}

}  // namespace
}  // namespace tallvane::storage
