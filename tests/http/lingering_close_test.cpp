// An answer given before its request's body was read reaches a client that is
// still sending that body (no "expect: 100-continue"): the connection stops
// sending and discards what still comes, within a time and a byte bound,
// instead of closing with the body unread (a reset). A stop ends it at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http::lingering_test {
namespace {

using http::testing::RawClient;
using http::testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeLimit = 64 * 1024 * 1024;
// More than the socket buffers on both sides hold: the client is still
// sending when the answer comes.
constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

Response coded(int status, std::string_view key) {
  Response r = Response::json_text(
      status, R"({"error":"refused","error_key":")" + std::string(key) + R"(","error_params":{}})");
  if (status == 503) r.headers.set("retry-after", "5");
  return r;
}

// "/upload" (spooled) is refused by its admission, "/memory" by the memory
// its body would take, and "/small" takes at most 1 MiB.
class RefusingServer {
 public:
  explicit RefusingServer(ServerOptions opt = {}) {
    opt.default_body_limit = kLargeLimit;
    opt.body_limit = [](std::string_view, std::string_view path) -> std::size_t {
      if (path == "/upload") return 2 * kLargeLimit;
      return path == "/small" ? 1024 * 1024 : kLargeLimit;
    };
    opt.spool_body = [](std::string_view, std::string_view path) { return path == "/upload"; };
    opt.too_large = [](std::size_t) { return coded(413, "error.request.too_large"); };
    opt.admit_body = [](Request&) -> std::optional<Response> {
      return coded(503, "error.upload.busy");
    };
    opt.hold_body = [](const Request& head, std::uint64_t,
                       bool) -> std::expected<std::shared_ptr<void>, Response> {
      if (head.path == "/memory") return std::unexpected(coded(503, "error.request.busy"));
      return std::shared_ptr<void>();
    };
    opt.early_answer = [this](const Response& answer) {
      std::lock_guard lock(mutex_);
      early_.push_back(answer.status);
    };
    server_ = std::make_unique<TestServer>(
        [](Request&) { return Response::text(200, "handled"); }, std::move(opt));
  }

  std::uint16_t port() const { return server_->port(); }
  Server& server() { return server_->server(); }
  std::vector<int> early_answers() {
    std::lock_guard lock(mutex_);
    return early_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> early_;
  std::unique_ptr<TestServer> server_;
};

std::string head_of(std::string_view path, std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: x\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Sends without end on its own thread (a client that never stops sending)
// until the server ends the connection or 30 s passed; the reader of the
// same socket is the test thread.
class EndlessSender {
 public:
  explicit EndlessSender(int fd) : fd_(fd) {
    // A send blocked on a full window comes back now and then to look at
    // the time.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~EndlessSender() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until sending failed; the time it did, or nullopt after 30 s.
  std::optional<Clock::time_point> ended() {
    thread_.join();
    return failed_at_;
  }

 private:
  void run() {
    const std::string piece(64 * 1024, 'x');
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < give_up) {
      const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failed_at_ = Clock::now();
        return;
      }
    }
  }

  int fd_;
  std::thread thread_;
  std::optional<Clock::time_point> failed_at_;
};

TEST(LingeringClose, AClientSendingItsWholeBodyReadsTheEarlyAnswer) {
  struct Case {
    const char* path;
    int status;
    const char* key;
  };
  const Case cases[] = {
      {"/upload", 503, "error.upload.busy"},
      {"/memory", 503, "error.request.busy"},
      {"/small", 413, "error.request.too_large"},
  };
  RefusingServer srv;
  const std::string body(kBodyBytes, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(srv.port());
    ASSERT_TRUE(client.connected());
    // The whole request at once, as a client that does not wait for
    // "100 Continue" sends it; then it reads.
    ASSERT_TRUE(client.send(head_of(c.path, body.size()) + body)) << "the server reset";
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_NE(answer->body.find(R"("error_key":")" + std::string(c.key) + '"'), std::string::npos)
        << answer->body;
    EXPECT_EQ(answer->header("connection"), "close");
    if (c.status == 503) EXPECT_EQ(answer->header("retry-after"), "5");
    EXPECT_TRUE(client.peer_closed());
  }
  EXPECT_EQ(srv.early_answers(), (std::vector<int>{503, 503, 413}));
}

TEST(LingeringClose, AClientThatNeverStopsSendingIsClosedWithinTheBounds) {
  struct Case {
    const char* bound;
    std::chrono::milliseconds time;
    std::size_t bytes;
  };
  // Each case is ended by its tighter bound, long before the other.
  const Case cases[] = {
      {"time", std::chrono::milliseconds(500), std::size_t{1} << 40},
      {"bytes", std::chrono::seconds(60), 2 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    ServerOptions opt;
    opt.linger_time = c.time;
    opt.linger_bytes = c.bytes;
    RefusingServer srv(opt);
    RawClient client(srv.port());
    ASSERT_TRUE(client.send(head_of("/memory", kLargeLimit)));
    const auto start = Clock::now();
    EndlessSender sender(client.native_handle());
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    const auto ended = sender.ended();
    ASSERT_TRUE(ended) << "still taking bytes after 30 s";
    EXPECT_LT(*ended - start, std::chrono::seconds(10));
    if (c.time < std::chrono::seconds(10)) EXPECT_GE(*ended - start, c.time);
  }
}

TEST(LingeringClose, AStopEndsLingeringAtOnce) {
  ServerOptions opt;
  opt.linger_time = std::chrono::seconds(60);
  opt.linger_bytes = std::size_t{1} << 40;
  RefusingServer srv(opt);
  RawClient client(srv.port());
  ASSERT_TRUE(client.send(head_of("/upload", kLargeLimit)));
  EndlessSender sender(client.native_handle());
  auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  // Lingering now: the stop does not wait for it.
  const auto start = Clock::now();
  srv.server().stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(sender.ended());
}

}  // namespace
}  // namespace tallvane::http::lingering_test
