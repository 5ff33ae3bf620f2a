// The trial balance, balance sheet and profit and loss on a generated ledger
// (one fiscal year, 47 accounts, three lines per booking), each timed as its
// route computes it (read, fold, answer JSON), side by side in one run with:
//   - a plain scan of the same lines in SQLite (the floor: reading the rows
//     once, without decimals);
//   - ledger-cli answering the same trial balance from a journal file this
//     program writes (`ledger balance`, a whole process per run), when the
//     `ledger` program is installed (`make bench` installs it).
// The answers are compared: ledger-cli's balance per account must equal ours.
// Goals: trial balance ≥ 10× faster than ledger-cli and ≤ 1.5× the plain scan;
// balance sheet and profit and loss ≤ 1.5× the plain scan too.
// A second table, on the same lines with two dimension tags each (a cost
// centre of 12 values, a project of 25), a budget for every account and
// month, the annual report's sections and a what-if copy of the company,
// times beside the same plain scan: the custom report per account by month,
// per cost centre by month, per account group against the year before, the
// project totals, the usage of every value, the budget variance over every
// account, the scenario comparison (which reads the company and its copy:
// twice the lines), the annual report's figures and the five-year figures.
// Goal: each within 2× of the plain scan of the lines it reads (cost centre
// by month within 3×). Then the decade: a company holding ten years of
// REPORT_BENCH_YEAR_LINES lines each (default 200000) beside one holding the
// same lines of one year alone; a custom report of that year must take at
// most 1.3× as long on the first.
//   report_bench [lines ...]   (default: 300000 1000000)
// REPORT_BENCH_NO_LEDGER skips ledger-cli, REPORT_BENCH_FIRST_ONLY the later
// tables, REPORT_BENCH_KEEP keeps the database file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/values.hpp"
#include "bench_support.hpp"
#include "annual_report/multi_year.hpp"
#include "annual_report/report_data.hpp"
#include "api/routes/reports/report_json.hpp"
#include "budgets/budget_variance.hpp"
#include "core/clock.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "custom_reports/report_engine.hpp"
#include "report_data/report_loader.hpp"
#include "scenarios/scenarios.hpp"
#include "reports/statements.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace {

namespace tv = tallvane;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 47;
constexpr int kBalanceAccounts = 20;

void must(const tv::storage::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().debug().c_str());
    std::exit(1);
  }
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string account_id(int k) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d",
                k < kBalanceAccounts ? 1000 + k * 100 : 4000 + (k - kBalanceAccounts) * 100);
  return text;
}

// Booking i (1-based) has three lines: two debits and the credit that balances
// them, on accounts and with amounts (in cents) spread by fixed strides.
struct BookingShape {
  std::array<int, 3> account;
  std::array<std::int64_t, 3> cents;  // line 3 is the credit
};
BookingShape booking_shape(std::int64_t i) {
  BookingShape b;
  b.account = {static_cast<int>((i * 3) % kAccounts), static_cast<int>((i * 5 + 1) % kAccounts),
               static_cast<int>((i * 11 + 2) % kAccounts)};
  b.cents[0] = (i * 7919) % 500000 + 1;
  b.cents[1] = (i * 104729) % 300000 + 1;
  b.cents[2] = b.cents[0] + b.cents[1];
  return b;
}

std::string cents_text(std::int64_t cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return text;
}

