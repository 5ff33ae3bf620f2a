// Connection churn and slow heads through the real server program, then
// SIGTERM. For 60 s twenty client threads send requests without keep-alive
// (a new TCP connection each, "Connection: close"): three in four the public
// GET /api/v1/auth/mode, one in four a signed-in GET /api/v1/auth/me. Beside
// them 3,000 slow heads, sockets bound to the 50 source addresses
// 127.0.0.2-127.0.0.51, each sending a request head that never ends, three
// bytes a second, and connecting again 20 ms after the server closed it.
// Meanwhile another signed-in user asks GET /api/v1/auth/me every 5 ms over
// one keep-alive connection, its latencies recorded. Then, with the slow
// heads still connected, SIGTERM, and the time until the process has exited.
// This program raises its own open-file limit to the hard one (the slow heads
// and churn need some 3,100 descriptors); the server is started with a limit
// of 2,048, so its connection cap (connection_cap_for: 1,536) is below the
// 3,000 + 20 connections and its make-room path (closing the connection idle
// longest, or refusing one when every open one is working) runs all along.
// Goals: the other user's auth/me p99 <= 50 ms and none failed; every churn
// request answered or cleanly refused or closed, none without a word for
// 10 s (hung); the exit after SIGTERM within the drain time (the server's
// shutdown grace, 10 s, and the 2 s stop then gives the connections it
// closes), with status 0; no accept failed in the server's log (its
// descriptors never ran out).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;
using churn_clock = std::chrono::steady_clock;

constexpr int kChurnThreads = 20;
constexpr int kSlowHeads = 3000;
constexpr int kSlowThreads = 6;
constexpr int kSourceAddresses = 50;
constexpr auto kLoadRun = std::chrono::seconds(60);
constexpr auto kHungAfter = std::chrono::seconds(10);
constexpr rlim_t kServerOpenFiles = 2048;
constexpr double kMeLimitMs = 50.0;
// The server's shutdown grace (http::ServerOptions::shutdown_grace, which the
// program leaves at its default) and the 2 s stop then waits for the
// connections it closed.
constexpr double kDrainSeconds = 10.0 + 2.0;

double churn_percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double churn_ms_since(churn_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(churn_clock::now() - start).count();
}

// ---- Churn: one TCP connection per request ----------------------------------

enum class ChurnOutcome {
  answered,        // a status line, then the close
  closed,          // closed (or reset) by the server before any answer: a clean close
  connect_failed,  // the connect itself failed (refused, or no local port free)
  hung,            // no answer and no close within kHungAfter
};

struct ChurnTally {
  std::map<std::string, std::map<int, long>> by_kind_status;  // kind -> status -> count
  std::map<std::string, long> closed;
  std::map<std::string, long> connect_failed;
  std::map<std::string, long> hung;
  std::map<int, long> connect_errno;
  std::vector<double> ms;
};

ChurnOutcome churn_request(std::uint16_t port, const std::string& request, int& status,
                           int& connect_error) {
  status = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    connect_error = errno;
    return ChurnOutcome::connect_failed;
  }
  const timeval tv{static_cast<time_t>(kHungAfter.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    connect_error = errno;
    ::close(fd);
    return connect_error == EINPROGRESS || connect_error == EAGAIN ? ChurnOutcome::hung
                                                                   : ChurnOutcome::connect_failed;
  }
  ChurnOutcome outcome = ChurnOutcome::closed;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) outcome = ChurnOutcome::hung;
      ::close(fd);
      return outcome;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::close(fd);
      return ChurnOutcome::hung;
    }
    break;  // the close (0) or a reset
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) {
    status = std::atoi(answer.c_str() + 9);
    return ChurnOutcome::answered;
  }
  return ChurnOutcome::closed;
}

void churn_until(std::uint16_t port, int thread, const std::string& token,
                 churn_clock::time_point until, ChurnTally& out) {
  const std::string mode =
      "GET /api/v1/auth/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string me =
      "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nx-session-id: " + token +
      "\r\nConnection: close\r\n\r\n";
  for (long i = thread; churn_clock::now() < until; ++i) {
    const bool signed_in = i % 4 == 0;
    const std::string kind = signed_in ? "auth/me (signed in)" : "auth/mode (public)";
    int status = 0;
    int connect_error = 0;
    const auto start = churn_clock::now();
    switch (churn_request(port, signed_in ? me : mode, status, connect_error)) {
      case ChurnOutcome::answered:
        ++out.by_kind_status[kind][status];
        out.ms.push_back(churn_ms_since(start));
        break;
      case ChurnOutcome::closed:
        ++out.closed[kind];
        break;
      case ChurnOutcome::connect_failed:
        ++out.connect_failed[kind];
        ++out.connect_errno[connect_error];
        // No local port free, or refused: a moment for the system's sockets.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      case ChurnOutcome::hung:
        ++out.hung[kind];
        break;
    }
  }
}

