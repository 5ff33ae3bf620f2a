// tallvane::testing::http_request — a tiny blocking HTTP/1.1 client for tests
// against a real server on 127.0.0.1: one request per connection
// ("connection: close"), the answer read to the end of the connection, a
// chunked body decoded. Reads give up after 10 seconds (or `read_limit`). Safe from any thread
// (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallvane::testing {

struct HttpAnswer {
  int status = 0;  // 0 when no answer arrived
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;  // as sent (still compressed when content-encoding says so)

  std::optional<std::string> header(std::string_view name) const;
};

HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {},
                        std::chrono::seconds read_limit = std::chrono::seconds(10));

// Polls until something accepts connections on 127.0.0.1:port (true) or the
// limit passes (false).
bool wait_for_port(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(30));

// Sends raw bytes to 127.0.0.1:port and returns what arrives within `max_bytes`
// or until the peer closes or 10 seconds pass (for protocol-level checks).
std::string exchange_raw(std::uint16_t port, std::string_view bytes, std::size_t max_bytes);

}  // namespace tallvane::testing
