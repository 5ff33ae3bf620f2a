// HTTP/2 frames that cost the server far more than their bytes: a header
// block of a few KiB that names one large table entry thousands of times
// ends its stream as soon as it is past the header limit (the rest is not
// checked field by field), and a flood of SETTINGS frames ends its
// connection. The frames are written by hand, as an attacker would.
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

TEST(Http2HeaderBlock, AnAmplifiedBlockEndsItsStreamBeforeItIsDecodedFurther) {
  TestServer srv(&answer_root);
  RawClient client(srv.port());
  ASSERT_TRUE(client.connected());
  set_read_timeout(client.native_handle(), 20);
  // 120 such blocks decode to some 7 GB of fields; checking each of them
  // takes the I/O thread seconds, ending each at its limit a few microseconds.
  constexpr std::uint32_t kBlocks = 120;
  std::string out(testing::kH2ClientPreface);
  out += testing::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    out += testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                             2 * i + 1, testing::h2_amplified_header_block(i == 0));
  }
  const std::uint32_t honest = 2 * kBlocks + 1;
  out += testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                           honest, testing::kH2GetRoot);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(out));

  std::string buffer;
  std::size_t refused = 0;
  std::optional<std::chrono::steady_clock::duration> answered_after;
  while (!answered_after) {
    auto f = read_frame(client.native_handle(), buffer);
    ASSERT_TRUE(f) << "the connection ended or went silent";
    ASSERT_NE(f->type, NGHTTP2_GOAWAY);
    if (f->type == NGHTTP2_HEADERS && f->stream == honest) {
      answered_after = std::chrono::steady_clock::now() - sent;
    } else if (f->type == NGHTTP2_RST_STREAM && f->stream < honest) {
      ++refused;
    }
  }
  // Each amplified stream was ended (431, then reset) before the honest
  // request behind it was answered.
  EXPECT_GE(refused, kBlocks);
  EXPECT_LT(*answered_after, std::chrono::seconds(1));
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
