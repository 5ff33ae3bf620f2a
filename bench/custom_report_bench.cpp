// Custom reports over a large administration: 1,000,000 posted lines in one
// company over a year (July 2024 to June 2025), 60 accounts, every line
// tagged with a cost centre and a project. Three definitions run through
// POST /api/v1/custom-reports/preview on loopback (curl's own transfer time,
// so no process start is counted), each side by side in one run with one
// hand-written SQL statement on the same file that gives the same figures:
//   - per account by month;
//   - per cost centre by month;
//   - per account group of two characters, 2025 against 2024 with the
//     difference.
// The hand-written statements sum whole cents (every stored amount here has
// two decimals) and are checked equal, cell by cell, to the answers.
// Goal: each report within 1.5x of its statement. Prints the ratios.
//   custom_report_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr int kCrAccounts = 60;
constexpr int kCrBookings = 500000;  // two lines each
constexpr int kCrCostCentres = 12;
constexpr int kCrProjects = 25;
constexpr int kCrRuns = 3;
constexpr double kCrGoal = 1.5;

// Company "default": accounts 1000, 1037, ... 3183 (22 two-character groups);
// booking i on day i % 365 from 2024-07-01 debits one account and credits
// another with an amount in cents that varies with i; every tenth booking
// carries a base-currency amount besides. Each line has a cost centre
// (dimension "cc") and a project (dimension "prj").
bool build_cr_books(storage::Connection& conn) {
  if (!tallvane::bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = tallvane::bench::setup_exec(
      conn,
      "INSERT OR IGNORE INTO journals (company_id, id, description, "
      "journal_type) VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, "
                 "account_type) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + "
                 "1 FROM n WHERE i + 1 < ?1) SELECT 'default', 1000 + i * 37, "
                 "'Rekening ' || i, CASE WHEN i < ?1 / 2 THEN 'Balance' ELSE "
                 "'ProfitLoss' END FROM n",
                 {std::int64_t{kCrAccounts}});
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES "
                 "('cc', 'default', 'KP', 'Kostenplaats'), ('prj', 'default', 'PRJ', "
                 "'Project')");
  struct CrDimension {
    const char* id;
    const char* name;
    int values;
  };
  for (const CrDimension& d : {CrDimension{"cc", "Kostenplaats", kCrCostCentres},
                               CrDimension{"prj", "Project", kCrProjects}}) {
    ok = ok && tallvane::bench::setup_exec(
                   conn,
                   "INSERT INTO analysis_values (id, company_id, dimension_id, code, "
                   "name) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM "
                   "n WHERE i + 1 < ?2) SELECT printf('%s%02d', ?1, i), 'default', ?1, "
                   "printf('%s-%02d', upper(?1), i), printf('%s %02d', ?3, i) FROM n",
                   {std::string(d.id), std::int64_t{d.values}, std::string(d.name)});
  }
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO transactions (company_id, id, journal_id, description, "
                 "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 "
                 "UNION ALL SELECT i + 1 FROM n WHERE i < ?1), d AS (SELECT i, "
                 "date('2024-07-01', '+' || (i % 365) || ' days') AS day FROM n) "
                 "SELECT 'default', i, 'MEMO', 'Boeking ' || i, CAST(substr(day, 6, 2) "
                 "AS INTEGER), CAST(substr(day, 1, 4) AS INTEGER), day FROM d",
                 {std::int64_t{kCrBookings}});
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
                 "account_id, effective_date, booking_date, description, amount, "
                 "base_amount, debit_credit) WITH b AS (SELECT id, date, (id * 7919) % "
                 "500000 + 1 AS c FROM transactions WHERE company_id = 'default'), l AS "
                 "(SELECT b.id, b.date, b.c, 1 AS nr, (b.id * 7) % ?1 AS k, 'Debit' AS side "
                 "FROM b UNION ALL SELECT b.id, b.date, b.c, 2, (b.id * 13 + 5) % ?1, "
                 "'Credit' FROM b) SELECT 'default', id, nr, 1000 + k * 37, date, date, "
                 "'regel', printf('%d.%02d', c / 100, c % 100), CASE WHEN id % 10 = 0 THEN "
                 "printf('%d.%02d', c * 9 / 1000, c * 9 / 10 % 100) END, side FROM l",
                 {std::int64_t{kCrAccounts}});
  ok = ok && tallvane::bench::setup_exec(
                 conn,
                 "INSERT INTO transaction_line_analysis (company_id, transaction_id, "
                 "line_nr, dimension_id, value_id) SELECT 'default', transaction_id, "
                 "line_nr, 'cc', printf('cc%02d', (transaction_id + line_nr * 5) % ?1) "
                 "FROM transaction_lines WHERE company_id = 'default' UNION ALL SELECT "
                 "'default', transaction_id, line_nr, 'prj', printf('prj%02d', "
                 "(transaction_id * 7 + line_nr * 5) % ?2) FROM transaction_lines "
                 "WHERE company_id = 'default'",
                 {std::int64_t{kCrCostCentres}, std::int64_t{kCrProjects}});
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

