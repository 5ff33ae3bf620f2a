// What the API frame costs per request: requests per second of an
// authenticated GET through the whole frame (security headers, tracing, CORS,
// the session road of authentication, the audit layer's pass-over for a GET,
// the handler's request context and permission check), passing the API's
// park hook as the server does, against the same handler served bare, in one
// run, both loaded by wrk. Prints the ratio and whether the frame costs
// under 20%.
//
// The handler reads a page of settings, the kind of small read most GET
// endpoints do. The same session asks every time, so after the first request
// the frame serves it from its session cache, as it does for a user clicking
// through screens. Needs `wrk` on the PATH.
//
// Beside the goal it prints the server's CPU time per request of each side
// (the least of the rounds): on a busy machine the requests per second
// follow what the other processes leave, the CPU a request takes much less.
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
constexpr int kRounds = 3;
const char* kWrkArgs = "-t2 -c16 -d4s";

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
Measured measure(const std::string& url, const std::string& token) {
  const std::string cmd =
      std::string("wrk ") + kWrkArgs + " -H 'x-session-id: " + token + "' '" + url + "' 2>&1";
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

void keep_best(Measured& best, const Measured& now) {
  best.per_second = std::max(best.per_second, now.per_second);
  if (now.cpu_us > 0 && (best.cpu_us == 0 || now.cpu_us < best.cpu_us)) best.cpu_us = now.cpu_us;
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

  Measured bare_best;
  Measured framed_best;
  for (int round = 0; round < kRounds; ++round) {
    {
      Served s = serve(bare, "/api/v1/settings");
      keep_best(bare_best, measure(s.url, token));
      s.server->stop();
    }
    {
      Served s = serve(framed, "/api/v1/settings", framed_api.park);
      keep_best(framed_best, measure(s.url, token));
      s.server->stop();
    }
  }
  const double best_bare = bare_best.per_second;
  const double best_framed = framed_best.per_second;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (best_bare <= 0 || best_framed <= 0) return 1;

  const double cost = 1.0 - best_framed / best_bare;
  std::printf("api frame: bare %.0f req/s, framed %.0f req/s\n", best_bare, best_framed);
  std::printf("framed/bare = %.3f\n", best_framed / best_bare);
  std::printf("server CPU per request: bare %.1f us, framed %.1f us (the frame %.1f us, %.1f%%)\n",
              bare_best.cpu_us, framed_best.cpu_us, framed_best.cpu_us - bare_best.cpu_us,
              framed_best.cpu_us > 0 ? (framed_best.cpu_us - bare_best.cpu_us) / framed_best.cpu_us * 100
                                     : 0.0);
  tallvane::bench::goal_at_most("cost of the frame", cost * 100, kGoal * 100, 1, "%", true);
  return tallvane::bench::goals_exit_status();
}
