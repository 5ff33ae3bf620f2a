// What the server holds in memory under the loads that ask it to hold much,
// through the real server program on a company of 1,000,000 lines
// (insert_million_line_company), one load after another:
//   parked bodies   2,000 connections of one session, each a booking POST of
//                   2 MiB, sent whole, while that person's turns are taken
//                   by his first requests (held open 15 s);
//   short bodies    2,000 of those bodies one byte short of complete;
//   sign-in bodies  500 sign-ins (POST /api/v1/auth/login) announcing 2 MiB,
//                   without a session;
//   heavy reads     four people asking every heavy read and export at once
//                   in a loop for 15 s (searches, action items, open items,
//                   trial balance, monthly trend, anomalies, and the export
//                   lane: the full export, the audit file, the accountant's
//                   bundle, the annual report PDF; their temporary bytes
//                   within the downloads' bound and one file of each
//                   person's);
//   unread HTTP/2   20 connections of one session, each with 128 streams of
//                   a bookings page of about 0.7 MB at window 0, for 20 s;
//   rapid reset     four people each opening HTTP/2 streams of that page and
//                   resetting them at once (HEADERS then RST_STREAM), 15 s;
//   trickle readers seven open-items lists (about 70 MB each) of four people
//                   read at about 3 MiB a minute for 30 s, then left (within
//                   the answers' rate grace: what they hold is bounded by
//                   their callers' parts of the budget, not cut yet);
//   heavy line      four callers (the client-portal login, the bookkeeper,
//                   the key's user by the key, an administrator) filling the
//                   heavy line for 15 s: 60 connections each, every one
//                   asking a heavy read again as soon as it is answered (a
//                   refusal after 100 ms): HEAD searches, trial balances,
//                   monthly trends and open-items lists, 15 connections of
//                   each kind per caller; meanwhile the colleague asks his
//                   trial balance every 300 ms (heavy_line.hpp, as
//                   heavy_roads_bench heavy-line does);
//   large statements eight CSV statements of 50,000 lines at once, two each
//                   of four people, each sent again a second after a
//                   refusal until it is stored;
//   slow uploads    four logins each sending two uploads at 8 KB/s for 30 s
//                   while the colleague sends a statement of three lines
//                   every 2 s (goal: every one of those answered 200);
//   trickled bodies 300 booking POSTs announcing 2 MiB from three logins
//                   (100 connections each), one byte of body every 5 s for
//                   30 s: each is to be ended (408) within its 10 s window,
//                   its share of the budget freed;
//   trickled sign-ins 1,500 sign-ins announcing 64 KiB, without a session,
//                   trickled the same way;
//   header blocks   80 HTTP/2 connections, each sending 16 KiB header blocks
//                   that decode to some 60 MB (one 4 KB table entry named
//                   again and again) for 15 s (a connection the server
//                   ends at its header limit is opened again);
//   first estimates four logins that never asked before asking every
//                   heavy read and export at once (each on its first
//                   estimate), then in a loop for 15 s (their temporary
//                   bytes within the downloads' bound and one file of each
//                   login's);
//   slow downloads  ten logins each reading the audit file and the
//                   accountant's bundle at 4 KB/s (120 KB every 30 s, above
//                   the stated pace of 64 KiB in 30 s) through a small
//                   receive window for 100 s, asked again after a coded
//                   refusal: none cut, refusals a coded 503 with retry-after;
//   downloads at 100 KB/s  thirteen logins reading both at 100 KB/s for
//                   60 s: none cut, the temporary bytes within the
//                   downloads' bound (1 GiB) and one file of each login's,
//                   refusals only the coded busy
//                   503s (a long write of the company among them) with
//                   retry-after;
//   slow readers beside another company  six logins reading the audit file
//                   at 20 KB/s for 120 s while three people of another company
//                   (60,000 lines) each download its audit file whole, three
//                   rounds: each served within a minute;
//   kill -9         spooled statement uploads of four people and a bundle
//                   build in flight, the server killed (SIGKILL) and started
//                   again on the same database: 10 s after the start
//                   nothing the killed server left is in its temporary
//                   folder; the measured window then watches the started
//                   server.
// Per load: the server's peak resident memory (sampled every 100 ms and the
// kernel's peak) and its memory 10 s after the load ended, both against its
// idle memory; its temporary bytes (the files it has open in its temporary
// folder, unnamed ones too, and what the folder holds) the same way; its
// peak thread count; another user's auth/me p99 meanwhile; whether another
// person's quick report (the recap) was answered 200 during the load (asked
// again after a refusal's Retry-After, as a client does), and another's
// booking, sign-in and statement upload 2xx. Goals per load: peak
// memory and temporary bytes under idle + 1 GiB (the downloads' bound),
// settled under idle + 256 MiB, threads under 100, auth/me
// p99 under 50 ms, that person's report a 200 and the other's work 2xx; for
// the heavy line also every one of the colleague's trial balances a 200,
// their p99 within the heavy places' wait bound (10 s).
// With "per-route" (not one of the default loads) each route that takes an
// estimated share of the byte budget (read_estimates.cpp) is asked once,
// alone, on the quiet server, before any load: per route its status, time,
// answer size and the server's peak resident memory over what it held just
// before (the kernel's VmHWM, reset through /proc/<pid>/clear_refs, and
// VmRSS sampled every 10 ms; the larger), divided by the company's lines,
// beside the route's estimate. Goal per route: the measured bytes per line
// at most its estimate; the open-items summary (which takes a share of its
// own) at most 16. Paths after per-route ask only those routes.
//   memory_roads_bench [per-route [/api/v1/... ...]] [load ...]   (default: every load)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "api/admission/read_estimates.hpp"
#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "heavy_line.hpp"
#include "http/test_clients.hpp"
#include "identity/sessions.hpp"
#include "journal/booking_counts.hpp"
#include "me_loop.hpp"
#include "platform/temp_folder.hpp"
#include "storage/db.hpp"
#include "storage/sequences.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr const char* kMemoryCompany = "geheugen";
// Another company, of 60,000 lines, whose people download beside the
// memory company's slow readers.
constexpr const char* kSmallCompany = "klein";
constexpr double kPeakAllowanceMib = 1024.0;
constexpr double kSettledAllowanceMib = 256.0;
constexpr auto kSettle = std::chrono::seconds(10);
constexpr std::size_t kBodyBytes = 2 * 1024 * 1024;
constexpr double kThreadBound = 100;
// Another user's auth/me p99 during every load, the header blocks too.
constexpr double kMeP99Ms = 50;

int connect_nonblocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One connection sending a request body and the answer it got.
struct BodyConn {
  int fd = -1;
  std::size_t sent = 0;  // of what it sends
  std::string got;
  int status = -1;  // -1: no answer yet, 0: closed without one
};

// Reads what a readable connection has; its status once the line came.
void read_answer(BodyConn& c) {
  char buf[4096];
  const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
  if (r > 0) c.got.append(buf, static_cast<std::size_t>(r));
  if (c.got.size() >= 12) {
    c.status = std::atoi(c.got.substr(9, 3).c_str());
  } else if (r <= 0) {
    c.status = 0;
  }
}

// Closes the connections; how many ended with each status (-2: no connection).
std::map<int, int> close_and_count(std::vector<BodyConn>& conns) {
  std::map<int, int> by_status;
  for (BodyConn& c : conns) {
    ++by_status[c.fd < 0 ? -2 : c.status];
    if (c.fd >= 0) ::close(c.fd);
  }
  return by_status;
}

