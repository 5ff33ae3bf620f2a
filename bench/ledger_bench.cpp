// Booking throughput and the trial-balance fold, each against a plain baseline
// measured in the same run.
//
// 1. 100,000 balanced bookings of 3 lines through journal::create_transaction
//    (validation, the period test and sequence numbering in one BEGIN
//    IMMEDIATE transaction per booking) into a WAL database, against the same
//    rows written by plain prepared INSERT statements (sqlite3 C API, one
//    transaction per booking) into a second database with the same schema.
//    Goal: at least 60% of the plain rate.
// 2. journal::trial_balance over those 300,000 lines (exact decimals) against
//    the equivalent single SELECT ... GROUP BY run through the C API (floating
//    sums inside SQLite). Goal: within 1.5x.
//
// Both databases use synchronous=NORMAL, as WAL deployments usually do, so
// the figures measure the code path rather than the disk's flush time.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "journal/balances.hpp"
#include "journal/journal_service.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/migrate.hpp"
#include "storage/periods_repo.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tallvane::core::Date;
using tallvane::core::Decimal;
namespace storage = tallvane::storage;
namespace journal = tallvane::journal;

constexpr int kBookings = 100'000;
// Smallest accepted service rate divided by the plain rate, so higher is better. kFoldGoal below
// works the other way: it is the largest accepted fold time divided by the SQL time.
constexpr double kInsertGoal = 0.60;
constexpr double kFoldGoal = 1.5;
constexpr int kFoldRuns = 5;
constexpr const char* kCompany = "default";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Since this never returns, check comes back only when its result tests true, and callers
// dereference that result on the next line without a second test.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ledger_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
}

// Booking i: revenue with VAT, spread over the twelve months of 2024.
struct BookingValues {
  std::string date;
  std::uint8_t period;
  std::string description;
  Decimal net;
  Decimal vat;
  Decimal gross;
};

