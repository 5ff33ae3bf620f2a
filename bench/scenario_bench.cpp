// A what-if scenario of a large administration. The database holds `default`
// and a wholesaler with a year of books: 100,000 bookings of three lines
// each (300,000 lines), a third of the lines tagged with a cost centre,
// 2,000 relations with a bank account each, and a budget for every
// profit-and-loss account and month. Timed side by side in one run, the same
// number of times, alternating:
//   - POST /api/v1/scenarios, copying the wholesaler into a scenario (curl's
//     own transfer time, so no process start is counted); after each run the
//     scenario is checked row for row in number and deleted, untimed;
//   - VACUUM INTO of the whole database, the floor of writing every page of
//     it once.
// Goal: the creation within 6x of the VACUUM INTO. Prints the ratio.
// With --per-table a third side joins the alternation: the floor of any copy
// inside the database, a bare INSERT ... SELECT of each of the wholesaler's
// tables, committed. It prints each table's time (of the first run), the
// floor's own ratio to the VACUUM INTO and the creation's to the floor: the
// first place to look when the goal is missed, as it tells what the copy
// adds from what the schema's rows and index entries cost at the least.
// With --save-db PATH it writes the built database to PATH (a VACUUM INTO,
// before any run) and stops, for trying statements on it in the sqlite3
// shell.
//   scenario_bench [--per-table | --save-db PATH]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "bench_support.hpp"
#include "companies/company_store.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/sql_identifier.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr const char* kSbParent = "groothandel";
constexpr int kSbBookings = 100000;  // three lines each
constexpr int kSbRelations = 2000;
constexpr int kSbAccounts = 120;  // the first half balance-sheet accounts
constexpr int kSbCostCentres = 30;
constexpr int kSbRuns = 5;
constexpr double kSbGoal = 6.0;

