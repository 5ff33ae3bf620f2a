// A long write's undo: a failure, or the sweep after a stop, sets back
// exactly the rows the write left, named by their keys; rows others wrote
// between the slices stay, even under a freed rowid; a row another write
// changed is never overwritten or deleted (the undo stops and the
// registration stays); parents come back before their children; and the
// booking-number counter goes back, or the numbers given up are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "db_test_util.hpp"
#include "storage/company_build.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/sequences.hpp"
#include "support/log_capture.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;

class LongWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test_db::open_migrated_pool(dir_);
    ASSERT_TRUE(pool_);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(
        "CREATE TABLE rows_made (n INTEGER NOT NULL);"
        // Keyed, with no INTEGER PRIMARY KEY: a freed top rowid is handed out again.
        "CREATE TABLE keyed_rows (company_id TEXT NOT NULL, id INTEGER NOT NULL, v TEXT, "
        "PRIMARY KEY (company_id, id));"
        "CREATE TABLE parents (company_id TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY "
        "(company_id, id));"
        "CREATE TABLE children (company_id TEXT NOT NULL, parent_id TEXT NOT NULL, n INTEGER NOT "
        "NULL, PRIMARY KEY (company_id, parent_id, n), FOREIGN KEY (company_id, parent_id) "
        "REFERENCES parents (company_id, id) ON DELETE CASCADE);"));
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto row = (*conn)->query_one(sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).int64(0) : -1;
  }

  void run(std::string_view sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(sql));
  }

  std::string text(std::string_view sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto row = (*conn)->query_one(sql);
    EXPECT_TRUE(row && *row);
    return row && *row && !(**row).is_null(0) ? (**row).str(0) : std::string("(none)");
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

// Rows of the write deleted meanwhile, and other rows that took their freed
// rowids: the undo deletes none of those (it names the write's by key).
TEST_F(LongWriteTest, AnUndoLeavesRowsThatTookTheWritesFreedRowids) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped, then swept" : "failed");
    run("DELETE FROM keyed_rows");
    {
      auto conn = pool_->acquire();
      ASSERT_TRUE(conn);
      auto write = LongWrite::begin(**conn, "default", "test");
      ASSERT_TRUE(write) << write.error().display();
      std::vector<std::int64_t> keys;
      for (std::int64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO keyed_rows (company_id, id, v) VALUES ('default', ?1, 'write')", {id}));
        keys.push_back((*conn)->last_insert_rowid());
      }
      ASSERT_TRUE(write->record_inserted("keyed_rows", keys));
      ASSERT_TRUE(write->pause());
      // Another write deletes the write's rows and books three of its own,
      // which take the freed rowids.
      run("DELETE FROM keyed_rows; INSERT INTO keyed_rows (company_id, id, v) VALUES "
          "('default', 11, 'other'), ('default', 12, 'other'), ('default', 13, 'other')");
      ASSERT_EQ(count("SELECT COUNT(*) FROM keyed_rows WHERE rowid <= 3"), 3);
      ASSERT_TRUE(write->resume());
      if (!stopped) (void)write->fail(DomainError::validation("refused"));
    }
    if (stopped) EXPECT_EQ(sweep_long_writes(*pool_), 1U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM keyed_rows WHERE v = 'other'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  }
}

