#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::Event;
using testing::h2_exchange;
using testing::H2Request;
using testing::H2Result;
using testing::run_command;
using testing::TestServer;

Response echo_request(Request& req) {
  Response r = Response::text(200, req.method + " " + req.target + " v" +
                                       std::to_string(req.version) + " body=" + req.body);
  r.headers.set("x-peer", req.peer_address + ":" + std::to_string(req.peer_port));
  r.headers.set("X-Mixed-Case", "kept");
  r.headers.set("connection", "keep-alive");  // not allowed in HTTP/2; dropped
  if (auto host = req.header("host")) r.headers.set("x-host", *host);
  return r;
}

TEST(Http2, CurlWithPriorKnowledgeIsServed) {
  TestServer srv(echo_request);
  const std::string out =
      run_command("curl -s --http2-prior-knowledge -w '|%{http_version}|%{http_code}' '" +
                  srv.url("/hello?x=1") + "'");
  EXPECT_EQ(out, "GET /hello?x=1 v20 body=|2|200");
  // The same port still speaks HTTP/1.1 to clients that open with it.
  EXPECT_EQ(run_command("curl -s --http1.1 -w '|%{http_version}' '" + srv.url("/one") + "'"),
            "GET /one v11 body=|1.1");
}

TEST(Http2, RunsManyStreamsOnOneConnection) {
  TestServer srv(echo_request);
  std::vector<H2Request> requests;
  for (int i = 0; i < 20; ++i) {
    H2Request r;
    r.path = "/item/" + std::to_string(i);
    if (i % 2 == 1) {
      r.method = "POST";
      r.body = "payload-" + std::to_string(i);
    }
    requests.push_back(r);
  }
  const std::vector<H2Result> results = h2_exchange(srv.port(), requests);
  ASSERT_EQ(results.size(), requests.size());
  std::set<std::string> peers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& resp = results[i].response;
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.complete);
    const std::string body = i % 2 == 1 ? "payload-" + std::to_string(i) : "";
    EXPECT_EQ(resp.body, requests[i].method + " " + requests[i].path + " v20 body=" + body);
    EXPECT_EQ(resp.header("content-length").value_or(""), std::to_string(resp.body.size()));
    EXPECT_EQ(resp.header("x-mixed-case").value_or(""), "kept");
    EXPECT_FALSE(resp.header("connection").has_value());
    EXPECT_TRUE(resp.header("date").has_value());
    EXPECT_EQ(resp.header("x-host").value_or(""), "127.0.0.1:" + std::to_string(srv.port()));
    peers.insert(resp.header("x-peer").value_or(""));
  }
  // One connection: every stream saw the same peer.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers.begin()->starts_with("127.0.0.1:"));
}

TEST(Http2, ASlowStreamDoesNotHoldUpItsNeighbours) {
  Event slow_started, fast_done;
  std::atomic<bool> released_by_fast{false};
  TestServer srv([&](Request& req) {
    if (req.path == "/slow") {
      slow_started.set();
      released_by_fast = fast_done.wait();
      return Response::text(200, released_by_fast ? "released" : "timed out");
    }
    // The fast stream is answered only after the slow one is already running.
    slow_started.wait();
    fast_done.set();
    return Response::text(200, "fast");
  });
  const auto results = h2_exchange(
      srv.port(), {H2Request{"GET", "/slow", {}, {}}, H2Request{"GET", "/fast", {}, {}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].response.body, "released");
  EXPECT_EQ(results[1].response.body, "fast");
}

TEST(Http2, RefusesOversizedBodiesAndHeaders) {
  ServerOptions opt;
  opt.default_body_limit = 100;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](Request& req) {
        ++calls;
        return echo_request(req);
      },
      opt);
  H2Request announced{"POST", "/a", {{"content-length", "500"}}, std::string(500, 'a')};
  H2Request unannounced{"POST", "/b", {}, std::string(500, 'b')};
  H2Request fits{"POST", "/c", {}, std::string(100, 'c')};
  H2Request huge_head{"GET", "/d", {{"x-big", std::string(20 * 1024, 'h')}}, {}};
  const auto results = h2_exchange(srv.port(), {announced, unannounced, fits, huge_head});
  ASSERT_EQ(results.size(), 4u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].response.status, 413);
    EXPECT_EQ(results[i].response.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(results[2].response.status, 200);
  EXPECT_EQ(results[3].response.status, 431);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Http2, StreamsLargeBodiesAndAnswersHead) {
  TestServer srv([](Request& req) {
    Response r;
    auto n = std::make_shared<int>(0);
    r.stream = [n]() -> std::optional<std::string> {
      if (*n == 40) return std::nullopt;
      return std::string(64 * 1024, static_cast<char>('a' + (*n)++ % 26));
    };
    if (req.path == "/known") r.stream_length = 40 * 64 * 1024;
    return r;
  });
  const auto results = h2_exchange(
      srv.port(), {H2Request{"GET", "/unknown", {}, {}}, H2Request{"GET", "/known", {}, {}},
                   H2Request{"HEAD", "/known", {}, {}}});
  ASSERT_EQ(results.size(), 3u);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::string(64 * 1024, static_cast<char>('a' + i % 26));
  EXPECT_TRUE(results[0].response.complete);
  EXPECT_EQ(results[0].response.body.size(), expected.size());
  EXPECT_TRUE(results[0].response.body == expected);
  EXPECT_FALSE(results[0].response.header("content-length").has_value());
  EXPECT_TRUE(results[1].response.body == expected);
  EXPECT_EQ(results[1].response.header("content-length").value_or(""),
            std::to_string(expected.size()));
  EXPECT_TRUE(results[2].response.body.empty());
  EXPECT_EQ(results[2].response.header("content-length").value_or(""),
            std::to_string(expected.size()));
}

