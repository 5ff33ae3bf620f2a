// One client on an address must not cost the address's other clients their
// service, through the real server program, two loads one after another:
//   header blocks  one client on 127.0.0.2 sends an HTTP/2 header block that
//                  decodes far past the header limit (one large table entry
//                  named again and again) every 2 s for 20 s, on a fresh
//                  connection each time, while twelve others on 127.0.0.2
//                  each open a fresh HTTP/2 connection about every 2 s and
//                  ask one request on it (goal: every one answered, none
//                  told to go away);
//   made-up credentials  four addresses (127.0.0.2-127.0.0.5), 48
//                  keep-alive HTTP/1.1 connections each, send GET
//                  /api/v1/auth/me as fast as answered for 20 s, each with
//                  a session id or an API key never issued, a new one each
//                  time (half of each), while another user asks his auth/me
//                  every 5 ms from 127.0.0.1 (goals: the server's threads
//                  stay under 100; the other user's auth/me p99 under 50 ms,
//                  none failed).
// The server's threads are read from /proc every 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "http/test_clients.hpp"

namespace {

namespace fs = std::filesystem;
namespace h2 = tallvane::http::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kLoad = std::chrono::seconds(20);
constexpr int kHonest = 12;
constexpr int kCredentialAddresses = 4;
constexpr int kConnectionsPerAddress = 48;
constexpr int kThreadsLimit = 100;
constexpr double kMeLimitMs = 50.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// A blocking connection to 127.0.0.1:`port` from `source`, with a read and
// write time-out of `seconds`; -1 when it fails.
int connect_from(const std::string& source, std::uint16_t port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The server's threads now (0 when /proc cannot be read).
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The most threads the server had while `stop` was false.
struct ThreadWatch {
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::thread watcher;
  explicit ThreadWatch(pid_t pid) {
    watcher = std::thread([this, pid] {
      while (!stop.load()) {
        most = std::max(most.load(), threads_of(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  int end() {
    stop = true;
    watcher.join();
    return most.load();
  }
};

// ---- header blocks ----------------------------------------------------------

enum class H2Outcome { answered, told_to_go, silent };

// A fresh HTTP/2 connection from `source` asking GET /: answered when its
// stream 1 got its headers, told to go when a GOAWAY came first.
H2Outcome ask_over_fresh_h2(const std::string& source, std::uint16_t port) {
  const int fd = connect_from(source, port, 10);
  if (fd < 0) return H2Outcome::silent;
  const std::string out =
      std::string(h2::kH2ClientPreface) + h2::h2_frame(0x4, 0, 0, "") +
      h2::h2_frame(0x1, 0x5, 1, std::string(h2::kH2GetRoot));
  H2Outcome outcome = H2Outcome::silent;
  if (send_all(fd, out)) {
    std::string buffer;
    char tmp[16384];
    for (;;) {
      while (buffer.size() >= 9) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
        const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
        if (buffer.size() < 9 + length) break;
        const std::uint8_t type = u(3);
        const std::uint32_t stream = ((std::uint32_t{u(5)} & 0x7f) << 24) |
                                     (std::uint32_t{u(6)} << 16) | (std::uint32_t{u(7)} << 8) |
                                     u(8);
        buffer.erase(0, 9 + length);
        if (type == 0x1 && stream == 1) outcome = H2Outcome::answered;
        if (type == 0x7 && outcome != H2Outcome::answered) outcome = H2Outcome::told_to_go;
        if (outcome != H2Outcome::silent) break;
      }
      if (outcome != H2Outcome::silent) break;
      const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) break;
      buffer.append(tmp, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return outcome;
}

// One amplified header block on a fresh connection from `source`; waits for
// the server to end it (at most 10 s).
void send_amplified_block(const std::string& source, std::uint16_t port) {
  const int fd = connect_from(source, port, 10);
  if (fd < 0) return;
  const std::string out = std::string(h2::kH2ClientPreface) + h2::h2_frame(0x4, 0, 0, "") +
                          h2::h2_frame(0x1, 0x5, 1, h2::h2_amplified_header_block(true));
  (void)send_all(fd, out);
  char tmp[16384];
  while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
  ::close(fd);
}

bool header_blocks(std::uint16_t port, pid_t pid) {
  const std::string office = "127.0.0.2";
  ThreadWatch threads(pid);
  const auto until = Clock::now() + kLoad;
  std::atomic<int> blocks{0};
  std::thread offender([&] {
    for (auto next = Clock::now(); next < until; next += std::chrono::seconds(2)) {
      std::this_thread::sleep_until(next);
      send_amplified_block(office, port);
      ++blocks;
    }
  });
  std::atomic<int> answered{0};
  std::atomic<int> told_to_go{0};
  std::atomic<int> silent{0};
  std::mutex mu;
  std::vector<double> ms;
  std::vector<std::thread> people;
  for (int p = 0; p < kHonest; ++p) {
    people.emplace_back([&, p] {
      std::mt19937 random(static_cast<unsigned>(p));
      std::uniform_int_distribution<int> pause(1500, 2500);
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * p));
      while (Clock::now() < until) {
        const auto start = Clock::now();
        switch (ask_over_fresh_h2(office, port)) {
          case H2Outcome::answered: {
            ++answered;
            const double took =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::lock_guard lock(mu);
            ms.push_back(took);
            break;
          }
          case H2Outcome::told_to_go:
            ++told_to_go;
            break;
          case H2Outcome::silent:
            ++silent;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      }
    });
  }
  for (std::thread& t : people) t.join();
  offender.join();
  const int most_threads = threads.end();
  const int asked = answered + told_to_go + silent;
  std::printf(
      "header blocks: %d blocks from one client; %d fresh HTTP/2 connections of %d others on "
      "the address: %d answered (p50 %.0f ms, p99 %.0f ms), %d told to go away, %d without an "
      "answer; the server's threads at most %d\n",
      blocks.load(), asked, kHonest, answered.load(), percentile(ms, 0.5), percentile(ms, 0.99),
      told_to_go.load(), silent.load(), most_threads);
  return tallvane::bench::report_goal(
      "header blocks: fresh HTTP/2 connections of the address's others answered", "all",
      std::to_string(answered.load()) + " of " + std::to_string(asked),
      asked > 0 && answered.load() == asked);
}

// ---- made-up credentials ----------------------------------------------------

struct CredentialTally {
  std::map<int, long> by_status;
  long closed = 0;
};

// Reads one HTTP/1.1 answer (head and a content-length body); its status, or
// 0 when the connection ended or timed out first. `keep` is false when the
// server closes after it.
int read_answer(int fd, std::string& buffer, bool& keep) {
  char tmp[8192];
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) return 0;
    buffer.append(tmp, static_cast<std::size_t>(got));
  }
  std::string head = buffer.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  std::size_t length = 0;
  if (const auto at = head.find("content-length:"); at != std::string::npos) {
    length = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 15, nullptr, 10));
  }
  keep = head.find("connection: close") == std::string::npos;
  while (buffer.size() < head_end + 4 + length) {
    const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) return 0;
    buffer.append(tmp, static_cast<std::size_t>(got));
  }
  buffer.erase(0, head_end + 4 + length);
  return status;
}

void made_up_until(const std::string& source, std::uint16_t port, int seed, Clock::time_point until,
                   CredentialTally& tally) {
  std::mt19937_64 random(static_cast<std::uint64_t>(seed));
  int fd = -1;
  std::string buffer;
  for (std::uint64_t n = 0; Clock::now() < until; ++n) {
    if (fd < 0) {
      fd = connect_from(source, port, 10);
      buffer.clear();
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    }
    char made_up[40];
    std::snprintf(made_up, sizeof made_up, "%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const std::string credential = n % 2 == 0
                                       ? std::string("x-session-id: ") + made_up
                                       : std::string("authorization: Bearer tv_") + made_up;
    const std::string request =
        "GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\n" + credential + "\r\n\r\n";
    bool keep = false;
    const int status = send_all(fd, request) ? read_answer(fd, buffer, keep) : 0;
    if (status == 0) {
      ++tally.closed;
    } else {
      ++tally.by_status[status];
    }
    if (status == 0 || !keep) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

struct OtherUser {
  std::vector<double> ms;
  int failed = 0;
  std::string first_failure;
};

OtherUser other_me_until(std::uint16_t port, const std::string& token, std::atomic<bool>& stop) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(10, 0);
  const httplib::Headers headers = {{"x-session-id", token}};
  OtherUser out;
  while (!stop.load()) {
    const auto start = Clock::now();
    auto answer = client.Get("/api/v1/auth/me", headers);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer && answer->status == 200) {
      out.ms.push_back(ms);
    } else {
      ++out.failed;
      if (out.first_failure.empty()) {
        out.first_failure = answer ? std::to_string(answer->status) : "no answer";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

bool made_up_credentials(std::uint16_t port, pid_t pid, const std::string& other_token) {
  ThreadWatch threads(pid);
  std::atomic<bool> stop_other{false};
  OtherUser other;
  std::thread other_thread([&] { other = other_me_until(port, other_token, stop_other); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto started = Clock::now();
  const auto until = started + kLoad;
  std::vector<CredentialTally> tallies(kCredentialAddresses * kConnectionsPerAddress);
  std::vector<std::thread> senders;
  for (int a = 0; a < kCredentialAddresses; ++a) {
    for (int c = 0; c < kConnectionsPerAddress; ++c) {
      const int index = a * kConnectionsPerAddress + c;
      senders.emplace_back([&, a, index] {
        made_up_until("127.0.0." + std::to_string(2 + a), port, index, until,
                      tallies[static_cast<std::size_t>(index)]);
      });
    }
  }
  for (std::thread& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop_other = true;
  other_thread.join();
  const int most_threads = threads.end();
  std::map<int, long> by_status;
  long closed = 0;
  for (const CredentialTally& t : tallies) {
    for (const auto& [status, n] : t.by_status) by_status[status] += n;
    closed += t.closed;
  }
  std::string statuses;
  long total = 0;
  for (const auto& [status, n] : by_status) {
    statuses += (statuses.empty() ? "" : ", ") + std::to_string(n) + " " + std::to_string(status);
    total += n;
  }
  const double p99 = percentile(other.ms, 0.99);
  std::printf(
      "made-up credentials: %ld answered in %.1f s (%.0f a second: %s), %ld ended without an "
      "answer; the server's threads at most %d; the other user's auth/me: %zu answered, %d "
      "failed%s%s, p50 %.1f ms, p99 %.1f ms\n",
      total, seconds, static_cast<double>(total) / seconds, statuses.c_str(), closed, most_threads,
      other.ms.size(), other.failed, other.first_failure.empty() ? "" : " (first: ",
      other.first_failure.empty() ? "" : (other.first_failure + ")").c_str(),
      percentile(other.ms, 0.5), p99);
  namespace bench = tallvane::bench;
  const bool threads_met =
      bench::report_goal("made-up credentials: the server's threads", "< " + std::to_string(kThreadsLimit),
                         std::to_string(most_threads), most_threads > 0 && most_threads < kThreadsLimit);
  const bool me_met = bench::report_goal(
      "made-up credentials: another user's auth/me p99", "< 50 ms, none failed",
      bench::goal_figure(p99, 1, " ms") + ", " + std::to_string(other.failed) + " failed",
      !other.ms.empty() && p99 < kMeLimitMs && other.failed == 0);
  return threads_met && me_met;
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  const std::optional<fs::path> program = bench::built_server_program("address_calm_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  const std::string other = bench::bench_user_like_admin(*bench_db->db, "anderen");
  if (other.empty()) return 1;
  const fs::path db_file = dir / "tallvane.db";
  bench_db->db.reset();  // the server program has the file to itself
  auto server = bench::start_server_process(*program, db_file);
  if (!server) return 1;
  header_blocks(server->port, server->pid);
  made_up_credentials(server->port, server->pid, other);
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