// Row code -> cents per value column, from either side.
using CrFigures = std::map<std::string, std::vector<std::int64_t>>;

// "-1234.50" -> -123450; nullopt for anything else.
std::optional<std::int64_t> cr_cents_of(const std::string& text) {
  const bool negative = text.starts_with('-');
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.size() < 4 || digits[digits.size() - 3] != '.') return std::nullopt;
  std::int64_t cents = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == digits.size() - 3) continue;
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    cents = cents * 10 + (digits[i] - '0');
  }
  return negative ? -cents : cents;
}

struct CrCase {
  const char* name;
  std::string definition;  // the `config` member of the preview body
  std::string statement;   // code, column position, cents of the cell
  std::vector<storage::Value> params;
  std::size_t value_columns;  // leading columns compared (values and difference)
};

// The hand-written statements' shared pieces: a line's signed whole cents,
// and the posted lines of the company joined to their booking.
constexpr const char* kCrSignedCents =
    "(CASE tl.debit_credit WHEN 'Debit' THEN 1 ELSE -1 END) * CAST(replace(COALESCE("
    "tl.base_amount, tl.amount), '.', '') AS INTEGER)";
constexpr const char* kCrLines =
    " FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = "
    "tl.transaction_id";

std::vector<CrCase> cr_cases() {
  const std::string month_of =
      "((CAST(substr(t.date, 1, 4) AS INTEGER) - 2024) * 12 + CAST(substr(t.date, 6, 2) AS "
      "INTEGER) - 7)";
  const std::string signed_cents = kCrSignedCents;
  const std::string lines = kCrLines;
  const std::string year_range =
      " WHERE tl.company_id = 'default' AND t.is_posted = 1 AND t.date >= '2024-07-01' AND t.date "
      "<= '2025-06-30'";
  const std::string by_month = R"("columns":{"type":"period","granularity":"month"},)"
                               R"("measure":"debit_minus_credit",)"
                               R"("filter":{"date_range":{"from":"2024-07-01","to":"2025-06-30"}})";
  std::vector<CrCase> cases;
  cases.push_back(CrCase{"account by month",
                         R"({"rows":{"type":"account"},)" + by_month + "}",
                         "SELECT tl.account_id, " + month_of + " AS m, SUM(" + signed_cents + ")" +
                             lines + year_range + " GROUP BY tl.account_id, m",
                         {},
                         12});
  cases.push_back(CrCase{
      "cost centre by month",
      R"({"rows":{"type":"dimension","dimension_id":"cc"},)" + by_month + "}",
      "SELECT av.code, " + month_of + " AS m, SUM(" + signed_cents + ")" + lines +
          " JOIN transaction_line_analysis tla ON tla.company_id = tl.company_id AND "
          "tla.transaction_id = tl.transaction_id AND tla.line_nr = tl.line_nr AND "
          "tla.dimension_id = 'cc' JOIN analysis_values av ON av.company_id = tla.company_id AND "
          "av.id = tla.value_id" +
          year_range + " GROUP BY av.code, m",
      {},
      12});
  // 2025 in column 0, 2024 in column 1, their difference in column 2, as
  // three rows of the statement per group.
  cases.push_back(CrCase{
      "account group 2, 2025 against 2024",
      R"({"rows":{"type":"account_group","level":2},"columns":{"type":"comparison",)"
      R"("current_year":2025,"previous_year":2024,"include_variance":true},)"
      R"("measure":"debit_minus_credit"})",
      "WITH g AS (SELECT substr(tl.account_id, 1, 2) AS grp, SUM(CASE WHEN t.date >= "
      "'2025-01-01' THEN " +
          signed_cents + " ELSE 0 END) AS cur, SUM(CASE WHEN t.date < '2025-01-01' THEN " +
          signed_cents + " ELSE 0 END) AS prev" + lines +
          " WHERE tl.company_id = 'default' AND t.is_posted = 1 AND t.date >= '2024-01-01' AND "
          "t.date <= '2025-12-31' GROUP BY grp) SELECT grp, 0, cur FROM g UNION ALL SELECT grp, "
          "1, prev FROM g UNION ALL SELECT grp, 2, cur - prev FROM g",
      {},
      3});
  return cases;
}

// One run of a case's statement: its figures and wall time in milliseconds.
std::optional<double> cr_statement_ms(storage::Connection& conn, const CrCase& c,
                                      CrFigures& figures) {
  figures.clear();
  bool in_range = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = conn.scan(c.statement, c.params, [&](const storage::Cursor& row) {
    const std::int64_t column = row.int64(1);
    if (column < 0 || static_cast<std::size_t>(column) >= c.value_columns) {
      in_range = false;
      return false;
    }
    auto& cells = figures[std::string(row.text(0))];
    cells.resize(c.value_columns, 0);
    cells[static_cast<std::size_t>(column)] = row.int64(2);
    return true;
  });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r || !in_range) {
    std::fprintf(stderr, "statement of '%s' failed: %s\n", c.name,
                 r ? "a column out of range" : r.error().display().c_str());
    return std::nullopt;
  }
  return ms;
}

