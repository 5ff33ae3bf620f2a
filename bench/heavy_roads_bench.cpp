// The roads around the heavy-read limits, through the real server program:
// on a company of 1,000,000 lines (insert_million_line_company), one
// client-portal login with ten sessions sends twenty HEAD searches
// (HEAD /api/v1/search?q=Jansen) and twenty action-item lists
// (GET /api/v1/action-items) at once, each of the forty asking again as soon
// as it is answered (a refusal after 100 ms) for a 15-second run, while
// another user of the company asks GET /api/v1/auth/me in a loop. The
// server's resident memory (/proc/<pid>/status) is read every 100 ms and its
// peak from the kernel.
// Goals: the colleague's auth/me p99 under 50 ms and none failed; the
// server's peak under its idle memory + 1 GiB, and 10 s after the last heavy
// answer under idle + 256 MiB; every heavy answer a 200, or a refusal (503,
// 429) with retry-after.
// With the argument "open-items" the heavy requests are twenty lists of the
// company's open items (GET /api/v1/bank/open-items, a 71 MB answer) by four
// people, five each: the client-portal login (over its sessions), the
// bookkeeper, the key's user (by the key) and the colleague, who also asks
// auth/me; the same goals.
// With the argument "dashboard" one person (an administrator of the company)
// opens a dashboard of sixteen widgets: eight known heavy reads (the search,
// the trial balance, the action items, the open items and their summary, the
// year-end status, the anomalies, the custom reports' dashboard data) and
// eight light ones (auth/me twice, the companies, relations, ledger,
// journals, the bookings list, the approvals waiting). Each widget is asked
// alone first; then the sixteen at once, twice on one HTTP/2 connection and
// once over six HTTP/1.1 connections. Per widget its status and when it was
// sent and answered. Goals, per run: every widget a 200; each light one
// answered within its time alone + 1 s of being sent; the whole dashboard
// within the heavy places' wait bound (10 s).
// With the argument "heavy-line" four callers (the client-portal login over
// its sessions, the bookkeeper, the key's user by the key, an administrator)
// fill the heavy line: 60 connections each, every one asking a HEAD search
// again as soon as it is answered (a refusal after 100 ms), for the 15-second
// run; meanwhile another person (the colleague) asks his trial balance, a
// quick report, every 300 ms, and auth/me in a loop. Goals: every one of the
// colleague's trial balances a 200, and answered within the heavy places'
// wait bound (10 s); the auth/me, memory and odd-answer goals as above.
//   heavy_roads_bench [open-items | dashboard | heavy-line]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "heavy_line.hpp"
#include "http/test_clients.hpp"
#include "identity/sessions.hpp"
#include "me_loop.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr const char* kRoadsCompany = "zwaar";
constexpr int kSessions = 10;
constexpr int kEachKind = 20;
constexpr auto kRoadsRun = std::chrono::seconds(15);
constexpr auto kSettle = std::chrono::seconds(10);
constexpr double kMeLimitMs = 50.0;
constexpr double kPeakAllowanceMib = 1024.0;
constexpr double kAfterAllowanceMib = 256.0;

// Connections of the four callers filling the heavy line, 60 each.
constexpr int kLineFlooders = 240;

struct DashboardWidget {
  std::string path;
  bool heavy = false;
  double alone_ms = 0;
};

struct WidgetAnswer {
  int status = 0;      // 0: no answer
  double sent_ms = 0;  // since the dashboard began
  double at_ms = 0;
  std::string body;
};

std::vector<DashboardWidget> dashboard_widgets(const std::string& company) {
  const std::string c = "company_id=" + company;
  std::vector<DashboardWidget> out;
  for (const std::string& path :
       {"/api/v1/search?" + c + "&q=Jansen", "/api/v1/reports/trial-balance?" + c,
        "/api/v1/action-items?" + c, "/api/v1/bank/open-items?" + c,
        "/api/v1/bank/open-items/summary?" + c, "/api/v1/yearend/status?" + c,
        "/api/v1/anomalies?" + c, "/api/v1/custom-reports/dashboard-data?" + c}) {
    out.push_back({path, true});
  }
  for (const std::string& path :
       {std::string("/api/v1/auth/me"), std::string("/api/v1/companies"), "/api/v1/relations?" + c,
        "/api/v1/ledger?" + c, "/api/v1/journals?" + c, "/api/v1/transactions?" + c,
        "/api/v1/approvals/pending-count?" + c, std::string("/api/v1/auth/me")}) {
    out.push_back({path, false});
  }
  return out;
}

