// Schema application at every start: a fresh database gets everything with no
// failure, a repeated start changes nothing, "already applied" failures are
// told apart from real ones, and the data statements that run at every start
// leave valid data alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/schema_scripts.hpp"
#include "storage/sql_split.hpp"

namespace tallvane::storage {
namespace {

using test_db::count;
using test_db::exec;
using test_db::open_db;
using test_db::StorageLog;
using test_db::TempDir;
using test_db::text;

std::string value_dump(const Value& v) {
  struct V {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(std::int64_t x) const { return "i" + std::to_string(x); }
    std::string operator()(double x) const { return "r" + std::to_string(x); }
    std::string operator()(const std::string& x) const { return "t'" + x + "'"; }
    std::string operator()(const Blob& x) const { return "b'" + x.bytes + "'"; }
  };
  return std::visit(V{}, v);
}

// Every schema object and every row of every table, in a stable order.
std::string dump(Connection& db) {
  std::string out;
  auto objects =
      db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects);
  std::vector<std::string> tables;
  for (const Row& r : *objects) {
    for (const Value& v : r.values()) out += value_dump(v) + " ";
    out += "\n";
    if (r.str(0) == "table") tables.push_back(r.str(1));
  }
  for (const std::string& table : tables) {
    out += "== " + table + "\n";
    auto rows = db.query("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    EXPECT_TRUE(rows) << table;
    for (const Row& r : *rows) {
      for (const Value& v : r.values()) out += value_dump(v) + " ";
      out += "\n";
    }
  }
  return out;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; chars < n && bytes < s.size(); ++chars) {
    ++bytes;
    while (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return s.substr(0, bytes);
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

std::string statement_of(int script, std::size_t index) {
  for (const SchemaScript& s : SCHEMA_SCRIPTS) {
    if (s.number == script) return trimmed(split_sql_statements(s.sql).at(index));
  }
  ADD_FAILURE() << "no script " << script;
  return "";
}

// Runs the scripts numbered below `before` only, as a database made by an
// older release would have had them.
void apply_scripts_before(Connection& db, int before) {
  for (const SchemaScript& s : SCHEMA_SCRIPTS) {
    if (s.number >= before) break;
    for (const std::string& statement : split_sql_statements(s.sql)) {
      auto r = db.execute_once(trimmed(statement));
      ASSERT_TRUE(r) << s.name << ": " << r.error().display() << "\n" << statement;
    }
  }
}

TEST(Migrate, EveryLineCarriesItsBookingsDateWhateverWritesIt) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 74);
  exec(*db, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  exec(*db,
       "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
       "fiscal_year, date) VALUES ('acme', 1, 'MEM', 'a', 1, 2024, '2024-01-10'), ('acme', 2, "
       "'MEM', 'b', 2, 2024, '2024-02-20')");
  const std::string line_columns =
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit";
  exec(*db, line_columns +
                ") VALUES ('acme', 1, 1, '1100', '2023-12-31', 'x', '5.00', 'Debit'), ('acme', "
                "1, 2, '8000', '2023-12-31', 'x', '5.00', 'Credit'), ('acme', 2, 1, '1100', "
                "'2024-02-20', 'x', '1.00', 'Debit')");
  auto report = migrate(*db);
  ASSERT_TRUE(report);

  // Lines whose copy is not their booking's date, orphans included.
  const auto differing = [&] {
    return count(*db,
                 "SELECT COUNT(*) FROM transaction_lines l LEFT JOIN transactions t ON "
                 "t.company_id = l.company_id AND t.id = l.transaction_id WHERE l.booking_date "
                 "IS NOT t.date");
  };
  const auto copy_of = [&](std::int64_t booking, std::int64_t line) {
    return text(*db,
                "SELECT booking_date FROM transaction_lines WHERE company_id = 'acme' AND "
                "transaction_id = ?1 AND line_nr = ?2",
                {booking, line});
  };
  EXPECT_EQ(differing(), 0);
  EXPECT_EQ(copy_of(1, 2), "2024-01-10");  // the booking's date, not the line's own

  const struct {
    const char* name;
    std::string sql;
    std::int64_t booking;
    std::int64_t line;
    const char* expected;
  } writes[] = {
      {"a line written without it",
       line_columns + ") VALUES ('acme', 2, 2, '8000', '2024-02-20', 'x', '1.00', 'Credit')", 2, 2,
       "2024-02-20"},
      {"a line written with another date",
       line_columns +
           ", booking_date) VALUES ('acme', 2, 3, '8000', '2024-02-20', 'x', '0.00', 'Credit', "
           "'1999-01-01')",
       2, 3, "2024-02-20"},
      {"the booking's date changed",
       "UPDATE transactions SET date = '2024-03-01' WHERE company_id = 'acme' AND id = 2", 2, 1,
       "2024-03-01"},
      {"the copy changed",
       "UPDATE transaction_lines SET booking_date = '1999-01-01' WHERE transaction_id = 1", 1, 2,
       "2024-01-10"},
      {"a line moved to another booking",
       "UPDATE transaction_lines SET transaction_id = 1, line_nr = 9 WHERE transaction_id = 2 "
       "AND line_nr = 3",
       1, 9, "2024-01-10"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    exec(*db, w.sql);
    EXPECT_EQ(copy_of(w.booking, w.line), w.expected);
    EXPECT_EQ(differing(), 0);
  }
}

// The virtual machine's steps of one run of `sql` (no statement cache).
int vm_steps(Connection& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.raw());
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  sqlite3_finalize(stmt);
  return steps;
}

TEST(Migrate, ALaterStartSkipsTheLineDateFillWithoutReadingTheLines) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  ASSERT_TRUE(migrate(*db));
  exec(*db, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  exec(*db,
       "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
       "fiscal_year, date) VALUES ('acme', 1, 'MEM', 'a', 1, 2024, '2024-01-10')");
  std::string fill;
  for (const SchemaScript& s : SCHEMA_SCRIPTS) {
    if (s.number != 74) continue;
    for (const std::string& statement : split_sql_statements(s.sql)) {
      if (trimmed(statement).starts_with("UPDATE transaction_lines SET booking_date")) {
        fill = trimmed(statement);
      }
    }
  }
  ASSERT_FALSE(fill.empty());
  // The same work with 10 lines as with 1,000: it does not grow with the ledger.
  const auto lines_up_to = [&](int n) {
    exec(*db,
         "WITH RECURSIVE i(n) AS (SELECT (SELECT COUNT(*) FROM transaction_lines) + 1 "
         "UNION ALL SELECT n + 1 FROM i WHERE n < " +
             std::to_string(n) +
             ") INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
             "account_id, effective_date, description, amount, debit_credit) SELECT 'acme', "
             "1, n, '1100', '2024-01-10', 'x', '1.00', 'Debit' FROM i");
  };
  lines_up_to(10);
  const int few = vm_steps(*db, fill);
  lines_up_to(1000);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM transaction_lines"), 1000);
  EXPECT_EQ(vm_steps(*db, fill), few);
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM transaction_lines WHERE booking_date IS NOT "
                  "'2024-01-10'"),
            0);
}

constexpr std::string_view kFailedPrefix =
    "Migration statement FAILED (not an 'already applied' error — check the schema); the schema "
    "update is rolled back: ";

TEST(IsAlreadyAppliedError, RecognisesTheAppliedPhrasesOnly) {
  struct Case {
    DomainError error;
    bool applied;
  };
  const Case cases[] = {
      {DomainError::storage("duplicate column name: currency"), true},
      {DomainError::storage("Duplicate Column Name: currency"), true},
      {DomainError::storage("table companies already exists"), true},
      {DomainError::storage("index idx_x already exists"), true},
      {DomainError::storage("no such column: approver_role"), true},
      {DomainError::storage("no such table: main.approval_rules"), true},
      {DomainError::storage("no such index: idx_approval_requests_pending"), true},
      {DomainError::storage("something DUPLICATE somewhere"), true},
      {DomainError::storage("UNIQUE constraint failed: currencies.code"), false},
      {DomainError::storage("CHECK constraint failed: month BETWEEN 1 AND 12"), false},
      {DomainError::storage("near \"CREAT\": syntax error"), false},
      {DomainError::storage("attempt to write a readonly database"), false},
      {DomainError::storage("pool timed out while waiting for an open connection"), false},
      // Errors that are not the database's own are tested by their display text.
      {DomainError::validation("duplicate entry"), true},
      {DomainError::not_found("table", "t1"), false},
      {DomainError::not_found("table", "no such table"), true},  // "Not found: table with id …"
      {DomainError::internal("no such index here"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(is_already_applied_error(c.error), c.applied);
  }
}

TEST(Migrate, FreshDatabaseGetsEveryStatementWithoutFailure) {
  StorageLog log;
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  auto report = migrate(*db);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->skipped, 0u);
  EXPECT_EQ(report->executed, 367u);
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());  // every tenant trigger is there
  EXPECT_FALSE(log.contains("Migration statement skipped"));
}

TEST(Migrate, RepeatedStartChangesNothing) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  ASSERT_TRUE(migrate(*db));