// ---- Slow heads -------------------------------------------------------------

// Sockets of one thread, each sending a head that never ends, a few bytes at
// a time, and connecting again a moment after the server closed it.
struct SlowHead {
  int fd = -1;
  bool connected = false;
  std::size_t sent = 0;
  churn_clock::time_point next;
  in_addr_t source = 0;
};

struct SlowTally {
  long connects = 0;
  long closed_by_server = 0;
  long connect_failed = 0;
  long bytes = 0;
};

const std::string& slow_head_text() {
  static const std::string text = [] {
    std::string t = "GET /api/v1/auth/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Never the blank line: a header line after another, well below the
    // server's head limit within the run.
    for (int i = 0; i < 400; ++i) t += "x-slow-" + std::to_string(i) + ": waiting\r\n";
    return t;
  }();
  return text;
}

bool slow_connect(SlowHead& h, std::uint16_t port, SlowTally& tally) {
  h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  h.connected = false;
  h.sent = 0;
  if (h.fd < 0) {
    ++tally.connect_failed;
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = h.source;
  if (::bind(h.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ++tally.connect_failed;
    ::close(h.fd);
    h.fd = -1;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(h.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    ++tally.connect_failed;
    ::close(h.fd);
    h.fd = -1;
    return false;
  }
  ++tally.connects;
  return true;
}

void slow_heads_until(std::uint16_t port, int thread, int count, const std::atomic<bool>& stop,
                      std::atomic<int>& open_now, SlowTally& tally) {
  std::vector<SlowHead> heads(static_cast<std::size_t>(count));
  const auto start = churn_clock::now();
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const int n = thread * count + static_cast<int>(i);
    heads[i].source = htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(n % kSourceAddresses));
    // Spread over the first second, so the bytes do not all go at once.
    heads[i].next = start + std::chrono::milliseconds(n % 1000);
  }
  const std::string& text = slow_head_text();
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  while (!stop.load()) {
    const auto now = churn_clock::now();
    fds.clear();
    which.clear();
    int open = 0;
    for (std::size_t i = 0; i < heads.size(); ++i) {
      SlowHead& h = heads[i];
      if (h.fd < 0) {
        if (now >= h.next && slow_connect(h, port, tally)) h.next = now;
        if (h.fd < 0) {
          h.next = now + std::chrono::milliseconds(20);
          continue;
        }
      }
      ++open;
      pollfd p{h.fd, static_cast<short>(h.connected ? POLLIN : POLLOUT), 0};
      fds.push_back(p);
      which.push_back(i);
    }
    open_now = open;
    ::poll(fds.data(), fds.size(), 50);
    const auto after = churn_clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      SlowHead& h = heads[which[k]];
      bool gone = (fds[k].revents & (POLLERR | POLLHUP)) != 0;
      if (!gone && (fds[k].revents & POLLIN) != 0) {
        char buf[4096];
        const ssize_t n = ::recv(h.fd, buf, sizeof buf, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) gone = true;
      }
      if (!gone && !h.connected && (fds[k].revents & POLLOUT) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          gone = true;
        } else {
          h.connected = true;
        }
      }
      if (!gone && h.connected && after >= h.next && h.sent + 3 <= text.size()) {
        const ssize_t n = ::send(h.fd, text.data() + h.sent, 3, MSG_NOSIGNAL);
        if (n > 0) {
          h.sent += static_cast<std::size_t>(n);
          tally.bytes += n;
        } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          gone = true;
        }
        h.next = after + std::chrono::seconds(1);
      }
      if (gone) {
        ++tally.closed_by_server;
        ::close(h.fd);
        h.fd = -1;
        h.next = after + std::chrono::milliseconds(20);
      }
    }
  }
  for (SlowHead& h : heads) {
    if (h.fd >= 0) ::close(h.fd);
  }
}

// ---- The other user ---------------------------------------------------------

struct OtherUser {
  std::vector<double> ms;
  int failed = 0;
  std::string first_failure;
};

