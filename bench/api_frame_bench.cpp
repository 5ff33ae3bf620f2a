// What the API frame costs per request: requests per second of an
// authenticated GET through the whole frame (security headers, tracing, CORS,
// the session road of authentication, the audit layer's pass-over for a GET,
// the handler's request context and permission check), passing the API's
// park hook as the server does, against the same handler served bare, in one
// run, both loaded by wrk. Prints the cost (1 - framed/bare) and whether the
// frame costs under 20%.
//
// The handler reads a page of settings, the kind of small read most GET
// endpoints do. The same session asks every time, so after the first request
// the frame serves it from its session cache, as it does for a user clicking
// through screens. Needs `wrk` on the PATH.
//
// Both servers run side by side for the whole run; after a warm-up of each,
// short rounds of bare and framed alternate, the first of each pair in turn,
// and the cost is the median of the pairs' costs: a moment of load from
// elsewhere falls on both sides of a pair alike, and a pair it spoiled does
// not move the median.
//
// Beside the goal it prints the server's CPU time per request of each side
// (the median of the rounds): on a busy machine the requests per second
// follow what the other processes leave, the CPU a request takes much less.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "api/app_state.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "core/json_write.hpp"
#include "http/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr double kGoal = 0.20;
constexpr int kPairs = 14;
const char* kWrkArgs = "-t2 -c16 -d1s";
const char* kWarmUpArgs = "-t2 -c16 -d2s";

http::Response settings_page(storage::Pool& db, const std::string& company) {
  auto conn = db.acquire();
  if (!conn) return api::error_response(conn.error());
  auto rows = (*conn)->query(
      "SELECT key, value FROM settings WHERE company_id = ?1 ORDER BY key LIMIT 20", {company});
  if (!rows) return api::error_response(rows.error());
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& r : *rows) items.push_back({{"key", r.str(0)}, {"value", r.str(1)}});
  return http::Response::json_text(200, core::json::dump(items));
}

// This process's CPU time so far (all its threads; wrk is a child).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measured {
  double per_second = 0;
  // The server's CPU time per request, in microseconds.
  double cpu_us = 0;
};

// Runs wrk against `url`: its requests per second, and the CPU time this
// process spent per request meanwhile.
Measured measure(const std::string& url, const std::string& token,
                 const char* wrk_args = kWrkArgs) {
  const std::string cmd =
      std::string("wrk ") + wrk_args + " -H 'x-session-id: " + token + "' '" + url + "' 2>&1";
  const double cpu_before = process_cpu_seconds();
  const std::string out = tallvane::bench::command_output(cmd);
  const double cpu = process_cpu_seconds() - cpu_before;
  std::smatch m;
  std::smatch count;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")) &&
      std::regex_search(out, count, std::regex(R"(([0-9]+) requests in)"))) {
    if (out.find("Non-2xx") != std::string::npos) {
      std::fprintf(stderr, "wrk saw non-2xx answers:\n%s\n", out.c_str());
      return {};
    }
    const double requests = std::stod(count[1]);
    return {std::stod(m[1]), requests > 0 ? cpu * 1e6 / requests : 0};
  }
  std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
  return {};
}

struct Served {
  std::unique_ptr<http::Server> server;
  std::string url;
};

Served serve(http::Handler app, const std::string& path,
             std::function<void(http::Request&, std::function<void()>)> park = {}) {
  Served s;
  http::ServerOptions options;
  options.park = std::move(park);
  s.server = std::make_unique<http::Server>(std::move(options), std::move(app));
  auto port = s.server->start();
  if (!port) {
    std::fprintf(stderr, "server: %s\n", port.error().c_str());
    std::exit(1);
  }
  s.url = "http://127.0.0.1:" + std::to_string(*port) + path;
  return s;
}

}  // namespace

