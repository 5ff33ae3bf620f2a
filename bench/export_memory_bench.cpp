// What one export holds in memory through the real server program at a
// million lines (insert_million_line_company), each asked alone on a quiet
// server: the audit file of the year and the accountant's bundle, read
// whole by one client. Per export: the server's peak resident memory over
// idle (VmHWM reset before the export, and sampled every 50 ms), that per
// booking line of the company, the answer's size and time. The goal per
// export is the figure per line its byte-budget estimate takes
// (src/api/admission/read_estimates.cpp): what the build holds must stay
// within what it is counted for.
//   export_memory_bench [xaf|bundle]...   only these (default: both)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr const char* kExportCompany = "exportgeheugen";
constexpr double kLines = 1000002;  // 333,334 bookings of three lines

struct ExportCase {
  std::string name;
  std::string target;
  double estimate_per_line;  // bytes, as read_estimates.cpp counts the route
};

struct ExportSeen {
  int status = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double idle_mib = 0;
  double peak_mib = 0;
};

ExportSeen run_export(const bench::ServerProcess& server, const std::string& token,
                      const std::string& target) {
  ExportSeen seen;
  seen.idle_mib = bench::process_memory(server.pid).resident_mib;
  const bool reset = bench::reset_peak_memory(server.pid);
  std::atomic<bool> stop{false};
  std::atomic<double> sampled{seen.idle_mib};
  std::thread sampler([&] {
    while (!stop.load()) {
      const double now = bench::process_memory(server.pid).resident_mib;
      if (now > sampled.load()) sampled = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = Clock::now();
  httplib::Client client("127.0.0.1", server.port);
  client.set_read_timeout(600, 0);
  auto answer = client.Get(target, {{"x-session-id", token}},
                           [&](const char*, std::size_t n) {
                             seen.bytes += n;
                             return true;
                           });
  seen.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  seen.status = answer ? answer->status : 0;
  stop = true;
  sampler.join();
  const bench::ProcessMemory at_end = bench::process_memory(server.pid);
  seen.peak_mib = std::max(sampled.load(), reset ? at_end.peak_mib : 0.0);
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) only.insert(argv[i]);
  const std::optional<fs::path> program = bench::built_server_program("export_memory_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](storage::Connection& conn) {
            return bench::insert_million_line_company(conn, kExportCompany) &&
                   bench::give_admin_every_key(conn, kExportCompany);
          },
          std::string(kExportCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  const std::string token = bench_db->token;
  bench_db->db.reset();
  auto server = bench::start_server_process(*program, dir / "tallvane.db");
  if (!server) return 1;
  const std::string company = kExportCompany;
  const std::vector<ExportCase> cases = {
      {"xaf", "/api/v1/xaf/export?year=2025&company_id=" + company, 16},
      {"bundle", "/api/v1/exports/accountant?year=2025&company_id=" + company, 16},
  };
  // A first small read, so the idle figure is of a server that has served.
  {
    httplib::Client client("127.0.0.1", server->port);
    (void)client.Get("/api/v1/auth/me", {{"x-session-id", token}});
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const ExportCase& c : cases) {
    if (!only.empty() && only.count(c.name) == 0) continue;
    const ExportSeen seen = run_export(*server, token, c.target);
    const double grown = std::max(0.0, seen.peak_mib - seen.idle_mib);
    const double per_line = grown * 1024 * 1024 / kLines;
    std::printf(
        "%s: %d, %llu bytes in %.1f s; memory idle %.0f MiB, peak %.0f (+%.1f MiB), %.1f bytes "
        "per line (counted for %.0f)\n",
        c.name.c_str(), seen.status, static_cast<unsigned long long>(seen.bytes), seen.seconds,
        seen.idle_mib, seen.peak_mib, grown, per_line, c.estimate_per_line);
    bench::report_goal(c.name + ": answered", "200", std::to_string(seen.status),
                       seen.status == 200);
    bench::goal_at_most(c.name + ": peak memory over idle per line", per_line,
                        c.estimate_per_line, 1, " bytes");
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
