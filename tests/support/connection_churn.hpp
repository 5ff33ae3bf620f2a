// tallvane::testing::ConnectionChurn — traffic that makes a server's
// connections come and go at once: threads of short clients (one request per
// connection, no keep-alive) and a pool of slow heads (connections that send
// part of a request head and trickle the rest, never finishing it), the slow
// heads from several loopback addresses (127.0.0.2, 127.0.0.3, ...). Every
// read and connect has a time limit, so a server that stops answering shows
// as `hung` instead of hanging the test; after the first hang every client
// thread ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallvane::testing {

struct ChurnOptions {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::size_t client_threads = 8;
  std::size_t requests_per_thread = 200;
  // What each short client sends whole; it asks to close after the answer.
  std::string request = "GET / HTTP/1.1\r\nhost: churn\r\nconnection: close\r\n\r\n";
  std::size_t slow_heads = 200;
  std::size_t source_addresses = 50;
  // How long a client waits for the server to answer or close.
  std::chrono::milliseconds patience{std::chrono::seconds(10)};
};

struct ChurnResult {
  std::size_t answered = 0;  // a status line came back
  std::size_t refused = 0;   // refused or closed without an answer
  std::size_t hung = 0;      // neither within the patience
  std::size_t slow_heads_opened = 0;
  std::map<int, std::size_t> statuses;  // of the answered
};

// One short connection from 127.0.0.1 (or `source`): sends `request` and reads
// the status line. The status; 0 when refused or closed without an answer;
// -1 when nothing came within `patience`.
int one_request(std::uint16_t port, std::string_view request, std::chrono::milliseconds patience,
                const char* source = nullptr);

class ConnectionChurn {
 public:
  explicit ConnectionChurn(ChurnOptions options);  // starts at once
  ~ConnectionChurn();
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  // Requests done so far (any outcome).
  std::size_t done() const { return done_.load(); }
  // Waits until every client thread did its requests (or stopped after a
  // hang), closes the slow heads and returns what came back.
  ChurnResult finish();

 private:
  void client();
  void slow_heads();

  ChurnOptions options_;
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> clients_done_{false};
  std::atomic<bool> hung_{false};
  std::mutex mutex_;
  ChurnResult result_;
  std::vector<std::thread> clients_;
  std::thread slow_;
  bool finished_ = false;
};

}  // namespace tallvane::testing
