// HTTP/2 frames that cost the server far more than their bytes: a header
// block of a few KiB that names one large table entry thousands of times
// ends its connection as soon as it is well past the header limit (the rest
// is not decoded), the address's new HTTP/2 connections are then told to
// calm down at once for a while, and a flood of SETTINGS frames ends its
// connection. The frames are written by hand, as an attacker would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::RawClient;
using testing::TestServer;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads one frame (after the server's preface SETTINGS has been read as a
// frame too); nullopt at the end of the connection or after 20 s of silence.
std::optional<Frame> read_frame(int fd, std::string& buffer) {
  auto fill = [&](std::size_t n) {
    while (buffer.size() < n) {
      char tmp[16384];
      const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buffer.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  };
  if (!fill(9)) return std::nullopt;
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
  const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
  if (!fill(9 + length)) return std::nullopt;
  Frame f;
  f.type = u(3);
  f.flags = u(4);
  f.stream = ((std::uint32_t{u(5)} & 0x7f) << 24) | (std::uint32_t{u(6)} << 16) |
             (std::uint32_t{u(7)} << 8) | u(8);
  f.payload = buffer.substr(9, length);
  buffer.erase(0, 9 + length);
  return f;
}

void set_read_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Response answer_root(Request&) { return Response::text(200, "here"); }

// A blocking connection to 127.0.0.1:`port` from `source` (another loopback
// address: another client); -1 when it fails.
int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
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

// Sends a connection preface and a GET of / on `fd`; what the server sent
// back until it answered stream 1 or ended: whether it answered, and the
// GOAWAY's error code if one came.
struct H2Outcome {
  bool answered = false;
  std::optional<std::uint32_t> goaway;
};
H2Outcome ask_root_over_h2(int fd) {
  set_read_timeout(fd, 10);
  const std::string out =
      std::string(testing::kH2ClientPreface) + testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "") +
      testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                        testing::kH2GetRoot);
  H2Outcome outcome;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return outcome;
  }
  std::string buffer;
  while (auto f = read_frame(fd, buffer)) {
    if (f->type == NGHTTP2_HEADERS && f->stream == 1) {
      outcome.answered = true;
      break;
    }
    if (f->type == NGHTTP2_GOAWAY && f->payload.size() >= 8) {
      const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(f->payload[i]); };
      outcome.goaway = (std::uint32_t{u(4)} << 24) | (std::uint32_t{u(5)} << 16) |
                       (std::uint32_t{u(6)} << 8) | u(7);
    }
  }
  return outcome;
}

// Sends one amplified block on a new connection from `source` and waits
// for the server to end it.
void send_amplified_block(const char* source, std::uint16_t port) {
  const int fd = connect_from(source, port);
  ASSERT_GE(fd, 0);
  set_read_timeout(fd, 10);
  const std::string out =
      std::string(testing::kH2ClientPreface) + testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "") +
      testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                        testing::h2_amplified_header_block(true));
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string buffer;
  while (read_frame(fd, buffer)) {
  }
  ::close(fd);
}

TEST(Http2HeaderBlock, AnAmplifiedBlockEndsItsConnectionBeforeItIsDecodedFurther) {
  TestServer srv(&answer_root);
  {
    RawClient client(srv.port());
    ASSERT_TRUE(client.connected());
    set_read_timeout(client.native_handle(), 20);
    // 120 such blocks decode to some 7 GB of fields; checking each of them
    // takes the I/O thread seconds, ending the connection at the first none.
    constexpr std::uint32_t kBlocks = 120;
    std::string out(testing::kH2ClientPreface);
    out += testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      out += testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                               2 * i + 1, testing::h2_amplified_header_block(i == 0));
    }
    const auto sent = std::chrono::steady_clock::now();
    // The server may close while this is still being written.
    (void)client.send(out);
    std::string buffer;
    std::size_t answered = 0;
    while (auto f = read_frame(client.native_handle(), buffer)) {
      if (f->type == NGHTTP2_HEADERS) ++answered;
    }
    const auto ended_after = std::chrono::steady_clock::now() - sent;
    // No stream of the connection was answered, and it ended at once (not
    // at the read's 20 s time-out).
    EXPECT_EQ(answered, 0u);
    EXPECT_LT(ended_after, std::chrono::seconds(1));
  }
  // Another client's connections are served as before.
  const int honest = connect_from("127.0.0.2", srv.port());
  ASSERT_GE(honest, 0);
  EXPECT_TRUE(ask_root_over_h2(honest).answered);
  ::close(honest);
}

