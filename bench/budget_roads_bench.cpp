// Whom the memory budget refuses, through the real server program on a
// company of 1,000,000 lines (insert_million_line_company), one load after
// another, each while another person works:
//   reports          four people (the client-portal login, the bookkeeper,
//                    the colleague, the key's user by the key) each loop the
//                    year-end status and the liquidity forecast for 30 s;
//   unread HTTP/2    the same four keep 5 connections each of 128 streams of
//                    a bookings page (about 0.7 MB) unread at window 0, 20 s.
// The person working (the administrator) meanwhile signs in, saves a
// setting and books a memorial booking, each every 0.2 s. Per load: his
// answers by status, the server's peak resident memory (sampled every
// 100 ms and the kernel's peak) against its idle memory, and the four
// people's answers by status. Goals per load: every one of the person's
// requests answered 2xx (none 503), peak under idle + 1 GiB.
//   budget_roads_bench [load ...]   (default: every load)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "http/test_clients.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kBudgetCompany = "begroting";
constexpr double kPeakAllowanceMib = 1024.0;

struct People {
  std::vector<httplib::Headers> four;                               // who fill the budget
  std::vector<std::pair<std::string, std::string>> four_h2[4];      // the same, as HTTP/2 headers
  std::string admin_token;                                          // the person working
};

std::string budget_statuses(const std::map<int, int>& by_status) {
  std::string out;
  for (const auto& [status, n] : by_status) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " × " + std::to_string(status);
  }
  return out.empty() ? "none" : out;
}