  // A small company in use: the data statements must find it and leave it be.
  exec(*db,
       "INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), "
       "('acme', 'Acme BV')");
  exec(*db,
       "INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
       "('u1', 'anna', 'x', 'Anna', 'Boekhouder')");
  exec(*db, "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'acme')");
  exec(*db,
       "INSERT INTO groups (id, company_id, name, is_system) VALUES "
       "('g1', 'acme', 'Boekhouder', 1)");
  exec(*db,
       "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '1100', 'Bank', 'Balance'), ('acme', '8000', 'Omzet', 'ProfitLoss')");
  exec(*db,
       "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
       "('acme', 'BANK', 'Bank', 'Bank')");
  exec(*db,
       "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
       "fiscal_year, date) VALUES ('acme', 1, 'BANK', 'Verkoop', 1, 2025, '2025-01-15')");
  exec(*db,
       "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
       "effective_date, description, amount, debit_credit) VALUES "
       "('acme', 1, 1, '1100', '2025-01-15', 'Verkoop', '121.00', 'Debit'), "
       "('acme', 1, 2, '8000', '2025-01-15', 'Verkoop', '121.00', 'Credit')");
  exec(*db,
       "INSERT INTO settings (company_id, key, value) VALUES "
       "('default', 'easy_vat_url', 'https://example.test/mine')");
  exec(*db,
       "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES "
       "('9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', 'u1', "
       "'2099-01-01T00:00:00+00:00')");
  exec(*db,
       "INSERT INTO annual_report_sections (company_id, parent, label) VALUES "
       "('acme', 'pl_revenue', 'Netto-omzet')");
  exec(*db,
       "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
       "VALUES (1, 'acme', '8000')");

