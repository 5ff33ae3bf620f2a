// The workbench's bulk annual reports over 200 client companies, each with
// 500 bookings over two years, against what the same reports cost one by
// one. Timed side by side in one run, through the real server on loopback
// (curl's own transfer time, so no process start is counted):
//   - POST /api/v1/workbench/bulk-jaarrekening, four requests of 50
//     companies: one archive of 50 PDFs each;
//   - GET /api/v1/reports/balance-sheet and /profit-loss of every company,
//     for the year and the year before (800 requests).
// Goal: the four archives within 3x of the 800 reports. Prints the ratio.
//   workbench_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "http/server.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

// Must stay a multiple of kWbPerRequest. The bulk loop in main always fills a request with
// kWbPerRequest ids, so a remainder would ask for companies that build_wb_books never made.
constexpr int kWbCompanies = 200;
constexpr int kWbPerRequest = 50;
// Each booking becomes two transaction lines, so 250 bookings give 500 lines per year and 1000 per
// company over both years.
constexpr int kWbBookingsPerYear = 250;
constexpr int kWbRuns = 3;
constexpr double kWbGoal = 3.0;

// Zero-based index to company id, padded to three digits: 0 gives klant001, 41 gives klant042, 199
// gives klant200. From 1000 upwards the min keeps the pad count at 0 instead of letting the
// unsigned subtraction wrap. Both the book building and the requests get their ids here, so they
// agree.
std::string wb_company(int i) {
  std::string digits = std::to_string(i + 1);
  return "klant" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

// Each company: four accounts in four sections, a memorial journal, the
// periods of 2024 and 2025, and bookings that move money between the bank
// and the other three accounts; the seeded administrator in its Admin group.
bool build_wb_books(storage::Connection& conn) {
  // One write transaction spans all companies: a failing step leaves no half-built books, and
  // there is one commit instead of one per statement.
  if (!tallvane::bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (int c = 0; c < kWbCompanies && ok; ++c) {
    const std::string id = wb_company(c);
    // The company comes first and its groups second, because the user_groups insert below selects
    // from these groups. Without an Admin group or an admin user that join yields no row.
    ok = storage::ensure_company(conn, id, "Klant " + std::to_string(c + 1) + " BV").has_value() &&
         storage::seed_company_groups(conn, id).has_value();
    for (int year : {2024, 2025}) ok = ok && storage::ensure_fiscal_periods(conn, id, year);
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO user_groups (company_id, user_id, group_id) SELECT ?1, u.id, g.id "
                   "FROM users u JOIN groups g ON g.company_id = ?1 AND g.name = 'Admin' "
                   "WHERE u.username = 'admin'",
                   {id});
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO journals (company_id, id, description, journal_type) "
                   "VALUES (?1, 'MEMO', 'Memoriaal', 'Memorial')",
                   {id});
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                   "VALUES (?1, '0500', 'Kapitaal', 'Balance'), (?1, '1100', 'Bank', 'Balance'), "
                   "(?1, '4000', 'Kosten', 'ProfitLoss'), (?1, '8000', 'Omzet', 'ProfitLoss')",
                   {id});
    // Each row holds the parent, the label and the one account shown under it. The label also
    // serves as the key for finding the section again, so it has to be unique within a company.
    const char* const sections[][3] = {{"balance_assets", "Liquide middelen", "1100"},
                                       {"balance_liabilities", "Eigen vermogen", "0500"},
                                       {"pl_revenue", "Netto-omzet", "8000"},
                                       {"pl_expenses", "Kosten", "4000"}};
    for (const auto& s : sections) {
      // The section's id is not read back after the insert; the second statement looks it up by
      // company and label, and so depends on the first having run.
      ok = ok &&
           tallvane::bench::setup_exec(
               conn,
               "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, "
               "show_detail) VALUES (?1, ?2, 1, ?3, 1)",
               {id, std::string(s[0]), std::string(s[1])}) &&
           tallvane::bench::setup_exec(
               conn,
               "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, "
               "sort_order) SELECT id, ?1, ?2, 0 FROM annual_report_sections WHERE company_id = "
               "?1 AND label = ?3",
               {id, std::string(s[2]), std::string(s[1])});
    }
    // Booking ids run on across the years: 1 to 250 for 2024, 251 to 500 for 2025. The line insert
    // after this loop covers both years at once and derives account and amount from the id. Id 1
    // gives 7920 cents, 79.20, debit bank and credit 8000; id 2 gives 158.39 with the sides
    // swapped, as costs leave the bank.
    for (const std::int64_t year : {2024, 2025}) {
      // The month follows the period number and the day stays within 1 to 28, so each date exists
      // in its month. Id 251 falls in period 12, on 2025-12-28.
      ok = ok && tallvane::bench::setup_exec(
                     conn,
                     "INSERT INTO transactions (company_id, id, journal_id, description, "
                     "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT ?2 "
                     "UNION ALL SELECT i + 1 FROM n WHERE i < ?2 + ?3 - 1) SELECT ?1, i, "
                     "'MEMO', 'Boeking ' || i, i % 12 + 1, ?4, printf('%d-%02d-%02d', ?4, "
                     "i % 12 + 1, i % 28 + 1) FROM n",
                     {id, (year - 2024) * kWbBookingsPerYear + 1, std::int64_t{kWbBookingsPerYear},
                      year});
    }
    // Bank against capital, sales or costs by turn; amounts in cents vary.
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
                   "account_id, effective_date, description, amount, debit_credit) WITH b AS "
                   "(SELECT id, date, (id * 7919) % 250000 + 1 AS c, CASE id % 3 WHEN 0 THEN "
                   "'0500' WHEN 1 THEN '8000' ELSE '4000' END AS other FROM transactions WHERE "
                   "company_id = ?1) SELECT ?1, id, 1, '1100', date, 'bank', printf('%d.%02d', "
                   "c / 100, c % 100), CASE other WHEN '4000' THEN 'Credit' ELSE 'Debit' END "
                   "FROM b UNION ALL SELECT ?1, id, 2, other, date, 'tegen', printf('%d.%02d', "
                   "c / 100, c % 100), CASE other WHEN '4000' THEN 'Debit' ELSE 'Credit' END "
                   "FROM b",
                   {id});
  }
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  if (!tallvane::bench::setup_exec(conn, "COMMIT")) return false;
  // Moves the committed pages from the write-ahead log into the database file and empties the log,
  // so the timed reports don't read through a log full of setup writes. The first result column is
  // SQLite's busy flag; anything but 0 means the checkpoint was blocked and counts as a failed
  // build.
  auto checkpoint = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  return checkpoint && !checkpoint->empty() && (*checkpoint)[0].int64(0) == 0;
}

