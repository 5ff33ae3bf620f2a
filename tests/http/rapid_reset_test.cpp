// HTTP/2 rapid reset: a request reset in the same read as it came costs its
// parse only (no park hook, so no place in a caller's line, no handler), and
// a client resetting more streams than its bound allows is sent GOAWAY
// ENHANCE_YOUR_CALM and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nghttp2/nghttp2.h>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::TestServer;

TEST(RapidReset, StreamsResetAsTheyComeNeverReachTheParkHookOrAHandler) {
  std::atomic<int> parked{0};
  std::atomic<int> handled{0};
  ServerOptions options;
  options.park = [&](Request&, std::function<void()> go) {
    ++parked;
    go();
  };
  TestServer srv(
      [&](Request&) {
        ++handled;
        return Response::text(200, "ran");
      },
      options);
  // Under the bound: the connection stays, and the one request left open is
  // the only one asked of the hook and answered.
  const testing::RapidResetResult r = testing::rapid_reset(srv.port(), "/flood", 100, 1);
  EXPECT_FALSE(r.goaway_code.has_value());
  EXPECT_EQ(r.answered, 1u);
  EXPECT_EQ(parked.load(), 1);
  EXPECT_EQ(handled.load(), 1);
}

TEST(RapidReset, AClientOverItsResetBoundIsToldToCalmDownAndClosed) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.max_stream_resets_burst = 50;
  options.max_stream_resets_per_second = 10;
  TestServer srv(
      [&](Request&) {
        ++handled;
        return Response::text(200, "ran");
      },
      options);
  const testing::RapidResetResult r = testing::rapid_reset(srv.port(), "/flood", 1000, 1);
  ASSERT_TRUE(r.goaway_code.has_value());
  EXPECT_EQ(*r.goaway_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(r.answered, 0u);
  // Another connection is served as usual.
  EXPECT_EQ(testing::rapid_reset(srv.port(), "/after", 0, 1).answered, 1u);
}

}  // namespace
}  // namespace tallvane::http
