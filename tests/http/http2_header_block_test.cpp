// HTTP/2 frames that cost the server far more than their bytes: a header
// block of a few KiB that names one large table entry thousands of times
// ends its connection as soon as it is well past the header limit (the rest
// is not decoded), and a flood of SETTINGS frames ends its connection. The
// frames are written by hand, as an attacker would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
  // Other connections are served as before.
  RawClient honest(srv.port());
  set_read_timeout(honest.native_handle(), 10);
  ASSERT_TRUE(honest.send(
      std::string(testing::kH2ClientPreface) + testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "") +
      testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                        testing::kH2GetRoot)));
  std::string buffer;
  bool answered = false;
  while (auto f = read_frame(honest.native_handle(), buffer)) {
    if (f->type == NGHTTP2_HEADERS && f->stream == 1) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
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