double ms_since(std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

std::vector<WidgetAnswer> dashboard_over_http2(std::uint16_t port, const std::string& token,
                                               const std::vector<DashboardWidget>& widgets) {
  std::vector<tallvane::http::testing::H2Request> requests;
  for (const DashboardWidget& w : widgets) {
    requests.push_back({"GET", w.path, {{"x-session-id", token}}, std::nullopt, std::nullopt});
  }
  const auto start = std::chrono::steady_clock::now();
  const auto results = tallvane::http::testing::h2_exchange(port, requests);
  std::vector<WidgetAnswer> out(widgets.size());
  for (std::size_t i = 0; i < results.size() && i < out.size(); ++i) {
    const auto& r = results[i];
    out[i].status = r.response.complete && r.reset_code == 0 ? r.response.status : 0;
    out[i].at_ms = ms_since(start, r.closed_at);
    out[i].body = r.response.body.substr(0, 200);
  }
  return out;
}

// As a browser over HTTP/1.1 asks them: six connections, each taking the
// next widget as soon as its last one is answered. A widget waits on the
// client until a connection is free, so its own time runs from when it was
// sent.
std::vector<WidgetAnswer> dashboard_over_http1(std::uint16_t port, const std::string& token,
                                               const std::vector<DashboardWidget>& widgets) {
  std::vector<WidgetAnswer> out(widgets.size());
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> connections;
  for (int c = 0; c < 6; ++c) {
    connections.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(120, 0);
      const httplib::Headers headers = {{"x-session-id", token}};
      for (std::size_t i = next++; i < widgets.size(); i = next++) {
        out[i].sent_ms = ms_since(start, std::chrono::steady_clock::now());
        auto answer = client.Get(widgets[i].path, headers);
        out[i].at_ms = ms_since(start, std::chrono::steady_clock::now());
        out[i].status = answer ? answer->status : 0;
        if (answer) out[i].body = answer->body.substr(0, 200);
      }
    });
  }
  for (auto& t : connections) t.join();
  return out;
}

constexpr double kLightAllowanceMs = 1000.0;
constexpr double kDashboardBoundMs = 10000.0;

// Prints a run's widgets and reports its goals.
void report_dashboard(const std::string& run, const std::vector<DashboardWidget>& widgets,
                      const std::vector<WidgetAnswer>& answers) {
  namespace bench = tallvane::bench;
  int not_ok = 0;
  int late_light = 0;
  double whole = 0;
  std::printf("%s:\n", run.c_str());
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const WidgetAnswer& a = answers[i];
    const bool late =
        !widgets[i].heavy && a.at_ms - a.sent_ms > widgets[i].alone_ms + kLightAllowanceMs;
    whole = std::max(whole, a.at_ms);
    if (a.status != 200) ++not_ok;
    if (late) ++late_light;
    std::printf("  %-5s %3d sent at %6.0f ms, answered at %6.0f ms (alone %6.0f ms)%s  %s%s%s\n",
                widgets[i].heavy ? "heavy" : "light", a.status, a.sent_ms, a.at_ms,
                widgets[i].alone_ms, late ? " LATE" : "", widgets[i].path.c_str(),
                a.status != 200 ? ": " : "", a.status != 200 ? a.body.c_str() : "");
  }
  bench::report_goal(run + ": widgets not answered 200", "0", std::to_string(not_ok), not_ok == 0);
  bench::report_goal(run + ": light widgets answered later than alone + 1 s after sent", "0",
                     std::to_string(late_light), late_light == 0);
  bench::goal_at_most(run + ": the whole dashboard answered", whole, kDashboardBoundMs, 0, " ms");
}

int run_dashboard(std::uint16_t port, const std::string& token, const std::string& company) {
  namespace bench = tallvane::bench;
  std::vector<DashboardWidget> widgets = dashboard_widgets(company);
  {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(120, 0);
    const httplib::Headers headers = {{"x-session-id", token}};
    std::printf("each widget alone:\n");
    for (DashboardWidget& w : widgets) {
      // The second of two, so the first's cold pages do not count.
      int status = 0;
      for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = client.Get(w.path, headers);
        w.alone_ms = ms_since(start, std::chrono::steady_clock::now());
        status = answer ? answer->status : 0;
      }
      std::printf("  %-5s %3d %7.0f ms  %s\n", w.heavy ? "heavy" : "light", status, w.alone_ms,
                  w.path.c_str());
      if (status != 200) {
        std::fprintf(stderr, "%s alone answered %d\n", w.path.c_str(), status);
      }
    }
  }
  for (int run = 1; run <= 2; ++run) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    report_dashboard("dashboard of 16 over HTTP/2, run " + std::to_string(run), widgets,
                     dashboard_over_http2(port, token, widgets));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report_dashboard("dashboard of 16 over six HTTP/1.1 connections", widgets,
                   dashboard_over_http1(port, token, widgets));
  return bench::goals_exit_status();
}

}  // namespace