// The wholesaler: booking i on day i % 365 of 2025 is a sale to relation
// i % 2,000: the receivable (line 1, with the relation) debited with the
// gross amount, a revenue account credited with the net amount (line 2) and
// the VAT account with 21% of it (line 3). Every line whose booking number
// plus line number is a multiple of three carries a cost centre: a third of
// all lines.
bool build_sb_books(storage::Connection& conn) {
  namespace bench = tallvane::bench;
  const std::string company = kSbParent;
  if (!bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = bench::insert_wholesale_year(conn, company, "Groothandel Bench BV", kSbAccounts);
  ok = ok &&
       bench::setup_exec(conn,
                         "INSERT INTO vat_codes (company_id, id, description, rate, "
                         "to_pay_account_id) VALUES (?1, 'H', 'BTW hoog', '21', '1600'), "
                         "(?1, 'L', 'BTW laag', '9', '1600'), (?1, 'G', 'Geen BTW', '0', NULL)",
                         {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO relations (company_id, id, name, email, "
                               "street_address_city) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                               "SELECT i + 1 FROM n WHERE i + 1 < ?2) SELECT ?1, printf('R%05d', "
                               "i), 'Klant ' || i, 'klant' || i || '@example.nl', 'Plaats ' || (i "
                               "% 50) FROM n",
                               {company, std::int64_t{kSbRelations}});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO relation_bank_accounts (company_id, relation_id, "
                               "account_nr) SELECT ?1, id, printf('NL%02dBANK%010d', 10 + "
                               "rowid % 89, rowid) FROM relations WHERE company_id = ?1",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO budgets (company_id, fiscal_year, account_id, month, "
                               "amount) SELECT ?1, 2025, a.id, m.value, printf('%d.00', 500 + "
                               "(CAST(a.id AS INTEGER) * m.value) % 4000) FROM ledger_accounts a, "
                               "json_each('[1,2,3,4,5,6,7,8,9,10,11,12]') m WHERE a.company_id = "
                               "?1 AND a.account_type = 'ProfitLoss'",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO analysis_dimensions (id, company_id, code, name) "
                               "VALUES ('kp', ?1, 'KP', 'Kostenplaats')",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO analysis_values (id, company_id, dimension_id, code, "
                               "name) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM "
                               "n WHERE i + 1 < ?2) SELECT printf('kp%02d', i), ?1, 'kp', "
                               "printf('KP-%02d', i), printf('Kostenplaats %02d', i) FROM n",
                               {company, std::int64_t{kSbCostCentres}});
  ok = ok && bench::insert_wholesale_sales(conn, company, kSbBookings, kSbRelations, kSbAccounts);
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO transaction_line_analysis (company_id, transaction_id, "
                               "line_nr, dimension_id, value_id) SELECT ?1, transaction_id, "
                               "line_nr, 'kp', printf('kp%02d', transaction_id % ?2) FROM "
                               "transaction_lines WHERE company_id = ?1 AND (transaction_id + "
                               "line_nr) % 3 = 0",
                               {company, std::int64_t{kSbCostCentres}});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO sequences (company_id, name, value) VALUES (?1, "
                               "'transaction_id', ?2)",
                               {company, std::int64_t{kSbBookings}});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO settings (company_id, key, value) VALUES (?1, "
                               "'default_currency', 'EUR'), (?1, 'budget_alert_threshold', '10')",
                               {company});
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  if (!bench::setup_exec(conn, "COMMIT")) return false;
  auto migrated = storage::migrate(conn);
  if (!migrated) {
    std::fprintf(stderr, "schema run failed: %s\n", migrated.error().display().c_str());
    return false;
  }
  return true;
}

// Moves the write-ahead log into the database file, so that each timed side
// starts from the same file with an empty log. The checkpoint a long write
// leaves to its own thread may still run: then this one waits for it.
bool sb_checkpoint(storage::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto checkpoint = conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (checkpoint && !checkpoint->empty() && (*checkpoint)[0].int64(0) == 0) return true;
    if (!checkpoint || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "checkpoint failed\n");
  return false;
}

// The tables with a company_id column, read from the schema.
std::vector<std::string> sb_company_tables(storage::Connection& conn) {
  std::vector<std::string> out;
  auto tables = conn.query(
      "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM "
      "pragma_table_info(m.name) c WHERE c.name = 'company_id') ORDER BY m.name");
  if (tables) {
    for (const auto& row : *tables) out.push_back(row.str(0));
  }
  return out;
}

// Rows per company-scoped table of `company`, the tables without rows left out.
std::map<std::string, std::int64_t> sb_row_counts(storage::Connection& conn,
                                                  const std::string& company) {
  std::map<std::string, std::int64_t> out;
  for (const std::string& table : sb_company_tables(conn)) {
    auto n =
        conn.query_one("SELECT count(*) FROM \"" + table + "\" WHERE company_id = ?1", {company});
    if (n && *n && (**n).int64(0) > 0) out[table] = (**n).int64(0);
  }
  return out;
}

// The parent's tables whose row counts a complete copy must have: the books
// and what hangs on them. Settings are copied by their catalogue, so they
// may differ and are left out.
constexpr const char* kSbCopiedTables[] = {"analysis_dimensions",
                                           "analysis_values",
                                           "budgets",
                                           "fiscal_periods",
                                           "fiscal_years",
                                           "journals",
                                           "ledger_accounts",
                                           "relation_bank_accounts",
                                           "relations",
                                           "sequences",
                                           "transaction_line_analysis",
                                           "transaction_lines",
                                           "transactions",
                                           "vat_codes"};

// One creation through the API: its time in milliseconds and the new id;
// nullopt (after a line on stderr) unless it answered 200 with the id.
std::optional<std::pair<double, std::string>> sb_create_ms(const std::string& base,
                                                           const std::string& token,
                                                           const fs::path& dir, int run) {
  const auto answer = tallvane::bench::curl_api_call(
      "POST", base + "/api/v1/scenarios", token,
      nlohmann::json{{"company_id", kSbParent}, {"label", "Investering " + std::to_string(run)}}
          .dump(),
      dir);
  const auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || doc.is_discarded() || !doc.contains("scenario_id") ||
      !doc["scenario_id"].is_string()) {
    std::fprintf(stderr, "create answered %d: %s\n", answer.status,
                 answer.body.substr(0, 400).c_str());
    return std::nullopt;
  }
  return std::make_pair(answer.ms, doc["scenario_id"].get<std::string>());
}

// Every table of kSbCopiedTables has as many rows in the scenario as in the
// parent; then the scenario is deleted through the API and no row of those
// tables names it any more.
bool sb_check_and_delete(storage::Connection& conn, const std::string& base,
                         const std::string& token, const fs::path& dir,
                         const std::map<std::string, std::int64_t>& parent_counts,
                         const std::string& scenario) {
  const auto copied = sb_row_counts(conn, scenario);
  bool complete = true;
  for (const char* table : kSbCopiedTables) {
    const auto want = parent_counts.find(table);
    const auto got = copied.find(table);
    const std::int64_t w = want == parent_counts.end() ? 0 : want->second;
    const std::int64_t g = got == copied.end() ? 0 : got->second;
    if (w != g) {
      std::fprintf(stderr, "scenario %s: %s has %lld rows, the parent %lld\n", scenario.c_str(),
                   table, static_cast<long long>(g), static_cast<long long>(w));
      complete = false;
    }
  }
  const auto deleted = tallvane::bench::curl_api_call(
      "DELETE", base + "/api/v1/scenarios/" + scenario, token, "", dir);
  if (deleted.status != 200) {
    std::fprintf(stderr, "delete answered %d: %s\n", deleted.status,
                 deleted.body.substr(0, 400).c_str());
    return false;
  }
  if (!sb_row_counts(conn, scenario).empty()) {
    std::fprintf(stderr, "rows of scenario %s remain after its deletion\n", scenario.c_str());
    return false;
  }
  return complete;
}

// One VACUUM INTO of the whole database: its time in milliseconds and the
// size of the copy; the copy removed afterwards.
std::optional<double> sb_vacuum_ms(storage::Connection& conn, const fs::path& dir,
                                   std::uintmax_t& bytes) {
  const fs::path copy = dir / "vacuum-copy.db";
  std::error_code ec;
  fs::remove(copy, ec);
  const auto start = std::chrono::steady_clock::now();
  auto r = conn.execute("VACUUM INTO ?1", {copy.string()});
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "VACUUM INTO failed: %s\n", r.error().display().c_str());
    return std::nullopt;
  }
  bytes = fs::file_size(copy, ec);
  fs::remove(copy, ec);
  return ms;
}

// The floor of any copy of the parent inside the database: a bare INSERT ...
// SELECT of each of its tables into a probe company, every column as it is
// but company_id, in the order of the primary key, with the page cache and
// trigger setting the copy itself uses, in one transaction that is
// committed (its commit timed too: the rows must reach the file). The probe
// company is purged afterwards, untimed. Prints each table's time when
// `print` is set. Nullopt (after a line on stderr) when a step fails.
std::optional<double> sb_floor_ms(storage::Connection& conn,
                                  const std::map<std::string, std::int64_t>& parent_counts,
                                  bool print) {
  namespace bench = tallvane::bench;
  const std::string probe = "groothandel__scn_00000000_000000";  // as long as a scenario's id
  // Tables pointed at by foreign keys first (lines after bookings, values
  // after dimensions), as the copy must.
  std::vector<std::string> order;
  for (const char* first : {"analysis_dimensions", "analysis_values", "relations", "transactions",
                            "transaction_lines"}) {
    if (parent_counts.contains(first)) order.emplace_back(first);
  }
  for (const auto& [table, n] : parent_counts) {
    if (std::find(order.begin(), order.end(), table) == order.end()) order.push_back(table);
  }
  std::vector<std::string> statements;
  for (const std::string& table : order) {
    auto columns = conn.query("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid", {table});
    if (!columns) return std::nullopt;
    std::string names, values;
    std::vector<std::pair<std::int64_t, std::string>> key;
    for (const auto& c : *columns) {
      const std::string quoted = storage::quote_identifier(c.str(0));
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += quoted;
      values += c.str(0) == "company_id" ? std::string("?1") : quoted;
      if (c.int64(1) > 0) key.emplace_back(c.int64(1), quoted);
    }
    std::sort(key.begin(), key.end());
    std::string by;
    for (const auto& [position, name] : key) by += (by.empty() ? " ORDER BY " : ", ") + name;
    statements.push_back("INSERT INTO \"" + table + "\" (" + names + ") SELECT " + values +
                         " FROM \"" + table + "\" WHERE company_id = ?2" + by);
  }

  std::int64_t cache = -2000;
  if (auto size = conn.query_one("PRAGMA cache_size"); size && *size) cache = (**size).int64(0);
  int triggers = 1;
  (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers);
  (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  (void)conn.execute("PRAGMA cache_size = -262144");
  double total = 0;
  auto timed = [&](const std::string& sql, const std::vector<storage::Value>& params) {
    const auto start = std::chrono::steady_clock::now();
    auto r = conn.execute(sql, params);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += ms;
    return std::make_pair(std::move(r), ms);
  };
  bool ok =
      bench::setup_exec(conn, "BEGIN IMMEDIATE") &&
      bench::setup_exec(conn, "INSERT INTO companies (id, name) VALUES (?1, 'probe')", {probe});
  for (std::size_t i = 0; ok && i < order.size(); ++i) {
    auto [r, ms] = timed(statements[i], {probe, std::string(kSbParent)});
    if (!r) {
      std::fprintf(stderr, "floor copy of %s failed: %s\n", order[i].c_str(),
                   r.error().display().c_str());
      ok = false;
      break;
    }
    if (print) {
      std::printf("  %-28s %8lld rows %9.1f ms\n", order[i].c_str(), static_cast<long long>(*r),
                  ms);
    }
  }
  if (ok) {
    auto [r, ms] = timed("COMMIT", {});
    ok = r.has_value();
    if (print && ok) std::printf("  %-28s %23.1f ms\n", "commit", ms);
  }
  if (!ok) (void)conn.execute("ROLLBACK");
  (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, triggers, nullptr);
  (void)conn.execute("PRAGMA cache_size = " + std::to_string(cache));
  if (!ok) return std::nullopt;

  if (auto purged = tallvane::companies::purge_company_data(conn, probe); !purged) {
    std::fprintf(stderr, "removing the probe company failed: %s\n",
                 purged.error().display().c_str());
    return std::nullopt;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  namespace bench = tallvane::bench;
  const bool per_table = argc > 1 && std::string(argv[1]) == "--per-table";
  const bool save_db = argc > 2 && std::string(argv[1]) == "--save-db";
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  if (!bench::build_books_timed(*db, build_sb_books,
                                "books: " + std::to_string(kSbBookings) + " bookings, " +
                                    std::to_string(3 * kSbBookings) + " lines, " +
                                    std::to_string(kSbRelations) + " relations")) {
    return 1;
  }
  auto conn = db->acquire();
  if (!conn) return 1;
  if (save_db) {
    auto saved = (*conn)->execute("VACUUM INTO ?1", {std::string(argv[2])});
    if (!saved) std::fprintf(stderr, "VACUUM INTO failed: %s\n", saved.error().display().c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return saved ? 0 : 1;
  }
  const auto parent_counts = sb_row_counts(**conn, kSbParent);

  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(api_server->port);
  std::vector<double> create_ms, vacuum_ms, floor_ms;
  std::uintmax_t vacuum_bytes = 0;
  bool failed = false;
  // Alternating, so that drift of the machine hits both; each starts from a
  // checkpointed file.
  const int sides = per_table ? 3 : 2;
  for (int run = 0; run < kSbRuns && !failed; ++run) {
    for (int turn = 0; turn < sides && !failed; ++turn) {
      if (!sb_checkpoint(**conn)) {
        failed = true;
        break;
      }
      const int side = (turn + run) % sides;
      if (side == 2) {
        if (run == 0) std::printf("floor copy, table by table (first run):\n");
        auto ms = sb_floor_ms(**conn, parent_counts, run == 0);
        failed = !ms;
        if (!failed) floor_ms.push_back(*ms);
      } else if (side == 0) {
        auto created = sb_create_ms(base, bench_db->token, dir, run);
        failed = !created || !sb_check_and_delete(**conn, base, bench_db->token, dir, parent_counts,
                                                  created->second);
        if (!failed) create_ms.push_back(created->first);
      } else {
        auto ms = sb_vacuum_ms(**conn, dir, vacuum_bytes);
        failed = !ms;
        if (!failed) vacuum_ms.push_back(*ms);
      }
    }
  }
  api_server->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed) return 1;
  const double create_best = *std::min_element(create_ms.begin(), create_ms.end());
  const double vacuum_best = *std::min_element(vacuum_ms.begin(), vacuum_ms.end());
  std::printf("VACUUM INTO of the whole database (%.1f MiB): best %7.1f ms, median %7.1f ms\n",
              static_cast<double>(vacuum_bytes) / (1024.0 * 1024.0), vacuum_best,
              bench::median_ms(vacuum_ms));
  std::printf("POST /api/v1/scenarios (%lld lines):           best %7.1f ms, median %7.1f ms\n",
              static_cast<long long>(parent_counts.contains("transaction_lines")
                                         ? parent_counts.at("transaction_lines")
                                         : 0),
              create_best, bench::median_ms(create_ms));
  bench::print_ratio_lines("scenario creation / VACUUM INTO", create_ms, vacuum_ms, kSbGoal,
                           kSbRuns);
  if (per_table) {
    const double floor_best = *std::min_element(floor_ms.begin(), floor_ms.end());
    std::printf("floor copy, committed:                          best %7.1f ms, median %7.1f ms\n",
                floor_best, bench::median_ms(floor_ms));
    std::printf(
        "floor ratio %.2f of the best runs, %.2f of the medians; the creation is %.2f of "
        "the floor\n",
        floor_best / vacuum_best, bench::median_ms(floor_ms) / bench::median_ms(vacuum_ms),
        create_best / floor_best);
  }
  return bench::goals_exit_status();
}
