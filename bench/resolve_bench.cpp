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
// (goal at most 3x), with each alone window's own p99 beside it.
// The same for an audit-file import into company `xafco` of 1.3 times
// 100,000 bookings, stopped once 100,000 are in and one of its bookings
// changed by another write: its resolve beside the bookers (goals: none
// refused, p99 at most 3x alone), then the write-ahead log, while the
// bookers go on, back under 64 MB within 10 s of the resolve's end (goal).
// Last a bulk edit that moves 300,000 lines of company `edits` beside the
// bookers, and the log under 64 MB within 10 s of its end (goal). No server:
// the bookers and the long writes share the process's pool, as in the server.
//   resolve_bench
//   RESOLVE_BENCH_LINES=100000 resolve_bench   (a smaller move)
//   RESOLVE_BENCH_XAF_BOOKINGS=20000 RESOLVE_BENCH_EDIT_LINES=50000 resolve_bench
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
#include "xaf/parsed_auditfile.hpp"
#include "xaf/xaf_import.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr double kResolveP99Goal = 3.0;
constexpr int kResolveBookers = 12;
constexpr const char* kBookerCompanies[] = {"kantoor_a", "kantoor_b", "kantoor_c"};
constexpr auto kAloneFor = std::chrono::seconds(10);
// The log's usual size is a few MB; a long write's end brings it back under
// this within kLogBackWithin.
constexpr double kLogBackMb = 64;
constexpr auto kLogBackWithin = std::chrono::seconds(10);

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

