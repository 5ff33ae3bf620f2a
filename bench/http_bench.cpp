// HTTP/1.1 keep-alive throughput and tail latency of http::Server with a tiny
// JSON handler, measured by wrk side by side with nginx serving a static file
// of the same bytes on loopback in the same run. Prints both and the ratio.
// Goal: at least 70% of nginx's requests per second, p99 under 5 ms.
// Also prints what a route lookup costs with 50 nested module routers against
// one (matching goes by path segments, so the ratio should stay near 1).
//
// Environment: TALLVANE_BENCH_SECONDS per run (default 4), TALLVANE_BENCH_ROUNDS
// (default 3; medians are reported), TALLVANE_BENCH_THREADS (I/O threads of the
// server and nginx worker processes, default 2), TALLVANE_BENCH_CONNECTIONS
// (default 64).
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tallvane::http::Handler;
using tallvane::http::Request;
using tallvane::http::Response;
using tallvane::http::Router;

constexpr std::string_view kBody =
    R"({"status":"ok","version":"0.95.25","uptime_seconds":12345,"database":"ok"})";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  bool ok = false;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;  // ms
}

WrkResult parse_wrk(const std::string& out) {
  WrkResult r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      words >> r.rps;
      r.ok = true;
    } else if (first == "99%") {
      std::string value;
      words >> value;
      std::size_t unit_at = value.find_first_not_of("0123456789.");
      if (unit_at != std::string::npos) {
        r.p99_ms = to_ms(std::stod(value.substr(0, unit_at)), value.substr(unit_at));
      }
    }
  }
  return r;
}

WrkResult measure(std::uint16_t port, const std::string& path, int seconds, int connections) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const std::string base = "wrk -t2 -c" + std::to_string(connections) + " ";
  run(base + "-d1s " + url + " 2>&1");  // warm-up
  const std::string out =
      run(base + "-d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");
  WrkResult r = parse_wrk(out);
  if (!r.ok) std::fprintf(stderr, "wrk output not understood:\n%s\n", out.c_str());
  return r;
}

WrkResult median(std::vector<WrkResult> runs) {
  WrkResult out;
  for (const WrkResult& r : runs) {
    if (!r.ok) return out;
  }
  const std::size_t mid = runs.size() / 2;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.rps < b.rps; });
  out.rps = runs[mid].rps;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.p99_ms < b.p99_ms; });
  out.p99_ms = runs[mid].p99_ms;
  out.ok = true;
  return out;
}

