// HTTP/2 frames that cost the server far more than their bytes: a header
// block of a few KiB that names one large table entry thousands of times
// ends its connection as soon as it is well past the header limit (the rest
// is not decoded), the address's new HTTP/2 connections then start a little
// later for a while, none refused, and a flood of SETTINGS frames ends its
// connection. The frames are written by hand, as an attacker would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// One client sending amplified blocks again and again from an address
// shared with others (an office behind one NAT): each of its connections is
// ended, and every fresh HTTP/2 connection of the twelve others on that
// address meanwhile is answered, none told to go away.
TEST(Http2HeaderBlock, AnAmplifiedBlocksAddressHasItsOtherClientsNewConnectionsAnswered) {
  ServerOptions options;
  options.io_threads = 2;
  TestServer srv(&answer_root, options);
  constexpr int kHonest = 12;
  constexpr int kConnectionsEach = 4;
  std::atomic<int> honest_done{0};
  std::atomic<int> offences{0};
  std::thread offender([&] {
    // Bounded: it stops once the others are done, or after 60 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (honest_done.load() < kHonest && std::chrono::steady_clock::now() < until) {
      send_amplified_block("127.0.0.3", srv.port());
      ++offences;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The others start once the address has offended.
  const auto first_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (offences.load() == 0 && std::chrono::steady_clock::now() < first_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atomic<int> answered{0};
  std::atomic<int> told_to_go{0};
  std::vector<std::thread> honest;
  for (int person = 0; person < kHonest; ++person) {
    honest.emplace_back([&] {
      for (int i = 0; i < kConnectionsEach; ++i) {
        const int fd = connect_from("127.0.0.3", srv.port());
        if (fd < 0) continue;
        const H2Outcome outcome = ask_root_over_h2(fd);
        ::close(fd);
        if (outcome.answered) ++answered;
        if (outcome.goaway) ++told_to_go;
      }
      ++honest_done;
    });
  }
  for (std::thread& t : honest) t.join();
  const int offended_meanwhile = offences.load();
  offender.join();
  EXPECT_GE(offended_meanwhile, 2);
  EXPECT_EQ(answered.load(), kHonest * kConnectionsEach);
  EXPECT_EQ(told_to_go.load(), 0);
}

// While its address is in its back-off, an HTTP/1.1 connection of it is
// served on an I/O thread like any other: one whose answer is held up in its
// file's read does not keep the server from accepting and answering another
// connection.
TEST(Http2HeaderBlock, AnHttp1ConnectionOfAnAddressInItsBackOffLeavesTheOthersServed) {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  bool holding = false;
  auto app = [&](Request& req) {
    if (req.path != "/held") return answer_root(req);
    Response r;
    r.status = 200;
    r.stream_reads_file = true;
    r.stream_length = 8;
    auto calls = std::make_shared<int>(0);
    r.stream = [&, calls]() -> std::optional<std::string> {
      if ((*calls)++ == 0) return std::string("abcd");
      std::unique_lock lock(mu);
      holding = true;
      changed.notify_all();
      // Bounded: held until released, or 8 s.
      changed.wait_for(lock, std::chrono::seconds(8), [&] { return released; });
      holding = false;
      return std::string("efgh");
    };
    return r;
  };
  ServerOptions options;
  options.io_threads = 4;
  options.header_flood_backoff = std::chrono::seconds(30);
  TestServer srv(app, options);
  send_amplified_block("127.0.0.7", srv.port());

  const int held = connect_from("127.0.0.7", srv.port());
  ASSERT_GE(held, 0);
  const std::string get_held = "GET /held HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  ASSERT_EQ(::send(held, get_held.data(), get_held.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get_held.size()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }
  const int other = connect_from("127.0.0.8", srv.port());
  ASSERT_GE(other, 0);
  set_read_timeout(other, 20);
  const std::string get = "GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  ASSERT_EQ(::send(other, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string answer;
  char tmp[4096];
  for (ssize_t got = 0; answer.find("here") == std::string::npos &&
                        (got = ::recv(other, tmp, sizeof tmp, 0)) > 0;) {
    answer.append(tmp, got);
  }
  bool still_holding = false;
  {
    std::lock_guard lock(mu);
    still_holding = holding;
    released = true;
  }
  changed.notify_all();
  ::close(other);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // Answered while the held answer was still held, not after it.
  EXPECT_TRUE(still_holding);
  set_read_timeout(held, 10);
  std::string rest;
  for (ssize_t got = 0; (got = ::recv(held, tmp, sizeof tmp, 0)) > 0;) rest.append(tmp, got);
  ::close(held);
  EXPECT_TRUE(rest.ends_with("abcdefgh")) << rest;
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
