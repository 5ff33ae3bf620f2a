// Every request body is held to a pace, not only the admitted uploads: a body
// read into memory that trickles is ended with 408 and lets its memory's
// share go, over HTTP/1.1 and HTTP/2, and a stop does not wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::h2_exchange;
using testing::H2Request;
using testing::RawClient;
using testing::TestServer;

// A server whose bodies are read into memory and counted by hold_body
// against one token: the holds alive are the shares still taken.
struct PacedServer {
  explicit PacedServer(std::chrono::milliseconds window,
                       std::chrono::seconds grace = std::chrono::seconds(10),
                       const std::function<void(ServerOptions&)>& more = {}) {
    ServerOptions opt;
    opt.upload_window = window;
    opt.shutdown_grace = grace;
    if (more) more(opt);
    opt.hold_body = [this](const Request&, std::uint64_t,
                           bool) -> std::expected<std::shared_ptr<void>, Response> {
      counted.fetch_add(1);
      return std::shared_ptr<void>(token);
    };
    server = std::make_unique<TestServer>(
        [this](Request& req) {
          handled.fetch_add(1);
          return Response::text(200, "booked " + std::to_string(req.body.size()));
        },
        opt);
  }
  // Shares still held, beside the token itself.
  long held() const { return token.use_count() - 1; }
  bool wait_held(long n) const {
    for (int i = 0; i < 300 && held() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held() == n;
  }

  std::shared_ptr<void> token = std::make_shared<int>(0);
  std::atomic<int> counted{0};
  std::atomic<int> handled{0};
  std::unique_ptr<TestServer> server;
};

std::string booking_head(std::size_t length) {
  return "POST /book HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(BodyPace, Http1TrickledBodyIsEndedAndItsShareFreed) {
  PacedServer srv(std::chrono::milliseconds(300));
  RawClient trickle(srv.server->port());
  ASSERT_TRUE(trickle.send(booking_head(100000)));
  // A byte every 20 ms restarts any idle timer, yet is far under the pace.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      if (!trickle.send("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto ended = trickle.read_response();
  stop = true;
  sender.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 408);
  EXPECT_NE(ended->body.find(R"("error_key":"error.request.too_slow")"), std::string::npos)
      << ended->body;
  EXPECT_EQ(srv.counted.load(), 1);
  EXPECT_TRUE(srv.wait_held(0));
  EXPECT_EQ(srv.handled.load(), 0);

  // A small body is due whole within its window; one that comes so is booked.
  RawClient honest(srv.server->port());
  ASSERT_TRUE(honest.send(booking_head(6) + "abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(honest.send("def"));
  auto booked = honest.read_response();
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->status, 200);
  EXPECT_EQ(booked->body, "booked 6");
}

TEST(BodyPace, Http2StalledBodyIsEndedAndItsShareFreed) {
  PacedServer srv(std::chrono::milliseconds(300));
  const auto results =
      h2_exchange(srv.server->port(), {H2Request{"POST", "/book", {}, std::string(100000, 'b'), 5},
                                       H2Request{"POST", "/book", {}, std::string("abc")}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].response.status, 408);
  EXPECT_NE(results[0].response.body.find(R"("error_key":"error.request.too_slow")"),
            std::string::npos)
      << results[0].response.body;
  EXPECT_EQ(results[1].response.status, 200);
  EXPECT_EQ(results[1].response.body, "booked 3");
  EXPECT_TRUE(srv.wait_held(0));
  EXPECT_EQ(srv.handled.load(), 1);
}

// Sends `length` bytes of a booking at `pace` bytes a second (what is due
// by now, in small pieces): the answer and how long it took.
std::pair<std::optional<testing::ClientResponse>, std::chrono::milliseconds> book_at_pace(
    std::uint16_t port, std::size_t length, std::size_t pace) {
  const auto begun = std::chrono::steady_clock::now();
  RawClient client(port);
  if (!client.send(booking_head(length))) return {std::nullopt, {}};
  std::size_t sent = 0;
  while (sent < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    const std::size_t due =
        std::min(length, static_cast<std::size_t>(elapsed.count()) * pace / 1000);
    if (due > sent && !client.send(std::string(due - sent, 'b'))) break;
    sent = std::max(sent, due);
  }
  auto answer = client.read_response();
  return {std::move(answer), std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begun)};
}

// A window of 200 ms asking 1,000 bytes, bodies in memory whole within
// 1 s, or what their size takes at the pace, at most 3 s.
void short_bounds(ServerOptions& opt) {
  opt.upload_min_bytes = 1000;
  opt.body_max_duration = std::chrono::seconds(1);
  opt.upload_max_duration = std::chrono::seconds(3);
}

TEST(BodyPace, ABodyAtThePaceHasTheTimeItsSizeTakesWithinTheCap) {
  PacedServer srv(std::chrono::milliseconds(200), std::chrono::seconds(10), short_bounds);
  // 10,000 bytes at 7,500 a second: over the pace, past the 1 s of a body
  // in memory, within what its size takes at the pace.
  const auto [booked, took] = book_at_pace(srv.server->port(), 10000, 7500);
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->status, 200) << booked->body;
  EXPECT_EQ(booked->body, "booked 10000");
  EXPECT_GT(took, std::chrono::seconds(1));
  // The same over HTTP/2.
  H2Request paced{"POST", "/book", {}, std::string(10000, 'b')};
  paced.bytes_per_second = 7500;
  const auto results = h2_exchange(srv.server->port(), {paced});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].response.status, 200) << results[0].response.body;
  EXPECT_EQ(results[0].response.body, "booked 10000");

  // 100,000 bytes at that pace would take 13 s: ended at the cap, 3 s.
  const auto [ended, cut_after] = book_at_pace(srv.server->port(), 100000, 7500);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 408);
  EXPECT_NE(ended->body.find(R"("error_key":"error.request.too_slow")"), std::string::npos)
      << ended->body;
  EXPECT_GE(cut_after, std::chrono::milliseconds(2800));
  EXPECT_LT(cut_after, std::chrono::seconds(12));
  EXPECT_TRUE(srv.wait_held(0));
  EXPECT_EQ(srv.handled.load(), 2);
}

// The pace is not reached (its window is long), yet a stop ends the body
// at once instead of letting it use the grace.
TEST(BodyPace, StopDoesNotWaitForABodyStillComing) {
  PacedServer srv(std::chrono::seconds(30), std::chrono::seconds(8));
  RawClient trickle(srv.server->port());
  ASSERT_TRUE(trickle.send(booking_head(100000) + "abc"));
  ASSERT_TRUE(srv.wait_held(1));
  const auto begun = std::chrono::steady_clock::now();
  srv.server->server().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  EXPECT_TRUE(srv.wait_held(0));
  EXPECT_EQ(srv.handled.load(), 0);
}

TEST(BodyPace, StopRefusesAnHttp2BodyStillComing) {
  PacedServer srv(std::chrono::seconds(30), std::chrono::seconds(8));
  std::vector<testing::H2Result> results;
  std::thread client([&] {
    results = h2_exchange(srv.server->port(),
                          {H2Request{"POST", "/book", {}, std::string(100000, 'b'), 3}});
  });
  ASSERT_TRUE(srv.wait_held(1));
  const auto begun = std::chrono::steady_clock::now();
  srv.server->server().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  client.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].response.status, 503);
  EXPECT_TRUE(srv.wait_held(0));
  EXPECT_EQ(srv.handled.load(), 0);
}

}  // namespace
}  // namespace tallvane::http
