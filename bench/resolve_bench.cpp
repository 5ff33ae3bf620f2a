// Whether an administrator's resolve of a large stopped long write stops
// other companies' writers. Company `bulk` holds 220,000 bookings of three
// lines; a bulk move of its 8010 lines to 8000 is stopped (as by a crash)
// once 400,000 lines are moved, one moved line is changed behind the guard
// by another write, and the sweep leaves the write stopped. Twelve bookers
// then book in three other companies through the booking service (each on
// its own pooled connection, one booking after the other): alone for 10 s,
// then while storage::resolve_stopped_long_write finishes the stopped move,
// then alone again for 10 s. Each alone window follows a full checkpoint
// of the log and 2 s of warming up, so both start from the same state; their
// bookings are pooled into one baseline, so a lull or a burst of another
// process's load in one window does not decide it. Prints the resolve's
// time and what it set back and kept, the bookings made meanwhile, the ones
// refused (goal 0) and their 99th percentile against the pooled one alone
// (goal at most 3x), with each alone window's own p99 beside it. No server:
// the bookers and the resolve share the process's pool, as in the server.
//   resolve_bench
//   RESOLVE_BENCH_LINES=100000 resolve_bench   (a smaller move)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "bulk_edit/bulk_edit.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "journal/booking_service.hpp"
#include "storage/company_build.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/transactions_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr double kResolveP99Goal = 3.0;
constexpr int kResolveBookers = 12;
constexpr const char* kBookerCompanies[] = {"kantoor_a", "kantoor_b", "kantoor_c"};
constexpr auto kAloneFor = std::chrono::seconds(10);

struct StopHere {};

bool run(storage::Connection& conn, const std::string& sql,
         const std::vector<storage::Value>& params = {}) {
  auto done = conn.execute(sql, params);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), done.error().display().c_str());
  return done.has_value();
}

// A company with the accounts 1000, 8000 and 8010, the journal MEM, the year
// 2026 and `bookings` bookings of three lines, two of them on 8010.
bool make_books(storage::Connection& conn, const std::string& company, std::int64_t bookings) {
  return run(conn, "INSERT INTO companies (id, name) VALUES (?1, ?1)", {company}) &&
         run(conn,
             "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
             "(?1, '1000', 'Kas', 'Balance'), (?1, '8000', 'Omzet', 'ProfitLoss'), "
             "(?1, '8010', 'Omzet oud', 'ProfitLoss')",
             {company}) &&
         run(conn,
             "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, "
             "'MEM', 'Memoriaal', 'Memorial')",
             {company}) &&
         run(conn,
             "INSERT INTO fiscal_years (company_id, year, start_date, end_date) VALUES (?1, "
             "2026, '2026-01-01', '2026-12-31')",
             {company}) &&
         run(conn,
             "WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < 12) "
             "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
             "start_date, end_date) SELECT ?1, 2026, n, 'P' || n, printf('2026-%02d-01', n), "
             "date(printf('2026-%02d-01', n), '+1 month', '-1 day') FROM m",
             {company}) &&
         run(conn,
             "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < ?2) "
             "INSERT INTO transactions (company_id, id, journal_id, description, "
             "period_number, fiscal_year, date) SELECT ?1, n, 'MEM', 'Verkoop ' || n, 3, 2026, "
             "'2026-03-02' FROM k",
             {company, bookings}) &&
         run(conn,
             "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, description, amount, debit_credit) SELECT ?1, t.id, n.nr, CASE "
             "n.nr WHEN 1 THEN '1000' ELSE '8010' END, t.date, 'Verkoop', CASE n.nr WHEN 1 "
             "THEN '200.00' WHEN 2 THEN '120.00' ELSE '80.00' END, CASE n.nr WHEN 1 THEN "
             "'Debit' ELSE 'Credit' END FROM transactions AS t, (SELECT 1 AS nr UNION ALL "
             "SELECT 2 UNION ALL SELECT 3) AS n WHERE t.company_id = ?1 ORDER BY t.id, n.nr",
             {company}) &&
         run(conn,
             "INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2)",
             {company, bookings});
}

std::int64_t count_of(storage::Connection& conn, const std::string& sql) {
  auto row = conn.query_one(sql);
  return row && *row ? (**row).int64(0) : -1;
}

