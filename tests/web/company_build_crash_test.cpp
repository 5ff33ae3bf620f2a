// A server killed outright while a long writer works in slices: a scenario
// being copied and a company being purged, each stopped by kill -9 once a
// second, read-only connection sees part of its slices committed. After a
// restart nothing half-built is left: no row of the scenario that was being
// made, and the purged company gone whole; the parent's books are untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <future>
#include <map>
#include <thread>

#include "core/json.hpp"
#include "storage/company_build.hpp"
#include "storage/db.hpp"
#include "storage/sql_identifier.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/server_folder.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCrashBookings = 60000;  // two lines each

// Reads the database file beside the running server without ever writing it.
class ReadOnlyPeek {
 public:
  explicit ReadOnlyPeek(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 2000);
  }
  ~ReadOnlyPeek() { sqlite3_close(db_); }
  ReadOnlyPeek(const ReadOnlyPeek&) = delete;
  ReadOnlyPeek& operator=(const ReadOnlyPeek&) = delete;

  // The first column of the first row as text; empty when there is none.
  std::string text(const char* sql) const {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return out;
    }
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class CompanyBuildCrashTest : public testing::ServerFolderTest {
 protected:
  void SetUp() override {
    ServerFolderTest::SetUp();
    // First start: the server makes, migrates and seeds its database.
    {
      auto first = serve();
      ASSERT_TRUE(first) << "no start";
      ASSERT_EQ(first->stop(), 0) << first->log() << first->standard_error();
    }
    // A large administration and an installation administrator; the lines
    // carry their booking's date already, so no trigger rewrites each one.
    auto conn = open_db();
    ASSERT_TRUE(conn->exec_script(
        "BEGIN;"
        "INSERT INTO companies (id, name) VALUES ('groot', 'Groot BV');"
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('groot', 'MEM', 'Memoriaal', 'Memorial');"
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('groot', '1000', 'Kas', 'Balance'), ('groot', '8000', 'Omzet', 'ProfitLoss');"
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " + std::to_string(kCrashBookings) +
        ") SELECT 'groot', i, 'MEM', 'Boeking ' || i, 1 + i % 12, 2025, "
        "date('2025-01-01', '+' || (i % 365) || ' days') FROM n;"
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, booking_date) "
        "SELECT 'groot', id, 1, '1000', date, 'Kas', '12.50', 'Debit', date FROM transactions "
        "WHERE company_id = 'groot' UNION ALL "
        "SELECT 'groot', id, 2, '8000', date, 'Omzet', '12.50', 'Credit', date FROM transactions "
        "WHERE company_id = 'groot';"
        "COMMIT;"))
        << "books";
    token_ = testing::add_admin_session(*conn);
    groot_before_ = company_rows(*conn, "groot");
    ASSERT_EQ(groot_before_["transaction_lines"], 2 * kCrashBookings);
  }

  // The company's rows in every table with a company_id, by table (tables
  // without rows of it left out), and its companies row as "companies".
  static std::map<std::string, std::int64_t> company_rows(storage::Connection& conn,
                                                          const std::string& id) {
    std::map<std::string, std::int64_t> out;
    auto tables = storage::company_scoped_tables(conn);
    EXPECT_TRUE(tables) << tables.error().display();
    if (!tables) return out;
    tables->push_back("companies");
    for (const std::string& table : *tables) {
      auto row = conn.query_one("SELECT COUNT(*) FROM " + storage::quote_identifier(table) +
                                    " WHERE " + (table == "companies" ? "id" : "company_id") +
                                    " = ?1",
                                {id});
      EXPECT_TRUE(row) << table;
      if (row && *row && (**row).int64(0) != 0) out[table] = (**row).int64(0);
    }
    return out;
  }

  // Starts the server, sends the request and kills the server outright once
  // `mid_write` (read through a read-only connection) holds, i.e. while
  // slices of the writer are committed and more are to come. Returns the
  // text `subject` read at that moment.
  std::string kill_during(const std::string& method, const std::string& target,
                          const std::string& body, const char* mid_write, const char* subject) {
    auto server = serve();
    if (!server) return "";
    ReadOnlyPeek peek(db_file_);
    auto request = std::async(std::launch::async, [&] {
      return testing::http_request(
          port_, method, target,
          {{"x-session-id", token_}, {"content-type", "application/json"}}, body);
    });
    bool caught = false;
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!caught && std::chrono::steady_clock::now() < give_up) {
      if (peek.text(mid_write) == "1") {
        seen = peek.text(subject);
        caught = true;
        break;
      }
      if (request.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    }
    EXPECT_EQ(::kill(server->pid(), SIGKILL), 0);
    server->wait_exit();
    const testing::HttpAnswer answer = request.get();
    EXPECT_TRUE(caught) << "the kill must land between two slices; answer " << answer.status
                        << " " << answer.body << server->new_log() << server->standard_error();
    return seen;
  }

  // Restarts the server, which sweeps what the killed writer left of `id`.
  void restart_and_sweep(const std::string& what, const std::string& id) {
    auto restarted = serve();
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(restarted->wait_for_log("Recovery at start-up finished")) << restarted->new_log();
    // In the whole log: a start given up for its port may have swept first.
    EXPECT_NE(restarted->log().find("Removed the unfinished " + what + " of company '" + id + "'"),
              std::string::npos)
        << restarted->new_log();
    ASSERT_EQ(restarted->stop(), 0);
  }

  std::string token_;
  std::map<std::string, std::int64_t> groot_before_;
};