// One preview by curl: its transfer time in milliseconds and the figures of
// its answer; nullopt (after a line on stderr) unless it is a 200 of the
// expected shape.
std::optional<double> cr_preview_ms(const std::string& url, const std::string& token,
                                    const fs::path& dir, const CrCase& c, CrFigures& figures) {
  const fs::path body = dir / "preview-body.json";
  const fs::path answer = dir / "preview-answer.json";
  {
    std::ofstream out(body);
    out << R"({"company_id":"default","config":)" << c.definition << "}";
  }
  const std::string out = tallvane::bench::command_output(
      "curl -s -o '" + answer.string() + "' -w '%{http_code} %{time_total}' -H 'x-session-id: " +
      token + "' -H 'content-type: application/json' --data-binary @'" + body.string() + "' '" +
      url + "' 2>&1");
  std::istringstream in(out);
  int status = 0;
  double seconds = 0;
  std::ifstream answer_in(answer);
  const std::string text((std::istreambuf_iterator<char>(answer_in)),
                         std::istreambuf_iterator<char>());
  if (!(in >> status >> seconds) || status != 200) {
    std::fprintf(stderr, "preview of '%s' answered: %s %s\n", c.name, out.c_str(),
                 text.substr(0, 400).c_str());
    return std::nullopt;
  }
  figures.clear();
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("rows")) {
    std::fprintf(stderr, "preview of '%s': not a report\n", c.name);
    return std::nullopt;
  }
  for (const auto& row : doc["rows"]) {
    auto& cells = figures[row["code"].get<std::string>()];
    const auto& answered = row["cells"];
    if (answered.size() < c.value_columns) {
      std::fprintf(stderr, "preview of '%s': %zu cells in a row\n", c.name, answered.size());
      return std::nullopt;
    }
    for (std::size_t i = 0; i < c.value_columns; ++i) {
      const auto cents =
          answered[i].is_string() ? cr_cents_of(answered[i].get<std::string>()) : std::nullopt;
      if (!cents) {
        std::fprintf(stderr, "preview of '%s': cell %s\n", c.name, answered[i].dump().c_str());
        return std::nullopt;
      }
      cells.push_back(*cents);
    }
  }
  return seconds * 1000.0;
}

// The statement gives no row whose cells are all zero where no line counted;
// the report has a row for every code with lines. Compared as they are.
bool cr_figures_equal(const CrCase& c, const CrFigures& report, const CrFigures& statement) {
  if (report == statement) return true;
  std::fprintf(stderr, "'%s': the report (%zu rows) and the statement (%zu rows) differ\n", c.name,
               report.size(), statement.size());
  for (const auto& [code, cells] : report) {
    auto it = statement.find(code);
    if (it == statement.end() || it->second != cells) {
      std::fprintf(stderr, "  first differing row: %s\n", code.c_str());
      break;
    }
  }
  return false;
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
  if (!bench::build_books_timed(*db, build_cr_books,
                                "books: " + std::to_string(kCrAccounts) + " accounts, " +
                                    std::to_string(2 * kCrBookings) + " lines, two tags each")) {
    return 1;
  }

  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(api_server->port) +
                          "/api/v1/custom-reports/preview?company_id=default";
  bool failed = false;
  std::vector<double> ratios;
  const std::vector<CrCase> cases = cr_cases();
  for (const CrCase& c : cases) {
    auto conn = db->acquire();
    if (!conn) return 1;
    std::optional<double> report_best, statement_best;
    CrFigures report, statement;
    // Alternating, so that drift of the machine hits both.
    for (int run = 0; run < kCrRuns && !failed; ++run) {
      auto report_ms = cr_preview_ms(url, bench_db->token, dir, c, report);
      auto statement_ms = cr_statement_ms(**conn, c, statement);
      if (!report_ms || !statement_ms || !cr_figures_equal(c, report, statement)) {
        failed = true;
        break;
      }
      report_best = std::min(report_best.value_or(*report_ms), *report_ms);
      statement_best = std::min(statement_best.value_or(*statement_ms), *statement_ms);
    }
    if (failed) break;
    const double ratio = *report_best / *statement_best;
    ratios.push_back(ratio);
    std::printf(
        "%-36s preview %.1f ms, statement %.1f ms (%zu rows, equal); ratio %.2f\n", c.name,
        *report_best, *statement_best, report.size(), ratio);
    bench::goal_at_most(std::string(c.name) + ": preview / statement", ratio, kCrGoal, 2, "x");
  }
  api_server->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed) return 1;
  std::printf("best of %d runs each\n", kCrRuns);
  return bench::goals_exit_status();
}
