#pragma once

// Callers filling the heavy line and another person's quick report beside
// them, through the real server: what heavy_roads_bench and
// memory_roads_bench both drive. For the benchmarks that link cpp-httplib.
//   flood_until           connections of given callers each asking one heavy
//                         read again as soon as it is answered (a refusal
//                         after 100 ms), until a moment;
//   ask_quick_report_until another person's trial balance every 300 ms.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallvane::bench {

// The year of insert_million_line_company's bookings.
inline constexpr int kMillionLineYear = 2025;

// The heavy places' wait bound: a read still waiting then is refused.
inline constexpr double kHeavyWaitBoundMs = 10000.0;

// A value at fraction `p` of the sorted values (0 when there are none).
inline double percentile_of(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Another person's trial balance of `fiscal_year` (the year of the company's
// bookings: today's may be empty), every 300 ms until `until`: the times of
// those answered 200, how many were asked, the first other answer.
struct QuickReports {
  std::vector<double> ms;
  int asked = 0;
  std::string first_other;
};
inline QuickReports ask_quick_report_until(std::uint16_t port, const std::string& token,
                                           const std::string& company, int fiscal_year,
                                           std::chrono::steady_clock::time_point until) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(60, 0);
  const httplib::Headers headers = {{"x-session-id", token}};
  const std::string target =
      "/api/v1/reports/trial-balance?fiscal_year=" + std::to_string(fiscal_year) +
      "&company_id=" + company;
  QuickReports out;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Get(target, headers);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++out.asked;
    if (answer && answer->status == 200) {
      out.ms.push_back(ms);
    } else if (out.first_other.empty()) {
      out.first_other = answer ? std::to_string(answer->status) + " " + answer->body.substr(0, 200)
                               : std::string("no answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return out;
}

// One kind of heavy request of a flood: `connections` connections, the
// i-th asking as callers[i % callers.size()].
struct FloodKind {
  std::string name;
  std::string method;  // "GET" or "HEAD"
  std::string target;
  std::vector<httplib::Headers> callers;
  int connections = 0;
};

// What the requests of one kind got: answers by status, and those that were
// neither a 200 nor a refusal (503, 429) with retry-after.
struct KindAnswers {
  std::map<int, int> by_status;  // 0: no answer
  int odd = 0;
  std::string first_odd;
  double worst_ms = 0;
};

// Every kind's connections at once, each asking again as soon as it is
// answered (after a refusal, 100 ms later), until `until`; per kind what it
// got.
inline std::vector<KindAnswers> flood_until(std::uint16_t port, const std::vector<FloodKind>& kinds,
                                            std::chrono::steady_clock::time_point until) {
  std::mutex mu;
  std::vector<KindAnswers> answers(kinds.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (int i = 0; i < kinds[k].connections; ++i) {
      threads.emplace_back([&, k, i] {
        const FloodKind& kind = kinds[k];
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(180, 0);
        const httplib::Headers& headers =
            kind.callers[static_cast<std::size_t>(i) % kind.callers.size()];
        KindAnswers mine;
        while (std::chrono::steady_clock::now() < until) {
          const auto start = std::chrono::steady_clock::now();
          auto answer = kind.method == "HEAD" ? client.Head(kind.target, headers)
                                              : client.Get(kind.target, headers);
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          mine.worst_ms = std::max(mine.worst_ms, ms);
          const int status = answer ? answer->status : 0;
          ++mine.by_status[status];
          const bool refused =
              (status == 503 || status == 429) && answer->has_header("retry-after");
          if (status != 200 && !refused) {
            ++mine.odd;
            if (mine.first_odd.empty()) {
              mine.first_odd = answer ? std::to_string(status) + " " + answer->body.substr(0, 200)
                                      : std::string("no answer");
            }
          }
          if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard lock(mu);
        KindAnswers& all = answers[k];
        for (const auto& [s, n] : mine.by_status) all.by_status[s] += n;
        all.odd += mine.odd;
        all.worst_ms = std::max(all.worst_ms, mine.worst_ms);
        if (all.first_odd.empty()) all.first_odd = mine.first_odd;
      });
    }
  }
  for (auto& t : threads) t.join();
  return answers;
}

// "N x 200, M x 503" of a kind's answers.
inline std::string kind_statuses_text(const KindAnswers& answers) {
  std::string out;
  for (const auto& [s, n] : answers.by_status) {
    out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " +
           (s == 0 ? std::string("no answer") : std::to_string(s));
  }
  return out;
}

}  // namespace tallvane::bench
