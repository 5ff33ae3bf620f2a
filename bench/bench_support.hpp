// What the benchmarks share: a port on loopback (header only, for the
// programs that link the server alone) and, in bench_support.cpp, the set-up
// of the programs that serve the API: logging at info, and a fresh database
// in a temporary folder, migrated and seeded, with a never-expiring session
// of the seeded administrator "admin", the books the benchmarks read (a
// wholesaler's year, the company of 1,000,000 lines), and the real server
// program run as a child with its memory read. Not thread-safe; call from
// main.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "storage/db.hpp"

namespace tallvane::http {
class Server;
}
namespace tallvane::api {
struct AppState;
}

namespace tallvane::bench {

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Best wall time of `runs` runs of `body`, in milliseconds.
template <class Body>
double best_run_ms(int runs, Body&& body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

// The median of run timings (of an even count, the mean of the middle two).
inline double median_ms(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t mid = runs.size() / 2;
  return runs.size() % 2 == 1 ? runs[mid] : (runs[mid - 1] + runs[mid]) / 2;
}

// Goals. Every goal a benchmark has is reported in one form, a line
//   goal: <name> | <target> | <figure> | met
// ("missed" when it is not), which bench/run.sh collects into its closing
// table. A program that missed a goal ends with kGoalMissedStatus
// (goals_exit_status), so a missed goal is never an exit 0; a program that
// could not measure at all ends with 1, as before.
inline constexpr int kGoalMissedStatus = 3;
inline bool goal_missed_so_far = false;

// Prints the goal line; answers `met`.
inline bool report_goal(const std::string& name, const std::string& target,
                        const std::string& figure, bool met) {
  std::printf("goal: %s | %s | %s | %s\n", name.c_str(), target.c_str(), figure.c_str(),
              met ? "met" : "missed");
  std::fflush(stdout);
  if (!met) goal_missed_so_far = true;
  return met;
}

// A figure printed with `decimals` decimals and `unit` after it ("x", " ms").
inline std::string goal_figure(double value, int decimals = 2, const std::string& unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text + unit;
}

// The goal that `figure` is at most (or below, `strictly`) `limit`.
inline bool goal_at_most(const std::string& name, double figure, double limit, int decimals = 2,
                         const std::string& unit = "", bool strictly = false) {
  return report_goal(name, (strictly ? "< " : "<= ") + goal_figure(limit, decimals, unit),
                     goal_figure(figure, decimals, unit),
                     strictly ? figure < limit : figure <= limit);
}
// The goal that `figure` is at least (or above, `strictly`) `limit`.
inline bool goal_at_least(const std::string& name, double figure, double limit, int decimals = 2,
                          const std::string& unit = "", bool strictly = false) {
  return report_goal(name, (strictly ? "> " : ">= ") + goal_figure(limit, decimals, unit),
                     goal_figure(figure, decimals, unit),
                     strictly ? figure > limit : figure >= limit);
}

// The status a program that measured ends with: 0 when every goal it
// reported was met, else kGoalMissedStatus.
inline int goals_exit_status() { return goal_missed_so_far ? kGoalMissedStatus : 0; }

// The closing lines of a bench that times ours beside a baseline in one run:
// the ratio of the best runs (judged against `goal`, at most, as the goal
// `name`) and of the medians, and how many runs each side had.
inline void print_ratio_lines(const std::string& name, const std::vector<double>& ours,
                              const std::vector<double>& baseline, double goal, int runs) {
  const double ratio = *std::min_element(ours.begin(), ours.end()) /
                       *std::min_element(baseline.begin(), baseline.end());
  std::printf("ratio %.2f of the best runs, %.2f of the medians\n", ratio,
              median_ms(ours) / median_ms(baseline));
  std::printf("%d runs each\n", runs);
  goal_at_most(name, ratio, goal, 2, "x");
}

// The process's peak resident memory so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Logging at info level, as the benchmarks print their own figures.
void init_bench_logging();

struct BenchDatabase {
  std::filesystem::path dir;  // removed by the caller when done
  std::shared_ptr<storage::Pool> db;
  std::string token;  // raw session token of "admin" (password "bench-password")
};

// Nullopt (after a line on stderr) when any step fails.
std::optional<BenchDatabase> seeded_bench_database();
// A user like "admin" (its password, groups and companies) with a session of
// its own; its raw token, or empty.
std::string bench_user_like_admin(storage::Pool& db, const std::string& name);

// Runs one set-up statement; false (after the error on stderr) when it fails.
bool setup_exec(storage::Connection& conn, const std::string& sql,
                const std::vector<storage::Value>& params = {});

// A wholesaler's year 2025: the company row named `name`, journals VERK and
// MEMO, `accounts` ledger accounts 1000, 1010, ... (the first half balance
// sheet, 1300 receivables and 1600 VAT among them, the second half profit
// and loss), the fiscal year and its twelve periods.
bool insert_wholesale_year(storage::Connection& conn, const std::string& company,
                           const std::string& name, int accounts);

// Its relations R00000, R00001, ... ("Klant <i>"), `relations` of them.
bool insert_wholesale_relations(storage::Connection& conn, const std::string& company,
                                int relations);

// Its sales: booking i on day i % 365 of 2025 is a sale to relation
// printf('R%05d', i % relations): the receivable 1300 debited with the gross
// amount (line 1, with the relation and invoice "F<i>"), a revenue account
// credited with the net amount (line 2) and VAT 1600 with 21 % of it,
// rounded down (line 3: the bench needs a balanced booking, not a VAT rule).
bool insert_wholesale_sales(storage::Connection& conn, const std::string& company, int bookings,
                            int relations, int accounts);

// The callers of insert_million_line_company's company, each a raw token.
struct MillionLineCallers {
  std::string client;      // session of "<company>-klant", a client-portal user
  std::string bookkeeper;  // session of "<company>-boekhouder", a bookkeeper
  std::string colleague;   // session of "<company>-collega", another user of the company
  std::string key;         // an API key of "<company>-sleutel", bound to the company
};
// A wholesaler's year of 1,000,000 lines in `company` (333,334 sales of
// three lines, insert_wholesale_sales, to 5,000 relations R00000..R04999 over
// 120 accounts; relation R00042 is "Bakkerij Jansen", which a search finds),
// its groups Klant (client.view, client.upload), Readonly (report.view) and
// Boekhouder (report.view, report.custom), and its users: the client in Klant
// and Readonly, the bookkeeper and the key's user in Boekhouder, the colleague
// in Readonly; one transaction. Nullopt (after a line on stderr) when it fails.
std::optional<MillionLineCallers> insert_million_line_company(storage::Connection& conn,
                                                              const std::string& company);

// "admin" in `company`'s own Admin group, holding every permission key there.
bool give_admin_every_key(storage::Connection& conn, const std::string& company);

// Builds the benchmark's books on one connection of `db` and prints
// "<what> in N.N s"; false (after a line on stderr) when the build fails.
bool build_books_timed(storage::Pool& db, const std::function<bool(storage::Connection&)>& build,
                       const std::string& what);

// The API over `db` served on a loopback port, as the server serves it.
struct BenchApi {
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
};
// Nullopt (after a line on stderr) when the server does not start. With
// `one_caller_unbounded` the limits on one caller (its share of the requests
// in progress, its heavy-read places) are lifted: a bench that drives one
// credential from many connections measures the route, not the share.
std::optional<BenchApi> start_bench_api(std::shared_ptr<storage::Pool> db,
                                        bool one_caller_unbounded = false);
// An application state whose limits on one caller are lifted (see above).
void lift_one_caller_limits(api::AppState& state);
// Switches the installation's test services on, so an integration may aim at
// a fake service on loopback; false when the setting cannot be written.
bool allow_test_services(storage::Pool& db);

// The API over `db` served as start_bench_api serves it, for a scan of its
// routes: every route it has (method and path, in the order added), and
// `hold_every_place`, which takes every heavy-read place and every
// export-build place for a caller of its own while the value it answers
// lives, so that meanwhile a request that needs such a place is refused with
// the coded 503 ("error.report.busy", "error.export.busy") at once instead of
// waiting. One caller asking one route after another: the costly-action limit
// is lifted, and the exchange-rate service points at a closed loopback port.
struct ScannedApi {
  BenchApi api;
  std::vector<std::pair<std::string, std::string>> routes;
  std::function<std::shared_ptr<void>()> hold_every_place;
};
std::optional<ScannedApi> start_scanned_api(std::shared_ptr<storage::Pool> db);

// The real server program (`binary`, the build's src/web/tallvane) serving
// the database file `db_file` on a free loopback port, with its log
// (tallvane.log) beside the file; started in this program's process group
// (bench/run.sh's bound ends it too) and killed when this program dies.
// Ready once its log says it listens; nullopt (after the log's tail on
// stderr) when it ended or did not listen within `ready_within`. With
// `open_file_limit` the child's open-file limit (soft and hard) is that many
// descriptors, so its connection cap (connection_cap_for) is known; else it
// inherits this program's.
struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
};
// The build's server program; nullopt (saying so on stderr, as `bench`)
// when it is not built.
std::optional<std::filesystem::path> built_server_program(const char* bench);
std::optional<ServerProcess> start_server_process(
    const std::filesystem::path& binary, const std::filesystem::path& db_file,
    std::chrono::seconds ready_within = std::chrono::seconds(120),
    std::optional<rlim_t> open_file_limit = std::nullopt);
// SIGTERM, then SIGKILL when it has not ended within 30 s; waits for it.
void stop_server_process(ServerProcess& server);
// A process's resident memory now (VmRSS) and at its peak (VmHWM), in MiB;
// zeros when /proc cannot be read.
struct ProcessMemory {
  double resident_mib = 0;
  double peak_mib = 0;
};
ProcessMemory process_memory(pid_t pid);
// Sets the process's peak (VmHWM) back to its resident memory now, so a
// later peak is one of what came after; false when the kernel refused.
bool reset_peak_memory(pid_t pid);

// What a shell command (wrk, curl) wrote to its standard output; empty when
// it could not be started.
std::string command_output(const std::string& command);

// One request by curl against the bench API: its status, curl's own transfer
// time (so no process start is counted) and the answer's body. `body` empty
// sends none; status 0 when curl could not be run or its output not read.
struct CurlAnswer {
  int status = 0;
  double ms = 0;
  std::string body;
};
CurlAnswer curl_api_call(const std::string& method, const std::string& url,
                         const std::string& token, const std::string& body,
                         const std::filesystem::path& scratch_dir);

// The requests per second of a wrk run's output; nullopt (after the output on
// stderr) when wrk failed or saw an answer other than 2xx.
std::optional<double> wrk_requests_per_second(const std::string& output);

}  // namespace tallvane::bench
