// While a long write of a company is registered, only its own slices change
// that company's rows: every other writer is refused as a long write running
// (naming the company the writer works for), between the slices and after a
// stop alike, while writes of other companies and the write's own set back go
// on. A writer of the company waits for the write's end first, within its
// wait bound.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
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
    pool_ = test_db::open_migrated_pool(dir_);
    ASSERT_TRUE(pool_);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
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

// The installation's own long write (a rate or currency import) keeps the
// rates and currencies to itself while it is registered: another writer's
// rate save, currency change or removal is refused as a company's write
// would be, companies go on, and the write's own slices and its set back
// write freely.
TEST_F(LongWriteGuardTest, TheInstallationsWriteKeepsRatesAndCurrenciesUntilItIsSetBack) {
  ASSERT_TRUE(other_writes("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) "
                           "VALUES ('USD', 'EUR', '0.9', '2025-01-02')"));
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, kInstallationLongWrite, "csv_import_exchange_rates");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->capture("exchange_rates"));
    ASSERT_TRUE(write->record_rows("exchange_rates",
                                   "from_currency = ? AND to_currency = ? AND date = ?",
                                   {std::string("USD"), std::string("EUR"), std::string("2025-01-02")}));
    ASSERT_TRUE((*conn)->execute(
        "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
        "('USD', 'EUR', '0.95', '2025-01-02')"));
    ASSERT_TRUE(write->yield());
    ASSERT_TRUE(write->pause());
    // Dropped here as a kill leaves it.
  }
  static constexpr std::string_view kWrites[] = {
      "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
      "('USD', 'EUR', '0.97', '2025-01-02')",
      "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
      "('GBP', 'EUR', '1.2', '2025-01-02')",
      "UPDATE exchange_rates SET rate = '0.5'",
      "DELETE FROM exchange_rates",
      "INSERT OR REPLACE INTO currencies (code, name) VALUES ('USD', 'Dollar')",
      "INSERT OR IGNORE INTO currencies (code, name) VALUES ('XTS', 'Test')",
      "UPDATE currencies SET active = 0 WHERE code = 'USD'",
      "DELETE FROM currencies WHERE code = 'USD'",
  };
  for (const std::string_view sql : kWrites) {
    SCOPED_TRACE(std::string(sql));
    auto written = other_writes(sql);
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_long_write_refusal(written.error())) << written.error().display();
  }
  EXPECT_TRUE(other_writes("UPDATE journals SET description = 'Contant' WHERE company_id = "
                           "'acme' AND id = 'K1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE rate = '0.95'"), 1);
  EXPECT_EQ(sweep_long_writes(*pool_), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD' AND "
                  "date = '2025-01-02' AND rate = '0.9'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_TRUE(other_writes("INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, "
                           "rate, date) VALUES ('USD', 'EUR', '0.97', '2025-01-02')"));
  EXPECT_TRUE(other_writes("UPDATE currencies SET active = 0 WHERE code = 'USD'"));
}

// A registration left by a version without that guard, whose replaced rate
// another writer saved again meanwhile: the undo cannot put the old row
// back without taking the saved one. It keeps the saved rate and stops
// there, marked for an administrator, instead of failing at every sweep.
TEST_F(LongWriteGuardTest, AReplacedRowSavedAgainMeanwhileStopsTheUndoAndStays) {
  ASSERT_TRUE(other_writes("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) "
                           "VALUES ('USD', 'EUR', '0.9', '2025-01-02')"));
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, kInstallationLongWrite, "csv_import_exchange_rates");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->capture("exchange_rates"));
    ASSERT_TRUE(write->record_rows("exchange_rates",
                                   "from_currency = ? AND to_currency = ? AND date = ?",
                                   {std::string("USD"), std::string("EUR"), std::string("2025-01-02")}));
    ASSERT_TRUE((*conn)->execute(
        "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
        "('USD', 'EUR', '0.95', '2025-01-02')"));
    ASSERT_TRUE(write->yield());
    ASSERT_TRUE(write->pause());
  }
  // The unguarded save of an older version: past the guard as its own
  // slices are.
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto saved = (*conn)->exec_script(
        "BEGIN IMMEDIATE; UPDATE long_writes SET writing = 1; INSERT OR REPLACE INTO "
        "exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.97', "
        "'2025-01-02'); UPDATE long_writes SET writing = 0; COMMIT");
    ASSERT_TRUE(saved) << saved.error().display();
  }
  for (int sweep = 0; sweep < 2; ++sweep) {
    EXPECT_EQ(sweep_long_writes(*pool_), 0U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD' AND "
                    "date = '2025-01-02' AND rate = '0.97'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE company = '(installation)' AND "
                    "stopped LIKE '%unique key%'"),
              1);
  }
}