  // The next start adds what the data statements give new companies...
  ASSERT_TRUE(migrate(*db));
  const std::string before = dump(*db);

  // ...and the start after that changes nothing at all.
  StorageLog log;
  auto report = migrate(*db);
  ASSERT_TRUE(report);
  EXPECT_GT(report->skipped, 0u);
  // The two membership statements of the role conversion and the two seeds of
  // the account rules are passed over.
  EXPECT_EQ(report->executed + report->skipped, 367u - 4u);
  EXPECT_EQ(dump(*db), before);
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
  const auto debug = log.at(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Migration statement skipped (already applied): duplicate column name: "
                      "currency"),
            debug.end());
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
    return m.starts_with("Migration statement skipped (already applied): no such column: ") &&
           m.ends_with("approver_role");
  }));
}

TEST(Migrate, ADeletedBuiltInAccountRuleStaysDeletedAcrossStarts) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  ASSERT_TRUE(migrate(*db));
  auto count = [&](std::string_view table) {
    auto row = db->query_one(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    return row && *row ? (**row).int64(0) : -1;
  };
  EXPECT_EQ(count("account_suggestion_rules"), 35);
  EXPECT_EQ(count("account_exclusion_rules"), 8);
  exec(*db, "DELETE FROM account_suggestion_rules WHERE prefix = '44'");
  exec(*db, "DELETE FROM account_exclusion_rules WHERE pattern = '999'");
  ASSERT_TRUE(migrate(*db));
  EXPECT_EQ(count("account_suggestion_rules"), 34);
  EXPECT_EQ(count("account_exclusion_rules"), 7);
}

// Mail received by every road before the one UTC form: each row names the
// same instant afterwards, in the form the inbox orders by.
TEST(Migrate, MailboxReceivedAtIsRewrittenToOneUtcForm) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 71);
  exec(*db, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-12 10:00:00", "2024-03-12T10:00:00+00:00"},        // a capture
      {"2025-04-01T10:00:00+02:00", "2025-04-01T08:00:00+00:00"},  // the header's own offset
      {"2025-01-01T00:30:00-01:00", "2025-01-01T01:30:00+00:00"},
      {"2025-04-01T08:00:00Z", "2025-04-01T08:00:00+00:00"},
      {"2025-04-01T08:00:00.250+00:00", "2025-04-01T08:00:00.250+00:00"},  // already UTC
      {"", ""},                                                            // no time: left alone
  };
  std::int64_t uid = 0;
  for (const auto& [stored, _] : cases) {
    exec(*db, "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('acme', " +
                  std::to_string(++uid) + ", '" + stored + "')");
  }
  exec(*db, statement_of(71, 0));
  uid = 0;
  for (const auto& [stored, rewritten] : cases) {
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM mailbox_messages WHERE imap_uid = " +
                             std::to_string(++uid) + " AND received_at = '" + rewritten + "'"),
              1)
        << stored;
  }
}

