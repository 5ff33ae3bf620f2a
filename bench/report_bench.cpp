// The trial balance, balance sheet and profit and loss on a generated ledger
// (one fiscal year, 47 accounts, three lines per booking), each timed as its
// route computes it (read, fold, answer JSON), side by side in one run with:
//   - a plain scan of the same lines in SQLite (the floor: reading the rows
//     once, without decimals);
//   - ledger-cli answering the same trial balance from a journal file this
//     program writes (`ledger balance`, a whole process per run), when the
//     `ledger` program is installed (`make bench` installs it).
// The answers are compared: ledger-cli's balance per account must equal ours.
// Goals: trial balance ≥ 10× faster than ledger-cli and ≤ 2× the plain scan;
// balance sheet and profit and loss ≤ 1.2× the trial balance.
//   report_bench [lines ...]   (default: 300000 1000000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/routes/reports/report_json.hpp"
#include "core/json_write.hpp"
#include "report_data/report_loader.hpp"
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

bool have_ledger() { return std::system("command -v ledger >/dev/null 2>&1") == 0; }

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

int run_size(std::int64_t lines) {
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
  std::int64_t scanned = 0;
  std::size_t bytes = 0;
  const double floor = best_of(5, [&] {
    scanned = 0;
    bytes = 0;
    auto r = db.scan(
        "SELECT account_id, debit_credit, COALESCE(base_amount, amount) "
        "FROM transaction_lines WHERE company_id = 'default'",
        {}, [&](const tv::storage::Cursor& c) {
          ++scanned;
          bytes += c.text(0).size() + c.text(1).size() + c.text(2).size();
          return true;
        });
    if (!r) std::exit(1);
  });
  double times[3];
  const char* kinds[3] = {"trial", "balance", "profit"};
  for (int k = 0; k < 3; ++k) times[k] = best_of(5, [&] { (void)report_json(db, kinds[k]); });

  std::printf("plain scan       %8.3f s (%lld rows)\n", floor, static_cast<long long>(scanned));
  std::printf("trial balance    %8.3f s   %.2f× the plain scan (goal ≤ 2)\n", times[0],
              times[0] / floor);
  std::printf("balance sheet    %8.3f s   %.2f× the trial balance (goal ≤ 1.2)\n", times[1],
              times[1] / times[0]);
  std::printf("profit and loss  %8.3f s   %.2f× the trial balance (goal ≤ 1.2)\n", times[2],
              times[2] / times[0]);

  int status = 0;
  if (have_ledger()) {
    const auto journal = dir / "journal.ledger";
    write_journal(journal, bookings);
    std::optional<std::map<std::string, std::string>> theirs;
    const double ledger = best_of(3, [&] { theirs = run_ledger(journal, dir / "ledger.out"); });
    if (!theirs) {
      std::printf("ledger-cli failed\n");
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
      std::printf("ledger-cli       %8.3f s   trial balance %.1f× faster (goal ≥ 10)%s\n", ledger,
                  ledger / times[0], same ? "" : "   ANSWERS DIFFER");
      if (!same) status = 1;
    }
  } else {
    std::printf("ledger-cli       skipped (the `ledger` program is not installed)\n");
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
  return status;
}
