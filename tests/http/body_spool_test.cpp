#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/body_file.hpp"
#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::h2_exchange;
using testing::H2Request;
using testing::RawClient;
using testing::TestServer;

// What the handler of a spooling route saw.
struct SeenBody {
  bool in_memory = false;  // `body` held bytes
  bool spooled = false;    // `body_file` was set
  std::filesystem::path file;
  std::string content;  // as BodyBytes read it
};

class SpoolServer {
 public:
  SpoolServer() {
    ServerOptions opt;
    opt.body_limit = [](std::string_view, std::string_view) -> std::size_t { return 8 << 20; };
    opt.spool_body = [](std::string_view method, std::string_view path) {
      return method == "POST" && path == "/spool";
    };
    server_ = std::make_unique<TestServer>(
        [this](Request& req) {
          SeenBody seen;
          seen.in_memory = !req.body.empty();
          seen.spooled = req.body_file != nullptr;
          if (req.body_file) seen.file = req.body_file->path();
          auto bytes = BodyBytes::of(req);
          if (bytes) seen.content = std::string(bytes->bytes());
          std::lock_guard lock(mutex_);
          seen_.push_back(std::move(seen));
          return Response::text(200, "ok");
        },
        opt);
  }
  std::uint16_t port() const { return server_->port(); }
  std::vector<SeenBody> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenBody> seen_;
  std::unique_ptr<TestServer> server_;
};

// The request is let go just after its answer leaves: wait for that.
bool removed_soon(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    if (!std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return out;
}

TEST(BodySpool, Http1BodiesOfASpoolingRouteGoToAFileThatIsRemovedAfterwards) {
  SpoolServer srv;
  const std::string big = patterned(3 * 1024 * 1024 + 17);
  struct Case {
    std::string name;
    std::string head;
    std::string body;  // sent after the head
    std::string expected;
    bool spooled;
  };
  const std::vector<Case> cases = {
      {"with a length",
       "POST /spool HTTP/1.1\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n", big,
       big, true},
      {"chunked", "POST /spool HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", "hello, world", true},
      {"other route in memory", "POST /other HTTP/1.1\r\ncontent-length: 5\r\n\r\n", "abcde",
       "abcde", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.port());
    ASSERT_TRUE(client.send(c.head + c.body));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const SeenBody seen = srv.seen().back();
    EXPECT_EQ(seen.spooled, c.spooled);
    EXPECT_EQ(seen.in_memory, !c.spooled);
    EXPECT_TRUE(seen.content == c.expected) << seen.content.size() << " bytes seen";
    if (c.spooled) {
      EXPECT_TRUE(removed_soon(seen.file)) << seen.file;
    }
  }
}

TEST(BodySpool, Http1ExpectContinueAndAnEmptyBody) {
  SpoolServer srv;
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST /spool HTTP/1.1\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("12345"));
  ASSERT_TRUE(c.read_response());
  // A request without a body has nothing to spool.
  ASSERT_TRUE(c.send("POST /spool HTTP/1.1\r\ncontent-length: 0\r\n\r\n"));
  ASSERT_TRUE(c.read_response());
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].spooled);
  EXPECT_EQ(seen[0].content, "12345");
  EXPECT_FALSE(seen[1].spooled);
  EXPECT_EQ(seen[1].content, "");
}

TEST(BodySpool, Http2BodiesOfASpoolingRouteGoToAFile) {
  SpoolServer srv;
  const std::string big = patterned(1024 * 1024 + 3);
  const auto results =
      h2_exchange(srv.port(), {H2Request{"POST", "/spool", {}, big},
                               H2Request{"POST", "/other", {}, std::string("in memory")}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].response.status, 200);
  EXPECT_EQ(results[1].response.status, 200);
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenBody& s : seen) {
    if (s.spooled) {
      EXPECT_TRUE(s.content == big);
      EXPECT_FALSE(s.in_memory);
      EXPECT_TRUE(removed_soon(s.file)) << s.file;
    } else {
      EXPECT_EQ(s.content, "in memory");
    }
  }
  EXPECT_NE(seen[0].spooled, seen[1].spooled);
}

TEST(BodySpool, TheLimitStillHoldsForASpoolingRoute) {
  ServerOptions opt;
  opt.body_limit = [](std::string_view, std::string_view) -> std::size_t { return 100; };
  opt.spool_body = [](std::string_view, std::string_view) { return true; };
  int calls = 0;
  TestServer srv(
      [&](Request&) {
        ++calls;
        return Response::text(200, "ok");
      },
      opt);
  RawClient client(srv.port());
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1f4\r\n" +
                          std::string(500, 'b') + "\r\n0\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tallvane::http