void generate_database(tv::storage::Connection& db, std::int64_t bookings) {
  must(db.exec_script("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'Bench');"
                      "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                      "VALUES ('default', 'MEM', 'Memoriaal', 'Memorial');"),
       "company");
  for (int k = 0; k < kAccounts; ++k) {
    auto r = db.execute(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', ?1, ?2, ?3)",
        {account_id(k), "Rekening " + account_id(k),
         std::string(k < kBalanceAccounts ? "Balance" : "ProfitLoss")});
    if (!r) must(std::unexpected(r.error()), "account");
  }
  must(db.exec_script("BEGIN"), "begin");
  for (std::int64_t i = 1; i <= bookings; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", static_cast<int>(i % 12 + 1),
                  static_cast<int>(i % 28 + 1));
    auto t = db.execute(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('default', ?1, 'MEM', 'b', ?2, 2024, ?3)",
        {i, std::int64_t{i % 12 + 1}, std::string(date)});
    if (!t) must(std::unexpected(t.error()), "booking");
    const BookingShape b = booking_shape(i);
    for (int n = 0; n < 3; ++n) {
      auto l = db.execute(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) "
          "VALUES ('default', ?1, ?2, ?3, ?4, 'l', ?5, ?6)",
          {i, std::int64_t{n + 1}, account_id(b.account[n]), std::string(date),
           cents_text(b.cents[n]), std::string(n < 2 ? "Debit" : "Credit")});
      if (!l) must(std::unexpected(l.error()), "line");
    }
  }
  must(db.exec_script("COMMIT; ANALYZE;"), "commit");
}

void write_journal(const std::filesystem::path& path, std::int64_t bookings) {
  std::ofstream out(path);
  for (std::int64_t i = 1; i <= bookings; ++i) {
    const BookingShape b = booking_shape(i);
    char head[32];
    std::snprintf(head, sizeof head, "2024/%02d/%02d b\n", static_cast<int>(i % 12 + 1),
                  static_cast<int>(i % 28 + 1));
    out << head;
    for (int n = 0; n < 3; ++n) {
      out << "    A" << account_id(b.account[n]) << "  " << (n < 2 ? "" : "-")
          << cents_text(b.cents[n]) << '\n';
    }
    out << '\n';
  }
}

// "12.30" and "12.3" alike: ledger-cli leaves out trailing zeros.
std::string plain_amount(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// ledger-cli's balance per account ("A1000" → "12.34"), from `--flat --no-total`.
std::optional<std::map<std::string, std::string>> run_ledger(const std::filesystem::path& journal,
                                                             const std::filesystem::path& out) {
  const std::string command = "ledger -f '" + journal.string() + "' balance --flat --no-total > '" +
                              out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  std::map<std::string, std::string> balances;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string amount;
    std::string account;
    if (!(words >> amount >> account)) continue;
    std::erase(amount, ',');  // a thousands separator, if this ledger writes one
    balances[account] = plain_amount(amount);
  }
  return balances;
}

// REPORT_BENCH_NO_LEDGER leaves ledger-cli out even where it is installed,
// for runs that time only our own reports.
bool have_ledger() {
  if (std::getenv("REPORT_BENCH_NO_LEDGER") != nullptr) return false;
  return std::system("command -v ledger >/dev/null 2>&1") == 0;
}

std::string report_json(tv::storage::Connection& db, const std::string& kind) {
  const tv::core::Date day = *tv::core::Date::parse("2024-12-31");
  namespace rr = tv::api::routes::reports;
  std::optional<std::string> type;
  if (kind == "balance") type = "Balance";
  if (kind == "profit") type = "ProfitLoss";
  auto totals = tv::report_data::load_account_totals(
      db, "default", {2024, std::nullopt, std::nullopt, type, kind == "balance"});
  if (!totals) {
    std::fprintf(stderr, "report failed: %s\n", totals.error().debug().c_str());
    std::exit(1);
  }
  if (kind == "trial")
    return rr::to_json(tv::reports::build_trial_balance("default", day, *totals).value()).dump();
  if (kind == "balance")
    return rr::to_json(tv::reports::build_balance_sheet("default", day, *totals).value()).dump();
  return rr::to_json(tv::reports::build_profit_loss("default", day, day, *totals).value()).dump();
}

// Our balance per account, written as ledger-cli writes it (no trailing zeros
// beyond the cents, the account under its journal name).
std::map<std::string, std::string> our_balances(tv::storage::Connection& db) {
  auto totals = tv::report_data::load_account_totals(
      db, "default", {2024, std::nullopt, std::nullopt, std::nullopt, false});
  std::map<std::string, std::string> out;
  if (!totals) return out;
  for (const auto& t : *totals) {
    if (t.balance.is_zero()) continue;
    out["A" + t.account.id] = plain_amount(t.balance.round_dp(2).to_string());
  }
  return out;
}


