// Trial balance, balance sheet and profit and loss over 1,000,000 booking
// lines, each timed beside the single SQL aggregate that computes the same
// totals in SQLite (with floating-point sums, so only a yardstick). Prints the
// ratio report / bare query; the goal is at most 1.5.
//   report_bench [lines]   (default 1000000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/routes/reports/report_loader.hpp"
#include "reports/statements.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace {

using namespace tallvane;
using Clock = std::chrono::steady_clock;

void must(const storage::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", r.error().debug().c_str());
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

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t lines = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const auto dir = std::filesystem::temp_directory_path() / "tallvane_report_bench";
  std::filesystem::remove_all(dir);
  auto conn = storage::Connection::open((dir / "bench.db").string());
  if (!conn) return 1;
  storage::Connection& db = **conn;
  if (auto m = storage::migrate(db); !m) return 1;
  must(db.exec_script(R"(
    INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'Bench');
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
    INSERT INTO ledger_accounts (company_id, id, description, account_type)
    SELECT 'default', printf('%04d', 1000 + i * 20), 'acc',
           CASE WHEN i < 200 THEN 'Balance' ELSE 'ProfitLoss' END FROM n;)"));
  std::printf("generating %lld lines...\n", static_cast<long long>(lines));
  must(db.exec_script("BEGIN"));
  auto ins = db.execute(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 / 2)
    INSERT INTO transactions (company_id, id, journal_id, description, period_number,
                              fiscal_year, date)
    SELECT 'default', i, 'MEM', 'b', i % 12 + 1, 2024,
           printf('2024-%02d-%02d', i % 12 + 1, i % 28 + 1) FROM n)",
                        {lines});
  auto ins2 = db.execute(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 / 2)
    INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id,
                                   effective_date, description, amount, debit_credit)
    SELECT 'default', i, s.nr,
           printf('%04d', 1000 + (CASE s.nr WHEN 1 THEN i * 13 ELSE i * 7 + 3 END % 400) * 20),
           '2024-01-01', 'l', printf('%d.%02d', i % 5000, i % 100),
           CASE s.nr WHEN 1 THEN 'Debit' ELSE 'Credit' END
      FROM n, (SELECT 1 AS nr UNION ALL SELECT 2) s)",
                         {lines});
  if (!ins || !ins2) return 1;
  must(db.exec_script("COMMIT; ANALYZE;"));

  const std::string kBare = R"(
    SELECT la.id,
           SUM(CASE WHEN tl.debit_credit = 'Debit' THEN CAST(COALESCE(tl.base_amount, tl.amount)
               AS REAL) ELSE 0 END),
           SUM(CASE WHEN tl.debit_credit = 'Credit' THEN CAST(COALESCE(tl.base_amount, tl.amount)
               AS REAL) ELSE 0 END)
      FROM ledger_accounts la
      JOIN transaction_lines tl ON tl.company_id = la.company_id AND tl.account_id = la.id
      JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
     WHERE la.company_id = 'default' AND t.fiscal_year = 2024 AND t.is_posted = 1
       AND (?1 IS NULL OR la.account_type = ?1)
     GROUP BY la.id ORDER BY la.id)";
  struct Case {
    const char* name;
    std::optional<std::string> type;
  } cases[] = {{"trial balance", std::nullopt},
               {"balance sheet", "Balance"},
               {"profit and loss", "ProfitLoss"}};
  const core::Date day = *core::Date::parse("2024-12-31");
  for (const Case& c : cases) {
    const storage::Value type = c.type ? storage::Value(*c.type) : storage::Value(storage::Null{});
    const double bare = best_of(3, [&] { (void)db.query(kBare, {type}); });
    const double report = best_of(3, [&] {
      auto totals = api::routes::reports::load_account_totals(
          db, "default", {2024, std::nullopt, std::nullopt, c.type, c.type == "Balance"});
      if (!totals) std::exit(1);
      if (!c.type) {
        (void)reports::build_trial_balance("default", day, *totals);
      } else if (*c.type == "Balance") {
        (void)reports::build_balance_sheet("default", day, *totals);
      } else {
        (void)reports::build_profit_loss("default", day, day, *totals);
      }
    });
    std::printf("%-16s report %8.3f s   bare query %8.3f s   ratio %.2f\n", c.name, report, bare,
                report / bare);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
