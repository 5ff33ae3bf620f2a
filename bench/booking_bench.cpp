// What the booking road costs over the storage layer: bookings per second
// through POST /api/v1/journals/book (the whole frame, the request context and
// permission, conversion, the booking itself, the check switches and the
// approval pass) with 16 concurrent clients on loopback (wrk), side by side
// with the rate of the journal service's create_transaction on the same pool
// from 16 threads; prints the ratio and whether the HTTP road keeps at least
// half of the storage rate. Then the latency of one booking through HTTP with
// 1, 4 and 16 parallel clients: median, 99th percentile and worst, and, for
// 16 clients, whether the 99th percentile stays within twice the median and
// no booking took over 100 ms. Needs `wrk` on the PATH.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "http/server.hpp"
#include "journal/journal_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr double kGoal = 0.50;
constexpr int kClients = 16;
constexpr auto kStorageRun = std::chrono::seconds(4);
constexpr int kHttpSeconds = 4;
constexpr std::array<int, 3> kLatencyClients = {1, 4, 16};
// With 16 clients the median is the queue itself (up to 15 bookings ahead);
// a fair queue keeps the tail close to it.
constexpr double kTailGoal = 2.0;
constexpr double kWorstGoalMs = 100.0;

const char* kBody =
    R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"Bench","period_number":3,)"
    R"("fiscal_year":2024,"date":"2024-03-10","lines":[{"line_nr":1,"account_id":"4000",)"
    R"("effective_date":"2024-03-10","description":"kosten","amount":"100.00","debit_credit":"Debit"},)"
    R"({"line_nr":2,"account_id":"1100","effective_date":"2024-03-10","description":"bank",)"
    R"("amount":"100.00","debit_credit":"Credit"}]})";

storage::Transaction sample() {
  storage::Transaction t;
  t.company_id = "default";
  t.journal_id = "MEMO";
  t.description = "Bench";
  t.date = *core::Date::parse("2024-03-10");
  t.fiscal_year = 2024;
  t.period_number = 3;
  for (int i = 0; i < 2; ++i) {
    storage::TransactionLine l;
    l.line_nr = i + 1;
    l.account_id = i == 0 ? "4000" : "1100";
    l.effective_date = t.date;
    l.description = "regel";
    l.amount = *core::Decimal::parse("100.00");
    l.debit_credit = i == 0 ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
    t.lines.push_back(l);
  }
  return t;
}

double storage_rate(const std::shared_ptr<storage::Pool>& db) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  const storage::Transaction t = sample();
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        auto conn = db->acquire();
        if (!conn) continue;
        if (journal::create_transaction(**conn, t)) ++done;
      }
    });
  }
  std::this_thread::sleep_for(kStorageRun);
  stop = true;
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / seconds;
}

// One wrk run against the booking route: throughput and the latency a
// client sees (wrk's own histogram: median, 99th percentile, worst).
struct HttpRun {
  double per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double worst_ms = 0;
};

// "1.23ms", "850.00us", "1.10s" in milliseconds; negative when it does not read.
double wrk_millis(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000.0;
  if (unit == "m") return v * 60000.0;
  return -1;
}

std::optional<HttpRun> http_run(const std::string& url, const fs::path& script, int clients) {
  const int threads = std::min(clients, 4);
  const std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(clients) + " -d" + std::to_string(kHttpSeconds) + "s -s " +
                          script.string() + " '" + url + "' 2>&1";
  const std::string out = tallvane::bench::command_output(cmd);
  std::smatch rate;
  std::smatch latency;
  std::smatch p50;
  std::smatch p99;
  const std::string unit = R"(([0-9.]+)(us|ms|s|m)\b)";
  if (out.find("Non-2xx") != std::string::npos ||
      !std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
      !std::regex_search(out, latency,
                         std::regex(R"(Latency\s+)" + unit + R"(\s+)" + unit + R"(\s+)" + unit)) ||
      !std::regex_search(out, p50, std::regex(R"(50%\s+)" + unit)) ||
      !std::regex_search(out, p99, std::regex(R"(99%\s+)" + unit))) {
    std::fprintf(stderr, "wrk failed or saw non-2xx answers:\n%s\n", out.c_str());
    return std::nullopt;
  }
  HttpRun run;
  run.per_s = std::stod(rate[1]);
  run.worst_ms = wrk_millis(latency[5], latency[6]);
  run.p50_ms = wrk_millis(p50[1], p50[2]);
  run.p99_ms = wrk_millis(p99[1], p99[2]);
  return run;
}

}  // namespace

int main() {
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  const std::string token = bench_db->token;
  {
    auto conn = db->acquire();
    if (!conn) return 1;
    (void)(*conn)->execute(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '4000', 'Kosten', 'ProfitLoss'), ('default', '1100', 'Bank', 'Balance')");
    (void)(*conn)->execute(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
  }

  const double storage_per_s = storage_rate(db);
  auto api_server = bench::start_bench_api(db);
  if (!api_server) return 1;
  const fs::path script = dir / "post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"content-type\"] = "
                           "\"application/json\"\nwrk.headers[\"x-session-id\"] = \""
                        << token << "\"\nwrk.body = [[" << kBody << "]]\n";
  const std::string url =
      "http://127.0.0.1:" + std::to_string(api_server->port) + "/api/v1/journals/book?force=true";
  const auto rate_run = http_run(url, script, kClients);
  std::vector<std::pair<int, HttpRun>> latency_runs;
  for (int clients : kLatencyClients) {
    auto run = http_run(url, script, clients);
    if (!run) break;
    latency_runs.emplace_back(clients, *run);
  }
  api_server->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (storage_per_s <= 0 || !rate_run || latency_runs.size() != kLatencyClients.size()) return 1;
  const double ratio = rate_run->per_s / storage_per_s;
  std::printf("booking: storage create_transaction %.0f/s, POST /api/v1/journals/book %.0f/s\n",
              storage_per_s, rate_run->per_s);
  bench::goal_at_least("http / storage bookings per second", ratio, kGoal, 3, "x");
  for (const auto& [clients, run] : latency_runs) {
    std::printf("booking latency, %2d clients: %.0f/s, p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n",
                clients, run.per_s, run.p50_ms, run.p99_ms, run.worst_ms);
  }
  const HttpRun& busiest = latency_runs.back().second;
  bench::goal_at_most("16 clients: p99 / p50", busiest.p99_ms / busiest.p50_ms, kTailGoal, 2, "x");
  bench::goal_at_most("16 clients: worst booking", busiest.worst_ms, kWorstGoalMs, 2, " ms");
  return bench::goals_exit_status();
}