struct Bookings {
  std::mutex mutex;
  std::vector<double> ms;
  std::int64_t refused = 0;
  std::string first_refusal;
};

// Twelve bookers booking in the three companies until `done`.
void book_until(storage::Pool& pool, std::atomic<bool>& done, Bookings& out) {
  std::vector<std::thread> bookers;
  for (int b = 0; b < kResolveBookers; ++b) {
    bookers.emplace_back([&pool, &done, &out, b] {
      const std::string company = kBookerCompanies[b % 3];
      std::vector<double> mine;
      std::int64_t refused = 0;
      std::string refusal;
      while (!done.load()) {
        storage::Transaction t;
        t.company_id = company;
        t.journal_id = "MEM";
        t.description = "Boeking naast het herstel";
        t.date = *tallvane::core::Date::from_ymd(2026, 5, 4);
        t.fiscal_year = 2026;
        t.period_number = 5;
        storage::TransactionLine debit;
        debit.line_nr = 1;
        debit.account_id = "1000";
        debit.effective_date = t.date;
        debit.description = "Kas";
        debit.amount = *tallvane::core::Decimal::parse("12.50");
        debit.debit_credit = storage::DebitCredit::Debit;
        storage::TransactionLine credit = debit;
        credit.line_nr = 2;
        credit.account_id = "8000";
        credit.debit_credit = storage::DebitCredit::Credit;
        t.lines = {debit, credit};
        tallvane::journal::BookingOptions options;
        options.check_duplicates = false;
        options.derive_period = false;
        const auto start = Clock::now();
        auto booked = tallvane::journal::book_transaction(pool, std::move(t), options);
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (booked) {
          mine.push_back(ms);
        } else {
          if (refused++ == 0) refusal = booked.error().display();
        }
      }
      const std::lock_guard lock(out.mutex);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
      out.refused += refused;
      if (out.first_refusal.empty()) out.first_refusal = refusal;
    });
  }
  for (std::thread& t : bookers) t.join();
}

double p99_of(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// One window of the bookers alone: the log written back first and the
// bookers warmed up for 2 s, so the window is the bookers' own time.
bool book_alone(storage::Pool& pool, Bookings& out) {
  {
    auto conn = pool.acquire();
    if (!conn || !run(**conn, "PRAGMA wal_checkpoint(TRUNCATE)")) return false;
  }
  for (const auto window : {std::chrono::seconds(2), kAloneFor}) {
    Bookings warm;
    std::atomic<bool> done{false};
    std::thread clock([&] {
      std::this_thread::sleep_for(window);
      done = true;
    });
    book_until(pool, done, window == kAloneFor ? out : warm);
    clock.join();
  }
  return true;
}

}  // namespace