TEST_F(CompanyBuildCrashTest, KillDuringAScenarioCopyLeavesNoRowOfTheScenario) {
  const std::string scenario = kill_during(
      "POST", "/api/v1/scenarios", R"({"company_id":"groot","label":"Crash"})",
      "SELECT 1 FROM company_builds b WHERE b.kind = 'build' AND EXISTS (SELECT 1 FROM "
      "transactions t WHERE t.company_id = b.id)",
      "SELECT id FROM company_builds WHERE kind = 'build'");
  ASSERT_TRUE(scenario.starts_with("groot__scn_")) << scenario;
  {
    auto conn = open_db();
    EXPECT_FALSE(company_rows(*conn, scenario).empty()) << "the kill left rows to sweep";
  }
  restart_and_sweep("build", scenario);
  auto conn = open_db();
  EXPECT_EQ(company_rows(*conn, scenario), (std::map<std::string, std::int64_t>{}));
  // The parent's books as they were (the start seeds its groups and
  // settings besides).
  const std::map<std::string, std::int64_t> groot_after = company_rows(*conn, "groot");
  for (const auto& [table, rows] : groot_before_) {
    EXPECT_EQ(groot_after.contains(table) ? groot_after.at(table) : 0, rows) << table;
  }
  auto builds = conn->query_one("SELECT COUNT(*) FROM company_builds");
  ASSERT_TRUE(builds && *builds);
  EXPECT_EQ((**builds).int64(0), 0);
}

TEST_F(CompanyBuildCrashTest, KillDuringAPurgeLeavesTheCompanyGoneWhole) {
  // Some of the lines removed, others still there.
  const std::string mid_write =
      "SELECT 1 FROM company_builds b WHERE b.id = 'groot' AND b.kind = 'removal' AND (SELECT "
      "COUNT(*) FROM transaction_lines l WHERE l.company_id = 'groot') BETWEEN 1 AND " +
      std::to_string(2 * kCrashBookings - 1);
  const std::string lines =
      kill_during("POST", "/api/v1/companies/purge?company_id=groot&confirm=YES", "",
                  mid_write.c_str(),
                  "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot'");
  ASSERT_FALSE(lines.empty());
  restart_and_sweep("removal", "groot");
  auto conn = open_db();
  EXPECT_EQ(company_rows(*conn, "groot"), (std::map<std::string, std::int64_t>{}));
  auto builds = conn->query_one("SELECT COUNT(*) FROM company_builds");
  ASSERT_TRUE(builds && *builds);
  EXPECT_EQ((**builds).int64(0), 0);
  auto kept = conn->query_one("SELECT COUNT(*) FROM companies WHERE id = 'default'");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept).int64(0), 1);
}

}  // namespace
}  // namespace tallvane::web