// A row the write inserted or changed, then changed by another write (as
// an edit answered 200): the undo neither deletes nor overwrites it. It
// stops before it sets back anything (no record stands half set back),
// keeps the registration marked for an administrator (the company's long
// writes refused, the sweep leaving it), and the table stays as it stands.
TEST_F(LongWriteTest, AnUndoThatMeetsARowAnotherWriteChangedStopsAndKeepsTheRegistration) {
  struct Case {
    const char* name;
    const char* change;  // another write's, between the slices
    const char* expect;  // the table afterwards: "id=v" in id order
  };
  // The write changes row 1, inserts row 2, and after the other write's
  // change, changes row 3 in a slice the stop or the failure rolls back.
  const Case cases[] = {
      {"an inserted row edited", "UPDATE keyed_rows SET v = 'edited' WHERE id = 2",
       "1=write,2=edited,3=old"},
      {"a changed row edited", "UPDATE keyed_rows SET v = 'edited' WHERE id = 1",
       "1=edited,2=write,3=old"},
      {"a changed row deleted", "DELETE FROM keyed_rows WHERE id = 1", "2=write,3=old"},
  };
  for (const Case& c : cases) {
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stopped ? ", stopped, then swept" : ", failed"));
      run("DELETE FROM long_writes; DELETE FROM long_write_undo; DELETE FROM keyed_rows; "
          "INSERT INTO keyed_rows (company_id, id, v) VALUES ('default', 1, 'old'), "
          "('default', 3, 'old')");
      {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        auto write = LongWrite::begin(**conn, "default", "test");
        ASSERT_TRUE(write) << write.error().display();
        ASSERT_TRUE(write->capture("keyed_rows"));
        ASSERT_TRUE((*conn)->execute("UPDATE keyed_rows SET v = 'write' WHERE id = 1"));
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO keyed_rows (company_id, id, v) VALUES ('default', 2, 'write')"));
        ASSERT_TRUE(write->pause());
        run(c.change);
        ASSERT_TRUE(write->resume());
        // The write's last change, after the other write's: set back first.
        ASSERT_TRUE((*conn)->execute("UPDATE keyed_rows SET v = 'write' WHERE id = 3"));
        ASSERT_TRUE(write->yield());
        if (!stopped) (void)write->fail(DomainError::validation("refused"));
      }
      if (stopped) EXPECT_EQ(sweep_long_writes(*pool_), 0U);
      EXPECT_EQ(text("SELECT group_concat(id || '=' || v, ',') FROM (SELECT id, v FROM "
                     "keyed_rows ORDER BY id)"),
                c.expect);
      EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
      EXPECT_EQ(sweep_long_writes(*pool_), 0U);
      auto conn = pool_->acquire();
      ASSERT_TRUE(conn);
      auto second = LongWrite::begin(**conn, "default", "test");
      ASSERT_FALSE(second);
      EXPECT_TRUE(is_long_write_refusal(second.error())) << second.error().display();
    }
  }
}

