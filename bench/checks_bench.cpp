// What the proactive booking checks cost the booking road: bookings per
// second through POST /api/v1/journals/book with 16 concurrent clients on
// loopback (wrk), into a company with a year of history (100,000 sales
// bookings over 500 relations, each line with its relation and invoice
// reference), all checks on, side by side in one run with an equal copy of
// that company whose own `checks_enabled` row is "false". The runs alternate
// so that drift of the machine hits both. Every bench booking is a sale with
// a relation, a fresh invoice reference, a revenue and a VAT line, so every
// check has its queries to make. Prints the rates and the ratio (goal: checks
// on keep at least 0.60 of the rate without them). Needs `wrk` on the PATH.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "checks/booking_checks.hpp"
#include "http/server.hpp"
#include "journal/booking_checks.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/seed_permissions.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr double kChecksGoal = 0.60;
constexpr int kChecksClients = 16;
constexpr int kChecksSeconds = 4;
constexpr int kChecksRounds = 3;
constexpr int kHistoryBookings = 100000;
constexpr int kHistoryRelations = 500;
const std::string kChecksOn = "checks_on";
const std::string kChecksOff = "checks_off";

// A company the admin administers, with a small sales chart: debtors,
// revenue at two rates, VAT to pay, the VAT codes that name it, a sales
// journal and the relations.
bool set_up_checks_company(storage::Connection& conn, const std::string& company,
                           const std::string& admin_id) {
  if (!storage::ensure_company(conn, company, company)) return false;
  if (auto seeded = storage::seed_company_groups(conn, company); !seeded) {
    std::fprintf(stderr, "set-up failed: %s\n", seeded.error().display().c_str());
    return false;
  }
  return tallvane::bench::setup_exec(
             conn,
             "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
             "VALUES (?1, '1100', 'Bank', 'Balance'), (?1, '1300', 'Debiteuren', "
             "'Balance'), (?1, '1600', 'Te betalen btw', 'Balance'), (?1, '4000', "
             "'Inkoopkosten', 'ProfitLoss'), (?1, '8000', 'Omzet hoog', 'ProfitLoss'), "
             "(?1, '8100', 'Omzet laag', 'ProfitLoss')",
             {company}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT INTO vat_codes (company_id, id, description, rate, "
             "to_pay_account_id, to_claim_account_id) VALUES (?1, 'H', 'Hoog', '21', "
             "'1600', NULL), (?1, 'L', 'Laag', '9', '1600', NULL), (?1, 'I', 'Inkoop', "
             "'21', NULL, '1600')",
             {company}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
             "(?1, 'VERKOOP', 'Verkoop', 'Sales')",
             {company}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT INTO relations (company_id, id, name) WITH RECURSIVE n(i) AS "
             "(SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) SELECT ?1, "
             "printf('R%04d', i), 'Klant ' || i FROM n",
             {company, std::int64_t{kHistoryRelations}}) &&
         tallvane::bench::setup_exec(
             conn, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
             {admin_id, company}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
             "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = 'Admin'",
             {company, admin_id});
}

// A year of sales before 2025-01-02: booking i on day (i - 1) * 365 / n of
// 2024-01-02 for relation i mod 500, revenue 100.00 to 590.00 at 21 per cent
// VAT; debtor, revenue and VAT line each with the relation and the invoice.
bool insert_checks_history(storage::Connection& conn, const std::string& company) {
  return tallvane::bench::setup_exec(
             conn,
             "INSERT INTO transactions (company_id, id, journal_id, description, "
             "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 UNION "
             "ALL SELECT i + 1 FROM n WHERE i < ?2), d(i, day) AS (SELECT i, "
             "date('2024-01-02', '+' || ((i - 1) * 365 / ?2) || ' days') FROM n) SELECT "
             "?1, i, 'VERKOOP', 'Verkoop ' || i, CAST(strftime('%m', day) AS INTEGER), "
             "2024, day FROM d",
             {company, std::int64_t{kHistoryBookings}}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, description, amount, debit_credit, relation_id, invoice_ref, "
             "base_amount) WITH s AS (SELECT id, date, 10000 + (id % 50) * 1000 AS rev, "
             "printf('R%04d', id % ?2) AS rel, printf('F-2024-%06d', id) AS inv FROM "
             "transactions WHERE company_id = ?1), l(nr, account, side, cents) AS (SELECT 1, "
             "'1300', 'Debit', 121 UNION ALL SELECT 2, '8000', 'Credit', 100 UNION ALL SELECT 3, "
             "'1600', 'Credit', 21), v AS (SELECT s.id, s.date, l.nr, l.account, l.side, s.rev * "
             "l.cents / 100 AS c, s.rel, s.inv FROM s, l) SELECT ?1, id, nr, account, date, "
             "'regel', printf('%d.%02d', c / 100, c % 100), side, rel, inv, printf('%d.%02d', c / "
             "100, c % 100) FROM v",
             {company, std::int64_t{kHistoryRelations}}) &&
         tallvane::bench::setup_exec(
             conn,
             "INSERT INTO sequences (company_id, name, value) VALUES (?1, "
             "'transaction_id', ?2) ON CONFLICT (company_id, name) DO UPDATE SET value = "
             "excluded.value",
             {company, std::int64_t{kHistoryBookings}});
}

bool set_checks_switch(storage::Connection& conn, const std::string& company, bool on) {
  return tallvane::bench::setup_exec(
      conn,
      "INSERT INTO settings (company_id, key, value) VALUES (?1, "
      "'checks_enabled', ?2) ON CONFLICT (company_id, key) DO UPDATE SET value = "
      "excluded.value",
      {company, std::string(on ? "true" : "false")});
}

// Both companies with an equal year of history, in one transaction; then
// the schema run of the next start, which refreshes the planner's statistics.
bool build_checks_books(storage::Connection& conn) {
  auto admin = conn.query_one("SELECT id FROM users WHERE username = 'admin'");
  if (!admin || !*admin) return false;
  const std::string admin_id = (**admin).str(0);
  if (!tallvane::bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const std::string& company : {kChecksOn, kChecksOff}) {
    ok = ok && set_up_checks_company(conn, company, admin_id) &&
         insert_checks_history(conn, company) &&
         set_checks_switch(conn, company, company == kChecksOn);
  }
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
  // The set-up's one large transaction leaves the whole history in the
  // write-ahead log, through which every read would then look; a server that
  // built its history over a year has checkpointed it long ago.
  auto checkpoint = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint || checkpoint->empty() || (*checkpoint)[0].int64(0) != 0) {
    std::fprintf(stderr, "checkpoint after the set-up failed\n");
    return false;
  }
  return true;
}