// The person's work until `until`: a sign-in, a setting saved and a
// booking, each every 0.2 s; his answers by status, and the first answer
// not 2xx of each kind.
std::map<int, int> person_works_until(std::uint16_t port, const std::string& token,
                                      Clock::time_point until,
                                      std::map<std::string, std::string>& refusals) {
  const std::string company = kBudgetCompany;
  auto booking_of = [&company] {
    return R"({"company_id":")" + company +
           R"(","id":0,"journal_id":"MEMO","description":"Kas","period_number":3,)"
      R"("fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,"account_id":"1300",)"
      R"("effective_date":"2025-03-10","description":"kas","amount":"1.00",)"
      R"("debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
      R"("2025-03-10","description":"bank","amount":"1.00","debit_credit":"Credit"}]})";
  };
  const std::string setting = R"({"company_id":")" + company +
                              R"(","key":"ui_density","value":"compact"})";
  struct Kind {
    std::string name;
    std::function<httplib::Result(httplib::Client&)> ask;
  };
  const httplib::Headers his = {{"x-session-id", token}};
  const std::vector<Kind> kinds = {
      {"sign-in",
       [](httplib::Client& c) {
         return c.Post("/api/v1/auth/login", R"({"username":"admin","password":"bench-password"})",
                       "application/json");
       }},
      {"setting",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/settings?company_id=" + company, his, setting, "application/json");
       }},
      {"booking",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/journals/book?company_id=" + company, his, booking_of(),
                       "application/json");
       }},
  };
  std::mutex mu;
  std::map<int, int> by_status;
  std::vector<std::thread> threads;
  for (const Kind& kind : kinds) {
    threads.emplace_back([&, kind] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      auto next = Clock::now();
      while (Clock::now() < until) {
        auto answer = kind.ask(client);
        const int status = answer ? answer->status : 0;
        std::lock_guard lock(mu);
        ++by_status[status];
        if (status / 100 != 2) {
          refusals.try_emplace(kind.name, std::to_string(status) + " " +
                                              (answer ? answer->body.substr(0, 160) : ""));
        }
        next += std::chrono::milliseconds(200);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : threads) t.join();
  return by_status;
}

// The four people loop the year-end status and the liquidity forecast.
std::string reports_until(std::uint16_t port, const People& p, Clock::time_point until) {
  const std::string company = kBudgetCompany;
  const std::vector<std::string> targets = {
      "/api/v1/yearend/status?company_id=" + company,
      "/api/v1/reports/liquidity-forecast?company_id=" + company,
  };
  std::mutex mu;
  std::map<int, int> by_status;
  std::vector<std::thread> threads;
  for (const httplib::Headers& who : p.four) {
    for (const std::string& target : targets) {
      threads.emplace_back([&, who, target] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        while (Clock::now() < until) {
          auto answer = client.Get(target, who);
          const int status = answer ? answer->status : 0;
          {
            std::lock_guard lock(mu);
            ++by_status[status];
          }
          if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  return "their reports " + budget_statuses(by_status);
}

// The four people each keep 5 connections of 128 unread streams.
std::string unread_until(std::uint16_t port, const People& p, Clock::time_point until) {
  using Unread = tallvane::http::testing::UnreadH2Connection;
  const std::string page =
      std::string("/api/v1/transactions?company_id=") + kBudgetCompany + "&per_page=1000";
  std::atomic<int> heads{0};
  std::vector<std::thread> threads;
  for (const auto& who : p.four_h2) {
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, who] {
        Unread conn(port);
        for (int s = 0; s < 128; ++s) conn.get(page, who);
        conn.pump_until([&] { return Clock::now() >= until; },
                        std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()) +
                            std::chrono::seconds(1));
        heads += static_cast<int>(conn.count(Unread::Event::Kind::head));
      });
    }
  }
  for (auto& t : threads) t.join();
  return std::to_string(heads.load()) + " heads of 2560 unread streams";
}

struct BudgetLoad {
  std::string name;
  std::chrono::seconds length;
  std::function<std::string(Clock::time_point)> run;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  std::set<std::string> only(argv + 1, argv + argc);
  const std::optional<fs::path> program = bench::built_server_program("budget_roads_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::optional<bench::MillionLineCallers> million;
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](tallvane::storage::Connection& conn) {
            million = bench::insert_million_line_company(conn, kBudgetCompany);
            // The person's bookings are numbered after the company's.
            return million && bench::give_admin_every_key(conn, kBudgetCompany) &&
                   bench::setup_exec(conn,
                                     "INSERT OR REPLACE INTO sequences (company_id, name, value) "
                                     "SELECT ?1, 'transaction_id', MAX(id) FROM transactions "
                                     "WHERE company_id = ?1",
                                     {std::string(kBudgetCompany)});
          },
          std::string(kBudgetCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  People people;
  people.four = {{{"x-session-id", million->client}},
                 {{"x-session-id", million->bookkeeper}},
                 {{"x-session-id", million->colleague}},
                 {{"authorization", "Bearer " + million->key}}};
  people.four_h2[0] = {{"x-session-id", million->client}};
  people.four_h2[1] = {{"x-session-id", million->bookkeeper}};
  people.four_h2[2] = {{"x-session-id", million->colleague}};
  people.four_h2[3] = {{"authorization", "Bearer " + million->key}};
  people.admin_token = bench_db->token;
  bench_db->db.reset();
  auto server = bench::start_server_process(*program, dir / "tallvane.db");
  if (!server) return 1;
  const std::uint16_t port = server->port;

  const std::vector<BudgetLoad> loads = {
      {"reports", std::chrono::seconds(30),
       [&](Clock::time_point until) { return reports_until(port, people, until); }},
      {"unread HTTP/2", std::chrono::seconds(20),
       [&](Clock::time_point until) { return unread_until(port, people, until); }},
  };
  for (const BudgetLoad& load : loads) {
    if (!only.empty() && only.count(load.name) == 0) continue;
    const double idle = bench::process_memory(server->pid).resident_mib;
    const bool peak_reset = bench::reset_peak_memory(server->pid);
    std::atomic<bool> stop{false};
    std::atomic<double> sampled_peak{idle};
    std::thread sampler([&] {
      while (!stop.load()) {
        const double now = bench::process_memory(server->pid).resident_mib;
        if (now > sampled_peak.load()) sampled_peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto until = Clock::now() + load.length;
    std::string saw;
    std::thread fill([&] { saw = load.run(until); });
    // The person starts once the load has filled what it fills.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::map<std::string, std::string> refusals;
    const std::map<int, int> his = person_works_until(port, people.admin_token, until, refusals);
    fill.join();
    stop = true;
    sampler.join();
    const bench::ProcessMemory at_end = bench::process_memory(server->pid);
    const double peak = std::max(sampled_peak.load(), peak_reset ? at_end.peak_mib : 0.0);
    int answered = 0;
    int not_2xx = 0;
    for (const auto& [status, n] : his) {
      answered += n;
      if (status / 100 != 2) not_2xx += n;
    }
    std::printf("%s for %lld s: %s; the person's requests %s; memory idle %.0f MiB, peak %.0f "
                "(+%.0f)\n",
                load.name.c_str(), static_cast<long long>(load.length.count()), saw.c_str(),
                budget_statuses(his).c_str(), idle, peak, peak - idle);
    for (const auto& [kind, first] : refusals) {
      std::printf("  %s first refused: %s\n", kind.c_str(), first.c_str());
    }
    bench::report_goal(load.name + ": the person's sign-ins, saves and bookings", "all 2xx",
                       std::to_string(answered - not_2xx) + " of " + std::to_string(answered),
                       answered > 0 && not_2xx == 0);
    bench::goal_at_most(load.name + ": peak memory over idle", peak - idle, kPeakAllowanceMib, 0,
                        " MiB", true);
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