TEST(Http2, AnExceptionInTheHandlerIsA500AndAFailedStreamIsReset) {
  TestServer srv([](Request& req) -> Response {
    if (req.path == "/boom") throw std::runtime_error("kaboom");
    Response r;
    r.stream_length = 10;
    r.stream = []() -> std::optional<std::string> { return std::nullopt; };  // 0 of 10 bytes
    return r;
  });
  const auto results = h2_exchange(
      srv.port(), {H2Request{"GET", "/boom", {}, {}}, H2Request{"GET", "/short", {}, {}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].response.status, 500);
  EXPECT_NE(results[0].response.body.find("error.internal"), std::string::npos);
  EXPECT_FALSE(results[1].response.complete);
  EXPECT_NE(results[1].reset_code, 0u);
}

TEST(Http2, StopLetsRunningStreamsFinish) {
  Event slow_started, release;
  TestServer srv([&](Request&) {
    slow_started.set();
    release.wait();
    return Response::text(200, "finished");
  });
  std::vector<H2Result> results;
  std::thread client([&] { results = h2_exchange(srv.port(), {H2Request{"GET", "/", {}, {}}}); });
  ASSERT_TRUE(slow_started.wait());
  std::thread stopper([&] { srv.server().stop(); });
  release.set();
  client.join();
  stopper.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].response.body, "finished");
}

}  // namespace
}  // namespace tallvane::http

namespace tallvane::http {
namespace {

using testing::UnreadH2Connection;

// A reader that keeps taking its answer, but slower than the rate (its
// window opened a little at a time): once the grace has passed its stream
// is reset and what the answer held goes, long before the whole of it went.
TEST(Http2, AnAnswerReadSlowerThanTheRateIsResetAfterTheGrace) {
  ServerOptions opt;
  opt.download_stall = std::chrono::milliseconds(400);
  opt.answer_min_rate = 4 * 1024 * 1024;
  opt.answer_rate_grace = std::chrono::milliseconds(300);
  constexpr std::size_t kAnswer = 64 * 1024 * 1024;
  TestServer srv([&](Request&) { return Response::text(200, std::string(kAnswer, 'x')); }, opt);
  UnreadH2Connection conn(srv.port());
  using Kind = UnreadH2Connection::Event::Kind;
  const std::int32_t id = conn.get("/large");
  ASSERT_GT(id, 0);
  conn.pump_until([&] { return conn.count(Kind::head) == 1; }, std::chrono::seconds(60));
  ASSERT_EQ(conn.count(Kind::head), 1u);
  // 32 KiB every 50 ms: 640 KiB a second, well over the stall's 64 KiB in
  // 400 ms and well under the rate.
  auto opened = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  conn.pump_until(
      [&] {
        if (conn.count(Kind::closed) == 1) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - opened >= std::chrono::milliseconds(50)) {
          conn.open_window(id, 32 * 1024);
          opened = now;
        }
        return false;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(conn.count(Kind::closed), 1u);
  const auto closed = std::find_if(conn.events().begin(), conn.events().end(),
                                   [](const auto& e) { return e.kind == Kind::closed; });
  EXPECT_EQ(closed->code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GT(conn.data_received(), 64u * 1024);  // it was reading
  EXPECT_LT(conn.data_received(), kAnswer);
}

TEST(Http2, AnswersAClientDoesNotReadAreBoundedThenResetAndItsConnectionClosed) {
  ServerOptions opt;
  opt.download_stall = std::chrono::milliseconds(400);
  opt.max_unsent_answer_bytes = 2 * 1024 * 1024;
  std::atomic<int> handled{0};
  TestServer srv(
      [&](Request&) {
        ++handled;
        return Response::text(200, std::string(1024 * 1024, 'x'));
      },
      opt);
  UnreadH2Connection conn(srv.port());
  using Kind = UnreadH2Connection::Event::Kind;

  std::vector<std::int32_t> first;
  for (int i = 0; i < 4; ++i) first.push_back(conn.get("/page"));
  conn.pump_until([&] { return conn.count(Kind::head) >= 4; }, std::chrono::seconds(10));
  ASSERT_EQ(conn.count(Kind::head), 4u);
  // 4 MiB are parked now, over the bound: these wait for them.
  std::vector<std::int32_t> later;
  for (int i = 0; i < 4; ++i) later.push_back(conn.get("/page"));
  conn.pump_until([&] { return conn.count(Kind::closed) >= 8; }, std::chrono::seconds(20));

  // Every stream ends: reset for taking nothing of its answer, or with the
  // connection that took nothing at all.
  const auto& events = conn.events();
  std::size_t resets = 0;
  for (const auto& e : events) resets += e.kind == Kind::closed && e.code != 0 ? 1 : 0;
  EXPECT_TRUE(resets == 8 || conn.ended()) << resets << " streams reset";
  // The later requests were handled only once the parked answers fell below
  // the bound: with 1 MiB answers and a 2 MiB bound, three of the four first
  // ones let go (the four stall at about one moment, but a busy machine may
  // end them in more than one pass).
  std::size_t first_closed = 0;
  for (const auto& e : events) {
    const bool is_first = std::find(first.begin(), first.end(), e.stream) != first.end();
    if (e.kind == Kind::closed && is_first) ++first_closed;
    if (e.kind == Kind::head && !is_first) {
      EXPECT_GE(first_closed, first.size() - 1) << "stream " << e.stream << " answered too early";
    }
  }
  EXPECT_EQ(handled.load(), 8);
  // A connection whose every answer stalled is closed.
  conn.pump_until([] { return false; }, std::chrono::seconds(5));
  EXPECT_TRUE(conn.ended());
}

}  // namespace
}  // namespace tallvane::http