// Many connections each sending `head` then up to `send_bytes` of a body,
// all from one thread, for `hold`: answers are read as they come (their
// status counted), unanswered connections stay open until the end.
std::map<int, int> send_bodies(std::uint16_t port, int connections, const std::string& head,
                               std::size_t send_bytes, std::chrono::seconds hold) {
  const std::string filler(64 * 1024, 'x');
  std::vector<BodyConn> conns(static_cast<std::size_t>(connections));
  for (BodyConn& c : conns) c.fd = connect_nonblocking(port);
  const std::size_t total = head.size() + send_bytes;
  const auto until = Clock::now() + hold;
  std::vector<pollfd> fds;
  while (Clock::now() < until) {
    fds.clear();
    for (BodyConn& c : conns) {
      if (c.fd < 0 || c.status >= 0) continue;
      short events = POLLIN;
      if (c.sent < total) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    std::size_t i = 0;
    for (BodyConn& c : conns) {
      if (c.fd < 0 || c.status >= 0) continue;
      const pollfd& p = fds[i++];
      if ((p.revents & POLLOUT) != 0 && c.sent < total) {
        const char* from = nullptr;
        std::size_t n = 0;
        if (c.sent < head.size()) {
          from = head.data() + c.sent;
          n = head.size() - c.sent;
        } else {
          from = filler.data();
          n = std::min(filler.size(), total - c.sent);
        }
        const ssize_t w = ::send(c.fd, from, n, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<std::size_t>(w);
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_answer(c);
    }
  }
  return close_and_count(conns);
}

std::string statuses_text(const std::map<int, int>& by_status) {
  std::string out;
  for (const auto& [s, n] : by_status) {
    const std::string what = s == -2   ? "not connected"
                             : s == -1 ? "unanswered"
                             : s == 0  ? "closed unanswered"
                                       : std::to_string(s);
    out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " + what;
  }
  return out;
}

struct Callers {
  std::string client, bookkeeper, colleague, key, admin;
  std::string uploader;  // a colleague who may upload (let_upload)
};

// The four people of the heavy loads: the client, the bookkeeper, the key's
// user by the key and an administrator.
std::vector<httplib::Headers> four_people(const Callers& c) {
  return {{{"x-session-id", c.client}},
          {{"x-session-id", c.bookkeeper}},
          {{"authorization", "Bearer " + c.key}},
          {{"x-session-id", c.admin}}};
}

// Heavy reads of `people` in a loop until `until`.
std::map<int, int> heavy_reads_until(std::uint16_t port,
                                     const std::vector<httplib::Headers>& people,
                                     Clock::time_point until) {
  const std::string company = kMemoryCompany;
  const std::vector<std::string> targets = {
      "/api/v1/search?q=Jansen&company_id=" + company,
      "/api/v1/action-items?company_id=" + company,
      "/api/v1/bank/open-items?company_id=" + company,
      "/api/v1/reports/trial-balance?company_id=" + company,
      "/api/v1/reports/monthly-trend?company_id=" + company,
      "/api/v1/anomalies?company_id=" + company,
      "/api/v1/exports/full?company_id=" + company,
      "/api/v1/xaf/export?year=2025&company_id=" + company,
      "/api/v1/exports/accountant?year=2025&company_id=" + company,
      "/api/v1/annual-report/pdf?fiscal_year=2025&post_result_destination=true&company_id=" +
          company,
  };
  std::mutex mu;
  std::map<int, int> by_status;
  // Which reads were not answered 200, for the load's line.
  std::map<std::string, std::map<int, int>> by_target;
  std::map<std::string, std::string> first_refusal;
  std::vector<std::thread> threads;
  for (const httplib::Headers& who : people) {
    for (const std::string& target : targets) {
      threads.emplace_back([&, who, target] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        std::map<int, int> mine;
        while (Clock::now() < until) {
          auto answer = client.Get(target, who);
          const int status = answer ? answer->status : 0;
          ++mine[status];
          if (status != 200 && answer) {
            std::lock_guard lock(mu);
            first_refusal.try_emplace(target.substr(0, target.find('?')),
                                      answer->body.substr(0, 160));
          }
          if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard lock(mu);
        for (const auto& [s, n] : mine) {
          by_status[s] += n;
          if (s != 200) by_target[target.substr(0, target.find('?'))][s] += n;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  for (const auto& [target, statuses] : by_target) {
    std::printf("  %s: %s (%s)\n", target.c_str(), statuses_text(statuses).c_str(),
                first_refusal[target].c_str());
  }
  return by_status;
}

// 20 connections of 128 unread streams each, pumped until `until`.
std::string unread_streams_until(std::uint16_t port, const std::string& token,
                                 const std::string& path, Clock::time_point until) {
  using Unread = tallvane::http::testing::UnreadH2Connection;
  std::atomic<int> heads{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      Unread conn(port);
      for (int s = 0; s < 128; ++s) conn.get(path, {{"x-session-id", token}});
      conn.pump_until([&] { return Clock::now() >= until; },
                      std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()) +
                          std::chrono::seconds(1));
      heads += static_cast<int>(conn.count(Unread::Event::Kind::head));
      closed += static_cast<int>(conn.count(Unread::Event::Kind::closed));
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(heads.load()) + " heads of 2560 streams, " + std::to_string(closed.load()) +
         " closed by the server";
}

// Four people each opening streams and resetting them at once until `until`.
std::string rapid_reset_until(std::uint16_t port, const Callers& c, const std::string& path,
                              Clock::time_point until) {
  using Unread = tallvane::http::testing::UnreadH2Connection;
  const std::vector<std::pair<std::string, std::string>> people = {
      {"x-session-id", c.client},
      {"x-session-id", c.bookkeeper},
      {"authorization", "Bearer " + c.key},
      {"x-session-id", c.admin}};
  std::atomic<long> resets{0};
  std::vector<std::thread> threads;
  for (const auto& who : people) {
    threads.emplace_back([&, who] {
      while (Clock::now() < until) {
        Unread conn(port);
        while (Clock::now() < until && !conn.ended()) {
          std::vector<std::int32_t> ids;
          for (int s = 0; s < 64; ++s) ids.push_back(conn.get(path, {who}));
          int turns = 0;
          conn.pump_until([&] { return ++turns > 1; }, std::chrono::seconds(1));
          for (std::int32_t id : ids) {
            if (id > 0) conn.reset(id);
          }
          turns = 0;
          conn.pump_until([&] { return ++turns > 1; }, std::chrono::seconds(1));
          resets += static_cast<long>(ids.size());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(resets.load()) + " streams opened and reset";
}

// Seven open-items lists read at about 3 MiB a minute for 30 s.
std::string trickle_readers(std::uint16_t port, const Callers& c) {
  // Four people, none of them the colleague whose auth/me is timed.
  const std::vector<std::string> people = {
      "x-session-id: " + c.client,      "x-session-id: " + c.bookkeeper,
      "authorization: Bearer " + c.key, "x-session-id: " + c.admin,
      "x-session-id: " + c.client,      "x-session-id: " + c.bookkeeper,
      "authorization: Bearer " + c.key};
  const std::string head_of = std::string("GET /api/v1/bank/open-items?company_id=") +
                              kMemoryCompany + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  std::atomic<long> read{0};
  std::atomic<int> cut{0};
  std::vector<std::thread> threads;
  for (const std::string& credential : people) {
    threads.emplace_back([&, credential] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 16 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
      }
      const std::string request = head_of + credential + "\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      const auto until = Clock::now() + std::chrono::seconds(30);
      char buf[4096];
      while (Clock::now() < until) {
        // 3 MiB a minute: about 52 KiB a second, in pieces of 4 KiB.
        for (int i = 0; i < 13; ++i) {
          const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r == 0) {
            ++cut;
            ::close(fd);
            return;
          }
          if (r > 0) read += r;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(read.load() / 1024) + " KiB read by 7 readers, " +
         std::to_string(cut.load()) + " cut by the server";
}

// Four callers filling the heavy line while the colleague asks his trial
// balance every 300 ms; reports the trial balances' goals.
std::string heavy_line_until(std::uint16_t port, const Callers& c, Clock::time_point until) {
  const std::string company = kMemoryCompany;
  const std::vector<httplib::Headers> four = {{{"x-session-id", c.client}},
                                              {{"x-session-id", c.bookkeeper}},
                                              {{"authorization", "Bearer " + c.key}},
                                              {{"x-session-id", c.admin}}};
  constexpr int kEach = 15 * 4;  // per kind: 15 connections of each caller
  const std::vector<bench::FloodKind> kinds = {
      {"HEAD searches", "HEAD", "/api/v1/search?q=Jansen&company_id=" + company, four, kEach},
      {"trial balances", "GET",
       "/api/v1/reports/trial-balance?fiscal_year=2025&company_id=" + company, four, kEach},
      {"monthly trends", "GET",
       "/api/v1/reports/monthly-trend?fiscal_year=2025&company_id=" + company, four, kEach},
      {"open-items lists", "GET", "/api/v1/bank/open-items?company_id=" + company, four, kEach},
  };
  bench::QuickReports quick;
  std::thread quick_thread([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the line fills first
    quick =
        bench::ask_quick_report_until(port, c.colleague, company, bench::kMillionLineYear, until);
  });
  const std::vector<bench::KindAnswers> answers = bench::flood_until(port, kinds, until);
  quick_thread.join();
  int odd = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::printf("  %d %s by four callers: %s; worst %.0f ms%s%s\n", kinds[k].connections,
                kinds[k].name.c_str(), bench::kind_statuses_text(answers[k]).c_str(),
                answers[k].worst_ms,
                answers[k].first_odd.empty() ? "" : "; first odd: ", answers[k].first_odd.c_str());
    odd += answers[k].odd;
  }
  const double quick_p99 = bench::percentile_of(quick.ms, 0.99);
  const int ok = static_cast<int>(quick.ms.size());
  bench::report_goal("heavy line: another person's trial balances", "all 200",
                     std::to_string(ok) + " of " + std::to_string(quick.asked) + " 200",
                     quick.asked > 0 && ok == quick.asked);
  bench::goal_at_most("heavy line: another person's trial balance, p99", quick_p99,
                      bench::kHeavyWaitBoundMs, 0, " ms");
  bench::report_goal("heavy line: answers neither 200 nor a refusal with retry-after", "0",
                     std::to_string(odd), odd == 0);
  return "240 connections of four callers; the colleague's trial balance " + std::to_string(ok) +
         " of " + std::to_string(quick.asked) + " 200, p50 " +
         bench::goal_figure(bench::percentile_of(quick.ms, 0.5), 0, " ms") + ", p99 " +
         bench::goal_figure(quick_p99, 0, " ms") +
         (quick.first_other.empty() ? "" : ", first other: " + quick.first_other);
}

// What the open-items summary may hold per line of the company.
constexpr double kOpenItemsSummaryBytesPerLine = 16;

// A CSV statement of `count` lines, its texts of `who`'s own (so that no
// upload's lines are another's duplicates).
std::string csv_statement(std::size_t count, const std::string& who) {
  std::string out = "date,amount,description,name,iban\n";
  out.reserve(count * 72);
  for (std::size_t i = 0; i < count; ++i) {
    out += "2025-03-" + std::to_string(10 + i % 18) + "," + std::to_string(1 + i % 900) +
           ".00,Betaling factuur " + std::to_string(i) + " " + who + ",Klant " +
           std::to_string(i % 5000) + ",\n";
  }
  return out;
}

httplib::Result upload_statement(httplib::Client& client, const httplib::Headers& who,
                                 const std::string& text, const std::string& file_name) {
  httplib::MultipartFormDataItems items = {{"file", text, file_name, "text/csv"}};
  return client.Post(std::string("/api/v1/bank/parse?company_id=") + kMemoryCompany, who, items);
}

// Eight statements of 50,000 lines at once, two each of four people, each
// sent again after a refusal (a second later) until it is stored or 90 s
// pass.
std::string large_statements(std::uint16_t port, const Callers& c) {
  const std::vector<httplib::Headers> people = {{{"x-session-id", c.bookkeeper}},
                                                {{"x-session-id", c.uploader}},
                                                {{"authorization", "Bearer " + c.key}},
                                                {{"x-session-id", c.admin}}};
  std::mutex mu;
  std::map<int, int> by_status;
  std::string first_refusal;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::seconds(90);
  for (std::size_t p = 0; p < people.size(); ++p) {
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, p, i] {
        const std::string text =
            csv_statement(50'000, "p" + std::to_string(p) + "-" + std::to_string(i));
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(300, 0);
        client.set_write_timeout(300, 0);
        int status = 0;
        while (status != 200 && Clock::now() < until) {
          auto answer = upload_statement(client, people[p], text, "groot.csv");
          status = answer ? answer->status : 0;
          std::lock_guard lock(mu);
          ++by_status[status];
          if (status != 200 && answer && first_refusal.empty()) {
            first_refusal = answer->body.substr(0, 160);
          }
          if (status != 200) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  return "answers " + statuses_text(by_status) +
         (first_refusal.empty() ? "" : " (first refusal: " + first_refusal + ")");
}

// Four logins each sending two uploads at 8 KB/s for 30 s, while a
// colleague who may upload sends a statement of a few lines every 2 s: how the trickles
// ended and what the colleague's uploads got. `colleague_ok` is set to
// whether every one of them was answered 200.
std::string slow_uploads(std::uint16_t port, const Callers& c, bool& colleague_ok) {
  const std::string company = kMemoryCompany;
  const auto head = [&](const std::string& route, const std::string& credential) {
    return "POST " + route + "?company_id=" + company + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
           credential +
           "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
           "content-length: 10000000\r\n\r\n--grens\r\n";
  };
  const std::vector<std::string> heads = {
      head("/api/v1/client/upload", "x-session-id: " + c.client),
      head("/api/v1/documents", "x-session-id: " + c.bookkeeper),
      head("/api/v1/documents", "authorization: Bearer " + c.key),
      head("/api/v1/documents", "x-session-id: " + c.admin)};
  struct Trickle {
    int fd = -1;
    std::string got;
  };
  std::vector<Trickle> trickles;
  for (const std::string& h : heads) {
    for (int i = 0; i < 2; ++i) {
      Trickle t;
      t.fd = connect_nonblocking(port);
      if (t.fd >= 0) (void)::send(t.fd, h.data(), h.size(), MSG_NOSIGNAL);
      trickles.push_back(std::move(t));
    }
  }
  std::map<int, int> colleague;
  std::atomic<bool> stop{false};
  std::thread asks([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    int n = 0;
    while (!stop.load()) {
      auto answer =
          upload_statement(client, {{"x-session-id", c.uploader}},
                           csv_statement(3, "collega-" + std::to_string(n++)), "klein.csv");
      ++colleague[answer ? answer->status : 0];
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  const std::string piece(8 * 1000, 'x');
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    for (Trickle& t : trickles) {
      if (t.fd < 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) t.got.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || !t.got.empty()) {
        ::close(t.fd);
        t.fd = -1;
        continue;
      }
      (void)::send(t.fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  asks.join();
  std::map<int, int> ended;
  for (Trickle& t : trickles) {
    if (t.fd >= 0) ::close(t.fd);
    ended[t.got.size() >= 12 ? std::atoi(t.got.substr(9, 3).c_str()) : -1] += 1;
  }
  colleague_ok = !colleague.empty() && colleague.size() == 1 && colleague.count(200) == 1;
  return "trickles ended " + statuses_text(ended) + " (-1: still sending), the colleague's " +
         "uploads " + statuses_text(colleague);
}

// One estimated route asked alone for the per-route figures.
struct RouteProbe {
  std::string method;
  std::string target;  // path and query
  std::string body;    // JSON, for a POST
  // Seconds to wait first: the action items and the anomaly list share a
  // scan of the last 30 s, so the second of them waits until it has gone.
  int pause = 0;
};

// The company's routes that take an estimated share (and the open items,
// which take their own, and the missing bookings, which take none, to be
// seen beside them).
std::vector<RouteProbe> estimated_route_probes(const std::string& saved_report) {
  const std::string c = std::string("company_id=") + kMemoryCompany;
  const std::string by_month =
      R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":"month"},)"
      R"("measure":"debit_minus_credit","filter":{"date_range":{"from":"2025-01-01",)"
      R"("to":"2025-12-31"}}})";
  std::vector<RouteProbe> out = {
      {"GET", "/api/v1/exports/full?" + c, ""},
      {"GET", "/api/v1/exports/accountant?year=2025&" + c, ""},
      {"GET", "/api/v1/xaf/export?year=2025&" + c, ""},
      {"GET", "/api/v1/search?q=Jansen&" + c, ""},
      // A text in every booking's description ("Factuur <n>").
      {"GET", "/api/v1/search?q=Factuur&" + c, ""},
      {"GET", "/api/v1/anomalies?" + c, ""},
      {"GET", "/api/v1/action-items?" + c, "", 31},
      {"POST", "/api/v1/custom-reports/run?" + c, R"({"id":")" + saved_report + R"("})"},
      {"POST", "/api/v1/custom-reports/preview?" + c, R"({"config":)" + by_month + "}"},
      {"GET", "/api/v1/custom-reports/dashboard?" + c, ""},
      {"GET", "/api/v1/custom-reports/dashboard-data?ids=" + saved_report + "&" + c, ""},
  };
  for (const char* report : {"trial-balance", "balance-sheet", "profit-loss", "debtors",
                             "creditors", "aging", "monthly-trend", "liquidity-trend", "stats",
                             "annual-accounts", "comparison", "liquidity-forecast"}) {
    // The company's year: the reports default to today's, which is empty.
    out.push_back({"GET", std::string("/api/v1/reports/") + report + "?fiscal_year=2025&" + c, ""});
  }
  for (const std::string& rest :
       {"/api/v1/analysis/usage?value_id=geen&" + c, "/api/v1/yearend/status?" + c,
        "/api/v1/annual-report/capital-mutations?fiscal_year=2025&" + c,
        "/api/v1/annual-report/generate?fiscal_year=2025&" + c,
        "/api/v1/annual-report/pdf?fiscal_year=2025&post_result_destination=true&" + c,
        "/api/v1/transactions?search=Jansen&" + c,
        "/api/v1/transactions?search=Factuur&per_page=1000&" + c, "/api/v1/bank/open-items?" + c,
        "/api/v1/bank/open-items/summary?" + c,
        "/api/v1/reports/missing-bookings?fiscal_year=2025&" + c}) {
    out.push_back({"GET", rest, ""});
  }
  return out;
}

// Waits (at most 20 s) until the server's resident memory is back within
// 8 MiB of `baseline`, what it held before the first route; what it holds
// then.
double settled_memory(pid_t pid, double baseline) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  double now = bench::process_memory(pid).resident_mib;
  while (now > baseline + 8 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = bench::process_memory(pid).resident_mib;
  }
  return now;
}

// Each route alone, once: its peak over what the server held before it, per
// line of the company, against its estimate.
void measure_routes(std::uint16_t port, pid_t pid, const std::string& admin, std::int64_t lines,
                    const std::string& saved_report, const std::vector<std::string>& only_routes) {
  const double baseline = bench::process_memory(pid).resident_mib;
  std::printf("per route, alone, at %lld lines (server at %.0f MiB):\n",
              static_cast<long long>(lines), baseline);
  std::printf("  %-6s %-78s %6s %9s %11s %10s %9s %9s %s\n", "method", "route", "status", "ms",
              "answer B", "before MiB", "peak +MiB", "B/line", "estimate");
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(600, 0);
  const httplib::Headers headers = {{"x-session-id", admin}};
  for (const RouteProbe& probe : estimated_route_probes(saved_report)) {
    const std::string asked = probe.target.substr(0, probe.target.find('?'));
    if (!only_routes.empty() &&
        std::find(only_routes.begin(), only_routes.end(), asked) == only_routes.end()) {
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(probe.pause));
    const double before = settled_memory(pid, baseline);
    const bool reset = bench::reset_peak_memory(pid);
    std::atomic<bool> stop{false};
    std::atomic<double> sampled{before};
    std::thread sampler([&] {
      while (!stop.load()) {
        const double now = bench::process_memory(pid).resident_mib;
        if (now > sampled.load()) sampled = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto started = Clock::now();
    auto answer = probe.method == "POST"
                      ? client.Post(probe.target, headers, probe.body, "application/json")
                      : client.Get(probe.target, headers);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    stop = true;
    sampler.join();
    const double kernel_peak = reset ? bench::process_memory(pid).peak_mib : 0.0;
    const double peak = std::max(sampled.load(), kernel_peak);
    const double grown_mib = std::max(0.0, peak - before);
    const double per_line = grown_mib * 1024.0 * 1024.0 / static_cast<double>(lines);
    const std::string path = probe.target.substr(0, probe.target.find('?'));
    const std::uint64_t estimate = tallvane::api::estimated_bytes_per_line(probe.method, path);
    const int status = answer ? answer->status : 0;
    const bool transaction_search = path == "/api/v1/transactions";
    std::printf(
        "  %-6s %-78s %6d %9.0f %11zu %10.0f %9.1f %9.1f %s%s\n", probe.method.c_str(),
        probe.target.c_str(), status, ms, answer ? answer->body.size() : 0, before, grown_mib,
        per_line,
        transaction_search ? "(the transaction search's own)" : std::to_string(estimate).c_str(),
        status == 200 || !answer ? "" : ("  " + answer->body.substr(0, 160)).c_str());
    if (estimate > 0 && status == 200) {
      bench::goal_at_most("per route: " + probe.method + " " + probe.target.substr(0, 60) +
                              ", bytes per line at most its estimate",
                          per_line, static_cast<double>(estimate), 0, " B");
    }
    if (path == "/api/v1/bank/open-items/summary" && status == 200) {
      // A summary of a few thousand relations holds its totals, not the items.
      bench::goal_at_most("per route: the open-items summary, bytes per line", per_line,
                          kOpenItemsSummaryBytesPerLine, 0, " B");
    }
  }
}

// The bookkeeper and the key's user may upload statements and documents,
// for the upload loads, and so may a second colleague ("<company>-tweede",
// signed in as `session`), who is no reader only.
bool let_upload(storage::Connection& conn, const std::string& company, const std::string& session) {
  const auto run = [&](const std::string& sql, const std::vector<storage::Value>& params) {
    auto done = conn.execute(sql, params);
    if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().display().c_str());
    return done.has_value();
  };
  bool ok = run("INSERT INTO groups (id, company_id, name) VALUES (?1 || '-upload', ?1, 'Upload')",
                {company});
  for (const char* key : {"bank.import", "booking.create"}) {
    ok = ok && run("INSERT INTO group_permissions (company_id, group_id, permission_key) "
                   "VALUES (?1, ?1 || '-upload', ?2)",
                   {company, std::string(key)});
  }
  ok = ok && run("INSERT INTO users (id, username, password_hash, display_name, role) "
                 "VALUES (?1 || '-tweede', ?1 || '-tweede', 'x', 'Tweede', 'Boekhouder')",
                 {company});
  ok = ok && run("INSERT INTO user_companies (user_id, company_id) VALUES (?1 || '-tweede', ?1)",
                 {company});
  ok = ok && run("INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2 || '-tweede', "
                 "'9999-12-31T00:00:00+00:00')",
                 {tallvane::identity::session_token_digest(session), company});
  for (const char* user : {"-boekhouder", "-sleutel", "-tweede"}) {
    ok = ok && run("INSERT INTO user_groups (company_id, user_id, group_id) "
                   "VALUES (?1, ?1 || ?2, ?1 || '-upload')",
                   {company, std::string(user)});
  }
  return ok;
}

// `connections` connections each sending `head`, then one byte of its body
// every `every` for `hold`: the statuses they were answered (-1: none yet).
std::map<int, int> trickle_bodies(std::uint16_t port, int connections, const std::string& head,
                                  std::chrono::seconds every, std::chrono::seconds hold) {
  std::vector<BodyConn> conns(static_cast<std::size_t>(connections));
  for (BodyConn& c : conns) c.fd = connect_nonblocking(port);
  const auto until = Clock::now() + hold;
  auto next_byte = Clock::now() + every;
  std::vector<pollfd> fds;
  while (Clock::now() < until) {
    const bool byte_now = Clock::now() >= next_byte;
    if (byte_now) next_byte += every;
    fds.clear();
    for (BodyConn& c : conns) {
      if (c.fd < 0 || c.status >= 0) continue;
      if (c.sent < head.size()) {
        const ssize_t w = ::send(c.fd, head.data() + c.sent, head.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<std::size_t>(w);
      } else if (byte_now) {
        (void)::send(c.fd, "x", 1, MSG_NOSIGNAL);
      }
      fds.push_back({c.fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    std::size_t i = 0;
    for (BodyConn& c : conns) {
      if (c.fd < 0 || c.status >= 0) continue;
      const pollfd& p = fds[i++];
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_answer(c);
    }
  }
  return close_and_count(conns);
}

// `connections` HTTP/2 connections, each sending amplified header blocks
// (tallvane::http::testing::h2_amplified_header_block) as fast as the
// server takes them until `until`, answers read and dropped; a connection
// the server ends is opened again. What was sent, for the load's line.
std::string header_blocks_until(std::uint16_t port, int connections, Clock::time_point until) {
  namespace h2 = tallvane::http::testing;
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> reopened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      std::uint32_t stream = 1;
      int fd = -1;
      char sink[16384];
      const std::string later = h2::h2_frame(0x1, 0x5, 0, h2::h2_amplified_header_block(false));
      while (Clock::now() < until) {
        if (fd < 0) {
          fd = connect_nonblocking(port);
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          timeval limit{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          std::string first(h2::kH2ClientPreface);
          first += h2::h2_frame(0x4, 0, 0, "");
          first += h2::h2_frame(0x1, 0x5, 1, h2::h2_amplified_header_block(true));
          stream = 3;
          if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) <= 0) {
            ::close(fd);
            fd = -1;
            ++reopened;
            continue;
          }
          ++blocks;
        }
        std::string frame = later;
        frame[5] = static_cast<char>((stream >> 24) & 0x7f);
        frame[6] = static_cast<char>((stream >> 16) & 0xff);
        frame[7] = static_cast<char>((stream >> 8) & 0xff);
        frame[8] = static_cast<char>(stream & 0xff);
        stream += 2;
        const ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (w <= 0 || stream > 0x7ffffff0u) {
          ::close(fd);
          fd = -1;
          ++reopened;
          continue;
        }
        ++blocks;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  return std::to_string(blocks.load()) + " blocks sent on " + std::to_string(connections) +
         " connections, " + std::to_string(reopened.load()) + " reopened";
}

// The bytes on disk the server holds in its temporary folder: the files it
// has open there (the unnamed ones its downloads read too), and what the
// folder holds besides (spooled bodies, a build's folder), each file once;
// `sizes`, when given, gets each file's bytes.
std::uint64_t temp_bytes(pid_t pid, const fs::path& folder,
                         std::vector<std::uint64_t>* sizes = nullptr) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t bytes = 0;
  const auto count = [&](const struct stat& st) {
    if (S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) {
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      if (sizes != nullptr) sizes->push_back(static_cast<std::uint64_t>(st.st_blocks) * 512);
    }
  };
  const std::string prefix = folder.string() + "/";
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    char target[4096];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0 ||
        std::string_view(target, static_cast<std::size_t>(n)).substr(0, prefix.size()) != prefix) {
      continue;
    }
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) count(st);
  }
  ec.clear();
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) count(st);
  }
  return bytes;
}

// The server's threads now (/proc/<pid>/status), 0 when it cannot be read.
int thread_count(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  int threads = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
  }
  std::fclose(f);
  return threads;
}

// What another person's own work got during a load: a booking, a sign-in and
// an upload of a small statement, each asked once.
struct PersonWork {
  int booking = 0, sign_in = 0, upload = 0;  // each one's last answer
  int asked_again = 0;                       // after a refusal's Retry-After
  std::string refusals;                      // the bodies of the answers not 2xx
  bool all_2xx() const { return booking / 100 == 2 && sign_in / 100 == 2 && upload / 100 == 2; }
  std::string text() const {
    return "booking " + std::to_string(booking) + ", sign-in " + std::to_string(sign_in) +
           ", upload " + std::to_string(upload) +
           (asked_again ? ", " + std::to_string(asked_again) + " asked again after retry-after"
                        : "") +
           (refusals.empty() ? "" : " (" + refusals + ")");
  }
};

// The address another person's requests come from: another loopback
// address than the loads', as a person beside an attacker has another
// address than his (the server keeps the bodies of those not signed in by
// their address).
constexpr const char* kPersonAddress = "127.0.0.2";

// One request over a connection of its own from `from`: its status and body
// (0 when it was not answered within 60 s); `retry_after`, when given, is set to the answer's
// Retry-After in seconds (0 when it names none).
std::pair<int, std::string> request_from(const char* from, std::uint16_t port,
                                         const std::string& method, const std::string& target,
                                         const std::string& headers, const std::string& body,
                                         int* retry_after = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, "no socket"};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, "not connected"};
  }
  const std::string ask = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + headers +
                          "content-length: " + std::to_string(body.size()) +
                          "\r\nconnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < ask.size()) {
    const ssize_t w = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  std::string got;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return {0, "no answer"};
  if (retry_after) {
    std::string head = got.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = head.find("\r\nretry-after:");
    *retry_after = at == std::string::npos ? 0 : std::atoi(head.c_str() + at + 15);
  }
  return {std::atoi(got.substr(9, 3).c_str()), got.substr(end + 4)};
}

PersonWork person_works(std::uint16_t port, const std::string& token, const std::string& username,
                        int turn) {
  PersonWork out;
  const std::string his = "x-session-id: " + token + "\r\n";
  // Each request is asked again after a refusal's Retry-After (at most 10 s
  // a time, within half a minute), as a client acts on it; every refusal
  // on the way is named, and the status is the last answer's.
  const auto note = [&](const std::function<std::pair<int, std::string>(int*)>& ask, int& status) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int retry = 0;
      const auto answer = ask(&retry);
      status = answer.first;
      if (status / 100 == 2) return;
      out.refusals += (out.refusals.empty() ? "" : "; ") + answer.second.substr(0, 160);
      const auto wait = std::chrono::seconds(std::min(retry, 10));
      if (retry <= 0 || Clock::now() + wait > until) return;
      ++out.asked_again;
      std::this_thread::sleep_for(wait);
    }
  };
  const std::string company = kMemoryCompany;
  const std::string booking =
      R"({"company_id":")" + company +
      R"(","id":0,"journal_id":"MEMO","description":"Kas","period_number":3,)"
      R"("fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,"account_id":"1300",)"
      R"("effective_date":"2025-03-10","description":"kas","amount":"1.00",)"
      R"("debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
      R"("2025-03-10","description":"bank","amount":"1.00","debit_credit":"Credit"}]})";
  note(
      [&](int* retry) {
        return request_from(kPersonAddress, port, "POST",
                            "/api/v1/journals/book?company_id=" + company,
                            his + "content-type: application/json\r\n", booking, retry);
      },
      out.booking);
  note(
      [&](int* retry) {
        return request_from(kPersonAddress, port, "POST", "/api/v1/auth/login",
                            "content-type: application/json\r\n",
                            R"({"username":")" + username + R"(","password":"bench-password"})",
                            retry);
      },
      out.sign_in);
  const std::string form =
      "--grens\r\ncontent-disposition: form-data; name=\"file\"; "
      "filename=\"eigen.csv\"\r\ncontent-type: text/csv\r\n\r\n" +
      csv_statement(3, username + "-" + std::to_string(turn)) + "\r\n--grens--\r\n";
  note(
      [&](int* retry) {
        return request_from(
            kPersonAddress, port, "POST", "/api/v1/bank/parse?company_id=" + company,
            his + "content-type: multipart/form-data; boundary=grens\r\n", form, retry);
      },
      out.upload);
  return out;
}

// How the downloads of a load ended.
struct DownloadTally {
  int whole = 0;                       // read to the announced length
  int reading = 0;                     // still being read, uncut, when the load ended
  int cut = 0;                         // ended by the server before the announced length
  std::map<std::string, int> refused;  // 503s by their error key
  int refused_without_retry = 0;       // a 503 without Retry-After
  int other = 0;                       // any other answer
  std::string first_other;
  std::uint64_t bytes = 0;  // body bytes read in all
  std::string text() const {
    std::string r;
    for (const auto& [key, n] : refused)
      r += (r.empty() ? "" : ", ") + std::to_string(n) + " " + key;
    return std::to_string(whole) + " whole, " + std::to_string(reading) +
           " read uncut until the end, " + std::to_string(cut) +
           " cut; refused: " + (r.empty() ? "none" : r) + " (" +
           std::to_string(refused_without_retry) + " without retry-after); " +
           std::to_string(other) + " other" +
           (first_other.empty() ? "" : " (" + first_other + ")") + "; " +
           std::to_string(bytes / 1024) + " KiB read";
  }
};

// One caller's downloads of `target` until `until`, each read at
// `bytes_per_second` (a piece every 250 ms) through a small receive window,
// so that the server's send queue is full while it is read; asked again when
// it was read whole, and after a refusal once its Retry-After (at most 30 s)
// has passed.
void paced_downloads(std::uint16_t port, const std::string& credential, const std::string& target,
                     std::size_t bytes_per_second, Clock::time_point until, std::mutex& mu,
                     DownloadTally& tally) {
  const std::size_t piece = std::max<std::size_t>(1, bytes_per_second / 4);
  while (Clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{0, 250'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      std::lock_guard lock(mu);
      ++tally.other;
      return;
    }
    const std::string ask =
        "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + credential + "\r\n\r\n";
    (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::string head;
    std::size_t head_end = std::string::npos;
    char buf[4096];
    bool ended = false;  // by the server, before a whole head
    while (head_end == std::string::npos && Clock::now() < until) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended = true;
        break;
      }
      if (n > 0) head.append(buf, static_cast<std::size_t>(n));
      head_end = head.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(fd);
      std::lock_guard lock(mu);
      if (ended) {
        ++tally.other;
        if (tally.first_other.empty()) tally.first_other = "closed before an answer";
      }
      return;  // the load ended while the file was being built
    }
    std::string lower = head.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const int status = head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
    const std::size_t cl = lower.find("content-length: ");
    const std::uint64_t length = cl == std::string::npos ? 0 : std::stoull(lower.substr(cl + 16));
    std::uint64_t body = head.size() - head_end - 4;
    if (status != 200) {
      // A refusal is small: read it whole.
      std::string text = head.substr(head_end + 4);
      while (text.size() < length && Clock::now() < until) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      int wait_s = 1;
      {
        std::lock_guard lock(mu);
        const std::size_t at = text.find("\"error.");
        const std::string key =
            at == std::string::npos ? "" : text.substr(at + 1, text.find('"', at + 1) - at - 1);
        const std::size_t retry = lower.find("retry-after: ");
        if ((status == 503 || status == 429) && !key.empty()) {
          ++tally.refused[std::to_string(status) + " " + key];
          // Asked again once the answer says, as a browser's download does.
          if (retry == std::string::npos)
            ++tally.refused_without_retry;
          else
            wait_s = std::clamp(std::atoi(lower.c_str() + retry + 13), 1, 30);
        } else {
          ++tally.other;
          if (tally.first_other.empty()) {
            tally.first_other = std::to_string(status) + " " + text.substr(0, 160);
          }
        }
      }
      std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::seconds(wait_s)));
      continue;
    }
    // Read at the pace: `piece` bytes every 250 ms, until the file is whole,
    // the server ends it (a cut) or the load ends.
    enum class End { whole, cut, reading } how = End::reading;
    auto next = Clock::now();
    while (Clock::now() < until) {
      if (body >= length) {
        how = End::whole;
        break;
      }
      std::size_t took = 0;
      while (took < piece && body < length) {
        const std::size_t want = std::min<std::size_t>({sizeof buf, piece - took, length - body});
        const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          how = End::cut;
          break;
        }
        if (n < 0) break;  // nothing more yet
        took += static_cast<std::size_t>(n);
        body += static_cast<std::uint64_t>(n);
      }
      if (how == End::cut) break;
      next += std::chrono::milliseconds(250);
      std::this_thread::sleep_until(next);
    }
    if (how == End::reading && body >= length) how = End::whole;
    ::close(fd);
    std::lock_guard lock(mu);
    tally.bytes += body;
    if (how == End::whole) ++tally.whole;
    if (how == End::cut) ++tally.cut;
    if (how == End::reading) ++tally.reading;
  }
}

// `logins` (each a credential header line) each downloading every one of
// `targets` at once at `bytes_per_second` until `until`.
DownloadTally downloads_until(std::uint16_t port, const std::vector<std::string>& logins,
                              const std::vector<std::string>& targets, std::size_t bytes_per_second,
                              Clock::time_point until) {
  std::mutex mu;
  DownloadTally tally;
  std::vector<std::thread> threads;
  for (const std::string& login : logins) {
    for (const std::string& target : targets) {
      threads.emplace_back([&, login, target] {
        paced_downloads(port, login, target, bytes_per_second, until, mu, tally);
      });
    }
  }
  for (std::thread& t : threads) t.join();
  return tally;
}

// How long `login`'s download of `target` took to come whole, from its first
// ask, asked again after each refusal once its Retry-After has passed;
// nullopt when it did not come whole by `until`.
std::optional<double> whole_download_seconds(std::uint16_t port, const std::string& login,
                                             const std::string& target, Clock::time_point until,
                                             std::string& refusals) {
  const auto asked = Clock::now();
  while (Clock::now() < until) {
    int retry_after = 0;
    const auto [status, body] =
        request_from("127.0.0.1", port, "GET", target, login + "\r\n", "", &retry_after);
    if (status == 200 && !body.empty()) {
      return std::chrono::duration<double>(Clock::now() - asked).count();
    }
    refusals += (refusals.empty() ? "" : "; ") + std::to_string(status) + " " +
                body.substr(0, 120);
    std::this_thread::sleep_for(std::chrono::seconds(std::clamp(retry_after, 1, 30)));
  }
  return std::nullopt;
}

// The names in `folder`, and their bytes.
std::map<std::string, std::uint64_t> folder_entries(const fs::path& folder) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint64_t bytes = 0;
    std::error_code size_ec;
    for (fs::recursive_directory_iterator in(it->path(), size_ec), last; !size_ec && in != last;
         in.increment(size_ec)) {
      struct stat st {};
      if (::lstat(in->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      }
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    out[it->path().filename().string()] = bytes;
  }
  return out;
}

struct Load {
  std::string name;
  std::function<std::string()> run;  // what the load saw, for its line
  // A load that ends the server and starts it again runs before the
  // measured window, which then watches the started server.
  bool restarts = false;
  // The temporary bytes it may hold over idle at its peak: the downloads'
  // bound in all, and for the loads that download also one file of each
  // login's (a person's only file is his, bounded by the disk alone).
  double temp_allowance_mib = kPeakAllowanceMib;
};

// The largest file a login reads in the download loads (the bundle's
// archive at a million lines is some 340 MiB).
constexpr double kLargestDownloadMib = 400.0;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  std::set<std::string> only;
  bool per_route = false;
  std::vector<std::string> only_routes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "per-route") {
      per_route = true;
    } else if (std::string(argv[i]).starts_with("/api/")) {
      only_routes.emplace_back(argv[i]);
    } else {
      only.insert(argv[i]);
    }
  }
  const std::optional<fs::path> program = bench::built_server_program("memory_roads_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::optional<bench::MillionLineCallers> million;
  const std::string second_colleague = tallvane::core::new_uuid_v4_simple();
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](storage::Connection& conn) {
            million = bench::insert_million_line_company(conn, kMemoryCompany);
            return million && bench::give_admin_every_key(conn, kMemoryCompany) &&
                   let_upload(conn, kMemoryCompany, second_colleague) &&
                   bench::insert_wholesale_year(conn, kSmallCompany, "Klein BV", 40) &&
                   bench::insert_wholesale_relations(conn, kSmallCompany, 200) &&
                   bench::insert_wholesale_sales(conn, kSmallCompany, 20'000, 200, 40) &&
                   bench::give_admin_every_key(conn, kSmallCompany);
          },
          std::string(kMemoryCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  const Callers callers{million->client, million->bookkeeper, million->colleague,
                        million->key,    bench_db->token,     second_colleague};
  std::int64_t lines = 0;
  {
    auto conn = bench_db->db->acquire();
    auto counted = conn ? tallvane::journal::count_company_lines(**conn, kMemoryCompany)
                        : storage::Result<std::int64_t>(0);
    if (!conn || !counted || *counted <= 0) {
      std::fprintf(stderr, "the company's lines could not be counted\n");
      return 1;
    }
    lines = *counted;
  }
  // Logins of their own for the loads that need more than the company's:
  // another person whose work must be answered meanwhile (a user like
  // "admin", who signs in with its password), thirteen readers of the
  // downloads and four whose estimated reads are first estimates.
  const std::string person = "ander";
  const std::string person_token = bench::bench_user_like_admin(*bench_db->db, person);
  std::vector<std::string> readers;
  for (int i = 1; i <= 13; ++i) {
    readers.push_back(bench::bench_user_like_admin(*bench_db->db, "lezer-" + std::to_string(i)));
  }
  std::vector<std::string> first_askers;
  for (int i = 1; i <= 4; ++i) {
    first_askers.push_back(
        bench::bench_user_like_admin(*bench_db->db, "eerste-" + std::to_string(i)));
  }
  {
    // The company's bookings were written straight into the tables: its
    // booking-number counter goes past them, so that a booking asked
    // through the API gets a number of its own.
    auto conn = bench_db->db->acquire();
    if (!conn || !bench::setup_exec(
                     **conn,
                     "INSERT INTO sequences (company_id, name, value) SELECT ?1, "
                     "?2, MAX(id) FROM transactions WHERE company_id = ?1",
                     {std::string(kMemoryCompany), std::string(storage::kTransactionSequence)})) {
      return 1;
    }
  }
  if (person_token.empty() ||
      std::any_of(readers.begin(), readers.end(), [](const auto& t) { return t.empty(); }) ||
      std::any_of(first_askers.begin(), first_askers.end(),
                  [](const auto& t) { return t.empty(); })) {
    std::fprintf(stderr, "the loads' logins could not be made\n");
    return 1;
  }
  bench_db->db.reset();
  const fs::path db_file = dir / "tallvane.db";
  const fs::path temp_dir = tallvane::platform::temp_folder_for(db_file);
  auto server = bench::start_server_process(*program, db_file);
  if (!server) return 1;
  // Both change when a load starts the server again.
  std::uint16_t port = server->port;
  std::atomic<pid_t> server_pid{server->pid};
  const std::string page =
      std::string("/api/v1/transactions?company_id=") + kMemoryCompany + "&per_page=1000";
  const std::string booking_target =
      std::string("/api/v1/journals/book?company_id=") + kMemoryCompany;
  auto booking_head = [&](const std::string& token) {
    return "POST " + booking_target +
           " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nx-session-id: " +
           token + "\r\ncontent-length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
  };
  const std::string login_head =
      "POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
      "application/json\r\ncontent-length: " +
      std::to_string(kBodyBytes) + "\r\n\r\n";

  const std::vector<std::string> download_targets = {
      std::string("/api/v1/xaf/export?year=2025&company_id=") + kMemoryCompany,
      std::string("/api/v1/exports/accountant?year=2025&company_id=") + kMemoryCompany};
  // Where the loads are: each run once, in this order, on the same server
  // (kill -9 starts it again on the same database).
  const std::vector<Load> loads = {
      {"parked bodies",
       [&] {
         return statuses_text(send_bodies(port, 2000, booking_head(callers.bookkeeper), kBodyBytes,
                                          std::chrono::seconds(15)));
       }},
      {"short bodies",
       [&] {
         return statuses_text(send_bodies(port, 2000, booking_head(callers.bookkeeper),
                                          kBodyBytes - 1, std::chrono::seconds(15)));
       }},
      {"sign-in bodies",
       [&] {
         return statuses_text(
             send_bodies(port, 500, login_head, kBodyBytes, std::chrono::seconds(15)));
       }},
      {"heavy reads",
       [&] {
         return statuses_text(heavy_reads_until(port, four_people(callers),
                                                Clock::now() + std::chrono::seconds(15)));
       },
       // Its exports are files of four people: the downloads' bound and one
       // of each person's, as "first estimates" counts them.
       false, kPeakAllowanceMib + 4 * kLargestDownloadMib},
      {"unread HTTP/2",
       [&] {
         return unread_streams_until(port, callers.bookkeeper, page,
                                     Clock::now() + std::chrono::seconds(20));
       }},
      {"rapid reset",
       [&] {
         return rapid_reset_until(port, callers, page, Clock::now() + std::chrono::seconds(15));
       }},
      {"trickle readers", [&] { return trickle_readers(port, callers); }},
      {"heavy line",
       [&] { return heavy_line_until(port, callers, Clock::now() + std::chrono::seconds(15)); }},
      {"large statements", [&] { return large_statements(port, callers); }},
      {"slow uploads",
       [&] {
         bool colleague_ok = false;
         std::string saw = slow_uploads(port, callers, colleague_ok);
         bench::report_goal("slow uploads: the colleague's uploads", "all 200",
                            colleague_ok ? "all 200" : saw, colleague_ok);
         return saw;
       }},
      {"trickled bodies",
       [&] {
         std::map<int, int> all;
         std::vector<std::thread> logins;
         std::vector<std::map<int, int>> seen(3);
         const std::vector<std::string> tokens = {callers.bookkeeper, callers.client,
                                                  callers.admin};
         for (std::size_t i = 0; i < tokens.size(); ++i) {
           logins.emplace_back([&, i] {
             seen[i] = trickle_bodies(port, 100, booking_head(tokens[i]), std::chrono::seconds(5),
                                      std::chrono::seconds(30));
           });
         }
         for (std::thread& t : logins) t.join();
         for (const auto& m : seen) {
           for (const auto& [status, n] : m) all[status] += n;
         }
         // A trickle holds nothing for long: every one was answered (408).
         bench::report_goal("trickled bodies: none still held after 30 s", "0",
                            std::to_string(all[-1]), all[-1] == 0);
         return statuses_text(all);
       }},
      {"trickled sign-ins",
       [&] {
         const std::string small_login =
             "POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
             "application/json\r\ncontent-length: 65536\r\n\r\n";
         std::map<int, int> seen = trickle_bodies(port, 1500, small_login, std::chrono::seconds(5),
                                                  std::chrono::seconds(30));
         bench::report_goal("trickled sign-ins: none still held after 30 s", "0",
                            std::to_string(seen[-1]), seen[-1] == 0);
         return statuses_text(seen);
       }},
      {"header blocks",
       [&] { return header_blocks_until(port, 80, Clock::now() + std::chrono::seconds(15)); }},
      {"first estimates",
       [&] {
         std::vector<httplib::Headers> four;
         for (const std::string& t : first_askers) four.push_back({{"x-session-id", t}});
         return statuses_text(
             heavy_reads_until(port, four, Clock::now() + std::chrono::seconds(15)));
       },
       // Its exports are files too: the downloads' bound and one of each
       // login's, as the download loads count them.
       false, kPeakAllowanceMib + 4 * kLargestDownloadMib},
      {"slow downloads",
       [&] {
         std::vector<std::string> ten;
         for (std::size_t i = 0; i < 10; ++i) ten.push_back("x-session-id: " + readers[i]);
         const DownloadTally tally = downloads_until(port, ten, download_targets, 4000,
                                                     Clock::now() + std::chrono::seconds(100));
         // 4 KB/s is 120 KB every 30 s: above the stated pace, so none is cut.
         bench::report_goal("slow downloads: cut above the stated pace", "0",
                            std::to_string(tally.cut) + " of " +
                                std::to_string(tally.whole + tally.reading + tally.cut) + " read",
                            tally.cut == 0 && tally.whole + tally.reading > 0);
         bench::report_goal("slow downloads: refusals a coded 503 with retry-after", "all",
                            std::to_string(tally.other) + " other, " +
                                std::to_string(tally.refused_without_retry) +
                                " without retry-after",
                            tally.other == 0 && tally.refused_without_retry == 0);
         return tally.text();
       },
       false, kPeakAllowanceMib + 10 * kLargestDownloadMib},
      {"downloads at 100 KB/s",
       [&] {
         std::vector<std::string> thirteen;
         for (const std::string& t : readers) thirteen.push_back("x-session-id: " + t);
         const DownloadTally tally = downloads_until(port, thirteen, download_targets, 100'000,
                                                     Clock::now() + std::chrono::seconds(60));
         bench::report_goal("downloads at 100 KB/s: cut above the stated pace", "0",
                            std::to_string(tally.cut) + " of " +
                                std::to_string(tally.whole + tally.reading + tally.cut) + " read",
                            tally.cut == 0 && tally.whole + tally.reading > 0);
         // Past the bound a download is refused "error.download.busy"; one
         // waiting for a build place (three at once, one per caller)
         // "error.export.busy", one asked too often "error.rate_limited" (the
         // audit file's own limit "error.xaf.rate_limited"),
         // one built while the other person's statement is stored (a long
         // write of the company, which an export waits out)
         // "error.long_write.running": nothing else, and each with
         // retry-after.
         int busy = 0;
         int refused = tally.other;
         for (const auto& [key, n] : tally.refused) {
           refused += n;
           if (key == "503 error.download.busy" || key == "503 error.export.busy" ||
               key == "503 error.long_write.running" || key == "429 error.rate_limited" ||
               key == "429 error.xaf.rate_limited") {
             busy += n;
           }
         }
         bench::report_goal(
             "downloads at 100 KB/s: refusals only the coded busy 503s (and rate limit) with "
             "retry-after",
             "all",
             std::to_string(busy) + " of " + std::to_string(refused) + " refusals, " +
                 std::to_string(tally.refused_without_retry) + " without retry-after",
             busy == refused && tally.refused_without_retry == 0);
         return tally.text();
       },
       false, kPeakAllowanceMib + 13 * kLargestDownloadMib},
      {"slow readers beside another company",
       [&] {
         // Six people read the large company's audit file at 20 KB/s (it
         // takes hours at that pace) while three of another company
         // download theirs whole, one after another: each of those is
         // served within a minute, asked again after any refusal as told.
         std::vector<std::string> six;
         for (std::size_t i = 0; i < 6; ++i) six.push_back("x-session-id: " + readers[i]);
         const auto until = Clock::now() + std::chrono::seconds(120);
         DownloadTally slow;
         std::thread readers_thread([&] {
           slow = downloads_until(port, six, {download_targets[0]}, 20'000, until);
         });
         // The slow readers' files are being built and held first.
         std::this_thread::sleep_for(std::chrono::seconds(30));
         const std::string small_target =
             std::string("/api/v1/xaf/export?year=2025&company_id=") + kSmallCompany;
         double slowest = 0;
         int served = 0, asked = 0;
         std::string refusals;
         for (int round = 0; round < 3; ++round) {
           for (std::size_t i = 10; i < 13; ++i) {
             ++asked;
             const auto took = whole_download_seconds(
                 port, "x-session-id: " + readers[i], small_target,
                 std::min(until, Clock::now() + std::chrono::seconds(60)), refusals);
             if (took) {
               ++served;
               slowest = std::max(slowest, *took);
             } else {
               slowest = std::max(slowest, 60.0);
             }
           }
         }
         readers_thread.join();
         bench::report_goal("slow readers beside another company: its downloads served",
                            std::to_string(asked), std::to_string(served) +
                                (refusals.empty() ? "" : " (refused: " + refusals.substr(0, 300) + ")"),
                            served == asked);
         bench::goal_at_most("slow readers beside another company: its slowest download, s",
                             slowest, 60.0, 1, " s");
         bench::report_goal("slow readers beside another company: the readers' files cut", "0",
                            std::to_string(slow.cut), slow.cut == 0);
         return "readers: " + slow.text() + "; the other company's " + std::to_string(served) +
                " of " + std::to_string(asked) + " whole, slowest " + std::to_string(slowest) + " s";
       },
       false, kPeakAllowanceMib + 6 * kLargestDownloadMib},
      {"kill -9",
       [&] {
         // Spooled statement uploads of four people, 32 MiB of each sent and
         // the rest coming, and a bundle being built, when the server is killed.
         const std::vector<std::string> uploaders = {
             "x-session-id: " + callers.bookkeeper, "authorization: Bearer " + callers.key,
             "x-session-id: " + callers.admin, "x-session-id: " + callers.uploader};
         std::vector<BodyConn> uploads;
         for (const std::string& who : uploaders) {
           BodyConn c;
           c.fd = connect_nonblocking(port);
           const std::string head =
               std::string("POST /api/v1/bank/parse?company_id=") + kMemoryCompany +
               " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + who +
               "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
               "content-length: 200000000\r\n\r\n--grens\r\ncontent-disposition: form-data; "
               "name=\"file\"; filename=\"groot.csv\"\r\ncontent-type: text/csv\r\n\r\n";
           if (c.fd >= 0) (void)::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
           uploads.push_back(c);
         }
         const int bundle = connect_nonblocking(port);
         const std::string ask =
             std::string("GET /api/v1/exports/accountant?year=2025&company_id=") + kMemoryCompany +
             " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + readers[0] + "\r\n\r\n";
         if (bundle >= 0) (void)::send(bundle, ask.data(), ask.size(), MSG_NOSIGNAL);
         const std::string filler(64 * 1024, 'x');
         std::map<std::string, std::uint64_t> before;
         bool spooled = false, building = false;
         const auto until = Clock::now() + std::chrono::seconds(30);
         while (Clock::now() < until) {
           for (BodyConn& c : uploads) {
             if (c.fd < 0 || c.sent >= 32u * 1024 * 1024) continue;
             const ssize_t w = ::send(c.fd, filler.data(), filler.size(), MSG_NOSIGNAL);
             if (w > 0) c.sent += static_cast<std::size_t>(w);
           }
           before = folder_entries(temp_dir);
           spooled = building = false;
           std::uint64_t spooled_bytes = 0;
           for (const auto& [name, bytes] : before) {
             if (name.starts_with("tallvane_body_")) {
               spooled = true;
               spooled_bytes += bytes;
             } else {
               building = true;
             }
           }
           const bool all_sent = std::all_of(uploads.begin(), uploads.end(), [](const BodyConn& c) {
             return c.fd < 0 || c.sent >= 32u * 1024 * 1024;
           });
           if (spooled && building && all_sent && spooled_bytes >= 64u * 1024 * 1024) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         std::uint64_t before_bytes = 0;
         for (const auto& [name, bytes] : before) before_bytes += bytes;
         ::kill(server->pid, SIGKILL);
         int status = 0;
         ::waitpid(server->pid, &status, 0);
         for (BodyConn& c : uploads) {
           if (c.fd >= 0) ::close(c.fd);
         }
         if (bundle >= 0) ::close(bundle);
         auto started = bench::start_server_process(*program, db_file);
         if (!started) {
           bench::report_goal("kill -9: the server started again", "started", "not started", false);
           std::exit(1);
         }
         *server = *started;
         port = server->port;
         server_pid = server->pid;
         std::this_thread::sleep_for(std::chrono::seconds(10));
         int left = 0;
         std::uint64_t left_bytes = 0;
         const auto after = folder_entries(temp_dir);
         for (const auto& [name, bytes] : after) {
           if (before.count(name) != 0) {
             ++left;
             left_bytes += bytes;
           }
         }
         bench::report_goal("kill -9: what the killed server left, 10 s after a start", "0",
                            std::to_string(left) + " of " + std::to_string(before.size()) +
                                " entries (" + std::to_string(left_bytes >> 20) + " MiB)",
                            left == 0);
         return "killed holding " + std::to_string(before.size()) + " entries (" +
                std::to_string(before_bytes >> 20) + " MiB; spooled bodies " +
                (spooled ? "yes" : "no") + ", a build's folder " + (building ? "yes" : "no") +
                "); 10 s after the start the folder holds " + std::to_string(after.size());
       },
       true},
  };

  // The annual report's sections and their accounts, so that its PDF is built.
  {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    const httplib::Headers admin = {{"x-session-id", callers.admin}};
    auto applied =
        client.Post(std::string("/api/v1/annual-report/apply-template?legal_form=bv&company_id=") +
                        kMemoryCompany,
                    admin, "", "application/json");
    auto assigned =
        client.Post("/api/v1/annual-report/auto-assign-mappings", admin,
                    std::string("{\"company_id\":\"") + kMemoryCompany + "\"}", "application/json");
    std::printf("annual report sections: %d, accounts assigned: %d\n",
                applied ? applied->status : 0, assigned ? assigned->status : 0);
  }
  std::string saved_report;
  if (per_route) {
    // A saved custom report on the dashboard, for the routes that run one.
    httplib::Client client("127.0.0.1", port);
    auto created = client.Post(
        std::string("/api/v1/custom-reports/create?company_id=") + kMemoryCompany,
        {{"x-session-id", callers.admin}},
        R"({"name":"Per maand","pinned_dashboard":true,"config":{"rows":{"type":"account"},)"
        R"("columns":{"type":"period","granularity":"month"},"measure":"debit_minus_credit",)"
        R"("filter":{"date_range":{"from":"2025-01-01","to":"2025-12-31"}}}})",
        "application/json");
    const std::string body = created ? created->body : std::string();
    const std::size_t at = body.find("\"id\":\"");
    if (!created || created->status != 200 || at == std::string::npos) {
      std::fprintf(stderr, "the custom report was not created: %d %s\n",
                   created ? created->status : 0, body.substr(0, 200).c_str());
      return 1;
    }
    saved_report = body.substr(at + 6, body.find('"', at + 6) - (at + 6));
  }
  {
    std::atomic<bool> stop{false};
    std::thread warm([&] { (void)bench::ask_me_until(port, callers.colleague, stop); });
    // The other person has been signed in a while: the server has seen his session.
    (void)request_from(kPersonAddress, port, "GET", "/api/v1/auth/me",
                       "x-session-id: " + person_token + "\r\n", "");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    warm.join();
  }
  if (per_route) {
    measure_routes(port, server->pid, callers.admin, lines, saved_report, only_routes);
  }
  int turn = 0;
  for (const Load& load : loads) {
    if (per_route ? only.count(load.name) == 0 : !only.empty() && only.count(load.name) == 0) {
      continue;
    }
    const auto started = Clock::now();
    const std::string restart_saw = load.restarts ? load.run() : std::string();
    const pid_t pid = server_pid.load();
    const double idle = bench::process_memory(pid).resident_mib;
    const double idle_temp = static_cast<double>(temp_bytes(pid, temp_dir)) / (1024.0 * 1024.0);
    const bool peak_reset = bench::reset_peak_memory(pid);
    std::atomic<bool> stop{false};
    std::atomic<double> sampled_peak{idle};
    std::atomic<double> temp_peak{idle_temp};
    // The files at the temporary peak: how many, and the largest (MiB).
    std::atomic<int> peak_files{0};
    std::atomic<double> peak_largest{0};
    std::atomic<int> threads_peak{thread_count(pid)};
    bench::MeLoop during;
    std::thread me([&] { during = bench::ask_me_until(port, callers.colleague, stop); });
    std::thread sampler([&] {
      while (!stop.load()) {
        const double now = bench::process_memory(pid).resident_mib;
        if (now > sampled_peak.load()) sampled_peak = now;
        std::vector<std::uint64_t> sizes;
        const double temp =
            static_cast<double>(temp_bytes(pid, temp_dir, &sizes)) / (1024.0 * 1024.0);
        if (temp > temp_peak.load()) {
          temp_peak = temp;
          peak_files = static_cast<int>(sizes.size());
          peak_largest = sizes.empty() ? 0.0
                                       : static_cast<double>(*std::max_element(
                                             sizes.begin(), sizes.end())) /
                                             (1024.0 * 1024.0);
        }
        threads_peak = std::max(threads_peak.load(), thread_count(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Another person's quick report, asked a few seconds into the load, and
    // another's booking, sign-in and upload. A refusal that names a
    // Retry-After is asked again after it, as a client does (a statement
    // being stored is a long write of the company, which its reads wait
    // out), within half a minute; the first refusal is reported beside the
    // answer.
    std::atomic<int> report_status{0};
    std::string report_refusal;
    std::thread report([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      const auto asked_until = Clock::now() + std::chrono::seconds(30);
      for (;;) {
        auto answer = client.Get(std::string("/api/v1/recap?company_id=") + kMemoryCompany,
                                 {{"x-session-id", callers.colleague}});
        report_status = answer ? answer->status : 0;
        if (!answer || answer->status == 200) break;
        if (report_refusal.empty()) report_refusal = answer->body.substr(0, 160);
        const std::string retry = answer->get_header_value("retry-after");
        if (retry.empty()) break;
        const auto wait = std::chrono::seconds(std::clamp(std::atoi(retry.c_str()), 1, 10));
        if (Clock::now() + wait > asked_until) break;
        std::this_thread::sleep_for(wait);
      }
    });
    PersonWork work;
    std::thread works([&, turn] {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      work = person_works(port, person_token, person, turn);
    });
    ++turn;
    // A restarting load has ended its work: the started server is watched
    // while the others' work is answered.
    const std::string saw =
        load.restarts ? (std::this_thread::sleep_for(std::chrono::seconds(10)), restart_saw)
                      : load.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    report.join();
    works.join();
    stop = true;
    me.join();
    sampler.join();
    const bench::ProcessMemory at_end = bench::process_memory(pid);
    const double peak = std::max(sampled_peak.load(), peak_reset ? at_end.peak_mib : 0.0);
    std::this_thread::sleep_for(kSettle);
    const double settled = bench::process_memory(pid).resident_mib;
    const double settled_temp = static_cast<double>(temp_bytes(pid, temp_dir)) / (1024.0 * 1024.0);
    const double p99 = bench::percentile_of(during.ms, 0.99);
    std::printf(
        "%s for %.1f s: %s; memory idle %.0f MiB, peak %.0f (+%.0f), 10 s after %.0f (+%.0f); "
        "temp idle %.0f MiB, peak %.0f (+%.0f; %d files, the largest %.0f MiB), 10 s after %.0f "
        "(+%.0f); threads peak %d; "
        "auth/me %zu answered, %d failed, p99 %.1f ms; the colleague's recap %d; another "
        "person's %s\n",
        load.name.c_str(), seconds, saw.c_str(), idle, peak, peak - idle, settled, settled - idle,
        idle_temp, temp_peak.load(), temp_peak.load() - idle_temp, peak_files.load(),
        peak_largest.load(), settled_temp,
        settled_temp - idle_temp, threads_peak.load(), during.ms.size(), during.failed, p99,
        report_status.load(), work.text().c_str());
    bench::goal_at_most(load.name + ": peak memory over idle", peak - idle, kPeakAllowanceMib, 0,
                        " MiB", true);
    bench::goal_at_most(load.name + ": memory 10 s after, over idle", settled - idle,
                        kSettledAllowanceMib, 0, " MiB", true);
    // The files being downloaded and built are bounded in all at 1 GiB
    // (api::kDownloadBytesAtOnce) beside each person's only file.
    bench::goal_at_most(load.name + ": peak temp bytes over idle", temp_peak.load() - idle_temp,
                        load.temp_allowance_mib, 0, " MiB", true);
    bench::goal_at_most(load.name + ": temp bytes 10 s after, over idle", settled_temp - idle_temp,
                        kSettledAllowanceMib, 0, " MiB", true);
    bench::goal_at_most(load.name + ": the server's threads at their peak", threads_peak.load(),
                        kThreadBound, 0, "", true);
    bench::report_goal(
        load.name + ": another person's report", "200",
        std::to_string(report_status.load()) +
            (report_refusal.empty() ? "" : " (first refused: " + report_refusal + ")"),
        report_status.load() == 200);
    bench::report_goal(load.name + ": another person's booking, sign-in and upload", "all 2xx",
                       work.text(), work.all_2xx());
    bench::report_goal(
        load.name + ": another user's auth/me", "failed 0",
        "failed " + std::to_string(during.failed) + ", p99 " + bench::goal_figure(p99, 1, " ms"),
        during.failed == 0);
    bench::goal_at_most(load.name + ": another user's auth/me p99", p99, kMeP99Ms, 1, " ms", true);
  }
  const auto stop_started = Clock::now();
  bench::stop_server_process(*server);
  std::printf("SIGTERM to exit: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - stop_started).count());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