double log_mb(const std::string& db_path) {
  std::error_code ec;
  const auto size = fs::file_size(db_path + "-wal", ec);
  return ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The log's size when it came under kLogBackMb, or at `within` from now
// (the last size seen), and the seconds it took.
struct LogBack {
  double mb = 0;
  double seconds = 0;
};
LogBack wait_log_back(const std::string& db_path, std::chrono::seconds within) {
  const auto start = Clock::now();
  LogBack out;
  for (;;) {
    out.mb = log_mb(db_path);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.mb < kLogBackMb || Clock::now() - start >= within) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// While the bookers go on: the log back after a long write's end.
LogBack log_back_beside_bookers(storage::Pool& pool, const std::string& db_path,
                                Bookings& out) {
  std::atomic<bool> done{false};
  std::thread bookers([&] { book_until(pool, done, out); });
  const LogBack back = wait_log_back(db_path, kLogBackWithin);
  done = true;
  bookers.join();
  return back;
}

// An audit file of `bookings` sales of 12.50 in 2026, each a booking of two
// lines in journal MEM on accounts 1000 and 8000, as the company has them.
tallvane::xaf::ParsedAuditfile sales_auditfile(std::int64_t bookings) {
  namespace xaf = tallvane::xaf;
  using tallvane::core::Date;
  using tallvane::core::Decimal;
  xaf::ParsedAuditfile f;
  f.header.fiscal_year = 2026;
  f.header.start_date = "2026-01-01";
  f.header.end_date = "2026-12-31";
  f.header.cur_code = "EUR";
  f.company_name = "Import BV";
  f.ledger_accounts = {{"1000", "Kas", storage::AccountType::Balance, {}, {}},
                       {"8000", "Omzet", storage::AccountType::ProfitLoss, {}, {}}};
  f.journals = {{"MEM", "Memoriaal", storage::JournalType::Memorial}};
  const Date day = *Date::from_ymd(2026, 3, 2);
  const Decimal amount = *Decimal::parse("12.50");
  f.transactions.reserve(static_cast<std::size_t>(bookings));
  for (std::int64_t i = 0; i < bookings; ++i) {
    xaf::ParsedTransaction t;
    t.journal_id = "MEM";
    t.nr = "X-" + std::to_string(i + 1);
    t.description = "Verkoop " + std::to_string(i + 1);
    t.date = day;
    t.period_number = 3;
    xaf::ParsedTransactionLine debit;
    debit.line_nr = "1";
    debit.account_id = "1000";
    debit.description = "Kas";
    debit.effective_date = day;
    debit.amount = amount;
    debit.debit_credit = storage::DebitCredit::Debit;
    xaf::ParsedTransactionLine credit = debit;
    credit.line_nr = "2";
    credit.account_id = "8000";
    credit.description = "Omzet";
    credit.debit_credit = storage::DebitCredit::Credit;
    t.lines = {std::move(debit), std::move(credit)};
    f.transactions.push_back(std::move(t));
  }
  const std::string total = std::to_string(bookings * 1250 / 100) + "." +
                            (bookings * 1250 % 100 < 10 ? "0" : "") +
                            std::to_string(bookings * 1250 % 100);
  f.total_debit = *Decimal::parse(total);
  f.total_credit = f.total_debit;
  f.lines_count = bookings * 2;
  return f;
}

// Changes line `line_nr` of booking `booking` of `company` behind the guard,
// as another write would have; false on a failure.
bool change_behind_the_guard(storage::Connection& conn, const std::string& company,
                             std::int64_t booking, std::int64_t line_nr) {
  if (!run(conn, "BEGIN IMMEDIATE") || !run(conn, "UPDATE long_writes SET writing = 1")) {
    return false;
  }
  auto changed = conn.execute(
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = ?1 AND "
      "transaction_id = ?2 AND line_nr = ?3",
      {company, booking, line_nr});
  if (!changed || *changed != 1) {
    std::fprintf(stderr, "line %lld of booking %lld of %s not changed\n",
                 static_cast<long long>(line_nr), static_cast<long long>(booking),
                 company.c_str());
    (void)run(conn, "ROLLBACK");
    return false;
  }
  return run(conn, "UPDATE long_writes SET writing = 0") && run(conn, "COMMIT");
}

std::string stopped_write_of(storage::Pool& pool, const std::string& company) {
  auto conn = pool.acquire();
  if (!conn) return {};
  auto row = (*conn)->query_one(
      "SELECT id FROM long_writes WHERE company = ?1 AND stopped IS NOT NULL", {company});
  return row && *row ? (**row).str(0) : std::string();
}

// The resolve of `id` beside the bookers, started once they are at work.
struct ResolveBeside {
  bool ok = false;
  double seconds = 0;
};
ResolveBeside resolve_beside_bookers(storage::Pool& pool, const std::string& id,
                                     Bookings& beside) {
  ResolveBeside out;
  std::atomic<bool> done{false};
  std::thread bookers([&] { book_until(pool, done, beside); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = Clock::now();
  auto resolved = storage::resolve_stopped_long_write(pool, id, "");
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  bookers.join();
  if (!resolved) {
    std::fprintf(stderr, "resolve: %s\n", resolved.error().display().c_str());
    return out;
  }
  out.ok = true;
  std::printf("resolve took %.1f s: %lld rows set back, %lld kept\n", out.seconds,
              static_cast<long long>(resolved->rows_set_back),
              static_cast<long long>(resolved->rows_kept));
  return out;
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
  const auto asked_number = [](const char* name, std::int64_t otherwise) {
    const char* asked = std::getenv(name);
    return asked != nullptr ? std::max<std::int64_t>(1000, std::atoll(asked)) : otherwise;
  };
  const std::int64_t lines = asked_number("RESOLVE_BENCH_LINES", 400000);
  const std::int64_t bookings = lines / 2 + lines / 10;
  const std::int64_t xaf_stop_at = asked_number("RESOLVE_BENCH_XAF_BOOKINGS", 100000);
  const std::int64_t edit_lines = asked_number("RESOLVE_BENCH_EDIT_LINES", 300000);
  const fs::path dir = fs::temp_directory_path() / ("tallvane_resolve_bench_" +
                                                    std::to_string(::getpid()));
  fs::create_directories(dir);
  storage::PoolOptions opts;
  opts.path = (dir / "bench.db").string();
  const std::string db_path = opts.path;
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
    if (!make_books(**conn, "xafco", 10)) return 1;
    if (!make_books(**conn, "edits", edit_lines / 2)) return 1;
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
    if (!change_behind_the_guard(**counter, "bulk", 1, 2)) return 1;
  }

  // The audit-file import, stopped once `xaf_stop_at` of its bookings are in.
  {
    const tallvane::xaf::ParsedAuditfile file = sales_auditfile(xaf_stop_at * 13 / 10);
    // Not one of the pool's: the import borrows its own.
    auto counter = storage::Connection::open(db_path);
    if (!counter) return 1;
    storage::set_write_slice_observer([&] {
      if (count_of(**counter, "SELECT COUNT(*) FROM long_writes WHERE company = 'xafco'") == 0) {
        return;
      }
      if (count_of(**counter, "SELECT MAX(id) FROM transactions WHERE company_id = 'xafco'") >=
          10 + xaf_stop_at) {
        throw StopHere{};
      }
    });
    tallvane::xaf::ImportRequest request;
    request.company_id = "xafco";
    request.sha256 = "benchxaf";
    const auto start = Clock::now();
    try {
      auto imported = tallvane::xaf::import_auditfile(*pool, file, request);
      std::fprintf(stderr, "the audit-file import finished before its stop: %s\n",
                   imported ? "done" : imported.error().display().c_str());
      return 1;
    } catch (const StopHere&) {
    }
    storage::set_write_slice_observer(nullptr);
    std::printf("audit-file import of %zu bookings stopped after %.1f s, %lld bookings in\n",
                file.transactions.size(),
                std::chrono::duration<double>(Clock::now() - start).count(),
                static_cast<long long>(count_of(
                    **counter, "SELECT COUNT(*) FROM transactions WHERE company_id = 'xafco'") -
                                       10));
    const std::int64_t first = count_of(
        **counter, "SELECT MIN(id) FROM transactions WHERE company_id = 'xafco' AND id > 10");
    if (!change_behind_the_guard(**counter, "xafco", first, 1)) return 1;
  }
  (void)storage::sweep_long_writes(*pool);
  const std::string id = stopped_write_of(*pool, "bulk");
  const std::string xaf_id = stopped_write_of(*pool, "xafco");
  if (id.empty() || xaf_id.empty()) {
    std::fprintf(stderr, "no stopped long write after the sweep\n");
    return 1;
  }
  {
    auto conn = pool->acquire();
    if (!conn) return 1;
    std::printf("the import's undo rows: %lld\n",
                static_cast<long long>(count_of(
                    **conn, "SELECT COUNT(*) FROM long_write_undo WHERE write_id = '" + xaf_id +
                                "'")));
  }

  Bookings alone_before;
  if (!book_alone(*pool, alone_before)) return 1;
  Bookings beside;
  const ResolveBeside move = resolve_beside_bookers(*pool, id, beside);
  const LogBack move_log = wait_log_back(db_path, std::chrono::seconds(120));
  std::printf("log after the move's resolve: %.1f MB after %.1f s\n", move_log.mb,
              move_log.seconds);

  Bookings xaf_beside;
  const ResolveBeside xaf = resolve_beside_bookers(*pool, xaf_id, xaf_beside);
  std::printf("log at the end of the import's resolve: %.1f MB\n", log_mb(db_path));
  Bookings xaf_after;
  const LogBack xaf_log = log_back_beside_bookers(*pool, db_path, xaf_after);
  std::printf("log after the import's resolve: %.1f MB after %.1f s (%zu bookings, %lld "
              "refused meanwhile)\n",
              xaf_log.mb, xaf_log.seconds, xaf_after.ms.size(),
              static_cast<long long>(xaf_after.refused));

  Bookings alone_after;
  if (!book_alone(*pool, alone_after)) return 1;

  // The bulk edit of `edit_lines` lines beside the bookers, to its end.
  Bookings edit_beside;
  bool edited = false;
  {
    auto conn = pool->acquire();
    if (!conn) return 1;
    std::atomic<bool> done{false};
    std::thread bookers([&] { book_until(*pool, done, edit_beside); });
    const auto start = Clock::now();
    auto moved = tallvane::bulk_edit::apply_bulk_edit(
        **conn, "edits", std::string("bench"),
        tallvane::bulk_edit::BulkFilter{.account_id = "8010"},
        tallvane::bulk_edit::MoveAccount{"8000"});
    done = true;
    bookers.join();
    if (!moved) {
      std::fprintf(stderr, "bulk edit: %s\n", moved.error().display().c_str());
    } else {
      edited = true;
      std::printf("bulk edit of %lld lines took %.1f s; log at its end %.1f MB\n",
                  static_cast<long long>(moved->affected_lines),
                  std::chrono::duration<double>(Clock::now() - start).count(), log_mb(db_path));
    }
  }
  Bookings edit_after;
  const LogBack edit_log = log_back_beside_bookers(*pool, db_path, edit_after);
  std::printf("log after the bulk edit: %.1f MB after %.1f s (%zu bookings, %lld refused "
              "meanwhile)\n",
              edit_log.mb, edit_log.seconds, edit_after.ms.size(),
              static_cast<long long>(edit_after.refused));

  std::vector<double> alone = alone_before.ms;
  alone.insert(alone.end(), alone_after.ms.begin(), alone_after.ms.end());
  const double p99_alone = p99_of(alone);
  const double p99_beside = p99_of(beside.ms);
  const double p99_xaf = p99_of(xaf_beside.ms);
  std::printf("alone: %zu bookings, p99 %.1f ms (before the resolves %zu, p99 %.1f ms; after "
              "them %zu, p99 %.1f ms), %lld refused\n",
              alone.size(), p99_alone, alone_before.ms.size(), p99_of(alone_before.ms),
              alone_after.ms.size(), p99_of(alone_after.ms),
              static_cast<long long>(alone_before.refused + alone_after.refused));
  std::printf("beside the move's resolve: %zu bookings, p99 %.1f ms, %lld refused%s%s\n",
              beside.ms.size(), p99_beside, static_cast<long long>(beside.refused),
              beside.refused > 0 ? ", first: " : "", beside.first_refusal.c_str());
  std::printf("beside the import's resolve: %zu bookings, p99 %.1f ms, max %.1f ms, %lld "
              "refused%s%s\n",
              xaf_beside.ms.size(), p99_xaf,
              xaf_beside.ms.empty() ? 0.0
                                    : *std::max_element(xaf_beside.ms.begin(), xaf_beside.ms.end()),
              static_cast<long long>(xaf_beside.refused),
              xaf_beside.refused > 0 ? ", first: " : "", xaf_beside.first_refusal.c_str());
  std::printf("beside the bulk edit: %zu bookings, p99 %.1f ms, %lld refused\n",
              edit_beside.ms.size(), p99_of(edit_beside.ms),
              static_cast<long long>(edit_beside.refused));
  tallvane::bench::report_goal("resolve finished", "whole", move.ok ? "whole" : "failed",
                               move.ok);
  tallvane::bench::goal_at_most("bookings refused beside the resolve",
                                static_cast<double>(beside.refused), 0, 0);
  tallvane::bench::goal_at_most("booking p99 beside the resolve / alone",
                                p99_alone > 0 ? p99_beside / p99_alone : 1e9, kResolveP99Goal,
                                2, "x");
  tallvane::bench::report_goal("audit-file import's resolve finished", "whole",
                               xaf.ok ? "whole" : "failed", xaf.ok);
  tallvane::bench::goal_at_most("bookings refused beside the import's resolve and after",
                                static_cast<double>(xaf_beside.refused + xaf_after.refused), 0,
                                0);
  tallvane::bench::goal_at_most("booking p99 beside the import's resolve / alone",
                                p99_alone > 0 ? p99_xaf / p99_alone : 1e9, kResolveP99Goal, 2,
                                "x");
  tallvane::bench::goal_at_most("log within 10 s of the import's resolve's end", xaf_log.mb,
                                kLogBackMb, 1, " MB", true);
  tallvane::bench::report_goal("bulk edit finished", "whole", edited ? "whole" : "failed",
                               edited);
  tallvane::bench::goal_at_most("log within 10 s of the bulk edit's end", edit_log.mb,
                                kLogBackMb, 1, " MB", true);
  pool.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return tallvane::bench::goals_exit_status();
}
