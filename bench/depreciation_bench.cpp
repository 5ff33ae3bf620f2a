// What the depreciation posting costs over booking its result directly: POST
// /api/v1/annual-report/fixed-assets/post-depreciation over a register of
// 10,000 assets (one booking of 20,000 lines: the test for an earlier posting,
// the register read and depreciated without the write turn, the booking
// written in slices) side by side in one run with journal::book_transaction,
// in one transaction, of the same booking, each on a fresh copy of one prepared database. The sides
// alternate over the rounds so that drift of the machine hits both; the best
// round of each counts. Prints the ratio (goal: at most 1.5). Then once more
// each with a small writer beside it (a settings row written over and over
// on its own connection): the longest it waited for the write turn, which
// the posting gives back between its slices. Needs `curl`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "http/server.hpp"
#include "journal/booking_service.hpp"
#include "storage/db.hpp"
#include "storage/transactions_repo.hpp"
#include "storage/write_scope.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr double kDepreciationGoal = 1.5;
constexpr int kDepreciationRounds = 3;
constexpr int kDepreciationAssets = 10000;

std::shared_ptr<storage::Pool> depreciation_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "copy failed: %s\n", ec.message().c_str());
    return nullptr;
  }
  storage::PoolOptions opts;
  opts.path = to.string();
  auto pool = storage::Pool::open(opts);
  if (!pool) {
    std::fprintf(stderr, "open: %s\n", pool.error().display().c_str());
    return nullptr;
  }
  return *pool;
}

// The posting through the API on its own copy; the booking it made, or none.
std::optional<storage::Transaction> post_through_api(const std::shared_ptr<storage::Pool>& db,
                                                     const std::string& token, double& ms) {
  auto api_server = tallvane::bench::start_bench_api(db);
  if (!api_server) return std::nullopt;
  const std::string cmd = "curl -s -w ' HTTP %{http_code}' -X POST -H 'x-session-id: " + token +
                          "' 'http://127.0.0.1:" + std::to_string(api_server->port) +
                          "/api/v1/annual-report/fixed-assets/post-depreciation?year=2026' 2>&1";
  std::string out;
  ms = tallvane::bench::best_run_ms(1, [&] { out = tallvane::bench::command_output(cmd); });
  api_server->server->stop();
  if (!out.ends_with(" HTTP 200") || out.find("\"posted\"") == std::string::npos) {
    std::fprintf(stderr, "posting refused: %s\n", out.c_str());
    return std::nullopt;
  }
  auto conn = db->acquire();
  if (!conn) return std::nullopt;
  auto row = (*conn)->query_one("SELECT MAX(id) FROM transactions WHERE company_id = 'default'");
  if (!row || !*row) return std::nullopt;
  auto booked = storage::get_transaction(**conn, "default", (**row).int64(0));
  if (!booked || !*booked) return std::nullopt;
  return **booked;
}

// The same booking straight through the booking service, with the posting's options.
bool book_directly(const std::shared_ptr<storage::Pool>& db, storage::Transaction t, double& ms) {
  namespace journal = tallvane::journal;
  t.id = 0;
  journal::BookingOptions options;
  options.check_duplicates = false;
  options.derive_period = false;
  options.run_checks = false;
  bool ok = false;
  ms = tallvane::bench::best_run_ms(1, [&] {
    auto booked = journal::book_transaction(*db, t, options);
    if (!booked) std::fprintf(stderr, "direct booking: %s\n", booked.error().display().c_str());
    ok = booked.has_value();
  });
  return ok;
}