OtherUser other_me_until(std::uint16_t port, const std::string& token,
                         const std::atomic<bool>& stop) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_connection_timeout(static_cast<time_t>(kHungAfter.count()), 0);
  client.set_read_timeout(static_cast<time_t>(kHungAfter.count()), 0);
  const httplib::Headers headers = {{"x-session-id", token}};
  OtherUser out;
  while (!stop.load()) {
    const auto start = churn_clock::now();
    auto answer = client.Get("/api/v1/auth/me", headers);
    const double ms = churn_ms_since(start);
    if (answer && answer->status == 200) {
      out.ms.push_back(ms);
    } else {
      ++out.failed;
      if (out.first_failure.empty()) {
        out.first_failure = answer
                                ? std::to_string(answer->status) + " " + answer->body.substr(0, 200)
                                : "no answer (" + httplib::to_string(answer.error()) + ")";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

std::string churn_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  const std::optional<fs::path> program = bench::built_server_program("churn_bench");
  if (!program) return 1;

  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ::getrlimit(RLIMIT_NOFILE, &own);
  std::printf("this program's open-file limit: %llu\n",
              static_cast<unsigned long long>(own.rlim_cur));
  if (own.rlim_cur < static_cast<rlim_t>(kSlowHeads + 4 * kChurnThreads + 256)) {
    std::fprintf(stderr, "an open-file limit of %llu is too small for %d slow heads\n",
                 static_cast<unsigned long long>(own.rlim_cur), kSlowHeads);
    return 1;
  }

  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  const std::string churner = tallvane::bench::bench_user_like_admin(*bench_db->db, "churner");
  const std::string other = tallvane::bench::bench_user_like_admin(*bench_db->db, "anderen");
  if (churner.empty() || other.empty()) return 1;
  const fs::path db_file = dir / "tallvane.db";
  bench_db->db.reset();  // the server program has the file to itself

  auto server =
      bench::start_server_process(*program, db_file, std::chrono::seconds(120), kServerOpenFiles);
  if (!server) return 1;
  const std::uint16_t port = server->port;
  {
    const std::string log = churn_file_text(dir / "tallvane.log");
    std::smatch m;
    if (std::regex_search(log, m,
                          std::regex("Open-file limit [0-9]+: at most [0-9]+ connections"))) {
      std::printf("server: %s\n", m.str().c_str());
    }
  }
  {
    std::atomic<bool> stop{false};
    OtherUser alone;
    std::thread t([&] { alone = other_me_until(port, other, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    t.join();
    std::printf(
        "the other user's auth/me alone: %zu answered, %d failed, p50 %.1f ms, p99 %.1f ms\n",
        alone.ms.size(), alone.failed, churn_percentile(alone.ms, 0.5),
        churn_percentile(alone.ms, 0.99));
  }

  std::atomic<bool> stop_slow{false};
  std::vector<std::atomic<int>> slow_open(kSlowThreads);
  std::vector<SlowTally> slow_tallies(kSlowThreads);
  std::vector<std::thread> slow;
  for (int t = 0; t < kSlowThreads; ++t) {
    slow.emplace_back([&, t] {
      slow_heads_until(port, t, kSlowHeads / kSlowThreads, stop_slow,
                       slow_open[static_cast<std::size_t>(t)],
                       slow_tallies[static_cast<std::size_t>(t)]);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::atomic<bool> stop_other{false};
  OtherUser during;
  std::thread other_thread([&] { during = other_me_until(port, other, stop_other); });

  const auto started = churn_clock::now();
  const auto until = started + kLoadRun;
  std::vector<ChurnTally> churn_tallies(kChurnThreads);
  std::vector<std::thread> churn;
  for (int t = 0; t < kChurnThreads; ++t) {
    churn.emplace_back([&, t] {
      churn_until(port, t, churner, until, churn_tallies[static_cast<std::size_t>(t)]);
    });
  }
  // The slow heads open every few seconds, as a line.
  for (int second = 10; churn_clock::now() < until; second += 10) {
    std::this_thread::sleep_until(std::min(until, started + std::chrono::seconds(second)));
    int open = 0;
    for (auto& o : slow_open) open += o.load();
    std::printf("  %3.0f s: %d slow heads open on this side\n",
                std::chrono::duration<double>(churn_clock::now() - started).count(), open);
  }
  for (auto& t : churn) t.join();
  const double load_seconds = std::chrono::duration<double>(churn_clock::now() - started).count();
  stop_other = true;
  other_thread.join();

  // SIGTERM with the slow heads still connected.
  int slow_at_term = 0;
  for (auto& o : slow_open) slow_at_term += o.load();
  const auto term_at = churn_clock::now();
  ::kill(server->pid, SIGTERM);
  int wait_status = 0;
  bool exited = false;
  const auto give_up = term_at + std::chrono::seconds(60);
  while (churn_clock::now() < give_up) {
    if (::waitpid(server->pid, &wait_status, WNOHANG) == server->pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double exit_seconds = std::chrono::duration<double>(churn_clock::now() - term_at).count();
  if (!exited) {
    ::kill(server->pid, SIGKILL);
    ::waitpid(server->pid, &wait_status, 0);
  }
  server->pid = -1;
  stop_slow = true;
  for (auto& t : slow) t.join();

  ChurnTally all;
  for (const ChurnTally& t : churn_tallies) {
    for (const auto& [kind, statuses] : t.by_kind_status) {
      for (const auto& [s, n] : statuses) all.by_kind_status[kind][s] += n;
    }
    for (const auto& [kind, n] : t.closed) all.closed[kind] += n;
    for (const auto& [kind, n] : t.connect_failed) all.connect_failed[kind] += n;
    for (const auto& [kind, n] : t.hung) all.hung[kind] += n;
    for (const auto& [e, n] : t.connect_errno) all.connect_errno[e] += n;
    all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
  }
  long answered = 0;
  long hung = 0;
  long closed = 0;
  long connect_failed = 0;
  std::printf("load for %.1f s: %d churn threads, %d slow heads from %d addresses\n", load_seconds,
              kChurnThreads, kSlowHeads, kSourceAddresses);
  for (const std::string kind : {"auth/mode (public)", "auth/me (signed in)"}) {
    std::string statuses;
    long kind_answered = 0;
    for (const auto& [s, n] : all.by_kind_status[kind]) {
      statuses += (statuses.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(s);
      kind_answered += n;
    }
    answered += kind_answered;
    closed += all.closed[kind];
    connect_failed += all.connect_failed[kind];
    hung += all.hung[kind];
    std::printf("  %s: %ld answered (%s); %ld closed unanswered, %ld connects failed, %ld hung\n",
                kind.c_str(), kind_answered, statuses.c_str(), all.closed[kind],
                all.connect_failed[kind], all.hung[kind]);
  }
  for (const auto& [e, n] : all.connect_errno) {
    std::printf("  connects failed with %s: %ld\n", std::strerror(e), n);
  }
  std::printf("  churn answers: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%.0f per second)\n",
              churn_percentile(all.ms, 0.5), churn_percentile(all.ms, 0.99),
              churn_percentile(all.ms, 1.0), static_cast<double>(answered) / load_seconds);
  SlowTally slow_all;
  for (const SlowTally& t : slow_tallies) {
    slow_all.connects += t.connects;
    slow_all.closed_by_server += t.closed_by_server;
    slow_all.connect_failed += t.connect_failed;
    slow_all.bytes += t.bytes;
  }
  std::printf(
      "  slow heads: %ld connects, %ld closed by the server, %ld connects failed, %ld "
      "bytes sent; %d open at SIGTERM\n",
      slow_all.connects, slow_all.closed_by_server, slow_all.connect_failed, slow_all.bytes,
      slow_at_term);
  const double me_p99 = churn_percentile(during.ms, 0.99);
  std::printf(
      "the other user's auth/me meanwhile: %zu answered, %d failed, p50 %.1f ms, p99 %.1f "
      "ms, max %.1f ms\n",
      during.ms.size(), during.failed, churn_percentile(during.ms, 0.5), me_p99,
      churn_percentile(during.ms, 1.0));
  if (during.failed != 0) std::printf("  first failure: %s\n", during.first_failure.c_str());
  const bool clean_exit = exited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  std::string how = !exited ? "still running after 60 s (killed)"
                    : WIFEXITED(wait_status)
                        ? "exit status " + std::to_string(WEXITSTATUS(wait_status))
                        : "killed by signal " + std::to_string(WTERMSIG(wait_status));
  std::printf("SIGTERM: the server ended after %.2f s, %s\n", exit_seconds, how.c_str());
  // Running out of descriptors shows as the acceptor's failures in the log.
  std::size_t accept_failures = 0;
  {
    const std::string log = churn_file_text(dir / "tallvane.log");
    for (std::size_t at = log.find("accept failed"); at != std::string::npos;
         at = log.find("accept failed", at + 1)) {
      ++accept_failures;
    }
    const std::string tail = log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
    std::printf("the server log's end:\n%s\n", tail.c_str());
    std::printf("the server logged %zu failed accepts\n", accept_failures);
  }

  bench::goal_at_most("the other user's auth/me p99 beside churn and 3,000 slow heads", me_p99,
                      kMeLimitMs, 1, " ms");
  bench::report_goal("the other user's auth/me failures", "0", std::to_string(during.failed),
                     during.failed == 0);
  bench::report_goal(
      "churn requests answered (none hung " + std::to_string(kHungAfter.count()) + " s)",
      "hung 0, answered > 0",
      "hung " + std::to_string(hung) + ", answered " + std::to_string(answered),
      hung == 0 && answered > 0);
  bench::goal_at_most("exit after SIGTERM within the drain time", exit_seconds, kDrainSeconds, 2,
                      " s");
  bench::report_goal("exit status after SIGTERM", "0", how, clean_exit);
  bench::report_goal("failed accepts in the server's log (descriptors run out)", "0",
                     std::to_string(accept_failures), accept_failures == 0);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
