#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace tallvane::testing {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A connected socket with read and write limits of `seconds`, or -1.
int connect_loopback(std::uint16_t port, std::chrono::seconds seconds = std::chrono::seconds(10)) {
  // Close-on-exec keeps a program started by the test from inheriting the socket and holding the
  // connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The limit covers each single call, not the whole exchange: with 10 seconds, a peer sending one
  // byte every 9 seconds is never timed out. Zero means no limit at all.
  timeval limit{static_cast<time_t>(seconds.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here; otherwise SIGPIPE could end
    // the test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part: if 60 of 100 bytes went out, the next round sends the remaining 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// End of stream, time-out and error all end the read alike, and what came so far is returned. The
// size is checked before each recv, so the result can pass max_bytes: with 10000, two full reads
// give 16384.
std::string read_until(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[8192];
  while (out.size() < max_bytes) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// For "5\r\nhello\r\n0\r\n\r\n" the first round appends "hello" and the second stops at size 0. A
// chunk that is cut short is dropped, and the chunks before it are kept.
std::string decode_chunked(std::string_view in) {
  std::string out;
  for (;;) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return out;
    // Parsing stops at the first non-hex character, so a chunk extension after ";" is ignored. A
    // line without a number gives 0 and ends the decoding.
    const std::size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0 || in.size() < size) return out;
    out.append(in.substr(0, size));
    // Skips the data and its line end; the min covers input that stops right after the data.
    in.remove_prefix(std::min(in.size(), size + 2));
  }
}

}  // namespace

// Stored names are already lower case, so only the wanted one is converted. Of repeated headers
// the first wins.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == wanted) return v;
  }
  return std::nullopt;
}

HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body, std::chrono::seconds read_limit) {
  HttpAnswer answer;
  const int fd = connect_loopback(port, read_limit);
  if (fd < 0) return answer;
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "host: 127.0.0.1:" + std::to_string(port) + "\r\nconnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  // An empty POST or PUT still states "content-length: 0", so the server needn't guess whether a
  // body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  const bool sent = send_all(fd, request);
  const std::string raw = sent ? read_until(fd, 64 * 1024 * 1024) : std::string();
  ::close(fd);

  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return answer;
  std::string_view head(raw.data(), head_end);
  const std::size_t first_eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_eol);
  // "HTTP/1.1 " is nine characters long, so the three digits of the code start at offset 9.
  answer.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  // A head with only a status line has no line end left; it is emptied here, as npos + 2 would
  // wrap round to 1.
  head.remove_prefix(first_eol == std::string_view::npos ? head.size() : first_eol + 2);
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    // The last header line has no line end, because head stops just before the blank line.
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  const std::string_view rest = std::string_view(raw).substr(head_end + 4);
  const auto encoding = answer.header("transfer-encoding");
  // Without chunking the body is whatever arrived before the close; it isn't compared with
  // content-length.
  answer.body = encoding && lower(*encoding) == "chunked" ? decode_chunked(rest) : std::string(rest);
  return answer;
}

bool wait_for_port(std::uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Checked after the attempt, so even a limit of zero tries the port once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The bytes go out exactly as given, with no "connection: close" added. If the peer keeps the
// connection open, the read ends at max_bytes or after 10 seconds of silence.
std::string exchange_raw(std::uint16_t port, std::string_view bytes, std::size_t max_bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string out = send_all(fd, bytes) ? read_until(fd, max_bytes) : std::string();
  ::close(fd);
  return out;
}

}  // namespace tallvane::testing