// Runs `body` with a small writer beside it on its own connection of `db`;
// the longest the writer waited for the turn, in ms (negative: it failed).
template <class Body>
double longest_wait_beside(const std::shared_ptr<storage::Pool>& db, Body&& body) {
  std::atomic<bool> done{false};
  double longest = 0;
  bool broken = false;
  std::thread writer([&] {
    auto conn = db->acquire();
    if (!conn) {
      broken = true;
      return;
    }
    for (std::int64_t n = 0; !done.load(); ++n) {
      const auto asked = std::chrono::steady_clock::now();
      auto scope = storage::WriteScope::begin(**conn);
      const double waited =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
              .count();
      if (!scope) {
        broken = true;
        return;
      }
      longest = std::max(longest, waited);
      if (!(*conn)->execute("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                            "('default', 'bench_probe', ?1)",
                            {std::to_string(n)}) ||
          !scope->commit()) {
        broken = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  body();
  done = true;
  writer.join();
  return broken ? -1 : longest;
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  const fs::path prepared = dir / "prepared.db";
  {
    auto conn = bench_db->db->acquire();
    if (!conn) return 1;
    const bool ok =
        tallvane::bench::setup_exec(
            **conn,
            "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
            "VALUES ('default', '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
            "('default', '00400', 'Cumulatieve afschrijving', 'Balance')") &&
        tallvane::bench::setup_exec(
            **conn,
            "INSERT OR REPLACE INTO journals (company_id, id, description, "
            "journal_type) VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')") &&
        tallvane::bench::setup_exec(
            **conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kDepreciationAssets) +
                        ") INSERT INTO fixed_assets (id, company_id, description, purchase_date, "
                        "purchase_price, depreciation_years, residual_value) SELECT 'fa-' || i, "
                        "'default', 'Activum ' || i, '2024-0' || (1 + i % 9) || '-15', "
                        "(1000 + i) || '.00', 5, '0' FROM n") &&
        tallvane::bench::setup_exec(**conn, "VACUUM INTO '" + prepared.string() + "'");
    if (!ok) return 1;
  }
  bench_db->db.reset();

  double best_api = 1e300;
  double best_direct = 1e300;
  std::optional<storage::Transaction> booking;
  bool failed = false;
  for (int round = 0; round < kDepreciationRounds && !failed; ++round) {
    // The first round posts first, as the direct side books what it posted.
    for (int side = 0; side < 2 && !failed; ++side) {
      const bool api_side = (side == 0) == (round % 2 == 0) || !booking;
      const fs::path copy = dir / ((api_side ? "api_" : "direct_") + std::to_string(round) + ".db");
      auto db = depreciation_copy(prepared, copy);
      if (!db) {
        failed = true;
        break;
      }
      double ms = 0;
      if (api_side) {
        auto posted = post_through_api(db, bench_db->token, ms);
        failed = !posted;
        if (posted && !booking) booking = std::move(posted);
        best_api = std::min(best_api, ms);
      } else {
        failed = !book_directly(db, *booking, ms);
        best_direct = std::min(best_direct, ms);
      }
    }
  }
  double wait_api = -1;
  double wait_direct = -1;
  if (!failed && booking) {
    auto api_db = depreciation_copy(prepared, dir / "api_beside.db");
    auto direct_db = depreciation_copy(prepared, dir / "direct_beside.db");
    double ms = 0;
    if (api_db && direct_db) {
      wait_api = longest_wait_beside(
          api_db, [&] { failed = !post_through_api(api_db, bench_db->token, ms) || failed; });
      wait_direct = longest_wait_beside(
          direct_db, [&] { failed = !book_directly(direct_db, *booking, ms) || failed; });
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed || !booking) return 1;
  const double ratio = best_api / best_direct;
  std::printf(
      "depreciation posting of %d assets (%zu lines): POST /post-depreciation %.1f ms, "
      "journal::book_transaction of the same booking %.1f ms\n",
      kDepreciationAssets, booking->lines.size(), best_api, best_direct);
  bench::goal_at_most("posting / direct booking", ratio, kDepreciationGoal, 3, "x");
  std::printf(
      "longest wait of a small writer beside it: the posting %.1f ms, the direct booking %.1f "
      "ms\n",
      wait_api, wait_direct);
  return bench::goals_exit_status();
}
