#pragma once

// Another user's auth/me asked every 5 ms over one keep-alive connection
// while a load runs: the latency a person beside the load sees. For the
// benchmarks that link cpp-httplib.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tallvane::bench {

struct MeLoop {
  std::vector<double> ms;  // the answered ones
  int failed = 0;          // not answered 200
};

inline MeLoop ask_me_until(std::uint16_t port, const std::string& token,
                           const std::atomic<bool>& stop) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(60, 0);
  const httplib::Headers headers = {{"x-session-id", token}};
  MeLoop out;
  while (!stop.load()) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Get("/api/v1/auth/me", headers);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer && answer->status == 200) {
      out.ms.push_back(ms);
    } else {
      ++out.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

}  // namespace tallvane::bench