// The floor reads each line's three columns in place, as the reports do,
// and folds nothing; it answers the rows read.
std::int64_t plain_scan(tv::storage::Connection& db) {
  std::int64_t scanned = 0;
  std::size_t bytes = 0;
  auto r = db.scan(
      "SELECT account_id, debit_credit, COALESCE(base_amount, amount) "
      "FROM transaction_lines WHERE company_id = 'default'",
      {}, [&](const tv::storage::Cursor& c) {
        ++scanned;
        bytes += c.text(0).size() + c.text(1).size() + c.text(2).size();
        return true;
      });
  if (!r || bytes == 0) std::exit(1);
  return scanned;
}

// --- the second table ----------------------------------------------------

void setup(tv::storage::Connection& db, const std::string& sql,
           const std::vector<tv::storage::Value>& params = {}) {
  auto r = db.execute(sql, params);
  if (!r) {
    std::fprintf(stderr, "set-up failed: %s\n  %s\n", r.error().debug().c_str(), sql.c_str());
    std::exit(1);
  }
}

// Two tags on every line of the company, a budget for every account and
// month of 2024, sections of the annual report with every account placed,
// and a copy of the company's accounts, bookings and lines as a scenario.
void add_dimensions_budgets_sections(tv::storage::Connection& db, const std::string& company) {
  setup(db, "BEGIN");
  setup(db,
        "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('cc', ?1, 'KP', "
        "'Kostenplaats'), ('prj', ?1, 'PRJ', 'Project')",
        {company});
  for (const auto& [dimension, count] : {std::pair{"cc", 12}, std::pair{"prj", 25}}) {
    setup(db,
          "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) WITH RECURSIVE "
          "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?3) SELECT "
          "printf('%s%02d', ?2, i), ?1, ?2, printf('%s-%02d', upper(?2), i), printf('%s %02d', ?2, "
          "i) FROM n",
          {company, std::string(dimension), std::int64_t{count}});
  }
  setup(db,
        "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
        "dimension_id, value_id) SELECT ?1, transaction_id, line_nr, 'cc', printf('cc%02d', "
        "(transaction_id + line_nr * 5) % 12) FROM transaction_lines WHERE company_id = ?1 "
        "UNION ALL SELECT ?1, transaction_id, line_nr, 'prj', printf('prj%02d', (transaction_id "
        "* 7 + line_nr * 5) % 25) FROM transaction_lines WHERE company_id = ?1",
        {company});
  setup(db,
        "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) WITH RECURSIVE "
        "m(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM m WHERE i < 12) SELECT ?1, 2024, la.id, "
        "m.i, printf('%d.%02d', m.i * 1000 + length(la.id), m.i) FROM ledger_accounts la, m "
        "WHERE la.company_id = ?1",
        {company});
  for (const char* parent : {"balance_assets", "balance_liabilities", "pl_revenue",
                             "pl_cost_of_sales", "pl_expenses", "pl_financial"}) {
    setup(db,
          "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, "
          "show_detail) VALUES (?1, ?2, 1, ?3, 1)",
          {company, std::string(parent),
           std::string(parent) == "balance_liabilities" ? std::string("Eigen vermogen")
                                                        : std::string(parent)});
  }
  setup(db,
        "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, "
        "sort_order) SELECT s.id, ?1, la.id, 0 FROM ledger_accounts la JOIN "
        "annual_report_sections s ON s.company_id = ?1 AND s.parent = CASE WHEN la.account_type "
        "= 'Balance' THEN CASE WHEN CAST(la.id AS INTEGER) / 100 % 2 = 0 THEN 'balance_assets' "
        "ELSE 'balance_liabilities' END ELSE CASE CAST(la.id AS INTEGER) / 100 % 4 WHEN 0 THEN "
        "'pl_revenue' WHEN 1 THEN 'pl_cost_of_sales' WHEN 2 THEN 'pl_financial' ELSE "
        "'pl_expenses' END END WHERE la.company_id = ?1",
        {company});
  const std::string scenario = company + "__scn";
  setup(db,
        "INSERT INTO companies (id, name, is_scenario, parent_company_id) VALUES (?1, 'Scenario', "
        "1, ?2)",
        {scenario, company});
  setup(db,
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) SELECT ?1, id, "
        "description, account_type FROM ledger_accounts WHERE company_id = ?2",
        {scenario, company});
  setup(db,
        "INSERT INTO journals (company_id, id, description, journal_type) SELECT ?1, id, "
        "description, journal_type FROM journals WHERE company_id = ?2",
        {scenario, company});
  setup(db,
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT ?1, id, journal_id, description, period_number, fiscal_year, "
        "date FROM transactions WHERE company_id = ?2",
        {scenario, company});
  setup(db,
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, booking_date, description, amount, debit_credit) SELECT ?1, "
        "transaction_id, line_nr, account_id, effective_date, booking_date, description, amount, "
        "debit_credit FROM transaction_lines WHERE company_id = ?2",
        {scenario, company});
  setup(db, "COMMIT");
  setup(db, "ANALYZE");
}

