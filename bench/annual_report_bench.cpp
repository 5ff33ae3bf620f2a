// The annual report of a large administration: 10,000 accounts, each placed
// in a section that shows its accounts, and 200,000 posted lines over two
// years. Timed side by side in one run, through the real server on loopback
// (curl's own transfer time, so no process start is counted):
//   - GET /api/v1/annual-report/pdf, the printed report;
//   - GET /api/v1/annual-report/generate, the report document as JSON;
//   - the bare grouped sum per account and year in SQLite over the same
//     lines (the floor: reading every line once, no decimals, no answer).
// Goals: the PDF within 1.5x of the JSON, the JSON within 2x of the bare
// query. Prints both ratios.
//   annual_report_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr int kArAccounts = 10000;
constexpr int kArBookingsPerYear = 50000;  // two lines each: 200,000 lines over two years
constexpr int kArRuns = 5;
constexpr double kArPdfGoal = 1.5;
constexpr double kArJsonGoal = 2.0;

// Company "default": half the accounts balance-sheet accounts, half profit
// and loss; sections under every parent with the accounts spread over them
// round robin; booking i of a year debits one account and credits another
// with an amount in cents that varies with i.
bool build_ar_books(storage::Connection& conn) {
  struct ParentSections {
    const char* parent;
    int count;
  };
  static constexpr ParentSections kArParents[] = {{"balance_assets", 8}, {"balance_liabilities", 8},
                                                  {"pl_revenue", 2},     {"pl_cost_of_sales", 2},
                                                  {"pl_expenses", 10},   {"pl_financial", 2}};
  if (!tallvane::bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = tallvane::bench::setup_exec(
      conn,
      "INSERT OR IGNORE INTO journals (company_id, id, description, "
      "journal_type) VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
  // Accounts 10000-14999 balance sheet, 40000-44999 profit and loss.
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO ledger_accounts (company_id, id, description, "
                 "account_type) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + "
                 "1 FROM n WHERE i + 1 < ?1) SELECT 'default', CASE WHEN i < ?1 / 2 "
                 "THEN 10000 + i ELSE 40000 + i - ?1 / 2 END, 'Rekening ' || i, CASE "
                 "WHEN i < ?1 / 2 THEN 'Balance' ELSE 'ProfitLoss' END FROM n",
                 {std::int64_t{kArAccounts}});
  for (const ParentSections& p : kArParents) {
    for (int s = 0; s < p.count && ok; ++s) {
      const std::string label = std::string(p.parent) == "balance_liabilities" && s == 0
                                    ? "Eigen vermogen"
                                    : std::string(p.parent) + " " + std::to_string(s + 1);
      ok = tallvane::bench::setup_exec(
          conn,
          "INSERT INTO annual_report_sections (company_id, parent, sort_order, "
          "label, show_detail) VALUES ('default', ?1, ?2, ?3, 1)",
          {std::string(p.parent), std::int64_t{s + 1}, label});
    }
  }
  // Balance accounts over the balance sections (even accounts assets, odd
  // ones liabilities), profit-and-loss accounts over the others.
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO annual_report_section_accounts (section_id, company_id, "
                 "account_id, sort_order) WITH s AS (SELECT id, parent, ROW_NUMBER() OVER "
                 "(PARTITION BY parent ORDER BY id) - 1 AS nr, COUNT(*) OVER (PARTITION BY "
                 "parent) AS cnt FROM annual_report_sections WHERE company_id = 'default'), a "
                 "AS (SELECT id, CAST(id AS INTEGER) AS n, CASE WHEN account_type = 'Balance' "
                 "THEN CASE WHEN CAST(id AS INTEGER) % 2 = 0 THEN 'balance_assets' ELSE "
                 "'balance_liabilities' END ELSE CASE CAST(id AS INTEGER) % 8 WHEN 0 THEN "
                 "'pl_revenue' WHEN 1 THEN 'pl_cost_of_sales' WHEN 2 THEN 'pl_financial' ELSE "
                 "'pl_expenses' END END AS parent FROM ledger_accounts WHERE company_id = "
                 "'default') SELECT s.id, 'default', a.id, 0 FROM a JOIN s ON s.parent = "
                 "a.parent AND s.nr = (a.n / 8) % s.cnt");
  for (const std::int64_t year : {2024, 2025}) {
    const std::int64_t first = (year - 2024) * kArBookingsPerYear + 1;
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO transactions (company_id, id, journal_id, description, "
                   "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT "
                   "?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + ?2 - 1) SELECT "
                   "'default', i, 'MEMO', 'Boeking ' || i, i % 12 + 1, ?3, "
                   "printf('%d-%02d-%02d', ?3, i % 12 + 1, i % 28 + 1) FROM n",
                   {first, std::int64_t{kArBookingsPerYear}, year});
  }
  const std::string accounts = std::to_string(kArAccounts);
  const std::string account_of =
      "CASE WHEN k < " + accounts + " / 2 THEN 10000 + k ELSE 40000 + k - " + accounts + " / 2 END";
  ok = ok &&
       tallvane::bench::setup_exec(
           conn,
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
           "account_id, effective_date, description, amount, debit_credit) WITH "
           "b AS (SELECT id, date, (id * 7919) % 500000 + 1 AS c FROM transactions "
           "WHERE company_id = 'default'), l AS (SELECT b.id, b.date, b.c, 1 AS nr, "
           "(b.id * 37) % ?1 AS k, 'Debit' AS side FROM b UNION ALL SELECT b.id, "
           "b.date, b.c, 2, (b.id * 53 + 11) % ?1, 'Credit' FROM b) SELECT 'default', "
           "id, nr, " +
               account_of + ", date, 'regel', printf('%d.%02d', c / 100, c % 100), side FROM l",
           {std::int64_t{kArAccounts}});
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  if (!tallvane::bench::setup_exec(conn, "COMMIT")) return false;
  auto migrated = storage::migrate(conn);
  if (!migrated) {
    std::fprintf(stderr, "schema run failed: %s\n", migrated.error().display().c_str());
    return false;
  }
  auto checkpoint = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  return checkpoint && !checkpoint->empty() && (*checkpoint)[0].int64(0) == 0;
}

// One GET by curl: its transfer time in milliseconds and the answer's size;
// nullopt (after the output on stderr) unless the answer is a 200.
struct ArFetch {
  double ms = 0;
  double bytes = 0;
};
std::optional<ArFetch> ar_fetch(const std::string& url, const std::string& token) {
  const std::string out = tallvane::bench::command_output(
      "curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' -H 'x-session-id: " +
      token + "' '" + url + "' 2>&1");
  std::istringstream in(out);
  int status = 0;
  ArFetch f;
  if (!(in >> status >> f.ms >> f.bytes) || status != 200) {
    std::fprintf(stderr, "GET %s answered: %s\n", url.c_str(), out.c_str());
    return std::nullopt;
  }
  f.ms *= 1000.0;
  return f;
}

// The floor: debit minus credit per account and year over every posted line.
std::optional<double> ar_bare_query_ms(storage::Connection& conn, std::int64_t& groups) {
  std::optional<double> best;
  for (int run = 0; run < kArRuns; ++run) {
    std::int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    auto r = conn.scan(
        "SELECT tl.account_id, t.fiscal_year, SUM(CASE tl.debit_credit WHEN 'Debit' THEN "
        "tl.amount ELSE -tl.amount END) FROM transaction_lines tl JOIN transactions t ON "
        "t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE tl.company_id = "
        "'default' AND t.is_posted = 1 AND t.fiscal_year BETWEEN 2024 AND 2025 GROUP BY "
        "tl.account_id, t.fiscal_year",
        {}, [&n](const storage::Cursor&) {
          ++n;
          return true;
        });
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "bare query failed: %s\n", r.error().display().c_str());
      return std::nullopt;
    }
    groups = n;
    best = std::min(best.value_or(ms), ms);
  }
  return best;
}

}  // namespace