int main(int argc, char** argv) {
  namespace bench = tallvane::bench;
  const bool open_items = argc > 1 && std::string(argv[1]) == "open-items";
  const bool dashboard = argc > 1 && std::string(argv[1]) == "dashboard";
  const bool heavy_line = argc > 1 && std::string(argv[1]) == "heavy-line";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  const std::optional<fs::path> program = bench::built_server_program("heavy_roads_bench");
  if (!program) return 1;
  const fs::path& binary = *program;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::optional<bench::MillionLineCallers> callers;
  std::vector<std::string> sessions;
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](storage::Connection& conn) {
            callers = bench::insert_million_line_company(conn, kRoadsCompany);
            if (!callers) return false;
            if (dashboard) return bench::give_admin_every_key(conn, kRoadsCompany);
            if (heavy_line && !bench::give_admin_every_key(conn, kRoadsCompany)) return false;
            // The client's nine other sessions: one person, ten sign-ins.
            sessions.push_back(callers->client);
            for (int i = 1; i < kSessions; ++i) {
              sessions.push_back(tallvane::core::new_uuid_v4());
              if (!bench::setup_exec(conn,
                                     "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, "
                                     "?2, '9999-12-31T00:00:00+00:00')",
                                     {tallvane::identity::session_token_digest(sessions.back()),
                                      std::string(kRoadsCompany) + "-klant"})) {
                return false;
              }
            }
            return true;
          },
          std::string(kRoadsCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  const fs::path db_file = dir / "tallvane.db";
  bench_db->db.reset();  // the server program has the file to itself

  auto server = bench::start_server_process(binary, db_file);
  if (!server) return 1;
  const std::uint16_t port = server->port;
  {
    // Settled: a few light requests, then a moment for start-up's own work.
    std::atomic<bool> stop{false};
    std::thread warm([&] { (void)tallvane::bench::ask_me_until(port, callers->colleague, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    warm.join();
  }
  if (dashboard) {
    const int status = run_dashboard(port, bench_db->token, kRoadsCompany);
    bench::stop_server_process(*server);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
  }
  const double idle = bench::process_memory(server->pid).resident_mib;
  std::atomic<bool> stop_alone{false};
  tallvane::bench::MeLoop alone;
  std::thread alone_thread(
      [&] { alone = tallvane::bench::ask_me_until(port, callers->colleague, stop_alone); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop_alone = true;
  alone_thread.join();
  std::printf("server idle: %.0f MiB resident; auth/me alone p50 %.1f ms, p99 %.1f ms\n", idle,
              bench::percentile_of(alone.ms, 0.5), bench::percentile_of(alone.ms, 0.99));
  const bool peak_reset = bench::reset_peak_memory(server->pid);

  std::atomic<bool> stop_me{false};
  std::atomic<bool> stop_sampling{false};
  std::atomic<double> sampled_peak{idle};
  tallvane::bench::MeLoop during;
  std::thread me(
      [&] { during = tallvane::bench::ask_me_until(port, callers->colleague, stop_me); });
  std::thread sampler([&] {
    while (!stop_sampling.load()) {
      const double now = bench::process_memory(server->pid).resident_mib;
      if (now > sampled_peak.load()) sampled_peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string company = kRoadsCompany;
  std::vector<httplib::Headers> one_login;
  for (const std::string& session : sessions) one_login.push_back({{"x-session-id", session}});
  std::vector<httplib::Headers> four_people;
  for (int i = 0; i < kSessions; i += 2) {
    four_people.push_back({{"x-session-id", sessions[static_cast<std::size_t>(i)]}});
    four_people.push_back({{"x-session-id", callers->bookkeeper}});
    four_people.push_back({{"authorization", "Bearer " + callers->key}});
    four_people.push_back({{"x-session-id", callers->colleague}});
  }
  // Four callers filling the heavy line: each of his connections his own.
  std::vector<httplib::Headers> four_flooders;
  for (int i = 0; i < kSessions; i += 2) {
    four_flooders.push_back({{"x-session-id", sessions[static_cast<std::size_t>(i)]}});
    four_flooders.push_back({{"x-session-id", callers->bookkeeper}});
    four_flooders.push_back({{"authorization", "Bearer " + callers->key}});
    four_flooders.push_back({{"x-session-id", bench_db->token}});
  }
  const int each_kind = heavy_line ? kLineFlooders : kEachKind;
  const std::vector<bench::FloodKind> kinds =
      open_items ? std::vector<bench::FloodKind>{{"open-item lists", "GET",
                                                  "/api/v1/bank/open-items?company_id=" + company,
                                                  four_people, each_kind}}
      : heavy_line
          ? std::vector<bench::FloodKind>{{"HEAD searches", "HEAD",
                                           "/api/v1/search?company_id=" + company + "&q=Jansen",
                                           four_flooders, each_kind}}
          : std::vector<bench::FloodKind>{
                {"HEAD searches", "HEAD", "/api/v1/search?company_id=" + company + "&q=Jansen",
                 one_login, each_kind},
                {"action-item lists", "GET", "/api/v1/action-items?company_id=" + company,
                 one_login, each_kind}};
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + kRoadsRun;
  // The other person's quick report while the line is full.
  bench::QuickReports quick;
  std::thread quick_thread;
  if (heavy_line) {
    quick_thread = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the line fills first
      quick = bench::ask_quick_report_until(port, callers->colleague, company,
                                            bench::kMillionLineYear, until);
    });
  }
  const std::vector<bench::KindAnswers> answers = bench::flood_until(port, kinds, until);
  if (quick_thread.joinable()) quick_thread.join();
  const double heavy_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop_me = true;
  me.join();
  stop_sampling = true;
  sampler.join();
  const bench::ProcessMemory at_end = bench::process_memory(server->pid);
  const double peak = std::max(sampled_peak.load(), peak_reset ? at_end.peak_mib : 0.0);
  std::this_thread::sleep_for(kSettle);
  const double after = bench::process_memory(server->pid).resident_mib;

  int odd = 0;
  std::string first_odd;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string statuses = bench::kind_statuses_text(answers[k]);
    std::printf("%d %s %s: %s; worst %.0f ms\n", each_kind, kinds[k].name.c_str(),
                open_items   ? "by four people"
                : heavy_line ? "by four callers"
                             : "over ten sessions of one login",
                statuses.c_str(), answers[k].worst_ms);
    odd += answers[k].odd;
    if (first_odd.empty()) first_odd = answers[k].first_odd;
  }
  const double me_p99 = bench::percentile_of(during.ms, 0.99);
  std::printf(
      "heavy requests for %.1f s; auth/me meanwhile: %zu answered, %d failed, p50 %.1f ms, p99 "
      "%.1f ms, worst %.1f ms\n",
      heavy_seconds, during.ms.size(), during.failed, bench::percentile_of(during.ms, 0.5), me_p99,
      bench::percentile_of(during.ms, 1.0));
  std::printf(
      "server memory: idle %.0f MiB, peak %.0f MiB (+%.0f; sampled every 100 ms%s), %.0f s after "
      "the last heavy answer %.0f MiB (+%.0f)\n",
      idle, peak, peak - idle, peak_reset ? ", and the kernel's peak since the run began" : "",
      std::chrono::duration<double>(kSettle).count(), after, after - idle);
  if (odd != 0) std::fprintf(stderr, "first odd heavy answer: %s\n", first_odd.c_str());

  if (heavy_line) {
    const double quick_p99 = bench::percentile_of(quick.ms, 0.99);
    std::printf(
        "another person's trial balance while four callers fill the heavy line: %d asked, %d "
        "answered 200, p50 %.0f ms, p99 %.0f ms, worst %.0f ms%s%s\n",
        quick.asked, static_cast<int>(quick.ms.size()), bench::percentile_of(quick.ms, 0.5),
        quick_p99, bench::percentile_of(quick.ms, 1.0),
        quick.first_other.empty() ? "" : "; first other: ", quick.first_other.c_str());
    bench::report_goal(
        "another person's trial balance beside four callers filling the heavy line", "all 200",
        std::to_string(quick.ms.size()) + " of " + std::to_string(quick.asked) + " 200",
        quick.asked > 0 && static_cast<int>(quick.ms.size()) == quick.asked);
    bench::goal_at_most("another person's trial balance beside a full heavy line, p99", quick_p99,
                        bench::kHeavyWaitBoundMs, 0, " ms");
  }
  bench::report_goal(
      open_items   ? "auth/me beside 20 open-item lists of four people"
      : heavy_line ? "auth/me beside 240 heavy searches of four callers"
                   : "auth/me beside 40 heavy requests of one login's ten sessions",
      "failed 0, p99 < " + bench::goal_figure(kMeLimitMs, 0, " ms"),
      "failed " + std::to_string(during.failed) + ", p99 " + bench::goal_figure(me_p99, 1, " ms"),
      during.failed == 0 && me_p99 < kMeLimitMs);
  bench::goal_at_most("server memory at its peak, over idle", peak - idle, kPeakAllowanceMib, 0,
                      " MiB", true);
  bench::goal_at_most("server memory 10 s after, over idle", after - idle, kAfterAllowanceMib, 0,
                      " MiB", true);
  bench::report_goal("heavy answers neither 200 nor a refusal with retry-after", "0",
                     std::to_string(odd), odd == 0);

  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