tv::custom_reports::ReportConfig report_config(const std::string& text) {
  auto config = tv::core::json::read_text(text, tv::custom_reports::read_ReportConfig);
  if (!config) {
    std::fprintf(stderr, "definition: %s\n", config.error().to_string().c_str());
    std::exit(1);
  }
  return *config;
}

const char* kByMonth =
    R"("columns":{"type":"period","granularity":"month"},"measure":"debit_minus_credit",)"
    R"("filter":{"date_range":{"from":"2024-01-01","to":"2024-12-31"}})";

std::string custom_json(tv::storage::Connection& db, const std::string& company,
                        const tv::custom_reports::ReportConfig& config) {
  static const tv::core::ManualClock clock(
      *tv::core::Timestamp::parse_rfc3339("2024-12-31T12:00:00+00:00"));
  auto result = tv::custom_reports::run_custom_report(db, company, config, clock);
  if (!result) {
    std::fprintf(stderr, "custom report failed: %s\n", result.error().debug().c_str());
    std::exit(1);
  }
  tv::core::json::Json j;
  tv::custom_reports::to_json(j, *result);
  return j.dump();
}

// "<lines> lines: ", before the name of each goal of the size being run.
std::string g_report_size;

// The goal of `name` in the size being run, at most `limit`.
void report_at_most(const std::string& name, double figure, double limit) {
  tallvane::bench::goal_at_most(g_report_size + name, figure, limit, 2, "x");
}