int main() {
  namespace api = tallvane::api;
  namespace bench = tallvane::bench;
  namespace http = tallvane::http;
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  if (!bench::build_books_timed(*db, build_ar_books,
                                "books: " + std::to_string(kArAccounts) + " accounts, " +
                                    std::to_string(4 * kArBookingsPerYear) +
                                    " lines over 2024 and 2025")) {
    return 1;
  }

  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(api_server->port) +
                           "/api/v1/annual-report/%s?company_id=default&fiscal_year=2025&"
                           "post_result_destination=true";
  const auto url_of = [&base](const char* what) {
    std::string url = base;
    url.replace(url.find("%s"), 2, what);
    return url;
  };
  std::optional<double> pdf_best, json_best;
  double pdf_bytes = 0, json_bytes = 0;
  bool failed = false;
  // Alternating, so that drift of the machine hits both.
  for (int run = 0; run < kArRuns && !failed; ++run) {
    auto json_fetch = ar_fetch(url_of("generate"), bench_db->token);
    auto pdf_fetch = ar_fetch(url_of("pdf"), bench_db->token);
    if (!json_fetch || !pdf_fetch) {
      failed = true;
      break;
    }
    json_best = std::min(json_best.value_or(json_fetch->ms), json_fetch->ms);
    pdf_best = std::min(pdf_best.value_or(pdf_fetch->ms), pdf_fetch->ms);
    json_bytes = json_fetch->bytes;
    pdf_bytes = pdf_fetch->bytes;
  }
  std::optional<double> bare_best;
  std::int64_t groups = 0;
  if (!failed) {
    auto conn = db->acquire();
    if (!conn) return 1;
    bare_best = ar_bare_query_ms(**conn, groups);
    failed = !bare_best;
  }
  api_server->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed) return 1;
  std::printf(
      "GET /generate: %.1f ms (%.0f bytes); GET /pdf: %.1f ms (%.0f bytes); bare "
      "grouped sum: %.1f ms (%lld groups); best of %d\n",
      *json_best, json_bytes, *pdf_best, pdf_bytes, *bare_best, static_cast<long long>(groups),
      kArRuns);
  const double pdf_ratio = *pdf_best / *json_best;
  const double json_ratio = *json_best / *bare_best;
  bench::goal_at_most("pdf / generate", pdf_ratio, kArPdfGoal, 2, "x");
  bench::goal_at_most("generate / bare query", json_ratio, kArJsonGoal, 2, "x");
  return bench::goals_exit_status();
}
