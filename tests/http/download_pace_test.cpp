// A download of a finished file is held to a pace on what its client took,
// not on what the kernel accepted: a reader slower than the line but above
// the stated pace gets the whole file, however full the socket's queue; one
// below it is cut, and sees the cut (HTTP/1.1: a reset before the announced
// length; HTTP/2: its stream reset).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::TestServer;

constexpr std::uint64_t kFileBytes = 6 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// A finished file's answer, as the export routes give it: pulled on the I/O
// thread, with its length announced.
Response file_answer(Request&) {
  Response r;
  r.status = 200;
  auto left = std::make_shared<std::uint64_t>(kFileBytes);
  r.stream = [left]() -> std::optional<std::string> {
    if (*left == 0) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kChunk));
    *left -= n;
    return std::string(n, 'f');
  };
  r.stream_length = kFileBytes;
  r.stream_reads_file = true;
  return r;
}

ServerOptions paced_options() {
  ServerOptions opt;
  // 64 KiB in 250 ms: about 256 KiB a second.
  opt.download_stall = std::chrono::milliseconds(250);
  return opt;
}

// A client socket with a small receive buffer, so the server's send queue
// holds most of what is not read yet.
int connect_small_window(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int window = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval tv{};
  tv.tv_sec = 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

struct Read {
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> announced;
  bool reset = false;  // the read ended in an error (a reset), not an end of file
};

// GET /file, then reads `per_step` bytes every `step` (at most); after
// `stop_after` body bytes it stops reading for `pause`.
Read download(std::uint16_t port, std::size_t per_step, std::chrono::milliseconds step,
              std::uint64_t stop_after = UINT64_MAX,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Read out;
  const int fd = connect_small_window(port);
  if (fd < 0) return out;
  const std::string ask = "GET /file HTTP/1.1\r\nhost: x\r\n\r\n";
  if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    ::close(fd);
    return out;
  }
  std::string head;
  std::string buf(per_step, '\0');
  bool paused = false;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t got_now = 0;
    while (got_now < per_step) {
      const ssize_t n = ::recv(fd, buf.data(), per_step - got_now, 0);
      if (n == 0) {
        ::close(fd);
        return out;
      }
      if (n < 0) {
        out.reset = true;
        ::close(fd);
        return out;
      }
      got_now += static_cast<std::size_t>(n);
      std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
      if (!out.announced) {
        head.append(bytes);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::size_t cl = head.find("content-length: ");
        out.announced = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
        out.body_bytes = head.size() - end - 4;
      } else {
        out.body_bytes += bytes.size();
      }
      if (out.body_bytes >= *out.announced) {
        ::close(fd);
        return out;
      }
    }
    if (!paused && out.body_bytes >= stop_after) {
      paused = true;
      std::this_thread::sleep_for(pause);
    }
    std::this_thread::sleep_until(started + step);
  }
}

TEST(DownloadPace, AnHonestSlowReaderGetsTheWholeFile) {
  TestServer srv(&file_answer, paced_options());
  // 128 KiB every 100 ms: 1.25 MiB a second, well above the stated pace yet
  // far below the line's, so the server's socket queue stays full.
  const Read r = download(srv.port(), 128 * 1024, std::chrono::milliseconds(100));
  ASSERT_TRUE(r.announced.has_value());
  EXPECT_EQ(*r.announced, kFileBytes);
  EXPECT_EQ(r.body_bytes, kFileBytes);
  EXPECT_FALSE(r.reset);
}

TEST(DownloadPace, AReaderBelowThePaceIsCutAndSeesIt) {
  TestServer srv(&file_answer, paced_options());
  // Reads 1 MiB quickly, then stops for 3 s: far under 64 KiB in 250 ms.
  const Read r = download(srv.port(), 64 * 1024, std::chrono::milliseconds(5), 1024 * 1024,
                          std::chrono::seconds(3));
  ASSERT_TRUE(r.announced.has_value());
  EXPECT_LT(r.body_bytes, *r.announced);
  EXPECT_TRUE(r.reset) << "the cut looked like an end of file after " << r.body_bytes << " bytes";
}