// A guard trigger made by another version (a different text, or a table's
// guard this version no longer makes) is made again as this version writes
// it by the schema run at start; a guard already as written is left alone.
TEST_F(LongWriteGuardTest, AGuardTriggerOfAnotherTextIsMadeAgainAtStart) {
  const auto trigger_sql = [&](std::string_view name) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    auto row = (*conn)->query_one("SELECT sql FROM sqlite_master WHERE name = ?1",
                                  {std::string(name)});
    EXPECT_TRUE(row);
    return row && *row ? (**row).str(0) : std::string();
  };
  const std::string current = trigger_sql("trg_journals_long_write_guard_insert");
  ASSERT_NE(current.find(kLongWriteGuardText), std::string::npos) << current;
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(
        "DROP TRIGGER trg_journals_long_write_guard_insert;"
        "CREATE TRIGGER trg_journals_long_write_guard_insert BEFORE INSERT ON journals WHEN "
        "EXISTS (SELECT 1 FROM long_writes WHERE company = NEW.company_id AND 0) BEGIN "
        "SELECT RAISE(ABORT, 'an older guard'); END;"
        "CREATE TRIGGER trg_gone_long_write_guard_delete BEFORE DELETE ON journals BEGIN "
        "SELECT RAISE(ABORT, 'an older guard'); END;"));
  }
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto report = migrate(**conn);
    ASSERT_TRUE(report);
  }
  EXPECT_EQ(trigger_sql("trg_journals_long_write_guard_insert"), current);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                  "'trg_gone_long_write_guard_delete'"),
            0);
  {
    // Nothing to make again the next time.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("BEGIN IMMEDIATE"));
    const auto version = [&] {
      auto row = (*conn)->query_one("PRAGMA schema_version");
      return row && *row ? (**row).int64(0) : -1;
    };
    const std::int64_t before = version();
    ASSERT_TRUE(ensure_long_write_guards(**conn));
    EXPECT_EQ(version(), before);
    ASSERT_TRUE((*conn)->exec_script("ROLLBACK"));
  }
  // And the guard made again refuses as it should.
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto write = LongWrite::begin(**conn, "acme", "test");
  ASSERT_TRUE(write) << write.error().display();
  ASSERT_TRUE(write->pause());
  auto refused = other_writes(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'B9', 'Bank', 'Bank')");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_long_write_refusal(refused.error())) << refused.error().display();
  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish(nullptr));
}