int main() {
  const std::int64_t lines = [] {
    const char* asked = std::getenv("RESOLVE_BENCH_LINES");
    return asked != nullptr ? std::max<std::int64_t>(1000, std::atoll(asked)) : 400000;
  }();
  const std::int64_t bookings = lines / 2 + lines / 10;
  const fs::path dir = fs::temp_directory_path() / ("tallvane_resolve_bench_" +
                                                    std::to_string(::getpid()));
  fs::create_directories(dir);
  storage::PoolOptions opts;
  opts.path = (dir / "bench.db").string();
  opts.max_connections = kResolveBookers + 4;
  auto opened = storage::Pool::open(opts);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  std::shared_ptr<storage::Pool> pool = *opened;
  if (auto migrated = storage::migrate(*pool); !migrated) {
    std::fprintf(stderr, "migrate: %s\n", migrated.error().display().c_str());
    return 1;
  }
  {
    auto conn = pool->acquire();
    if (!conn) return 1;
    if (!run(**conn, "BEGIN")) return 1;
    if (!make_books(**conn, "bulk", bookings)) return 1;
    for (const char* company : kBookerCompanies) {
      if (!make_books(**conn, company, 10)) return 1;
    }
    if (!run(**conn, "COMMIT")) return 1;
  }
  std::printf("company bulk: %lld bookings, %lld lines on 8010\n",
              static_cast<long long>(bookings), static_cast<long long>(bookings * 2));

  // The bulk move, stopped once `lines` lines are moved.
  {
    auto conn = pool->acquire();
    auto counter = pool->acquire();
    if (!conn || !counter) return 1;
    storage::set_write_slice_observer([&] {
      // Only while the move is registered: its clean-up yields too.
      if (count_of(**counter, "SELECT COUNT(*) FROM long_writes") == 0) return;
      if (count_of(**counter, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = "
                              "'bulk' AND account_id = '8000'") >= lines) {
        throw StopHere{};
      }
    });
    const auto start = Clock::now();
    try {
      auto moved = tallvane::bulk_edit::apply_bulk_edit(
          **conn, "bulk", std::string("bench"),
          tallvane::bulk_edit::BulkFilter{.account_id = "8010"},
          tallvane::bulk_edit::MoveAccount{"8000"});
      std::fprintf(stderr, "the bulk move finished before its stop: %s\n",
                   moved ? "done" : moved.error().display().c_str());
      return 1;
    } catch (const StopHere&) {
    }
    storage::set_write_slice_observer(nullptr);
    std::printf("bulk move stopped after %.1f s, %lld lines moved\n",
                std::chrono::duration<double>(Clock::now() - start).count(),
                static_cast<long long>(count_of(
                    **counter, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = "
                               "'bulk' AND account_id = '8000'")));
    // Another write changes a moved line behind the guard.
    if (!run(**counter, "BEGIN IMMEDIATE") ||
        !run(**counter, "UPDATE long_writes SET writing = 1") ||
        !run(**counter,
             "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = "
             "'bulk' AND transaction_id = 1 AND line_nr = 2") ||
        !run(**counter, "UPDATE long_writes SET writing = 0") || !run(**counter, "COMMIT")) {
      return 1;
    }
  }
  (void)storage::sweep_long_writes(*pool);
  std::string id;
  {
    auto conn = pool->acquire();
    if (!conn) return 1;
    auto row = (*conn)->query_one("SELECT id FROM long_writes WHERE stopped IS NOT NULL");
    if (!row || !*row) {
      std::fprintf(stderr, "no stopped long write after the sweep\n");
      return 1;
    }
    id = (**row).str(0);
  }

  Bookings alone_before;
  if (!book_alone(*pool, alone_before)) return 1;
  Bookings beside;
  double resolve_s = 0;
  bool resolved_ok = false;
  {
    std::atomic<bool> done{false};
    std::thread bookers([&] { book_until(*pool, done, beside); });
    // The bookers at work before the resolve begins.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = Clock::now();
    auto resolved = storage::resolve_stopped_long_write(*pool, id, "");
    resolve_s = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    bookers.join();
    if (!resolved) {
      std::fprintf(stderr, "resolve: %s\n", resolved.error().display().c_str());
    } else {
      resolved_ok = true;
      std::printf("resolve took %.1f s: %lld rows set back, %lld kept\n", resolve_s,
                  static_cast<long long>(resolved->rows_set_back),
                  static_cast<long long>(resolved->rows_kept));
    }
  }
  Bookings alone_after;
  if (!book_alone(*pool, alone_after)) return 1;
  std::vector<double> alone = alone_before.ms;
  alone.insert(alone.end(), alone_after.ms.begin(), alone_after.ms.end());
  const double p99_alone = p99_of(alone);
  const double p99_beside = p99_of(beside.ms);
  std::printf("alone: %zu bookings, p99 %.1f ms (before the resolve %zu, p99 %.1f ms; after "
              "it %zu, p99 %.1f ms), %lld refused\n",
              alone.size(), p99_alone, alone_before.ms.size(), p99_of(alone_before.ms),
              alone_after.ms.size(), p99_of(alone_after.ms),
              static_cast<long long>(alone_before.refused + alone_after.refused));
  std::printf("beside the resolve: %zu bookings, p99 %.1f ms, %lld refused%s%s\n",
              beside.ms.size(), p99_beside, static_cast<long long>(beside.refused),
              beside.refused > 0 ? ", first: " : "", beside.first_refusal.c_str());
  tallvane::bench::report_goal("resolve finished", "whole", resolved_ok ? "whole" : "failed",
                               resolved_ok);
  tallvane::bench::goal_at_most("bookings refused beside the resolve",
                                static_cast<double>(beside.refused), 0, 0);
  tallvane::bench::goal_at_most("booking p99 beside the resolve / alone",
                                p99_alone > 0 ? p99_beside / p99_alone : 1e9, kResolveP99Goal,
                                2, "x");
  pool.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return tallvane::bench::goals_exit_status();
}