// A statement that fails otherwise than as "already applied" ends the run
// and undoes it whole: no start goes on with a schema without it.
TEST(Migrate, ARealFailureRollsBackTheWholeUpdateAndIsLoggedCutAt200Characters) {
  StorageLog log;
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  // A database in which the currency seed cannot be written.
  exec(*db,
       "CREATE TABLE currencies (code TEXT PRIMARY KEY, name TEXT NOT NULL, "
       "symbol TEXT NOT NULL DEFAULT '', decimals INTEGER NOT NULL DEFAULT 2, "
       "active INTEGER NOT NULL DEFAULT 1)");
  ASSERT_TRUE(
      db->exec_script("CREATE TRIGGER frozen BEFORE INSERT ON currencies BEGIN "
                      "SELECT RAISE(ABORT, 'currencies are frozen'); END;"));
  auto report = migrate(*db);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message,
            "schema script 007 failed, so the schema update was rolled back (the database is as "
            "it was before this start): currencies are frozen");
  EXPECT_FALSE(db->in_transaction());
  // Neither the scripts before it nor those after it left anything.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'companies'"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_settings_company_fk'"),
            0);

  const std::string seed = statement_of(7, 1);
  ASSERT_TRUE(seed.starts_with("INSERT OR IGNORE INTO currencies"));
  const std::string shown = first_chars(seed, 200);
  EXPECT_LT(shown.size(), seed.size());
  EXPECT_GT(shown.size(), 200u);  // "€" and "£" take more than one byte each
  const auto errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::string(kFailedPrefix) + "currencies are frozen\n  statement: " + shown);
}

// While another connection holds the write lock, the update waits for it
// (saying so) and then runs whole; when the lock is not given up within the
// bound, nothing runs at all, statement by statement or otherwise.
TEST(Migrate, WaitsForAWriteLockHeldElsewhereAndRunsWholeOrNotAtAll) {
  StorageLog log;
  TempDir dir;
  const std::string path = dir.file("tallvane.db");
  auto db = open_db(path);
  auto other = open_db(path);
  exec(*other, "BEGIN IMMEDIATE");
  auto refused = migrate(*db, std::chrono::milliseconds(300));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "the schema update waited 0.3 s for the database's write lock, which another connection "
      "holds; nothing was changed"))
      << refused.error().message;
  EXPECT_FALSE(db->in_transaction());
  exec(*other, "ROLLBACK");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master"), 0);
  const auto warnings = log.at(spdlog::level::warn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) {
                            return w.starts_with(
                                "Waiting for the database's write lock to update the schema");
                          }),
            1);

  // Held a while, then given up: the update waits and applies everything.
  exec(*other, "BEGIN IMMEDIATE");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    exec(*other, "COMMIT");
  });
  auto report = migrate(*db, std::chrono::seconds(60));
  holder.join();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'companies'"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM currencies WHERE code = 'EUR'"), 1);
}

// A failure that rolls back the run's transaction (as a full disk does) ends
// the run with an error: what the earlier scripts applied is gone with it, and
// no later statement runs on its own outside the transaction.
TEST(Migrate, AFailureThatRollsBackEndsTheRunAndLeavesTheDatabaseAsItWas) {
  StorageLog log;
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  exec(*db,
       "CREATE TABLE currencies (code TEXT PRIMARY KEY, name TEXT NOT NULL, "
       "symbol TEXT NOT NULL DEFAULT '', decimals INTEGER NOT NULL DEFAULT 2, "
       "active INTEGER NOT NULL DEFAULT 1)");
  ASSERT_TRUE(
      db->exec_script("CREATE TRIGGER full_disk BEFORE INSERT ON currencies BEGIN "
                      "SELECT RAISE(ROLLBACK, 'database or disk is full'); END;"));
  auto report = migrate(*db);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, DomainError::Kind::Storage);
  EXPECT_EQ(report.error().message,
            "schema script 007 failed and rolled back the schema update (the database is as it "
            "was before this start): database or disk is full");
  EXPECT_FALSE(db->in_transaction());
  // Only what was there before: the table and its trigger.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master"), 3);  // with the primary key index
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'companies'"), 0);
  const auto errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Migration statement FAILED and the schema transaction was "
                            "rolled back: database or disk is full"))
      << errors[0];

  // Once the obstacle is gone, the next start applies everything.
  exec(*db, "DROP TRIGGER full_disk");
  auto again = migrate(*db);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'companies'"), 1);
}