// Depends on i alone, so both insert functions produce the same bookings without sharing a list.
// Gross is computed as net plus VAT, which keeps each booking balanced: i = 0 gives 10.00 net,
// 2.10 VAT and 12.10 gross.
BookingValues values_of(int i) {
  BookingValues v;
  const unsigned month = static_cast<unsigned>(i % 12) + 1;
  // Days stop at 28 so that the date exists in every month, February included. Booking 27 falls on
  // 2024-04-28 and booking 28 on 2024-05-01.
  const unsigned day = static_cast<unsigned>(i % 28) + 1;
  v.date = fmt::format("2024-{:02}-{:02}", month, day);
  v.period = static_cast<std::uint8_t>(month);
  v.description = fmt::format("Factuur {}", i);
  // Net amounts run from 10.00 up to 100,000.00 at i = 99,990, then start again at 10.00. The
  // cents are a multiple of 100, so the integer division in the 21% VAT below is exact and needs
  // no rounding.
  const std::uint64_t cents = static_cast<std::uint64_t>(i % 99'991) * 100 + 1'000;
  v.net = *Decimal::from_parts(false, cents, 2);
  v.vat = *Decimal::from_parts(false, cents * 21 / 100, 2);
  v.gross = *v.net.checked_add(v.vat);
  return v;
}

// Prepares both databases with the same steps, so schema, company, accounts, journal and periods
// are equal before the timing starts. Any failing step ends the program. The connection used here
// is released on return, while the caller keeps the pool.
std::shared_ptr<storage::Pool> open_database(const std::filesystem::path& path) {
  storage::PoolOptions opts;
  opts.path = path.string();
  auto pool = storage::Pool::open(opts);
  check(pool, "open");
  auto conn = (*pool)->acquire();
  check(conn, "acquire");
  check(storage::migrate(**conn), "migrate");
  check(storage::ensure_company(**conn, kCompany, "Mijn Administratie"), "company");
  // These are the three accounts the bookings use, so they must match the account ids in both
  // insert functions. The id also serves as the account name.
  for (const auto& [id, type] : {std::pair{"1300", storage::AccountType::Balance},
                                 std::pair{"1520", storage::AccountType::Balance},
                                 std::pair{"8000", storage::AccountType::ProfitLoss}}) {
    check(storage::insert_ledger_account(**conn, {kCompany, id, id, type, {}, {}}), "account");
  }
  check(storage::insert_journal(**conn, {kCompany, "VERK", "Verkoop", storage::JournalType::Sales}),
        "journal");
  // Covers the year in which every date from values_of lies; the service tests the period of each
  // booking.
  check(storage::ensure_fiscal_periods(**conn, kCompany, 2024), "periods");
  return *pool;
}

// Runs all bookings over one connection and returns the elapsed seconds. Generating the values and
// filling the Transaction are part of the time; insert_plain likewise generates its values inside
// its timed loop.
double insert_through_service(storage::Connection& conn) {
  const auto start = Clock::now();
  for (int i = 0; i < kBookings; ++i) {
    const BookingValues v = values_of(i);
    storage::Transaction t;
    t.company_id = kCompany;
    t.journal_id = "VERK";
    t.description = v.description;
    t.period_number = v.period;
    t.fiscal_year = 2024;
    t.date = *Date::parse(v.date);
    // Captures t and v by reference and reads t.date when called, so the date has to be set before
    // the first line is built.
    const auto line = [&](std::int64_t nr, const char* account, Decimal amount,
                          storage::DebitCredit side) {
      storage::TransactionLine l;
      l.line_nr = nr;
      l.account_id = account;
      l.effective_date = t.date;
      l.description = v.description;
      l.amount = amount;
      l.debit_credit = side;
      return l;
    };
    // The gross debit equals the two credits together, for example 12.10 against 10.00 and 2.10.
    // Account order and line numbers are the same as in insert_plain.
    t.lines = {line(1, "1300", v.gross, storage::DebitCredit::Debit),
               line(2, "8000", v.net, storage::DebitCredit::Credit),
               line(3, "1520", v.vat, storage::DebitCredit::Credit)};
    check(journal::create_transaction(conn, t), "create_transaction");
  }
  return seconds_since(start);
}

// Owns one prepared statement for its whole life and is reused through bind and run. Copying is
// deleted because two owners would finalize the same handle. It must be destroyed before its
// connection closes. Parameter numbers start at 1.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers depend on this, as they
  // pass temporaries such as the result of to_string() that are gone before the statement runs.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void null(int i) { sqlite3_bind_null(stmt_, i); }
  void run(sqlite3* db) {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) die(sqlite3_errmsg(db));
    // The reset makes the statement ready for new bindings, which SQLite refuses on a statement
    // that has been stepped but not reset. It leaves the old bindings in place, so callers bind
    // every parameter again for each row.
    sqlite3_reset(stmt_);
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

double insert_plain(sqlite3* db) {
  // All four statements are prepared before the clock starts and reused for every booking, so the
  // baseline pays for binding, stepping and committing but not for parsing SQL.
  Stmt begin(db, "BEGIN");
  Stmt commit(db, "COMMIT");
  Stmt header(db,
              "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
              "fiscal_year, date, currency, exchange_rate, reverses_id) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  Stmt line(db,
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
            "doc_ref, effective_date, description, amount, debit_credit, relation_id, "
            "invoice_ref, base_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  const std::string company = kCompany;
  const auto start = Clock::now();
  for (int i = 0; i < kBookings; ++i) {
    const BookingValues v = values_of(i);
    // Ids are simply counted from 1, and the same id goes into the header and its three lines to
    // tie them together.
    const std::int64_t id = i + 1;
    begin.run(db);
    header.text(1, company);
    header.integer(2, id);
    header.text(3, "VERK");
    header.text(4, v.description);
    header.integer(5, v.period);
    header.integer(6, 2024);
    header.text(7, v.date);
    header.text(8, "EUR");
    header.null(9);
    header.null(10);
    header.run(db);
    // The amounts are pointers into v, which lives until the end of this iteration, so no Decimal
    // is copied.
    const struct {
      const char* account;
      const Decimal* amount;
      const char* side;
    } lines[] = {
        {"1300", &v.gross, "Debit"}, {"8000", &v.net, "Credit"}, {"1520", &v.vat, "Credit"}};
    for (int n = 0; n < 3; ++n) {
      line.text(1, company);
      line.integer(2, id);
      line.integer(3, n + 1);
      line.text(4, lines[n].account);
      line.null(5);
      line.text(6, v.date);
      line.text(7, v.description);
      line.text(8, lines[n].amount->to_string());
      line.text(9, lines[n].side);
      line.null(10);
      line.null(11);
      line.null(12);
      line.run(db);
    }
    commit.run(db);
  }
  return seconds_since(start);
}

// SQLite keeps this setting per connection, not in the database file, so run applies it to each of
// the two connections that do the inserts.
void set_normal_sync(sqlite3* db) {
  if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
}

// The GROUP BY baseline on its own connection; returns seconds and rows.
double group_by_once(const std::filesystem::path& path, std::size_t& rows) {
  sqlite3* db = nullptr;
  // Opening and closing fall outside the timed part; preparing the query falls inside it.
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die("open for GROUP BY");
  }
  const auto start = Clock::now();
  {
    // The inner block finalizes the statement before sqlite3_close, which would otherwise refuse
    // with SQLITE_BUSY and leave the connection open.
    Stmt q(db,
           "SELECT tl.account_id, "
           "SUM(CASE WHEN tl.debit_credit = 'Debit' THEN CAST(COALESCE(tl.base_amount, tl.amount) "
           "AS REAL) ELSE 0 END), "
           "SUM(CASE WHEN tl.debit_credit = 'Credit' THEN CAST(COALESCE(tl.base_amount, tl.amount) "
           "AS REAL) ELSE 0 END) "
           "FROM transaction_lines tl "
           "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
           "WHERE tl.company_id = 'default' AND t.fiscal_year = 2024 AND t.is_posted = 1 "
           "GROUP BY tl.account_id");
    // Rows are counted but their columns are not read; stepping through them is enough to make
    // SQLite compute the sums.
    rows = 0;
    while (sqlite3_step(q.get()) == SQLITE_ROW) ++rows;
  }
  const double s = seconds_since(start);
  sqlite3_close(db);
  return s;
}

// Runs both measurements; the pools close before the folder is removed.
void run(const std::filesystem::path& dir) {
  const auto service_path = dir / "service.db";
  auto service_pool = open_database(service_path);
  auto plain_pool = open_database(dir / "plain.db");
  // Declared after the pools, so the connections go back before their pools are destroyed.
  auto service_conn = service_pool->acquire();
  check(service_conn, "acquire");
  set_normal_sync((*service_conn)->raw());
  auto plain_conn = plain_pool->acquire();
  check(plain_conn, "acquire");
  set_normal_sync((*plain_conn)->raw());

  std::printf("Inserting %d bookings of 3 lines each way...\n", kBookings);
  const double plain_s = insert_plain((*plain_conn)->raw());
  const double service_s = insert_through_service(**service_conn);
  const double plain_rate = kBookings / plain_s;
  const double service_rate = kBookings / service_s;
  // Equals plain_s / service_s, as both sides do the same number of bookings. With 2 s plain and 3
  // s through the service it is 0.67, above the goal of 0.60.
  const double insert_ratio = service_rate / plain_rate;
  std::printf("  plain prepared INSERTs : %9.0f bookings/s (%.2f s)\n", plain_rate, plain_s);
  std::printf("  create_transaction     : %9.0f bookings/s (%.2f s)\n", service_rate, service_s);
  tallvane::bench::goal_at_least("create_transaction / plain INSERTs", insert_ratio, kInsertGoal,
                                 2, "x");

  // Trial balance: best of several runs each, caches warm.
  double fold_best = 1e9;
  double sql_best = 1e9;
  std::size_t accounts = 0;
  std::size_t sql_rows = 0;
  // Fold and query take turns on the same file, so a slow moment of the machine is less likely to
  // hit just one of them. The minimum of each is kept.
  for (int run = 0; run < kFoldRuns; ++run) {
    const auto start = Clock::now();
    auto tb = journal::trial_balance(**service_conn, kCompany, 2024);
    // The time is taken before check looks at the result, so the error test is not measured.
    fold_best = std::min(fold_best, seconds_since(start));
    check(tb, "trial_balance");
    accounts = tb->size();
    sql_best = std::min(sql_best, group_by_once(service_path, sql_rows));
  }
  // A ratio of times, so lower is better: 120 ms against 100 ms gives 1.20.
  const double fold_ratio = fold_best / sql_best;
  std::printf("Trial balance over %d lines (%zu accounts; GROUP BY gave %zu rows):\n",
              3 * kBookings, accounts, sql_rows);
  std::printf("  SELECT ... GROUP BY    : %8.1f ms\n", sql_best * 1000);
  std::printf("  trial_balance fold     : %8.1f ms\n", fold_best * 1000);
  tallvane::bench::goal_at_most("trial balance fold / GROUP BY", fold_ratio, kFoldGoal, 2, "x");
}

}  // namespace

int main() {
  // The random UUID gives each run its own folder, so runs at the same moment do not share
  // databases.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tallvane-ledger-bench-" + tallvane::core::new_uuid_v4_simple());
  std::filesystem::create_directories(dir);
  run(dir);
  std::error_code ec;
  // The error_code overload does not throw, so a failed removal does not change the exit status.
  std::filesystem::remove_all(dir, ec);
  return tallvane::bench::goals_exit_status();
}