// A sweep sets back only a write no process runs: one of another machine
// while its slices beat, or of a process of this machine while it lives,
// is left; the same write set back once its beat is old or its process gone.
TEST_F(LongWriteGuardTest, TheSweepLeavesAWriteAnotherProcessRuns) {
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "acme", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'M1', 'Memoriaal', 'Memorial')"));
    ASSERT_TRUE(write->record_last_inserted("journals"));
    ASSERT_TRUE(write->pause());
  }
  const std::string owner = [&] {
    auto conn = pool_->acquire();
    auto row = (*conn)->query_one("SELECT owner FROM long_writes");
    return row && *row ? (**row).str(0) : std::string();
  }();
  // host/boot/pid/start: this process's.
  const std::size_t start_at = owner.rfind('/');
  const std::size_t pid_at = owner.rfind('/', start_at - 1);
  ASSERT_NE(pid_at, std::string::npos) << owner;
  const std::string machine = owner.substr(0, pid_at);
  const std::string parent = std::to_string(::getppid());
  std::string parent_start;
  {
    std::ifstream stat("/proc/" + parent + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) parent_start = field;
    }
  }
  ASSERT_FALSE(parent_start.empty());
  const auto set_owner = [&](const std::string& who, std::string_view beat) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(
        "UPDATE long_writes SET owner = ?1, beat_at = " + std::string(beat), {who}));
  };
  constexpr std::string_view kNow = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";
  // A live process of this machine (the test's parent), its beat old.
  set_owner(machine + "/" + parent + "/" + parent_start, "0");
  EXPECT_EQ(sweep_long_writes(*pool_), 0U);
  // Another machine's, beating.
  set_owner("elsewhere/boot/" + parent + "/" + parent_start, kNow);
  EXPECT_EQ(sweep_long_writes(*pool_), 0U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1'"), 1);
  expect_acme_refused();
  // The other machine's beat a minute and more old: stopped.
  set_owner("elsewhere/boot/" + parent + "/" + parent_start, std::string(kNow) + " - 61000");
  EXPECT_EQ(sweep_long_writes(*pool_), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
}

// A process of this machine that is gone (its pid holds another start, as
// after a kill -9 and a restart) ran nothing: its write is set back at once.
TEST_F(LongWriteGuardTest, TheSweepSetsBackTheWriteOfAGoneProcessAtOnce) {
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "acme", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'M1', 'Memoriaal', 'Memorial')"));
    ASSERT_TRUE(write->record_last_inserted("journals"));
    ASSERT_TRUE(write->pause());
  }
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  // This process's pid with another start, beating now.
  auto owner = (*conn)->query_one("SELECT owner FROM long_writes");
  ASSERT_TRUE(owner && *owner);
  const std::string text = (**owner).str(0);
  ASSERT_TRUE((*conn)->execute(
      "UPDATE long_writes SET owner = ?1, beat_at = CAST((julianday('now') - 2440587.5) * "
      "86400000 AS INTEGER)",
      {text.substr(0, text.rfind('/')) + "/1"}));
  EXPECT_EQ(sweep_long_writes(*pool_), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1'"), 0);
}

// A process of this machine killed outright whose parent has not reaped it
// yet (a zombie, its pid and start as they were) holds no write either: the
// write shows unfinished, not running, and a sweep sets it back at once.
TEST_F(LongWriteGuardTest, TheSweepSetsBackTheWriteOfAZombieProcessAtOnce) {
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto write = LongWrite::begin(**conn, "acme", "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'M1', 'Memoriaal', 'Memorial')"));
    ASSERT_TRUE(write->record_last_inserted("journals"));
    ASSERT_TRUE(write->pause());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Reaped at the end, whatever the test's outcome.
  struct Reap {
    pid_t pid;
    ~Reap() {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child};
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  std::string state;
  std::string start;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state != "Z" && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const std::size_t close = text.rfind(')'); close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 3) state = field;
        if (i == 22) start = field;
      }
    }
    if (state != "Z") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(state, "Z") << "the child must be a zombie";
  ASSERT_FALSE(start.empty());
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto owner = (*conn)->query_one("SELECT owner FROM long_writes");
  ASSERT_TRUE(owner && *owner);
  const std::string text = (**owner).str(0);
  const std::size_t start_at = text.rfind('/');
  const std::size_t pid_at = text.rfind('/', start_at - 1);
  ASSERT_NE(pid_at, std::string::npos) << text;
  ASSERT_TRUE((*conn)->execute(
      "UPDATE long_writes SET owner = ?1, beat_at = CAST((julianday('now') - 2440587.5) * "
      "86400000 AS INTEGER)",
      {text.substr(0, pid_at) + "/" + std::to_string(child) + "/" + start}));
  auto listed = list_long_writes(**conn);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(long_write_state_name(listed->front().state), "unfinished");
  EXPECT_EQ(sweep_long_writes(*pool_), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'M1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
}

}  // namespace
}  // namespace tallvane::storage
