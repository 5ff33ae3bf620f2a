// Making the UBL invoice of a booked sale against the plainest answer about
// the same booking: loading it with its lines and writing it as JSON. 10,000
// three-line sales (receivable, revenue, VAT) in a company with a chart of
// 300 accounts, each sale made into its document one after another on one
// connection, each side the best of a few runs. Goal: within 2x the JSON.
// Prints both times and the ratio.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "einvoicing/ubl_invoice.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/records/transaction.hpp"
#include "storage/transactions_repo.hpp"

namespace {

// Must equal the upper bound 10000 written into the transactions statement below: both loops ask
// for ids 1 to this count, so a higher value here meets an id that was never inserted and the run
// ends with status 1.
constexpr std::int64_t kUblBenchSales = 10'000;
constexpr int kUblBenchRuns = 3;
constexpr double kUblBenchGoal = 2.0;

// Builds the whole company with set-based SQL, so 10,000 bookings take four statements. Each
// booking balances: 121.00 debit on 1100 against 100.00 credit on 8000 and 21.00 credit on 1520.
// Only the debit line carries the relation and the invoice reference, 'F' plus the booking's id.
bool fill_ubl_bench_company(tallvane::storage::Connection& conn) {
  // Order matters: the three line inserts select from transactions, so run earlier they would add
  // no rows. Period and date share 1 + (i % 12), so they agree: sale 1 falls in period 2 on
  // 2024-02-15, sale 12 in period 1 on 2024-01-15.
  const char* statements[] = {
      "INSERT INTO companies (id, name, tax_ident, street, city, postal_code, country) VALUES "
      "('vb', 'Voorbeeld BV', 'NL859123456B01', 'Kerkstraat 1', 'Utrecht', '3511 AB', 'NL')",
      "INSERT INTO settings (company_id, key, value) VALUES ('vb', 'company_kvk', '12345678'), "
      "('vb', 'company_iban', 'NL91ABNA0417164300')",
      // 300 accounts: 1000..1297 balance, 8000 revenue, 1520 VAT.
      "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1297) "
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "SELECT 'vb', CAST(i AS TEXT), 'Rekening ' || i, 'Balance' FROM n",
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('vb', '8000', 'Omzet', 'ProfitLoss'), ('vb', '1520', 'Btw hoog', 'Balance')",
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('vb', 'VERK', 'Verkoop', 'Sales')",
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
      "('vb', 'H', 'Hoog', '21', '1520'), ('vb', 'L', 'Laag', '9', '1521')",
      "INSERT INTO relations (company_id, id, name, commerce_nr, street_address_street, "
      "street_address_city, street_address_postal_code) VALUES "
      "('vb', 'K001', 'Klant & Co', '87654321', 'Markt 2', 'Zeist', '3701 AA')",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) SELECT 'vb', i, 'VERK', 'Factuur ' || i, 1 + (i % 12), 2024, "
      "printf('2024-%02d-15', 1 + (i % 12)) FROM n",
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit, relation_id, invoice_ref) "
      "SELECT company_id, id, 1, '1100', date, description, '121.00', 'Debit', 'K001', 'F' || id "
      "FROM transactions WHERE company_id = 'vb'",
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) SELECT company_id, id, 2, '8000', "
      "date, description, '100.00', 'Credit' FROM transactions WHERE company_id = 'vb'",
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) SELECT company_id, id, 3, '1520', "
      "date, description, '21.00', 'Credit' FROM transactions WHERE company_id = 'vb'",
  };
  // Stops at the first failing statement and opens no transaction of its own to undo the earlier
  // ones; the caller gives up on false.
  for (const char* sql : statements) {
    if (auto ok = conn.execute(sql); !ok) {
      std::fprintf(stderr, "ubl_bench: %s\n", ok.error().message.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs at the same time out of each other's database.
  const fs::path dir =
      fs::temp_directory_path() / ("tallvane-ubl-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = tallvane::storage::Connection::open((dir / "tallvane.db").string());
  if (!opened) return 1;
  auto& conn = **opened;
  // The short circuit keeps the fill from running on a database whose migration failed, as its
  // tables may not exist.
  if (!tallvane::storage::migrate(conn) || !fill_ubl_bench_company(conn)) {
    std::fprintf(stderr, "ubl_bench: the company could not be filled\n");
    return 1;
  }

  std::size_t json_bytes = 0;
  // Shared by both measurements and never set back to true, so one failed run on either side
  // discards the whole result.
  bool ok = true;
  const double json_ms = tallvane::bench::best_run_ms(kUblBenchRuns, [&] {
    // Reset at the start of each run, so the printed size is that of one pass and not the sum of
    // three.
    json_bytes = 0;
    for (std::int64_t id = 1; id <= kUblBenchSales; ++id) {
      auto tx = tallvane::storage::get_transaction(conn, "vb", id);
      // Two checks, as the load can fail or can succeed without finding a booking; either would
      // leave the timing short of work.
      if (!tx || !*tx) {
        ok = false;
        return;
      }
      nlohmann::ordered_json j;
      tallvane::storage::to_json(j, **tx);
      json_bytes += j.dump().size();
    }
  });

  std::size_t ubl_bytes = 0;
  const double ubl_ms = tallvane::bench::best_run_ms(kUblBenchRuns, [&] {
    ubl_bytes = 0;
    for (std::int64_t id = 1; id <= kUblBenchSales; ++id) {
      auto file = tallvane::einvoicing::build_ubl_invoice(conn, "vb", id);
      if (!file) {
        std::fprintf(stderr, "ubl_bench: %s\n", file.error().message.c_str());
        ok = false;
        return;
      }
      ubl_bytes += file->xml.size();
    }
  });

  // With an error code the removal reports failure without throwing, and it comes before the check
  // of ok so that a failed measurement also clears its directory.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) return 1;
  // Above 1 the invoice is slower: 600 ms against 400 ms gives 1.50x, within the goal of 2.
  const double ratio = ubl_ms / json_ms;
  std::printf(
      "ubl_bench: %lld three-line sales, chart of 300 accounts\n"
      "  json (load the booking + write JSON)   %9.1f ms  %7.1f MiB\n"
      "  ubl  (build_ubl_invoice)               %9.1f ms  %7.1f MiB\n"
      "  ratio %.2fx\n",
      static_cast<long long>(kUblBenchSales), json_ms, json_bytes / 1048576.0, ubl_ms,
      ubl_bytes / 1048576.0, ratio);
  tallvane::bench::goal_at_most("UBL / JSON", ratio, kUblBenchGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