// nginx in the foreground of a child process, configured in a temp folder.
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, int workers) {
    std::ofstream(dir / "bench.json", std::ios::binary) << kBody;
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\nmaster_process on;\npid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " error;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  default_type application/json;\n"
         << "  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << dir.string() << ";\n"
         << "  proxy_temp_path " << dir.string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir.string()
         << ";\n  }\n}\n";
    conf.close();
    const std::string conf_path = (dir / "nginx.conf").string();
    const std::string prefix = dir.string() + "/";
    const char* argv[] = {"nginx", "-c", conf_path.c_str(), "-p", prefix.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Nanoseconds per request through a router of `modules` module routers
// nested under their prefixes, for a parameter route of the last module.
double lookup_ns(int modules) {
  const Handler h = [](Request&) { return Response::empty(200); };
  Router app;
  for (int m = 0; m < modules; ++m) {
    Router r;
    r.get("/", h)
        .post("/", h)
        .get("/get", h)
        .put("/update", h)
        .get("/export/csv", h)
        .get("/:id", h)
        .put("/:id", h)
        .del("/:id", h)
        .post("/:id/reverse", h)
        .get("/:id/lines/:line", h);
    app.nest("/api/v1/module-" + std::to_string(m), std::move(r));
  }
  const Handler handler = std::move(app).into_handler();
  Request req;
  req.method = "POST";
  req.path = "/api/v1/module-" + std::to_string(modules - 1) + "/a1b2c3/reverse";
  req.target = req.path;
  constexpr int kIterations = 1'000'000;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kIterations; ++i) ok += handler(req).status == 200 ? 1 : 0;
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (ok != kIterations) return -1;
    const double ns = took.count() / kIterations;
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

void report_router() {
  const double one = lookup_ns(1);
  const double fifty = lookup_ns(50);
  std::printf("Router lookup, POST /api/v1/module-N/:id/reverse, best of 3 x 1e6\n");
  std::printf("  %-22s %9.1f ns\n", "1 nested module", one);
  std::printf("  %-22s %9.1f ns\n", "50 nested modules", fifty);
  // "About 1": a lookup does not grow with the modules; 1.5 allows the noise.
  tallvane::bench::goal_at_most("router lookup, 50 modules / 1", fifty / one, 1.5, 2, "x");
}

}  // namespace

int main() {
  report_router();
  const int seconds = env_int("TALLVANE_BENCH_SECONDS", 4);
  const int threads = env_int("TALLVANE_BENCH_THREADS", 2);
  const int connections = env_int("TALLVANE_BENCH_CONNECTIONS", 64);
  const int rounds = env_int("TALLVANE_BENCH_ROUNDS", 3);
  if (run("command -v wrk").empty() || run("command -v nginx").empty()) {
    // Not an error of the server: let the other benchmarks run.
    std::printf("http_bench skipped: it needs wrk and nginx on PATH\n");
    tallvane::bench::report_goal("requests per second / nginx", ">= 0.70x",
                                 "not measured: no wrk or nginx", false);
    return tallvane::bench::goals_exit_status();
  }

  tallvane::http::ServerOptions opt;
  opt.io_threads = static_cast<std::size_t>(threads);
  tallvane::http::Server server(
      opt, [](Request&) { return Response::json_text(200, std::string(kBody)); });
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "server did not start: %s\n", port.error().c_str());
    return 1;
  }

  const fs::path dir =
      fs::temp_directory_path() / ("tallvane-http-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::uint16_t nginx_port = tallvane::bench::free_loopback_port();
  WrkResult ours;
  WrkResult theirs;
  {
    Nginx nginx(dir, nginx_port, threads);
    for (int i = 0; i < 100 && nginx.started() && !port_open(nginx_port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!nginx.started() || !port_open(nginx_port)) {
      std::fprintf(stderr, "nginx did not start (see %s)\n", (dir / "error.log").c_str());
      server.stop();
      return 1;
    }
    // Alternate the two a few times and keep the medians: on a shared machine
    // one run alone says more about the neighbours than about the server.
    std::vector<WrkResult> ours_runs;
    std::vector<WrkResult> theirs_runs;
    for (int round = 0; round < rounds; ++round) {
      theirs_runs.push_back(measure(nginx_port, "/bench.json", seconds, connections));
      ours_runs.push_back(measure(*port, "/status", seconds, connections));
    }
    theirs = median(theirs_runs);
    ours = median(ours_runs);
  }
  server.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!ours.ok || !theirs.ok) return 1;

  const double ratio = ours.rps / theirs.rps;
  std::printf(
      "HTTP/1.1 keep-alive, %d connections, %d I/O threads, median of %d runs of %d s, "
      "%zu-byte JSON body\n",
      connections, threads, rounds, seconds, kBody.size());
  std::printf("  %-22s %12.0f req/s   p99 %7.3f ms\n", "tallvane http::Server", ours.rps,
              ours.p99_ms);
  std::printf("  %-22s %12.0f req/s   p99 %7.3f ms\n", "nginx (static file)", theirs.rps,
              theirs.p99_ms);
  tallvane::bench::goal_at_least("requests per second / nginx", ratio, 0.70, 2, "x");
  tallvane::bench::goal_at_most("p99", ours.p99_ms, 5.0, 3, " ms", true);
  return tallvane::bench::goals_exit_status();
}