// The bench booking as a wrk script: a sale dated 2025-01-02 for a relation
// that changes with every request, a fresh invoice reference, and a revenue
// that stays within the relation's usual range (no outlier warning).
fs::path write_checks_script(const fs::path& dir, const std::string& company,
                             const std::string& token) {
  const fs::path script = dir / ("post_" + company + ".lua");
  std::ofstream(script)
      << "wrk.method = \"POST\"\n"
         "wrk.headers[\"content-type\"] = \"application/json\"\n"
         "wrk.headers[\"x-session-id\"] = \""
      << token
      << "\"\n"
         "local threads = 0\n"
         "function setup(thread)\n"
         "  threads = threads + 1\n"
         "  thread:set(\"tid\", threads)\n"
         "end\n"
         "local n = 0\n"
         "local function money(c) return string.format(\"%d.%02d\", math.floor(c / 100), c % 100) "
         "end\n"
         "local function line(nr, account, side, cents, rel, inv)\n"
         "  return string.format('{\"line_nr\":%d,\"account_id\":\"%s\",\"effective_date\":"
         "\"2025-01-02\",\"description\":\"regel\",\"amount\":\"%s\",\"debit_credit\":\"%s\","
         "\"relation_id\":\"%s\",\"invoice_ref\":\"%s\"}', nr, account, money(cents), side, rel, "
         "inv)\n"
         "end\n"
         "function request()\n"
         "  n = n + 1\n"
         "  local rel = string.format(\"R%04d\", (n * 7 + tid * 131) % "
      << kHistoryRelations
      << ")\n"
         "  local inv = string.format(\"B-%d-%d\", tid, n)\n"
         "  local rev = 10000 + (n % 50) * 1000\n"
         "  local body = '{\"company_id\":\""
      << company
      << "\",\"id\":0,\"journal_id\":\"VERKOOP\",\"description\":\"Verkoop "
         "winkel\",\"period_number\":1,\"fiscal_year\":2025,\"date\":\"2025-01-02\",\"lines\":[' "
         "..\n"
         "    line(1, \"1300\", \"Debit\", rev * 121 / 100, rel, inv) .. ',' ..\n"
         "    line(2, \"8000\", \"Credit\", rev, rel, inv) .. ',' ..\n"
         "    line(3, \"1600\", \"Credit\", rev * 21 / 100, rel, inv) .. ']}'\n"
         "  return wrk.format(nil, nil, nil, body)\n"
         "end\n";
  return script;
}

