// Writing a company's year as an XAF 3.2 audit file (gather it from the
// database, then write the document into memory) against the plainest
// export of the same rows: one query over the posted lines of the year,
// written as ";" CSV into memory. Both in one process on one database of
// 1,000,000 booking lines (two-line bookings over four journals), each the
// best of a few runs; the audit file both from the whole assembled record
// and as the server writes it, read a booking at a time (the same bytes).
// Goal: the latter within 3x the CSV. Prints the times, the ratio, the
// document's size and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "storage/db.hpp"
#include "storage/periods_repo.hpp"
#include "xaf/xaf_export.hpp"
#include "xaf/xaf_writer.hpp"

namespace {

// Has to equal what the fill produces: 500,000 bookings of two lines each. main compares the CSV
// row count with it before printing any result, so change it together with the bound in the
// recursive query.
constexpr std::int64_t kXafWriteBenchLines = 1'000'000;
// Shared by all three timings, so each gets the same number of tries. The timed lambdas run more
// than once and must therefore start their counts and texts afresh.
constexpr int kXafWriteBenchRuns = 2;
// Upper limit for the streamed time divided by the CSV time: with a CSV of 400 ms the streamed
// export may take 1200 ms.
constexpr double kXafWriteBenchGoal = 3.0;

// Fills the company in one transaction and reports success only after the commit, so a failing
// statement or missing periods never reach the commit. main stops on false, because timings over a
// partly filled year would mean nothing.
bool fill_xaf_write_company(tallvane::storage::Connection& conn) {
  // The order matters: accounts, relation and journals come before the bookings that use them, and
  // the lines are selected from the bookings already inserted. Booking 5, for instance, goes to
  // journal J1 (5 % 4), period 6 (1 + 5 % 12) and date 2024-06-15. Its debit of 121.00 on 1300
  // carries relation D1 and invoice F5, and the equal credit on 8000 keeps it balanced.
  const char* statements[] = {
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')",
      "INSERT INTO relations (company_id, id, name) VALUES ('default', 'D1', 'Klant & Co')",
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('default', 'J0', 'Verkoop 0', 'Sales'), ('default', 'J1', 'Verkoop 1', 'Sales'), "
      "('default', 'J2', 'Verkoop 2', 'Sales'), ('default', 'J3', 'Verkoop 3', 'Sales')",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date, currency, is_posted) SELECT 'default', i, 'J' || (i % 4), "
      "'Factuur ' || i, 1 + (i % 12), 2024, printf('2024-%02d-15', 1 + (i % 12)), 'EUR', 1 "
      "FROM n",
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit, relation_id, invoice_ref) "
      "SELECT company_id, id, 1, '1300', date, description, '121.00', 'Debit', 'D1', "
      "'F' || id FROM transactions WHERE company_id = 'default'",
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) SELECT company_id, id, 2, '8000', "
      "date, description, '121.00', 'Credit' FROM transactions WHERE company_id = 'default'",
  };
  // One transaction around all the inserts spares a commit per statement; Immediate takes SQLite's
  // write lock at the start instead of at the first insert.
  auto tx = tallvane::storage::Tx::begin(conn, tallvane::storage::Tx::Mode::Immediate);
  if (!tx) return false;
  for (const char* sql : statements) {
    if (auto ok = conn.execute(sql); !ok) {
      std::fprintf(stderr, "xaf_write_bench: %s\n", ok.error().message.c_str());
      return false;
    }
  }
  // Runs on the same connection before the commit, so the periods of 2024 become visible together
  // with the bookings that refer to them.
  if (!tallvane::storage::ensure_fiscal_periods(conn, "default", 2024)) return false;
  return tx->commit().has_value();
}

}  // namespace