TEST(Migrate, AReadOnlyDatabaseIsRefusedWithItsFirstStatement) {
  StorageLog log;
  TempDir dir;
  const std::string path = dir.file("tallvane.db");
  ASSERT_TRUE(open_db(path));  // an empty database file
  OpenFlags read_only;
  read_only.read_only = true;
  auto db = Connection::open(path, read_only);
  ASSERT_TRUE(db) << db.error().display();
  auto report = migrate(**db);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message.find("attempt to write a readonly database"), std::string::npos)
      << report.error().message;
  const auto errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  const std::string first = statement_of(1, 0);
  ASSERT_GT(first.size(), 200u);
  EXPECT_EQ(errors[0],
            std::string(kFailedPrefix) +
                "attempt to write a readonly database\n  statement: " + first.substr(0, 200));
}

TEST(Migrate, ThroughThePool) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("tallvane.db")});
  ASSERT_TRUE(pool);
  auto report = migrate(**pool);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->executed, 367u);
  auto again = migrate(**pool);
  ASSERT_TRUE(again);
}

TEST(Migrate, KeepsValidResetCodesAndRetiresPlainTextOnes) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  ASSERT_TRUE(migrate(*db));
  exec(*db,
       "INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
       "('u1', 'anna', 'x', 'Anna', 'Admin')");
  const std::string hashed = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
  const std::string plain =
      "0b7f2a34-8a9e-4c1f-9d0e-3f5c1b2a7e44-6e1d9c2b-5a4f-4e3d-8c7b-1a2b3c4d5e6f";
  const std::string upper_hex = "2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE";
  for (const auto& token : {hashed, plain, upper_hex}) {
    exec(*db,
         "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES (?1, 'u1', "
         "'2099-01-01T00:00:00+00:00')",
         {token});
  }
  ASSERT_TRUE(migrate(*db));  // the next start
  auto used = [&](const std::string& token) {
    return count(*db, "SELECT used FROM password_reset_tokens WHERE token = ?1", {token});
  };
  EXPECT_EQ(used(hashed), 0);  // a reset mail sent before the restart still works
  EXPECT_EQ(used(plain), 1);
  EXPECT_EQ(used(upper_hex), 1);  // not the form this system writes
}

