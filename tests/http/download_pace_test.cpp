// A download of a finished file is held to a pace on what its client took,
// not on what the kernel accepted: a reader slower than the line but above
// the stated pace gets the whole file, however full the socket's queue; one
// below it is cut, and sees the cut (a reset before the announced length).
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

#include "http/server.hpp"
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

}  // namespace
}  // namespace tallvane::http
