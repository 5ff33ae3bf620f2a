// Twenty accountant bundles downloaded at once, through the real server on
// loopback, while one signed-in caller keeps asking GET /api/v1/auth/me: the
// bundles may be refused (503 "error.export.busy") or take long, the
// signed-in request must not wait for them. The company: one year of
// kBookings bookings of two lines and kReceipts receipts of kReceiptBytes.
// Two rounds: all twenty downloads by one caller, then by twenty callers.
// Prints per round the p99 and the worst of /auth/me, the bundles built and
// refused, and the server's peak resident memory above idle.
// Goals: p99 under 100 ms, peak under 1 GiB above idle.
//   export_load_bench [bookings]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "http/server.hpp"
#include "identity/sessions.hpp"
#include "storage/db.hpp"
#include "storage/periods_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr int kReceipts = 200;
// With kReceipts this gives every bundle 200 × 256 KiB = 50 MiB of receipt bytes to carry, on top
// of the bookings.
constexpr std::size_t kReceiptBytes = 256 * 1024;
constexpr int kDownloads = 20;
constexpr auto kRound = std::chrono::seconds(20);
constexpr double kGoalP99Ms = 100;
constexpr double kGoalPeakMib = 1024;

// The books of company `default`: accounts, a journal, the periods of 2025,
// the bookings and their lines, and receipts in the rows of their bookings.
bool build_export_books(storage::Connection& conn, std::int64_t bookings) {
  using tallvane::bench::setup_exec;
  // One transaction spans the whole build, so a step that fails leaves none of the books behind.
  // If BEGIN itself fails there is nothing to roll back, hence the early return.
  if (!setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  // The && chain stops at the first failure and runs parents before the rows that name them:
  // periods, journal, accounts, bookings, lines. Booking 13 falls in period 2 on 2025-02-14; the
  // day is at most 28, so each month accepts it. Amounts are cents from the id: booking 2 gives 2
  // * 7919 % 250000 + 1 = 15839, written "158.39", debit on 1100 and credit on 8000. Odd bookings
  // credit 1100 and debit 4000, so both lines of a booking always balance.
  bool ok = storage::ensure_fiscal_periods(conn, "default", 2025).has_value() &&
            setup_exec(conn,
                       "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                       "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')") &&
            setup_exec(conn,
                       "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, "
                       "account_type) VALUES ('default', '1100', 'Bank', 'Balance'), "
                       "('default', '4000', 'Kosten', 'ProfitLoss'), "
                       "('default', '8000', 'Omzet', 'ProfitLoss')") &&
            setup_exec(conn,
                       "INSERT INTO transactions (company_id, id, journal_id, description, "
                       "period_number, fiscal_year, date) WITH RECURSIVE n(i) AS (SELECT 1 "
                       "UNION ALL SELECT i + 1 FROM n WHERE i < ?1) SELECT 'default', i, 'MEMO', "
                       "'Boeking ' || i, i % 12 + 1, 2025, printf('2025-%02d-%02d', i % 12 + 1, "
                       "i % 28 + 1) FROM n",
                       {bookings}) &&
            setup_exec(conn,
                       "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, "
                       "account_id, effective_date, description, amount, debit_credit) WITH b AS "
                       "(SELECT id, date, (id * 7919) % 250000 + 1 AS c, CASE id % 2 WHEN 0 THEN "
                       "'8000' ELSE '4000' END AS other FROM transactions WHERE company_id = "
                       "'default') SELECT 'default', id, 1, '1100', date, 'bank ' || id, "
                       "printf('%d.%02d', c / 100, c % 100), CASE other WHEN '4000' THEN 'Credit' "
                       "ELSE 'Debit' END FROM b UNION ALL SELECT 'default', id, 2, other, date, "
                       "'tegenboeking ' || id, printf('%d.%02d', c / 100, c % 100), CASE other "
                       "WHEN '4000' THEN 'Debit' ELSE 'Credit' END FROM b");
  std::string receipt;
  // A fixed seed makes the receipt the same on every run, so runs can be compared.
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < kReceiptBytes; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the high bits because the low bits of such a generator repeat quickly. The result is a
    // character from 32 to 121; 90 nearly equally likely values hold about 6.5 bits each, so
    // compression can shrink a receipt by only about a fifth.
    receipt += static_cast<char>(' ' + (x >> 16) % 90);
  }
  for (int r = 0; r < kReceipts && ok; ++r) {
    // Spreads the receipts evenly over the bookings: with 100,000 bookings the step is 500, giving
    // ids 1, 501, up to 99501. Below 200 bookings the step is 0 and all receipts hang on booking
    // 1.
    ok = setup_exec(conn,
                    "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                    "size_bytes, data) VALUES (?1, 'default', ?2, 'bon.pdf', 'application/pdf', "
                    "?3, ?4)",
                    {"bon-" + std::to_string(r), std::int64_t{r * (bookings / kReceipts) + 1},
                     static_cast<std::int64_t>(receipt.size()), storage::Blob{receipt}});
  }
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  return setup_exec(conn, "COMMIT");
}

// Twenty more administrators of `default`, each with a session: the callers
// of the second round.
std::vector<std::string> other_callers(storage::Connection& conn) {
  std::vector<std::string> tokens;
  for (int i = 0; i < kDownloads; ++i) {
    const std::string id = "bench-user-" + std::to_string(i);
    // The caller keeps the plain token to send as x-session-id, while the sessions row gets only
    // its digest; the two must come from the same value or the session is not found.
    const std::string token = tallvane::core::new_uuid_v4();
    const bool ok =
        tallvane::bench::setup_exec(
            conn,
            "INSERT INTO users (id, username, password_hash, display_name, role, active) "
            "VALUES (?1, ?1, 'x', ?1, 'Boekhouder', 1)",
            {id}) &&
        tallvane::bench::setup_exec(
            conn,
            "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', ?1, id "
            "FROM groups WHERE company_id = 'default' AND name = 'Admin'",
            {id}) &&
        tallvane::bench::setup_exec(
            conn,
            "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
            "'9999-12-31T00:00:00+00:00')",
            {tallvane::identity::session_token_digest(token), id});
    // An empty list is the failure signal that main tests for, so a partly filled one is never
    // returned.
    if (!ok) return {};
    tokens.push_back(token);
  }
  return tokens;
}

// This process's resident memory now, in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB and follows the six characters of "VmRSS:"; strtod skips the blanks and
    // stops at the unit, so "524288 kB" becomes 512.
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// "<status> <seconds>" of one curl request, its body thrown away.
std::pair<int, double> fetch(const std::string& url, const std::string& token) {
  // The single quotes keep the shell from interpreting the ? and & of a URL.
  const std::string out = tallvane::bench::command_output(
      "curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'x-session-id: " + token + "' '" +
      url + "' 2>&1");
  std::istringstream in(out);
  int status = 0;
  double seconds = 0;
  in >> status >> seconds;
  // curl reports seconds and callers get milliseconds: "200 0.012" becomes {200, 12}. Without an
  // HTTP answer the status is 0, which run_round counts as failed.
  return {status, seconds * 1000};
}

struct RoundResult {
  // Filled only by the thread that calls run_round, so it needs no lock, unlike the counters and
  // the peak, which several threads update.
  std::vector<double> me_ms;
  int built = 0;
  int refused = 0;
  // Counts downloads answered with neither 200 nor 503, and also /auth/me requests not answered
  // with 200.
  int failed = 0;
  double peak_mib = 0;
};

// download_tokens must hold at least kDownloads entries, as thread i uses entry i for all its
// downloads.
RoundResult run_round(std::uint16_t port, const std::vector<std::string>& download_tokens,
                      const std::string& me_token, double idle_mib) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  RoundResult result;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i) {
    // The index is copied because the loop changes it while the threads run; the rest is captured
    // by reference and outlives them, since they are joined before the return.
    threads.emplace_back([&, i] {
      while (!stop) {
        auto [status, ms] = fetch(base + "/api/v1/exports/accountant?year=2025", download_tokens[i]);
        std::lock_guard lock(mu);
        if (status == 200) {
          ++result.built;
        } else if (status == 503) {
          ++result.refused;
        } else {
          ++result.failed;
        }
        if (status == 503) {
          // As a client that honours retry-after would, a little sooner.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      }
    });
  }
  std::thread memory([&] {
    while (!stop) {
      const double now = rss_mib() - idle_mib;
      {
        std::lock_guard lock(mu);
        result.peak_mib = std::max(result.peak_mib, now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto until = std::chrono::steady_clock::now() + kRound;
  // The time is checked before each request, so the last one may end after kRound.
  while (std::chrono::steady_clock::now() < until) {
    auto [status, ms] = fetch(base + "/api/v1/auth/me", me_token);
    if (status != 200) {
      std::lock_guard lock(mu);
      ++result.failed;
    }
    result.me_ms.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // A download under way is finished and counted first, so a round can outlast kRound but leaves
  // no request running into the next.
  for (std::thread& t : threads) t.join();
  memory.join();
  return result;
}

void print_round(const char* name, RoundResult r) {
  std::sort(r.me_ms.begin(), r.me_ms.end());
  // With 500 samples this is index 495, the 496th smallest. With 100 or fewer it is the last one,
  // so p99 equals the worst.
  const double p99 = r.me_ms.empty() ? 0 : r.me_ms[r.me_ms.size() * 99 / 100];
  const double worst = r.me_ms.empty() ? 0 : r.me_ms.back();
  std::printf(
      "%s: /auth/me p99 %.1f ms, worst %.1f ms (%zu requests); bundles built %d, refused %d, "
      "other answers %d; peak %.0f MiB above idle\n",
      name, p99, worst, r.me_ms.size(), r.built, r.refused, r.failed, r.peak_mib);
  tallvane::bench::goal_at_most(std::string(name) + ": /auth/me p99", p99, kGoalP99Ms, 1, " ms",
                                true);
  tallvane::bench::goal_at_most(std::string(name) + ": peak above idle", r.peak_mib, kGoalPeakMib,
                                0, " MiB", true);
}

}  // namespace

int main(int argc, char** argv) {
  tallvane::bench::init_bench_logging();
  const std::int64_t bookings = argc > 1 ? std::atoll(argv[1]) : 100'000;
  auto bench_db = tallvane::bench::seeded_bench_database();
  if (!bench_db) return 1;
  if (!tallvane::bench::build_books_timed(
          *bench_db->db, [&](storage::Connection& conn) { return build_export_books(conn, bookings); },
          std::to_string(bookings) + " bookings, " + std::to_string(kReceipts) + " receipts")) {
    return 1;
  }
  std::vector<std::string> others;
  {
    // The block hands the connection back before the API starts on the same database.
    auto conn = bench_db->db->acquire();
    if (!conn) return 1;
    others = other_callers(**conn);
    if (others.empty()) return 1;
  }
  auto api = tallvane::bench::start_bench_api(bench_db->db);
  if (!api) return 1;
  // One bundle alone first: its time, and the memory it leaves behind.
  auto [status, alone_ms] = fetch("http://127.0.0.1:" + std::to_string(api->port) +
                                      "/api/v1/exports/accountant?year=2025",
                                  bench_db->token);
  std::printf("one bundle alone: status %d in %.0f ms\n", status, alone_ms);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Taken after a first bundle, so memory the process retains from it counts as idle. Both rounds
  // are measured against this one figure.
  const double idle = rss_mib();
  std::printf("idle: %.0f MiB resident\n", idle);
  const std::vector<std::string> one_caller(kDownloads, bench_db->token);
  // The /auth/me caller downloads nothing in either round: here it is one of the extra users, in
  // the next round the seeded administrator. Otherwise a limit per caller could slow the request
  // being timed.
  print_round("20 downloads by one caller", run_round(api->port, one_caller, others.front(), idle));
  print_round("20 downloads by 20 callers", run_round(api->port, others, bench_db->token, idle));
  // The server must stop before the folder with its database is removed.
  api->server->stop();
  std::error_code ec;
  fs::remove_all(bench_db->dir, ec);
  return tallvane::bench::goals_exit_status();
}