TEST(Migrate, ConvertsRolesToGroupsOnlyInTheConvertingStart) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 53);  // a database from the role era

  exec(*db,
       "INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), "
       "('acme', 'Acme BV')");
  exec(*db,
       "INSERT INTO groups (id, company_id, name, is_system) VALUES "
       "('acme-admin', 'acme', 'Admin', 1), ('acme-bk', 'acme', 'Boekhouder', 1), "
       "('acme-own', 'acme', 'Eigen', 0), ('def-bk', 'default', 'Boekhouder', 1)");
  exec(*db,
       "INSERT INTO users (id, username, password_hash, display_name, role, active) VALUES "
       "('u1', 'anna', 'x', 'Anna', 'Boekhouder', 1), "
       "('u2', 'bert', 'x', 'Bert', 'Boekhouder', 1), "
       "('u3', 'cor', 'x', 'Cor', 'Admin', 0), "
       "('u4', 'dora', 'x', 'Dora', 'Admin', 1)");
  exec(*db,
       "INSERT INTO user_companies (user_id, company_id) VALUES "
       "('u1', 'acme'), ('u3', 'acme'), ('u4', 'acme')");
  exec(*db,
       "INSERT INTO user_groups (company_id, user_id, group_id) VALUES "
       "('acme', 'u4', 'acme-own')");
  exec(*db,
       "INSERT INTO approval_rules (id, company_id, name, approver_role) VALUES "
       "('r1', 'acme', 'Grote bedragen', 'Admin'), ('r2', 'acme', 'Onbekend', 'Gast')");
  exec(*db,
       "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, "
       "required_role) VALUES ('q1', 'acme', 7, 'r1', 'Boekhouder')");

  auto report = migrate(*db);
  ASSERT_TRUE(report);

  auto groups_of = [&](const std::string& user) {
    return text(*db,
                "SELECT group_concat(company_id || '/' || group_id, ',') FROM "
                "(SELECT * FROM user_groups WHERE user_id = ?1 ORDER BY company_id, group_id)",
                {user});
  };
  EXPECT_EQ(groups_of("u1"), "acme/acme-bk");    // access, no group: the role's group
  EXPECT_EQ(groups_of("u2"), "default/def-bk");  // no access, no group: company default
  EXPECT_EQ(groups_of("u3"), "<null>");          // inactive
  EXPECT_EQ(groups_of("u4"), "acme/acme-own");   // already in a group there
  EXPECT_EQ(text(*db, "SELECT approver_group_id FROM approval_rules WHERE id = 'r1'"),
            "acme-admin");
  EXPECT_EQ(text(*db, "SELECT approver_group_id FROM approval_rules WHERE id = 'r2'"), "<null>");
  EXPECT_EQ(text(*db, "SELECT required_group_id FROM approval_requests WHERE id = 'q1'"),
            "acme-bk");
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('approval_rules') "
                  "WHERE name = 'approver_role'"),
            0);
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('approval_requests') "
                  "WHERE name = 'required_role'"),
            0);

  // An administrator takes Anna out of every group of acme; a restart keeps it so.
  exec(*db, "DELETE FROM user_groups WHERE user_id = 'u1'");
  auto again = migrate(*db);
  ASSERT_TRUE(again);
  EXPECT_EQ(groups_of("u1"), "<null>");
  EXPECT_EQ(groups_of("u2"), "default/def-bk");
}

// A database made before the indexes were trimmed loses the four that others
// serve, keeps the rest, and a later start does not make them again.
TEST(Migrate, TheLineIndexDoublesOfAnOlderDatabaseAreDropped) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 76);
  exec(*db, "CREATE INDEX idx_tl_account_year ON transaction_lines (company_id, account_id)");
  exec(*db, "CREATE INDEX idx_tl_transaction ON transaction_lines (company_id, transaction_id)");
  exec(*db,
       "CREATE INDEX idx_transaction_lines_relation ON transaction_lines (company_id, "
       "relation_id)");
  exec(*db, "CREATE INDEX idx_transactions_journal ON transactions (company_id, journal_id)");
  const std::string indexes =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
      "AND name IN ('idx_tl_account_year', 'idx_tl_transaction', "
      "'idx_transaction_lines_relation', 'idx_transactions_journal', "
      "'idx_transactions_journal_year', 'idx_tl_with_relation_dated') ORDER BY name)";
  for (int start = 0; start < 2; ++start) {
    auto report = migrate(*db);
    ASSERT_TRUE(report);
    auto names = db->query_one(indexes);
    ASSERT_TRUE(names && *names);
    EXPECT_EQ((**names).str(0), "idx_tl_with_relation_dated,idx_transactions_journal_year")
        << "start " << start;
  }
}