// A parent the write deleted takes its children with it (a cascade): the
// undo puts the parent back before them, whatever order the records have.
TEST_F(LongWriteTest, AnUndoPutsAParentBackBeforeItsChildren) {
  run("INSERT INTO parents (company_id, id) VALUES ('default', 'p'); INSERT INTO children "
      "(company_id, parent_id, n) VALUES ('default', 'p', 1), ('default', 'p', 2)");
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "default", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->capture("parents"));
    ASSERT_TRUE(write->capture("children"));
    ASSERT_TRUE((*conn)->execute("DELETE FROM parents WHERE id = 'p'"));
    ASSERT_TRUE(write->pause());
    ASSERT_EQ(count("SELECT COUNT(*) FROM children"), 0);
    ASSERT_TRUE(write->resume());
    (void)write->fail(DomainError::validation("refused"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM parents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM children"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
}

// The booking-number counter a write drew from goes back with the undo; when
// another booking drew a number meanwhile it stays, and the number of the
// write's booking the undo deleted is recorded as given up.
TEST_F(LongWriteTest, AnUndoSetsTheNumberingBackOrRecordsTheNumbersGivenUp) {
  for (const bool other_drew : {false, true}) {
    SCOPED_TRACE(other_drew ? "another booking drew meanwhile" : "no other draw");
    run("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'Standaard'); DELETE FROM "
        "sequences; DELETE FROM audit_log; DELETE FROM transactions; INSERT INTO sequences (company_id, name, value) VALUES ('default', 'transaction_id', 40)");
    {
      auto conn = pool_->acquire();
      ASSERT_TRUE(conn);
      auto write = LongWrite::begin(**conn, "default", "test");
      ASSERT_TRUE(write) << write.error().display();
      ASSERT_TRUE(write->capture("sequences"));
      auto number = next_sequence_value(**conn, "default");
      ASSERT_TRUE(number) << number.error().display();
      ASSERT_EQ(*number, 41);
      ASSERT_TRUE((*conn)->execute(
          "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
          "fiscal_year, date) VALUES ('default', ?1, 'MEMO', 'held', 12, 2025, '2025-12-31')",
          {*number}));
      ASSERT_TRUE(write->record_last_inserted("transactions"));
      ASSERT_TRUE(write->pause());
      if (other_drew) {
        auto other = pool_->acquire();
        ASSERT_TRUE(other);
        // Only a writer past the company's guard can draw meanwhile.
        const TriggersOffScope past_the_guard(**other);
        ASSERT_TRUE(past_the_guard.off());
        auto drawn = next_sequence_value(**other, "default");
        ASSERT_TRUE(drawn);
        ASSERT_EQ(*drawn, 42);
      }
      ASSERT_TRUE(write->resume());
      (void)write->fail(DomainError::validation("refused"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
    EXPECT_EQ(count("SELECT value FROM sequences WHERE company_id = 'default'"),
              other_drew ? 42 : 40);
    EXPECT_EQ(text("SELECT (SELECT json_extract(details, '$.numbers_given_up') FROM audit_log "
                   "WHERE action = 'long_write_set_back')"),
              other_drew ? "41" : "(none)");
  }
}

// The sweep lists the registrations, then sets back one after the other: a
// write that finished between the list and its turn (its registration gone,
// its records' clean-up failed) keeps its work; its records only go.
TEST_F(LongWriteTest, TheSweepSetsBackNoWriteThatFinishedSinceItListedThem) {
  for (const char* company : {"a", "b"}) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, company, "test");
    ASSERT_TRUE(write) << write.error().display();
    std::vector<std::int64_t> keys;
    for (std::int64_t id = 1; id <= 2; ++id) {
      ASSERT_TRUE((*conn)->execute("INSERT INTO keyed_rows (company_id, id, v) VALUES (?1, ?2, 'x')",
                                   {std::string(company), id}));
      keys.push_back((*conn)->last_insert_rowid());
    }
    ASSERT_TRUE(write->record_inserted("keyed_rows", keys.front()));
    ASSERT_TRUE(write->record_inserted("keyed_rows", keys.back()));
    ASSERT_TRUE(write->pause());
    // Stopped: neither finished nor failed.
  }
  run("UPDATE long_writes SET started_at = '2000-01-01 00:00:00' WHERE company = 'a'");
  bool revealed = false;
  set_write_slice_budget(std::chrono::milliseconds(0));
  set_write_slice_observer([&] {
    if (revealed) return;
    revealed = true;
    // Write b's last short transaction, while the sweep sets back a.
    auto other = Connection::open(dir_.file("tallvane.db"));
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->execute("DELETE FROM long_writes WHERE company = 'b'"));
  });
  const std::size_t swept = sweep_long_writes(*pool_);
  set_write_slice_observer(nullptr);
  set_write_slice_budget(kWriteSliceBudget);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(swept, 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyed_rows WHERE company_id = 'a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyed_rows WHERE company_id = 'b'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
}

// The log a resolve grew (it sets back some 16 MB of rows) is cut back to
// its usual size once the resolve ends, also when a reader held a snapshot
// from before it until after its end, while a writer of other rows goes on
// committing through the pool, never refused.
TEST_F(LongWriteTest, TheLogAResolveGrewIsCutBackOnceItEnds) {
  constexpr int kRows = 8000;
  // The resolve's audit row names the company.
  run("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'Standaard')");
  run("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
      std::to_string(kRows) +
      ") INSERT INTO keyed_rows (company_id, id, v) SELECT 'default', n, hex(randomblob(1000)) "
      "FROM k");
  {
    // Every row rewritten, a batch per slice, then stopped (as by a crash).
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "default", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->capture("keyed_rows"));
    for (int from = 1; from <= kRows; from += 400) {
      ASSERT_TRUE((*conn)->execute(
          "UPDATE keyed_rows SET v = hex(randomblob(1000)) WHERE id BETWEEN ?1 AND ?2",
          {std::int64_t{from}, std::int64_t{from + 399}}));
      ASSERT_TRUE(write->yield());
    }
    ASSERT_TRUE(write->pause());
  }
  // Another write's change: the sweep leaves the write stopped.
  run("UPDATE keyed_rows SET v = 'edited' WHERE id = 1");
  EXPECT_EQ(sweep_long_writes(*pool_), 0U);
  const std::string id = text("SELECT id FROM long_writes WHERE stopped IS NOT NULL");
  ASSERT_NE(id, "(none)");
  run("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string log_file = dir_.file("tallvane.db") + "-wal";
  const auto log_bytes = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file, ec);
    return ec ? std::uintmax_t{0} : size;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> booked{0};
  std::atomic<int> refused{0};
  std::thread booker([&] {
    while (!stop.load()) {
      auto conn = pool_->acquire();
      if (conn && (*conn)->execute("INSERT INTO rows_made (n) VALUES (1)")) {
        booked.fetch_add(1);
      } else {
        refused.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Stopped and joined however the test ends.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } join{stop, booker};
  auto reader = Connection::open(dir_.file("tallvane.db"));
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_TRUE((*reader)->exec_script("BEGIN"));
  ASSERT_TRUE((*reader)->query_one("SELECT COUNT(*) FROM keyed_rows"));
  auto resolved = resolve_stopped_long_write(*pool_, id, "");
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->rows_kept, 1);
  // The reader's snapshot keeps every page of the resolve in the log.
  EXPECT_GT(log_bytes(), 12u * 1024 * 1024);
  const int booked_at_end = booked.load();
  ASSERT_TRUE((*reader)->exec_script("COMMIT"));

  constexpr std::uintmax_t kUsual = 8u * 1024 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_bytes() >= kUsual && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(log_bytes(), kUsual);
  while (booked.load() < booked_at_end + 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  booker.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(booked.load(), booked_at_end);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(text("SELECT v FROM keyed_rows WHERE id = 1"), "edited");
}

// A resolve seeds afterwards what the start left out only for companies that
// are there: in a database the start never seeded (no company `default`,
// which holds the settings' catalogue) it seeds no settings and warns of
// nothing.
TEST_F(LongWriteTest, AResolveSeedsNothingForACompanyThatIsNotThere) {
  run("DELETE FROM companies WHERE id = 'default'; "
      "INSERT INTO companies (id, name) VALUES ('acme', 'Acme'); "
      "INSERT INTO keyed_rows (company_id, id, v) VALUES ('acme', 1, 'old'), ('acme', 2, 'old')");
  ASSERT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default'"), 0);
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "acme", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->capture("keyed_rows"));
    ASSERT_TRUE((*conn)->execute("UPDATE keyed_rows SET v = 'write' WHERE company_id = 'acme'"));
    ASSERT_TRUE(write->pause());
  }
  // Another write's change: the sweep leaves the write stopped.
  run("UPDATE keyed_rows SET v = 'edited' WHERE id = 1");
  EXPECT_EQ(sweep_long_writes(*pool_), 0U);
  const std::string id = text("SELECT id FROM long_writes WHERE stopped IS NOT NULL");
  ASSERT_NE(id, "(none)");
  tallvane::testing::LogCapture log("info");
  auto resolved = resolve_stopped_long_write(*pool_, id, "");
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(text("SELECT group_concat(id || '=' || v, ',') FROM (SELECT id, v FROM keyed_rows "
                 "ORDER BY id)"),
            "1=edited,2=old");
  EXPECT_TRUE(log.contains("Resolved the stopped")) << log.text();
  EXPECT_TRUE(log.lines("Could not seed").empty()) << log.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default'"), 0);
}

}  // namespace
}  // namespace tallvane::storage