// One request by curl: its transfer time in milliseconds and the answer's
// size; nullopt (after the output on stderr) unless the answer is a 200.
struct WbFetch {
  double ms = 0;
  double bytes = 0;
};
// Token, body and URL are placed between single quotes in a shell command, so none of them may
// contain a single quote.
std::optional<WbFetch> wb_fetch(const std::string& url, const std::string& token,
                                const std::string& json_body = "") {
  // The body is discarded and the progress meter silenced, which leaves just the three numbers of
  // the -w format to parse.
  std::string command =
      "curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -H 'x-session-id: " +
      token + "' ";
  // With a body curl sends a POST, without one a GET. The header replaces curl's default form
  // content type.
  if (!json_body.empty()) {
    command += "-H 'content-type: application/json' --data-binary '" + json_body + "' ";
  }
  const std::string out = tallvane::bench::command_output(command + "'" + url + "' 2>&1");
  std::istringstream in(out);
  int status = 0;
  WbFetch f;
  // Without a connection curl reports status 000, which reads as 0 and is refused here like any
  // other status than 200.
  if (!(in >> status >> f.ms >> f.bytes) || status != 200) {
    std::fprintf(stderr, "%s answered: %s\n", url.c_str(), out.c_str());
    return std::nullopt;
  }
  // curl reports seconds: 0.0125 becomes 12.5 ms.
  f.ms *= 1000.0;
  return f;
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  if (!bench::build_books_timed(*db, build_wb_books,
                                "books: " + std::to_string(kWbCompanies) + " companies, " +
                                    std::to_string(4 * kWbBookingsPerYear) +
                                    " lines each over 2024 and 2025")) {
    return 1;
  }
  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(api_server->port) + "/api/v1";

  std::optional<double> bulk_best, single_best;
  double archive_bytes = 0, report_bytes = 0;
  bool failed = false;
  // Alternating, so that drift of the machine hits both.
  for (int run = 0; run < kWbRuns && !failed; ++run) {
    double bulk_ms = 0, single_ms = 0;
    // Reset per run, so the sizes printed at the end are those of the last run, not a sum over the
    // runs.
    archive_bytes = report_bytes = 0;
    // Starts at 0, 50, 100 and 150: four requests.
    for (int first = 0; first < kWbCompanies && !failed; first += kWbPerRequest) {
      std::string ids;
      for (int c = first; c < first + kWbPerRequest; ++c) {
        ids += (ids.empty() ? "\"" : ",\"") + wb_company(c) + "\"";
      }
      auto f = wb_fetch(base + "/workbench/bulk-jaarrekening", bench_db->token,
                        "{\"company_ids\":[" + ids + "],\"fiscal_year\":2025}");
      failed = !f;
      if (f) {
        bulk_ms += f->ms;
        archive_bytes += f->bytes;
      }
    }
    for (int c = 0; c < kWbCompanies && !failed; ++c) {
      for (const char* report : {"balance-sheet", "profit-loss"}) {
        for (const int year : {2025, 2024}) {
          auto f = wb_fetch(base + "/reports/" + report + "?company_id=" + wb_company(c) +
                                "&fiscal_year=" + std::to_string(year),
                            bench_db->token);
          // Keeps an earlier failure: the two inner loops finish the current company, and a later
          // success must not clear the flag.
          failed = failed || !f;
          if (f) {
            single_ms += f->ms;
            report_bytes += f->bytes;
          }
        }
      }
    }
    // A run cut short has summed fewer requests and would pass for the fastest, so it never
    // reaches the minimums.
    if (failed) break;
    // The first run compares with itself. The two minimums are taken separately and may come from
    // different runs.
    bulk_best = std::min(bulk_best.value_or(bulk_ms), bulk_ms);
    single_best = std::min(single_best.value_or(single_ms), single_ms);
  }
  // Reached after a failed run too, since the loop breaks instead of returning. The server stops
  // before its database directory is removed.
  api_server->server->stop();
  std::error_code ec;
  // With the error code overload a failed removal neither throws nor changes the exit status.
  fs::remove_all(dir, ec);
  if (failed) return 1;
  std::printf(
      "4 x POST /workbench/bulk-jaarrekening (50 companies): %.1f ms (%.0f bytes); "
      "800 x GET /reports/balance-sheet and /profit-loss: %.1f ms (%.0f bytes); best of %d\n",
      *bulk_best, archive_bytes, *single_best, report_bytes, kWbRuns);
  // Both values are set here, as at least one run completed. 2400 ms against 1000 ms would give
  // 2.4, within the goal of 3.
  const double ratio = *bulk_best / *single_best;
  bench::goal_at_most("bulk annual reports / single reports", ratio, kWbGoal, 2, "x");
  return bench::goals_exit_status();
}