int main() {
  tallvane::bench::init_bench_logging();
  auto bench = tallvane::bench::seeded_bench_database();
  if (!bench) return 1;
  {
    // The connection lives only in this block, so the handle used for filling is gone before the
    // timed runs acquire their own.
    auto conn = bench->db->acquire();
    if (!conn || !fill_xaf_write_company(**conn)) {
      std::fprintf(stderr, "xaf_write_bench: the company could not be filled\n");
      return 1;
    }
  }

  std::size_t csv_bytes = 0;
  std::int64_t csv_lines = 0;
  // The baseline time covers acquiring a connection, running the query and growing the string from
  // empty, just as the audit file runs below pay for their own reading and text building.
  const double csv_ms = tallvane::bench::best_run_ms(kXafWriteBenchRuns, [&] {
    auto conn = bench->db->acquire();
    if (!conn) return;
    std::string csv;
    // Reset in each run; otherwise two runs would count 2,000,000 rows and the check at the end
    // would fail.
    csv_lines = 0;
    auto ok = (*conn)->scan(
        "SELECT t.journal_id, t.id, t.description, t.period_number, t.date, tl.line_nr, "
        "tl.account_id, tl.description, COALESCE(tl.base_amount, tl.amount), tl.debit_credit, "
        "tl.relation_id, tl.invoice_ref FROM transactions t JOIN transaction_lines tl "
        "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
        "ORDER BY t.journal_id, t.id DESC, tl.line_nr",
        {std::string("default"), std::int64_t{2024}}, [&](const tallvane::storage::Cursor& c) {
          // The bound of 12 is the number of columns in the SELECT above; change both together.
          // Cells go out unquoted, which suffices because the filled rows hold no semicolon.
          for (int col = 0; col < 12; ++col) {
            if (col > 0) csv += ';';
            csv += c.text(col);
          }
          csv += '\n';
          ++csv_lines;
          return true;
        });
    // An error is only printed here. When it cuts the last run short, csv_lines stays below the
    // expected count and the check at the end gives exit status 1.
    if (!ok) std::fprintf(stderr, "xaf_write_bench: %s\n", ok.error().message.c_str());
    csv_bytes = csv.size();
  });
  // Peak memory is a high-water mark that does not fall again, so it has to be read before the
  // audit file runs. For the same reason the later xaf_peak includes whatever the CSV reached, and
  // the streamed export gets no figure of its own after the whole record has been in memory.
  const double csv_peak = tallvane::bench::peak_rss_mib();

  std::size_t xaf_bytes = 0;
  bool xaf_ok = true;
  // Starts far above any real time so that the first run replaces it. It keeps the fastest
  // assembling over the runs, which need not belong to the run that gave xaf_ms.
  double assemble_ms = 1e300;
  const double xaf_ms = tallvane::bench::best_run_ms(kXafWriteBenchRuns, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto data = tallvane::xaf::assemble_xaf_export(*bench->db, "default", 2024);
    // The clock is read before the result is tested or written, so this share holds the assembling
    // alone, while xaf_ms covers assembling and writing.
    assemble_ms =
        std::min(assemble_ms,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!data) {
      std::fprintf(stderr, "xaf_write_bench: %s\n", data.error().message.c_str());
      // Nothing sets the flag back to true, so one failed run fails the whole benchmark even if a
      // later run succeeds.
      xaf_ok = false;
      return;
    }
    std::string document;
    auto ok = tallvane::xaf::write_xaf_auditfile(*data, [&](std::string_view chunk) {
      // The chunk is copied into the document at once, so nothing here relies on the view after
      // the callback returns.
      document += chunk;
      return true;
    });
    if (!ok) {
      std::fprintf(stderr, "xaf_write_bench: %s\n", ok.error().message.c_str());
      xaf_ok = false;
    }
    xaf_bytes = document.size();
  });
  const double xaf_peak = tallvane::bench::peak_rss_mib();

  // The road the server takes: the year read and written a booking at a
  // time, twice over the bookings (check and totals, then the text).
  std::size_t streamed_bytes = 0;
  const double streamed_ms = tallvane::bench::best_run_ms(kXafWriteBenchRuns, [&] {
    std::string document;
    // Reading and writing happen inside this one call, so there is no separate assembling time to
    // report; its total is the numerator of the final ratio.
    auto ok = tallvane::xaf::stream_xaf_export(*bench->db, "default", 2024,
                                               [&](std::string_view chunk) {
                                                 document += chunk;
                                                 return true;
                                               });
    if (!ok) {
      std::fprintf(stderr, "xaf_write_bench: %s\n", ok.error().message.c_str());
      xaf_ok = false;
    }
    streamed_bytes = document.size();
  });
  // Compares lengths, not contents: both documents were local to their lambdas and only the sizes
  // of the last runs remain.
  if (streamed_bytes != xaf_bytes) {
    std::fprintf(stderr, "xaf_write_bench: streamed %zu bytes, whole %zu\n", streamed_bytes,
                 xaf_bytes);
    xaf_ok = false;
  }

  std::error_code ec;
  // Comes before the result check so that the failing exit just below also removes the directory.
  // The error_code form reports a failed removal without throwing, and the outcome is ignored.
  std::filesystem::remove_all(bench->dir, ec);
  if (!xaf_ok || csv_lines != kXafWriteBenchLines) {
    std::fprintf(stderr, "xaf_write_bench: %lld CSV lines, expected %lld\n",
                 static_cast<long long>(csv_lines), static_cast<long long>(kXafWriteBenchLines));
    return 1;
  }
  // Judges the streamed export, not the whole-record one: 900 ms against a CSV of 400 ms gives
  // 2.25, within the goal of 3.0.
  const double ratio = streamed_ms / csv_ms;
  std::printf(
      "xaf_write_bench: %lld lines\n"
      "  csv  (select + write ';' CSV in memory) %9.1f ms  %7.1f MiB  peak RSS %7.1f MiB\n"
      "  xaf  (assemble + write XAF in memory)   %9.1f ms  %7.1f MiB  peak RSS %7.1f MiB\n"
      "       of which assembling %9.1f ms\n"
      "  xaf  (read + write a booking at a time) %9.1f ms\n"
      "  ratio (streamed / csv) %.2fx\n",
      static_cast<long long>(kXafWriteBenchLines), csv_ms, csv_bytes / 1048576.0, csv_peak, xaf_ms,
      xaf_bytes / 1048576.0, xaf_peak, assemble_ms, streamed_ms, ratio);
  tallvane::bench::goal_at_most("XAF / CSV", ratio, kXafWriteBenchGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