// Requests per second of one wrk run; nullopt when wrk failed or saw an
// answer other than 2xx.
std::optional<double> checks_wrk_rate(const std::string& url, const fs::path& script) {
  return tallvane::bench::wrk_requests_per_second(tallvane::bench::command_output(
      "wrk -t4 -c" + std::to_string(kChecksClients) + " -d" + std::to_string(kChecksSeconds) +
      "s -s " + script.string() + " '" + url + "' 2>&1"));
}

// Before the timed runs, one booking per company by curl that repeats the
// invoice of history booking 99,999 (relation R0499): with the checks on its
// answer must name the duplicate, with them off it must carry no warning, or
// the bench would not be measuring the checks.
bool checks_preflight(const std::string& url, const std::string& company,
                      const std::string& token) {
  const std::string body =
      R"({"company_id":")" + company +
      R"(","id":0,"journal_id":"VERKOOP","description":"Verkoop winkel","period_number":1,)"
      R"("fiscal_year":2025,"date":"2025-01-02","lines":[)"
      R"({"line_nr":1,"account_id":"1300","effective_date":"2025-01-02","description":"regel",)"
      R"("amount":"121.00","debit_credit":"Debit","relation_id":"R0499","invoice_ref":"F-2024-099999"},)"
      R"({"line_nr":2,"account_id":"8000","effective_date":"2025-01-02","description":"regel",)"
      R"("amount":"100.00","debit_credit":"Credit","relation_id":"R0499","invoice_ref":"F-2024-099999"},)"
      R"({"line_nr":3,"account_id":"1600","effective_date":"2025-01-02","description":"regel",)"
      R"("amount":"21.00","debit_credit":"Credit","relation_id":"R0499","invoice_ref":"F-2024-099999"}]})";
  const std::string out = tallvane::bench::command_output(
      "curl -s -w ' HTTP %{http_code}' -X POST -H 'content-type: application/json' -H "
      "'x-session-id: " +
      token + "' --data '" + body + "' '" + url + "' 2>&1");
  const bool created =
      out.ends_with(" HTTP 200") && out.find(R"("status":"created")") != std::string::npos;
  const bool named = out.find(R"("matches":[99999])") != std::string::npos;
  const bool silent = out.find(R"("warnings":[])") != std::string::npos;
  if (created && (company == kChecksOn ? named : silent)) return true;
  std::fprintf(stderr, "unexpected answer in %s: %s\n", company.c_str(), out.c_str());
  return false;
}

}  // namespace

int main() {
  namespace api = tallvane::api;
  namespace bench = tallvane::bench;
  namespace http = tallvane::http;
  namespace journal = tallvane::journal;
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  if (!bench::build_books_timed(*db, build_checks_books,
                                "history: 2 x " + std::to_string(kHistoryBookings) +
                                    " bookings over " + std::to_string(kHistoryRelations) +
                                    " relations")) {
    return 1;
  }
  tallvane::checks::install_booking_checks();

  auto api_server = bench::start_bench_api(db, true);
  if (!api_server) return 1;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(api_server->port) + "/api/v1/journals/book";
  const std::array<std::string, 2> companies = {kChecksOff, kChecksOn};
  std::array<double, 2> total{};
  bool failed = false;
  for (const std::string& company : companies) {
    failed = failed || !checks_preflight(base + "?force=true&company_id=" + company, company,
                                         bench_db->token);
  }
  for (int round = 0; round < kChecksRounds && !failed; ++round) {
    std::array<double, 2> rates{};
    for (std::size_t c = 0; c < companies.size(); ++c) {
      const fs::path script = write_checks_script(dir, companies[c], bench_db->token);
      auto rate = checks_wrk_rate(base + "?force=true&company_id=" + companies[c], script);
      if (!rate) {
        failed = true;
        break;
      }
      rates[c] = *rate;
      total[c] += *rate;
    }
    if (!failed) {
      std::printf("round %d: checks off %.0f/s, checks on %.0f/s, ratio %.3f\n", round + 1,
                  rates[0], rates[1], rates[1] / rates[0]);
    }
  }
  api_server->server->stop();
  journal::set_booking_checks_runner(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed) return 1;
  const double off = total[0] / kChecksRounds;
  const double on = total[1] / kChecksRounds;
  const double ratio = on / off;
  std::printf(
      "booking checks, POST /api/v1/journals/book with %d clients, a year of history: checks "
      "off %.0f/s, checks on %.0f/s\n",
      kChecksClients, off, on);
  bench::goal_at_least("checks on / checks off", ratio, kChecksGoal, 3, "x");
  return bench::goals_exit_status();
}