int run_line_reports(tv::storage::Connection& db) {
  const std::string company = "default";
  const auto start = Clock::now();
  add_dimensions_budgets_sections(db, company);
  std::printf("-- the second table: two tags a line, budgets, sections, a scenario (set up in %.1f s)\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  const tv::core::ManualClock clock(
      *tv::core::Timestamp::parse_rfc3339("2025-03-31T12:00:00+00:00"));
  struct Row {
    const char* name;
    double goal;
    double lines_read;  // in lines of the plain scan
    std::function<void()> run;
  };
  const auto by_account = report_config(std::string(R"({"rows":{"type":"account"},)") + kByMonth + "}");
  const auto by_cost_centre = report_config(
      std::string(R"({"rows":{"type":"dimension","dimension_id":"cc"},)") + kByMonth + "}");
  const auto by_group = report_config(
      R"({"rows":{"type":"account_group","level":2},"columns":{"type":"comparison",)"
      R"("current_year":2024,"previous_year":2023,"include_variance":true},)"
      R"("measure":"debit_minus_credit"})");
  const auto project_totals = report_config(
      R"({"rows":{"type":"dimension","dimension_id":"prj"},"columns":{"type":"total"},)"
      R"("filter":{"date_range":{"from":"2024-01-01","to":"2024-12-31"}}})");
  std::vector<std::string> value_ids;
  (void)db.scan("SELECT id FROM analysis_values WHERE company_id = ?1 ORDER BY id", {company},
                [&](const tv::storage::Cursor& c) {
                  value_ids.emplace_back(c.text(0));
                  return true;
                });
  const tv::scenarios::ScenarioRef scenario{company + "__scn", "Scenario", company};
  const auto need = [](const auto& r, const char* what) {
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", what, r.error().debug().c_str());
      std::exit(1);
    }
  };
  std::vector<Row> rows = {
      {"custom report, account by month", 2, 1, [&] { (void)custom_json(db, company, by_account); }},
      {"custom report, cost centre by month", 3, 1,
       [&] { (void)custom_json(db, company, by_cost_centre); }},
      {"custom report, account group 2024 against 2023", 2, 1,
       [&] { (void)custom_json(db, company, by_group); }},
      {"dimension totals (projects)", 2, 1, [&] { (void)custom_json(db, company, project_totals); }},
      {"usage of every value (37)", 2, 1,
       [&] {
         for (const std::string& id : value_ids) need(tv::analysis::value_usage(db, company, id), "usage");
       }},
      {"budget variance, every account", 2, 1,
       [&] { need(tv::budgets::budget_variance(db, company, 2024, std::nullopt), "variance"); }},
      {"scenario comparison (reads 2× the lines)", 2, 2,
       [&] { need(tv::scenarios::compare_scenario(db, scenario), "comparison"); }},
      {"annual report generate", 2, 1,
       [&] {
         auto data = tv::annual_report::compute_annual_report_data(
             db, clock, company, tv::annual_report::AnnualReportOptions{2024, true, false});
         need(data, "annual report");
         (void)data->dump();
       }},
      {"annual report, five-year figures", 2, 1,
       [&] {
         auto figures = tv::annual_report::multi_year_balances(
             db, company, tv::annual_report::multi_year_list(2024, 5));
         need(figures, "multi-year");
         (void)tv::annual_report::to_json(*figures).dump();
       }},
  };
  // Each report's runs alternate with runs of the floor (as in the first
  // table); the ratio is of the best of each, the floor's printed beside it.
  std::int64_t lines = 0;
  int status = 0;
  for (Row& row : rows) {
    double floor = 1e300;
    double t = 1e300;
    for (int run = 0; run < 5; ++run) {
      floor = std::min(floor, best_of(1, [&] { lines = plain_scan(db); }));
      t = std::min(t, best_of(1, row.run));
    }
    const double ratio = t / (floor * row.lines_read);
    std::printf("%-48s %7.3f s   %.2f× the plain scan of its lines (%.3f s)\n", row.name, t,
                ratio, floor * row.lines_read);
    report_at_most(std::string(row.name) + " / plain scan of its lines", ratio, row.goal);
  }
  std::printf("(plain scan of %lld rows)\n", static_cast<long long>(lines));
  return status;
}