// Over HTTP/2: GET /file on a connection with a small receive buffer, its
// stream's window opened for the whole file once its head came, so that only the pace
// of reading the socket holds the server back; reads about `per_step` bytes
// every `step` for `for_how_long` (or until the stream closed), then, for a
// reader still short, the rest as fast as it comes, to see how it ended.
struct H2Read {
  std::uint64_t body_bytes = 0;
  bool closed = false;
  std::uint32_t code = 0;  // the stream's RST_STREAM code, 0 when it ended whole
  bool connection_ended = false;  // the server closed the connection
};

H2Read download_h2(std::uint16_t port, std::size_t per_step, std::chrono::milliseconds step,
                   std::chrono::seconds for_how_long) {
  using Conn = testing::UnreadH2Connection;
  H2Read out;
  Conn conn(port, 32 * 1024);
  const std::int32_t id = conn.get("/file");
  if (id <= 0) return out;
  const auto closed = [&] { return conn.count(Conn::Event::Kind::closed) > 0; };
  // The window of a stream the server has opened: once its answer's head came.
  conn.pump_until([&] { return closed() || conn.count(Conn::Event::Kind::head) > 0; },
                  std::chrono::seconds(10));
  // More than the file: the end of the stream waits for an open window too.
  conn.open_window(id, static_cast<std::int32_t>(kFileBytes + kChunk));
  std::uint64_t allowed = 0;
  const auto until = std::chrono::steady_clock::now() + for_how_long;
  auto next = std::chrono::steady_clock::now();
  while (!closed() && !conn.ended() && std::chrono::steady_clock::now() < until) {
    allowed += per_step;
    conn.pump_until([&] { return closed() || conn.data_received() >= allowed; },
                    std::chrono::seconds(1));
    next += step;
    std::this_thread::sleep_until(next);
  }
  conn.pump_until(closed, std::chrono::seconds(30));
  out.body_bytes = conn.data_received();
  out.connection_ended = conn.ended();
  for (const auto& e : conn.events()) {
    if (e.kind == Conn::Event::Kind::closed && e.stream == id) {
      out.closed = true;
      out.code = e.code;
    }
  }
  return out;
}

TEST(DownloadPace, AnHonestSlowHttp2ReaderGetsTheWholeFile) {
  TestServer srv(&file_answer, paced_options());
  // 128 KiB every 100 ms, as over HTTP/1.1: the server's socket queue stays
  // full, and the stream's window never holds it back.
  const H2Read r = download_h2(srv.port(), 128 * 1024, std::chrono::milliseconds(100),
                               std::chrono::seconds(20));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.code, 0u) << "reset after " << r.body_bytes << " bytes";
  EXPECT_EQ(r.body_bytes, kFileBytes);
}

TEST(DownloadPace, AnHttp2ReaderBelowThePaceHasItsStreamReset) {
  TestServer srv(&file_answer, paced_options());
  // 8 KiB every 250 ms for 3 s: a steady reader, but far under 64 KiB in
  // 250 ms.
  const H2Read r =
      download_h2(srv.port(), 8 * 1024, std::chrono::milliseconds(250), std::chrono::seconds(3));
  EXPECT_LT(r.body_bytes, kFileBytes);
  // Its stream is reset; the server then closes the connection, whose every
  // answer stalled, and may do so before the reset could go out behind the
  // queue the client did not read: either way the client sees the file cut.
  EXPECT_TRUE((r.closed && r.code == static_cast<std::uint32_t>(NGHTTP2_CANCEL)) ||
              (!r.closed && r.connection_ended))
      << "closed " << r.closed << " with " << r.code << ", connection ended "
      << r.connection_ended;
}

}  // namespace
}  // namespace tallvane::http
