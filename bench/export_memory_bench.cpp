// What one export holds in memory through the real server program at a
// million lines (insert_million_line_company), each asked alone on a quiet
// server: the audit file of the year and the accountant's bundle, read
// whole by one client. Per export: the server's peak resident memory over
// idle (VmHWM reset before the export, and sampled every 50 ms), that per
// booking line of the company, the answer's size and time. The goal per
// export is the figure per line its byte-budget estimate takes
// (src/api/admission/read_estimates.cpp): what the build holds must stay
// within what it is counted for.
// Then a stop in the middle of an export: the server killed (SIGKILL) while
// it writes a bundle and started again on the same database; what the
// killed build left in the temporary folder is counted, and the next
// download must be a whole archive of the size the first one had (nothing
// the killed build wrote is served).
//   export_memory_bench [xaf|bundle|kill]...   only these (default: all)
#include <signal.h>
#include <sys/wait.h>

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
  if (only.empty() || only.count("kill") != 0) {
    const std::string target = cases[1].target;
    const ExportSeen whole = run_export(*server, token, target);
    const auto folders = [] {
      std::set<std::string> out;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tallvane-zip-") || name.starts_with("tallvane_export_")) {
          out.insert(name);
        }
      }
      return out;
    };
    const std::set<std::string> before = folders();
    std::thread asking([&] { (void)run_export(*server, token, target); });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ::kill(server->pid, SIGKILL);
    ::waitpid(server->pid, nullptr, 0);
    asking.join();
    std::size_t left = 0;
    for (const std::string& name : folders()) left += before.count(name) == 0 ? 1 : 0;
    server = bench::start_server_process(*program, dir / "tallvane.db");
    if (!server) return 1;
    const ExportSeen after = run_export(*server, token, target);
    std::printf(
        "kill: the first bundle %llu bytes; killed 4 s into the next, which left %zu folders; "
        "after the start %d, %llu bytes\n",
        static_cast<unsigned long long>(whole.bytes), left, after.status,
        static_cast<unsigned long long>(after.bytes));
    bench::report_goal("kill: the bundle after a killed build is whole",
                       std::to_string(whole.bytes) + " bytes",
                       std::to_string(after.status) + ", " + std::to_string(after.bytes) + " bytes",
                       after.status == 200 && after.bytes == whole.bytes);
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