// Booking i of a year, with three lines on accounts and amounts as
// booking_shape gives them, in SQL: ten years of a company, or one.
void add_years(tv::storage::Connection& db, const std::string& company, int first_year,
               int skipped, int years, std::int64_t year_bookings) {
  setup(db, "BEGIN");
  setup(db, "INSERT INTO companies (id, name) VALUES (?1, ?1)", {company});
  setup(db,
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, 'MEM', "
        "'Memoriaal', 'Memorial')",
        {company});
  setup(db,
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) SELECT ?1, id, "
        "description, account_type FROM ledger_accounts WHERE company_id = 'default'",
        {company});
  setup(db,
        "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('cc', ?1, 'KP', "
        "'Kostenplaats')",
        {company});
  setup(db,
        "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) WITH RECURSIVE "
        "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 12) SELECT "
        "printf('cc%02d', i), ?1, 'cc', printf('CC-%02d', i), printf('cc %02d', i) FROM n",
        {company});
  for (int y = 0; y < years; ++y) {
    const std::int64_t year = first_year + skipped + y;
    const std::int64_t base = (skipped + y) * year_bookings;
    setup(db,
          "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
          "fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < ?3) SELECT ?1, ?2 + i, 'MEM', 'b', i % 12 + 1, ?4, printf('%d-%02d-%02d', ?4, "
          "i % 12 + 1, i % 28 + 1) FROM n",
          {company, base, year_bookings, year});
  }
  const std::string account =
      "CASE WHEN k < 20 THEN printf('%04d', 1000 + k * 100) ELSE printf('%04d', 4000 + (k - 20) "
      "* 100) END";
  setup(db,
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, booking_date, description, amount, debit_credit) WITH b AS (SELECT id, "
        "date, (id * 7919) % 500000 + 1 AS c1, (id * 104729) % 300000 + 1 AS c2 FROM "
        "transactions WHERE company_id = ?1), l AS (SELECT id, date, 1 AS nr, (id * 3) % 47 AS "
        "k, c1 AS c, 'Debit' AS side FROM b UNION ALL SELECT id, date, 2, (id * 5 + 1) % 47, c2, "
        "'Debit' FROM b UNION ALL SELECT id, date, 3, (id * 11 + 2) % 47, c1 + c2, 'Credit' FROM "
        "b) SELECT ?1, id, nr, " +
            account +
            ", date, date, 'l', printf('%d.%02d', c / 100, c % 100), side FROM l ORDER BY id, nr",
        {company});
  setup(db,
        "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
        "dimension_id, value_id) SELECT ?1, transaction_id, line_nr, 'cc', printf('cc%02d', "
        "(transaction_id + line_nr * 5) % 12) FROM transaction_lines WHERE company_id = ?1",
        {company});
  setup(db, "COMMIT");
}

int run_decade(tv::storage::Connection& db) {
  const char* env = std::getenv("REPORT_BENCH_YEAR_LINES");
  const std::int64_t year_lines = env != nullptr ? std::atoll(env) : 200000;
  const std::int64_t year_bookings = year_lines / 3;
  const auto start = Clock::now();
  // The decade from 2019 on, its sixth year 2024; the single year numbered
  // as the decade's 2024 is, so both read the same line numbers.
  add_years(db, "decade", 2019, 0, 10, year_bookings);
  add_years(db, "single", 2019, 5, 1, year_bookings);
  setup(db, "ANALYZE");
  std::printf("-- the decade: %lld lines a year, ten years beside one (set up in %.1f s)\n",
              static_cast<long long>(year_bookings * 3),
              std::chrono::duration<double>(Clock::now() - start).count());
  int status = 0;
  for (const auto& [name, text] :
       {std::pair{"account by month", std::string(R"({"rows":{"type":"account"},)") + kByMonth + "}"},
        std::pair{"cost centre by month",
                  std::string(R"({"rows":{"type":"dimension","dimension_id":"cc"},)") + kByMonth +
                      "}"}}) {
    const auto config = report_config(text);
    std::string one;
    std::string ten;
    const double alone = best_of(5, [&] { one = custom_json(db, "single", config); });
    const double among = best_of(5, [&] { ten = custom_json(db, "decade", config); });
    const bool same = one == ten;
    std::printf("%-22s one year alone %7.3f s, among ten %7.3f s: %.2f×%s\n", name, alone,
                among, among / alone, same ? "" : "   ANSWERS DIFFER");
    report_at_most(std::string(name) + ": one year among ten / alone", among / alone, 1.3);
    if (!same) status = 1;
  }
  return status;
}