// After an amplified block ended a connection, the same address's new
// HTTP/2 connections are told to calm down at once, no stream of theirs
// taken, for the back-off; its HTTP/1.1 requests and other addresses'
// HTTP/2 are answered meanwhile, and once the back-off has passed its
// HTTP/2 is answered again.
TEST(Http2HeaderBlock, AnAddressThatSentAnAmplifiedBlockIsToldToCalmDownForAWhile) {
  ServerOptions options;
  options.header_flood_backoff = std::chrono::milliseconds(1500);
  TestServer srv(&answer_root, options);
  send_amplified_block("127.0.0.3", srv.port());
  const auto ended = std::chrono::steady_clock::now();

  struct Case {
    const char* source;
    bool answered;
  };
  for (const Case& c : {Case{"127.0.0.3", false}, Case{"127.0.0.4", true}}) {
    const int fd = connect_from(c.source, srv.port());
    ASSERT_GE(fd, 0);
    const H2Outcome outcome = ask_root_over_h2(fd);
    ::close(fd);
    EXPECT_EQ(outcome.answered, c.answered) << c.source;
    if (!c.answered) {
      ASSERT_TRUE(outcome.goaway.has_value()) << c.source;
      EXPECT_EQ(*outcome.goaway, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    }
  }
  {
    const int fd = connect_from("127.0.0.3", srv.port());
    ASSERT_GE(fd, 0);
    set_read_timeout(fd, 10);
    const std::string get = "GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string answer;
    char tmp[4096];
    for (ssize_t got = 0; (got = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) answer.append(tmp, got);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  ASSERT_LT(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(1500))
      << "too slow a machine to see the back-off";
  std::this_thread::sleep_until(ended + std::chrono::milliseconds(1700));
  const int fd = connect_from("127.0.0.3", srv.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ask_root_over_h2(fd).answered);
  ::close(fd);
}

// An address in its back-off gets no HTTP/2 session through an h2c upgrade
// either: its upgrade request is answered over HTTP/1.1, while another
// address's is switched to HTTP/2.
TEST(Http2HeaderBlock, AnAddressInItsBackOffIsNotUpgradedToHttp2) {
  ServerOptions options;
  options.header_flood_backoff = std::chrono::milliseconds(1500);
  TestServer srv(&answer_root, options);
  send_amplified_block("127.0.0.5", srv.port());
  const auto ended = std::chrono::steady_clock::now();
  struct Case {
    const char* source;
    const char* status_line;
  };
  for (const Case& c : {Case{"127.0.0.5", "HTTP/1.1 200"}, Case{"127.0.0.6", "HTTP/1.1 101"}}) {
    const int fd = connect_from(c.source, srv.port());
    ASSERT_GE(fd, 0);
    set_read_timeout(fd, 10);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nhost: x\r\nconnection: Upgrade, HTTP2-Settings\r\nupgrade: h2c\r\n"
        "http2-settings: AAMAAABkAAQAAP__\r\n\r\n";
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(upgrade.size()));
    std::string answer;
    char tmp[4096];
    for (ssize_t got = 0; answer.find("\r\n") == std::string::npos &&
                          (got = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) {
      answer.append(tmp, got);
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.source << ": " << answer.substr(0, 200);
  }
  ASSERT_LT(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(1500))
      << "too slow a machine to see the back-off";
}

TEST(Http2HeaderBlock, ASettingsFloodIsToldToCalmDown) {
  TestServer srv(&answer_root);
  RawClient client(srv.port());
  ASSERT_TRUE(client.connected());
  set_read_timeout(client.native_handle(), 10);
  std::string out(testing::kH2ClientPreface);
  // Three times the burst allowed, in one read: fewer than the library's own
  // bound on unsent acknowledgements.
  for (int i = 0; i < 300; ++i) out += testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
  ASSERT_TRUE(client.send(out));
  std::string buffer;
  std::optional<std::uint32_t> goaway;
  while (auto f = read_frame(client.native_handle(), buffer)) {
    if (f->type == NGHTTP2_GOAWAY && f->payload.size() >= 8) {
      const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(f->payload[i]); };
      goaway = (std::uint32_t{u(4)} << 24) | (std::uint32_t{u(5)} << 16) |
               (std::uint32_t{u(6)} << 8) | u(7);
      break;
    }
  }
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(*goaway, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

}  // namespace
}  // namespace tallvane::http