// A database made before the second trim loses the relation-history and
// line-date indexes and its dated relation index over every line; a dated
// index over the lines with a relation serves their reads, and a later start
// does not make the old ones again.
TEST(Migrate, TheLineIndexesOfAnOlderDatabaseAreTrimmedAgain) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 84);
  exec(*db,
       "CREATE INDEX IF NOT EXISTS idx_tl_relation_history ON transaction_lines (company_id, "
       "relation_id, account_id, debit_credit, transaction_id, amount)");
  exec(*db,
       "CREATE INDEX IF NOT EXISTS idx_transaction_lines_date ON transaction_lines (company_id, "
       "effective_date)");
  exec(*db,
       "CREATE INDEX IF NOT EXISTS idx_tl_relation_dated ON transaction_lines (company_id, "
       "relation_id, booking_date, account_id, debit_credit, transaction_id, amount)");
  exec(*db,
       "CREATE INDEX IF NOT EXISTS idx_tl_relation_invoice ON transaction_lines (company_id, "
       "relation_id, invoice_ref) WHERE invoice_ref IS NOT NULL");
  const std::string indexes =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
      "AND name IN ('idx_tl_relation_history', 'idx_transaction_lines_date', "
      "'idx_tl_relation_dated', 'idx_tl_relation_invoice', 'idx_tl_with_relation_dated', "
      "'idx_tl_invoice_ref', 'idx_transactions_id_date') ORDER BY name)";
  for (int start = 0; start < 2; ++start) {
    auto report = migrate(*db);
    ASSERT_TRUE(report);
    auto names = db->query_one(indexes);
    ASSERT_TRUE(names && *names);
    EXPECT_EQ((**names).str(0),
              "idx_tl_invoice_ref,idx_tl_with_relation_dated,idx_transactions_id_date")
        << "start " << start;
  }
  exec(*db, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  exec(*db,
       "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
       "fiscal_year, date) VALUES ('acme', 1, 'MEM', 'x', 1, 2025, '2025-01-05')");
  exec(*db,
       "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
       "effective_date, description, amount, debit_credit, relation_id) VALUES "
       "('acme', 1, 1, '1300', '2025-01-05', 'a', '121.00', 'Debit', 'R1'), "
       "('acme', 1, 2, '8000', '2025-01-05', 'b', '100.00', 'Credit', NULL), "
       "('acme', 1, 3, '1600', '2025-01-05', 'c', '21.00', 'Credit', NULL)");
  auto entries = db->query_one(
      "SELECT COUNT(*) FROM transaction_lines INDEXED BY idx_tl_with_relation_dated WHERE "
      "company_id = 'acme' AND relation_id IS NOT NULL");
  ASSERT_TRUE(entries && *entries);
  EXPECT_EQ((**entries).int64(0), 1);
  // The reads that used the dropped indexes still seek an index: may a
  // relation be deleted and its amounts on an account and side in a date
  // window (the relation's lines, in the index alone), and the same invoice
  // of a relation booked before (the invoice number, or on statistics that
  // know no lines yet the relation's lines).
  struct PlanCase {
    std::string sql;
    std::vector<Value> params;
    std::string seek;
  };
  const std::vector<PlanCase> cases = {
      {"SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND relation_id = ?2",
       {std::string("acme"), std::string("R1")},
       "COVERING INDEX idx_tl_with_relation_dated (company_id=? AND relation_id=?)"},
      {"SELECT l.amount FROM transaction_lines l WHERE l.company_id = ?1 AND l.relation_id = ?5 "
       "AND l.booking_date BETWEEN ?2 AND ?3 AND l.account_id = ?4 AND l.debit_credit = ?6 "
       "ORDER BY l.booking_date ASC, l.transaction_id ASC, l.amount ASC",
       {std::string("acme"), std::string("2024-07-01"), std::string("2024-12-31"),
        std::string("1300"), std::string("R1"), std::string("Debit")},
       "COVERING INDEX idx_tl_with_relation_dated (company_id=? AND relation_id=? AND "
       "booking_date>? AND booking_date<?)"},
      {"SELECT l.transaction_id FROM transaction_lines l WHERE l.company_id = ?1 AND "
       "l.relation_id = ?2 AND l.invoice_ref = ?3",
       {std::string("acme"), std::string("R1"), std::string("F1")},
       "SEARCH l USING INDEX idx_tl_"},
  };
  for (const PlanCase& c : cases) {
    auto plan = db->query("EXPLAIN QUERY PLAN " + c.sql, c.params);
    ASSERT_TRUE(plan) << c.sql;
    ASSERT_FALSE(plan->empty());
    EXPECT_NE((*plan)[0].str("detail").find(c.seek), std::string::npos) << c.sql << "\n"
                                                                        << (*plan)[0].str("detail");
  }
}

// Each statement's query plan (with `params`) names the index seek given
// beside it.
template <class Db>
void expect_plans_seek(Db& db, const std::vector<Value>& params,
                       const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [sql, seek] : cases) {
    auto plan = db.query("EXPLAIN QUERY PLAN " + sql, params);
    ASSERT_TRUE(plan) << sql;
    ASSERT_FALSE(plan->empty());
    std::string details;
    for (const auto& row : *plan) details += row.str("detail") + "\n";
    EXPECT_NE(details.find(seek), std::string::npos) << sql << "\n" << details;
  }
}