int run_size(std::int64_t lines) {
  g_report_size = std::to_string(lines) + " lines: ";
  const std::int64_t bookings = lines / 3;
  const auto dir = std::filesystem::temp_directory_path() / "tallvane_report_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto conn = tv::storage::Connection::open((dir / "bench.db").string());
  if (!conn) return 1;
  tv::storage::Connection& db = **conn;
  if (auto m = tv::storage::migrate(db); !m) return 1;
  std::printf("== %lld lines (%lld bookings, %d accounts, one fiscal year)\n",
              static_cast<long long>(bookings * 3), static_cast<long long>(bookings), kAccounts);
  generate_database(db, bookings);

  // The floor reads each line's three columns in place, as the reports do,
  // and folds nothing.
  // Each report's runs alternate with runs of the floor, so that a machine
  // busy with other work slows both alike; the best of each counts.
  std::int64_t scanned = 0;
  double floor = 1e300;
  double times[3];
  const char* kinds[3] = {"trial", "balance", "profit"};
  for (int k = 0; k < 3; ++k) {
    times[k] = 1e300;
    for (int run = 0; run < 5; ++run) {
      floor = std::min(floor, best_of(1, [&] { scanned = plain_scan(db); }));
      times[k] = std::min(times[k], best_of(1, [&] { (void)report_json(db, kinds[k]); }));
    }
  }

  std::printf("plain scan       %8.3f s (%lld rows)\n", floor, static_cast<long long>(scanned));
  std::printf("trial balance    %8.3f s   %.2f× the plain scan\n", times[0], times[0] / floor);
  std::printf("balance sheet    %8.3f s   %.2f× the plain scan, %.2f× the trial balance\n",
              times[1], times[1] / floor, times[1] / times[0]);
  std::printf("profit and loss  %8.3f s   %.2f× the plain scan, %.2f× the trial balance\n",
              times[2], times[2] / floor, times[2] / times[0]);
  report_at_most("trial balance / plain scan", times[0] / floor, 1.5);
  report_at_most("balance sheet / plain scan", times[1] / floor, 1.5);
  report_at_most("profit and loss / plain scan", times[2] / floor, 1.5);

  int status = 0;
  if (have_ledger()) {
    const auto journal = dir / "journal.ledger";
    write_journal(journal, bookings);
    std::optional<std::map<std::string, std::string>> theirs;
    const double ledger = best_of(3, [&] { theirs = run_ledger(journal, dir / "ledger.out"); });
    if (!theirs) {
      std::printf("ledger-cli failed\n");
      tallvane::bench::report_goal(g_report_size + "ledger-cli / trial balance", ">= 10.00x",
                                   "not measured: ledger-cli failed", false);
      status = 1;
    } else {
      const auto ours = our_balances(db);
      const bool same = *theirs == ours;
      if (!same) {
        for (const auto& [account, amount] : ours) {
          auto it = theirs->find(account);
          if (it == theirs->end() || it->second != amount) {
            std::printf("  %s: ours %s, ledger-cli %s\n", account.c_str(), amount.c_str(),
                        it == theirs->end() ? "(none)" : it->second.c_str());
            break;
          }
        }
      }
      std::printf("ledger-cli       %8.3f s   trial balance %.1f× faster%s\n", ledger,
                  ledger / times[0], same ? "" : "   ANSWERS DIFFER");
      tallvane::bench::goal_at_least(g_report_size + "ledger-cli / trial balance",
                                     ledger / times[0], 10.0, 2, "x");
      if (!same) status = 1;
    }
  } else {
    std::printf("ledger-cli       skipped (the `ledger` program is not installed)\n");
    tallvane::bench::report_goal(g_report_size + "ledger-cli / trial balance", ">= 10.00x",
                                 "not measured: ledger not installed", false);
  }
  if (std::getenv("REPORT_BENCH_FIRST_ONLY") == nullptr) {
    status |= run_line_reports(db);
    status |= run_decade(db);
  }
  // Kept on request, to look at the query plans with sqlite3.
  if (std::getenv("REPORT_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {300000, 1000000};
  int status = 0;
  for (std::int64_t lines : sizes) status |= run_size(lines);
  return status != 0 ? status : tallvane::bench::goals_exit_status();
}