int main() {
  bench::init_bench_logging();
  auto seeded = bench::seeded_bench_database();
  if (!seeded) return 1;
  const fs::path dir = seeded->dir;
  std::shared_ptr<storage::Pool> db = seeded->db;
  const std::string token = seeded->token;

  // The framed handler does what every real handler does first.
  auto framed_handler = [](const api::AppState& state, http::Request& request) {
    auto company = api::resolve_request_context(state, request, std::nullopt);
    if (!company) return api::error_response(company.error());
    if (auto ok = api::permissions::require_permission(state, request, *company, "report.view");
        !ok) {
      return api::error_response(ok.error());
    }
    return settings_page(*state.db, *company);
  };
  std::vector<api::ApiModule> modules = api::api_modules();
  for (api::ApiModule& m : modules) {
    if (m.prefix == "/api/v1/settings") {
      m.build = [framed_handler](const api::SharedState& s) {
        http::Router r;
        r.get("/", api::with_state(s, framed_handler));
        return r;
      };
    }
  }
  http::Router framed_app;
  // The frame's cost per request, not one caller's share: wrk drives one key.
  api::AppState framed_state = api::make_app_state(db, false);
  tallvane::bench::lift_one_caller_limits(framed_state);
  // As the server runs it: every request passes the park hook on its I/O
  // thread before the handler pool.
  api::ApiApplication framed_api = api::build_api_application(
      std::move(framed_state), std::move(modules), api::parse_cors_origins(std::nullopt));
  framed_app.merge(std::move(framed_api.router));

  http::Router bare_app;
  bare_app.get("/api/v1/settings",
               [db](http::Request&) { return settings_page(*db, std::string("default")); });
  http::Handler framed = std::move(framed_app).into_handler();
  http::Handler bare = std::move(bare_app).into_handler();

  Served bare_served = serve(bare, "/api/v1/settings");
  Served framed_served = serve(framed, "/api/v1/settings", framed_api.park);
  // The first second of each fills caches, pools and the session cache.
  measure(bare_served.url, token, kWarmUpArgs);
  measure(framed_served.url, token, kWarmUpArgs);
  std::vector<double> costs;
  std::vector<double> bare_rates, framed_rates, bare_cpu, framed_cpu;
  bool failed = false;
  for (int pair = 0; pair < kPairs && !failed; ++pair) {
    Measured b;
    Measured f;
    // Which side goes first alternates, so a load rising or falling over a
    // pair favours neither.
    if (pair % 2 == 0) {
      b = measure(bare_served.url, token);
      f = measure(framed_served.url, token);
    } else {
      f = measure(framed_served.url, token);
      b = measure(bare_served.url, token);
    }
    if (b.per_second <= 0 || f.per_second <= 0) {
      failed = true;
      break;
    }
    costs.push_back(1.0 - f.per_second / b.per_second);
    bare_rates.push_back(b.per_second);
    framed_rates.push_back(f.per_second);
    bare_cpu.push_back(b.cpu_us);
    framed_cpu.push_back(f.cpu_us);
  }
  bare_served.server->stop();
  framed_served.server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed || costs.empty()) return 1;

  const double cost = bench::median_ms(costs);
  const auto [least, most] = std::minmax_element(costs.begin(), costs.end());
  const double median_bare = bench::median_ms(bare_rates);
  const double median_framed = bench::median_ms(framed_rates);
  const double cpu_bare = bench::median_ms(bare_cpu);
  const double cpu_framed = bench::median_ms(framed_cpu);
  std::printf("api frame: %zu pairs of rounds; median bare %.0f req/s, framed %.0f req/s\n",
              costs.size(), median_bare, median_framed);
  std::printf("cost per pair: median %.1f%%, least %.1f%%, most %.1f%%\n", cost * 100,
              *least * 100, *most * 100);
  std::printf("server CPU per request: bare %.1f us, framed %.1f us (the frame %.1f us, %.1f%%)\n",
              cpu_bare, cpu_framed, cpu_framed - cpu_bare,
              cpu_framed > 0 ? (cpu_framed - cpu_bare) / cpu_framed * 100 : 0.0);
  tallvane::bench::goal_at_most("cost of the frame", cost * 100, kGoal * 100, 1, "%", true);
  return tallvane::bench::goals_exit_status();
}