// A database made before the month indexes of the margin goods gains them,
// and a month's two reads of its goods find them in an index alone.
TEST(Migrate, TheMarginGoodsOfAMonthAreReadFromTheirIndexes) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 107);
  for (int start = 0; start < 2; ++start) {
    auto report = migrate(*db);
    ASSERT_TRUE(report);
  }
  const std::vector<Value> month{std::string("acme"), std::string("2024-03-01"),
                                 std::string("2024-03-31")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT purchase_price FROM margin_goods WHERE company_id = ?1 AND purchase_date >= ?2 "
       "AND purchase_date <= ?3",
       "COVERING INDEX idx_margin_goods_purchase (company_id=? AND purchase_date>? AND "
       "purchase_date<?)"},
      {"SELECT sale_price FROM margin_goods WHERE company_id = ?1 AND status = 'sold' AND "
       "sale_date >= ?2 AND sale_date <= ?3",
       "COVERING INDEX idx_margin_goods_status_sale (company_id=? AND status=? AND sale_date>? "
       "AND sale_date<?)"},
  };
  expect_plans_seek(*db, month, cases);
}

// A database made before the recap's indexes gains them, and the recap's
// counts since a reader's last visit seek them instead of reading every
// booking, bank line or mail of the company.
TEST(Migrate, TheRecapsCountsSinceALastVisitSeekAnIndex) {
  TempDir dir;
  auto db = open_db(dir.file("tallvane.db"));
  apply_scripts_before(*db, 118);
  for (int start = 0; start < 2; ++start) {
    auto report = migrate(*db);
    ASSERT_TRUE(report);
  }
  const std::vector<Value> since{std::string("acme"), std::string("2025-06-01 10:00:00")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT COUNT(*) FROM transactions t JOIN journals j ON j.company_id = t.company_id AND "
       "j.id = t.journal_id WHERE t.company_id = ?1 AND t.created_at > ?2 AND j.journal_type <> "
       "'Bank'",
       "COVERING INDEX idx_transactions_created (company_id=? AND created_at>?)"},
      {"SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND imported_at > ?2",
       "COVERING INDEX idx_bank_staging_imported (company_id=? AND imported_at>?)"},
      {"SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND created_at > ?2",
       "COVERING INDEX idx_mailbox_created (company_id=? AND created_at>?)"},
  };
  expect_plans_seek(*db, since, cases);
}

// A database of the previous release, with the guards its start made and a
// stopped long write of a company whose year starts in April, started in
// the update's own transaction or in a caller's: the update runs whole (its
// filing mark converted with its days), and the guard refuses that
// company's writes again after it.
TEST(Migrate, RunsWholeBesideARegisteredLongWriteWhoseGuardStandsAfter) {
  for (const bool callers_tx : {false, true}) {
    SCOPED_TRACE(callers_tx ? "in the caller's transaction" : "in its own transaction");
    TempDir dir;
    auto db = open_db(dir.file("tallvane.db"));
    apply_scripts_before(*db, 115);
    exec(*db, "BEGIN IMMEDIATE");
    ASSERT_TRUE(ensure_long_write_guards(*db));
    exec(*db, "COMMIT");
    exec(*db, "INSERT INTO companies (id, name) VALUES ('april', 'April BV')");
    exec(*db,
         "INSERT INTO settings (company_id, key, value) VALUES ('april', "
         "'fiscal_year_start_month', '4')");
    exec(*db,
         "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, "
         "filed_at) VALUES ('april', 2025, 'quarter', 1, '2025-07-20 10:00:00')");
    exec(*db,
         "INSERT INTO long_writes (id, company, kind, stopped) VALUES ('lw-1', 'april', "
         "'csv_import_relations', 'a row changed')");
    StorageLog log;
    if (callers_tx) exec(*db, "BEGIN IMMEDIATE");
    auto report = migrate(*db);
    ASSERT_TRUE(report) << report.error().display();
    if (callers_tx) {
      EXPECT_TRUE(db->in_transaction());
      exec(*db, "COMMIT");
    }
    EXPECT_EQ(text(*db,
                   "SELECT fiscal_year || '/' || period_type || '/' || period_number || '=' || "
                   "period_start || '..' || period_end FROM vat_return_status"),
              "2025/quarter/2=2025-04-01..2025-06-30");
    EXPECT_FALSE(log.contains("left out"));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM long_writes WHERE writing = 0"), 1);
    auto refused = db->execute(
        "UPDATE settings SET value = '1' WHERE company_id = 'april' AND key = "
        "'fiscal_year_start_month'");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_long_write_refusal(refused.error())) << refused.error().display();
  }
}

}  // namespace
}  // namespace tallvane::storage
