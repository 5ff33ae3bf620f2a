#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_churn.hpp"
#include "support/tallvane_process.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using tallvane::testing::free_loopback_port;
using testing::Event;
using testing::LogCapture;
using testing::RawClient;
using testing::TestServer;

// Echoes what it was sent, so each test can see what the handler saw.
Response echo(Request& req) {
  Response r = Response::text(200, req.method + " " + req.target + " v" +
                                       std::to_string(req.version) + " body=" + req.body);
  r.headers.set("x-peer", req.peer_address + ":" + std::to_string(req.peer_port));
  return r;
}

std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: t\r\n\r\n";
}

std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get_request("/a?x=1")));
  auto first = c.read_response();
  ASSERT_TRUE(c.send(get_request("/b")));
  auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a?x=1 v11 body=");
  EXPECT_EQ(second->body, "GET /b v11 body=");
  EXPECT_TRUE(first->header("date").has_value());
  EXPECT_EQ(first->header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_FALSE(first->header("connection").has_value());
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get_request("/1") + get_request("/2") + get_request("/3")));
  for (const char* path : {"/1", "/2", "/3"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("GET ") + path + " v11 body=");
  }
}

TEST(Http1, ReportsThePeerAddressAndPort) {
  TestServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nx-forwarded-for: 10.9.8.7\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  // The peer is the socket's, never a header.
  EXPECT_EQ(r->header("x-peer").value_or(""),
            "127.0.0.1:" + std::to_string(local_port(c.native_handle())));
}

TEST(Http1, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer srv(echo);
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /old v10 body=");
    EXPECT_EQ(r->header("connection").value_or(""), "close");
    EXPECT_TRUE(c.peer_closed());
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection").value_or(""), "keep-alive");
  ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\n\r\n"));
  auto r2 = c.read_response();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /b v10 body=");
}

TEST(Http1, ReadsChunkedRequestBodies) {
  TestServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(
      c.send("POST /up HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /up v11 body=hello, world");
  ASSERT_TRUE(c.send(get_request("/next")));
  EXPECT_TRUE(c.read_response());
}

TEST(Http1, AnswersExpectContinueBeforeTheBody) {
  TestServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(
      c.send("PUT /x HTTP/1.1\r\nhost: t\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("12345"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /x v11 body=12345");
}

TEST(Http1, HeadGetsTheHeadersWithoutTheBody) {
  TestServer srv([](Request& req) {
    if (req.path == "/stream") {
      Response r;
      r.stream_length = 10;
      r.stream = [] { return std::optional<std::string>("0123456789"); };
      return r;
    }
    return Response::text(200, "twelve bytes");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto r = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length").value_or(""), "12");
  ASSERT_TRUE(c.send("HEAD /stream HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto s = c.read_response(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header("content-length").value_or(""), "10");
  // Had a body been sent, it would now be read as the next status line.
  ASSERT_TRUE(c.send(get_request("/y")));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "twelve bytes");
}

// A handler's 429 or 503 without Retry-After gets the server's default on
// either protocol; one that names its own keeps it, and no other answer gets one.
TEST(Server, EveryTooManyAndUnavailableAnswerSaysWhenToComeBack) {
  TestServer srv([](Request& req) {
    if (req.path == "/busy") return Response::empty(503);
    if (req.path == "/limited") return Response::text(429, "slow down");
    if (req.path == "/own") {
      Response r = Response::empty(429);
      r.headers.set("retry-after", "7");
      return r;
    }
    return Response::text(200, "ok");
  });
  struct Case {
    const char* path;
    const char* retry_after;  // "" for none
  };
  const Case cases[] = {{"/busy", "5"}, {"/limited", "60"}, {"/own", "7"}, {"/ok", ""}};
  std::vector<testing::H2Request> streams;
  for (const Case& c : cases) {
    RawClient h1(srv.port());
    ASSERT_TRUE(h1.send(get_request(c.path)));
    auto r = h1.read_response();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->header("retry-after").value_or(""), c.retry_after) << c.path;
    streams.push_back(testing::H2Request{"GET", c.path, {}, {}});
  }
  const std::vector<testing::H2Result> h2 = testing::h2_exchange(srv.port(), streams);
  ASSERT_EQ(h2.size(), std::size(cases));
  for (std::size_t i = 0; i < h2.size(); ++i) {
    EXPECT_EQ(h2[i].response.header("retry-after").value_or(""), cases[i].retry_after)
        << cases[i].path;
  }
}

TEST(Http1, StreamsBodiesChunkedOrWithTheirLength) {
  TestServer srv([](Request& req) {
    Response r;
    r.headers.set("content-type", "application/octet-stream");
    auto n = std::make_shared<int>(0);
    r.stream = [n]() -> std::optional<std::string> {
      if (*n == 3) return std::nullopt;
      return std::string(1000, static_cast<char>('a' + (*n)++));
    };
    if (req.path == "/known") r.stream_length = 3000;
    if (req.path == "/short") r.stream_length = 2000;  // the producer gives more
    return r;
  });
  RawClient c(srv.port());
  const std::string expected =
      std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c');
  ASSERT_TRUE(c.send(get_request("/unknown")));
  auto chunked = c.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->header("transfer-encoding").value_or(""), "chunked");
  EXPECT_TRUE(chunked->complete);
  EXPECT_EQ(chunked->body, expected);

  ASSERT_TRUE(c.send(get_request("/known")));
  auto known = c.read_response();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->header("content-length").value_or(""), "3000");
  EXPECT_EQ(known->body, expected);

  ASSERT_TRUE(c.send(get_request("/short")));
  auto cut = c.read_response();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, expected.substr(0, 2000));
  ASSERT_TRUE(c.send(get_request("/known")));
  EXPECT_TRUE(c.read_response());
}

TEST(Http1, ABodyThatEndsEarlyCutsTheConnection) {
  TestServer srv([](Request&) {
    Response r;
    r.stream_length = 5000;
    auto sent = std::make_shared<bool>(false);
    r.stream = [sent]() -> std::optional<std::string> {
      if (*sent) throw std::runtime_error("disk went away");
      *sent = true;
      return std::string(1000, 'x');
    };
    return r;
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get_request("/")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST(Http1, StreamingWaitsForTheReader) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kTotalChunks = 4096;  // 256 MiB if nothing held it back
  std::atomic<std::size_t> produced{0};
  Event producer_gone;
  struct Tracker {
    Event* gone;
    ~Tracker() { gone->set(); }
  };
  TestServer srv([&](Request&) {
    Response r;
    auto tracker = std::make_shared<Tracker>(Tracker{&producer_gone});
    r.stream = [&produced, tracker]() -> std::optional<std::string> {
      if (produced.load() == kTotalChunks) return std::nullopt;
      ++produced;
      return std::string(kChunk, 'z');
    };
    return r;
  });
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(get_request("/big")));
    // Read the head and a little of the body, then hang up.
    auto r = c.read_response(/*head_request=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("transfer-encoding").value_or(""), "chunked");
  }
  ASSERT_TRUE(producer_gone.wait());
  // Socket buffers hold a few MiB; far less than the whole body was made.
  EXPECT_LT(produced.load() * kChunk, 64u * 1024 * 1024);
}

TEST(Http1, RefusesBodiesOverTheLimit) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.default_body_limit = 100;
  opt.body_limit = [](std::string_view method, std::string_view path) -> std::size_t {
    return method == "POST" && path == "/upload" ? 1000 : 100;
  };
  TestServer srv(
      [&](Request& req) {
        ++calls;
        return echo(req);
      },
      opt);
  struct Case {
    std::string request;
    int status;
  };
  const std::string big(500, 'b');
  const std::vector<Case> cases = {
      {"POST /x HTTP/1.1\r\ncontent-length: 500\r\n\r\n" + big, 413},
      {"POST /x HTTP/1.1\r\ncontent-length: 500\r\nexpect: 100-continue\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1f4\r\n" + big + "\r\n0\r\n\r\n",
       413},
      {"POST /upload HTTP/1.1\r\ncontent-length: 500\r\n\r\n" + big, 200},
      {"POST /x HTTP/1.1\r\ncontent-length: 100\r\n\r\n" + std::string(100, 'o'), 200},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawClient client(srv.port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(r->header("content-type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_TRUE(client.peer_closed());
    } else {
      ++expected_calls;
    }
  }
  EXPECT_EQ(calls.load(), expected_calls);
}

// Bodies above a few KiB are read past the parser into the handler's string:
// whatever part of the body came with the head, in whatever pieces the rest
// comes, the handler sees it whole, and a request pipelined after it is read
// from where the body ended.
TEST(Http1, LargeBodiesArriveWholeWhateverTheirPieces) {
  TestServer srv(echo);
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const std::string head =
      "POST /big HTTP/1.1\r\nhost: t\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"all at once, the next request behind it", {head + "\r\n" + body + get_request("/after")}},
      {"part with the head, the rest in pieces",
       {head + "\r\n" + body.substr(0, 1000), body.substr(1000, 100 * 1024),
        body.substr(1000 + 100 * 1024) + get_request("/after")}},
      {"after 100 Continue", {head + "expect: 100-continue\r\n\r\n", body + get_request("/after")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.port());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      if (piece.ends_with("100-continue\r\n\r\n")) {
        auto interim = client.read_response();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == "POST /big v11 body=" + body) << r->body.size() << " bytes answered";
    auto after = client.read_response();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after v11 body=");
  }
}

TEST(Http1, TheIdleTimeOutIsForSilenceNotForTheWholeBody) {
  ServerOptions opt;
  opt.idle_timeout = std::chrono::seconds(1);
  TestServer srv(echo, opt);
  RawClient c(srv.port());
  // Five pieces, 300 ms apart: longer in all than the time-out, never silent for it.
  ASSERT_TRUE(c.send("POST /slow-line HTTP/1.1\r\nhost: t\r\ncontent-length: 10\r\n\r\n"));
  for (const char* piece : {"ab", "cd", "ef", "gh", "ij"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.send(piece));
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /slow-line v11 body=abcdefghij");
  // A connection that stays silent is closed.
  EXPECT_TRUE(c.peer_closed());
}

TEST(Http1, RefusesOversizedHeadsAndMalformedRequests) {
  TestServer srv(echo);
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nx-big: " + std::string(20 * 1024, 'h') + "\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  // Malformed heads, and framing that two readers could disagree on
  // (request smuggling), are refused and the connection closed.
  for (const std::string request : {
           "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
           "POST / HTTP/1.1\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n"
           "0\r\n\r\n",
           "POST / HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello!",
           "POST / HTTP/1.1\r\ncontent-length: five\r\n\r\nhello",
           "POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked, identity\r\n\r\n0\r\n\r\n",
           "GET / HTTP/1.1\r\nbad name: x\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.peer_closed());
  }
  // Headers just under the limit still pass.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nx-big: " + std::string(15 * 1024, 'h') + "\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Http1, AnExceptionInTheHandlerIsA500) {
  LogCapture log("tallvane::http");
  TestServer srv([](Request& req) -> Response {
    if (req.path == "/boom") throw std::runtime_error("kaboom");
    return Response::text(200, "fine");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get_request("/boom")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("content-type").value_or(""), "application/json");
  EXPECT_NE(r->body.find("\"error_key\":\"error.internal\""), std::string::npos);
  EXPECT_TRUE(log.wait_for("kaboom"));
  ASSERT_TRUE(c.send(get_request("/ok")));
  auto ok = c.read_response();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(Http1, ASlowHandlerDoesNotHoldUpOtherConnections) {
  Event slow_started, fast_done;
  std::atomic<bool> released_by_fast{false};
  TestServer srv([&](Request& req) {
    if (req.path == "/slow") {
      slow_started.set();
      released_by_fast = fast_done.wait();
      return Response::text(200, released_by_fast ? "released" : "timed out");
    }
    fast_done.set();
    return Response::text(200, "fast");
  });
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.send(get_request("/slow")));
  ASSERT_TRUE(slow_started.wait());
  RawClient fast(srv.port());
  ASSERT_TRUE(fast.send(get_request("/fast")));
  auto f = fast.read_response();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "fast");
  auto s = slow.read_response();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "released");
}

TEST(Http1, MoreSlowHandlersThanHandlerThreadsStillLeaveRoomForQuickOnes) {
  ServerOptions opt;
  opt.handler_threads = 2;
  Event release;
  std::atomic<int> slow_running{0};
  Event all_slow_running;
  TestServer srv(
      [&](Request& req) {
        if (req.path == "/slow") {
          if (++slow_running == 4) all_slow_running.set();
          release.wait();
          return Response::text(200, "slow");
        }
        return Response::text(200, "quick");
      },
      opt);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(slow.back()->send(get_request("/slow")));
  }
  ASSERT_TRUE(all_slow_running.wait());
  RawClient quick(srv.port());
  ASSERT_TRUE(quick.send(get_request("/quick")));
  auto q = quick.read_response();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "quick");
  release.set();
  for (auto& c : slow) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
  }
}

TEST(Http1, SwitchesToHttp2OnAnH2cUpgrade) {
  TestServer srv(echo);
  // curl asks for the upgrade on a plain http:// URL; the answer comes over HTTP/2.
  EXPECT_EQ(testing::run_command("curl -s --http2 -w '|%{http_version}|%{http_code}' '" +
                                 srv.url("/up?x=1") + "'"),
            "GET /up?x=1 v11 body=|2|200");
  // The same connection then carries further HTTP/2 requests.
  EXPECT_EQ(testing::run_command("curl -s --http2 -w '|%{http_version}\\n' '" + srv.url("/a") +
                                 "' '" + srv.url("/b") + "'"),
            "GET /a v11 body=|2\nGET /b v20 body=|2\n");
}

TEST(Http1, ImproperUpgradeRequestsAreServedAsHttp11) {
  TestServer srv(echo);
  const std::vector<std::string> requests = {
      // Settings that are not base64url, or not whole 6-byte entries.
      "GET /u HTTP/1.1\r\nhost: t\r\nconnection: Upgrade, HTTP2-Settings\r\nupgrade: h2c\r\n"
      "http2-settings: !!!\r\n\r\n",
      "GET /u HTTP/1.1\r\nhost: t\r\nconnection: Upgrade, HTTP2-Settings\r\nupgrade: h2c\r\n"
      "http2-settings: AAMA\r\n\r\n",
      // No settings, or the upgrade not named in connection.
      "GET /u HTTP/1.1\r\nhost: t\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n",
      "GET /u HTTP/1.1\r\nhost: t\r\nupgrade: h2c\r\nhttp2-settings: AAMAAABkAAQAAP__\r\n\r\n",
      // Another protocol is the application's business.
      "GET /u HTTP/1.1\r\nhost: t\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /u v11 body=");
    EXPECT_FALSE(r->header("upgrade").has_value());
    // Still HTTP/1.1 on the same connection.
    ASSERT_TRUE(c.send(get_request("/next")));
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next v11 body=");
  }
}

TEST(Server, StopsGracefully) {
  Event slow_started, release;
  TestServer srv([&](Request& req) {
    if (req.path == "/slow") {
      slow_started.set();
      release.wait();
      return Response::text(200, "finished");
    }
    return Response::text(200, "quick");
  });
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send(get_request("/")));
  ASSERT_TRUE(idle.read_response());
  RawClient busy(srv.port());
  ASSERT_TRUE(busy.send(get_request("/slow")));
  ASSERT_TRUE(slow_started.wait());

  std::thread stopper([&] { srv.server().stop(); });
  // The idle keep-alive connection is closed at once...
  EXPECT_TRUE(idle.peer_closed());
  // ...while the running request is allowed to finish.
  release.set();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header("connection").value_or(""), "close");
  stopper.join();
  srv.server().wait();  // returns at once after stop()
  RawClient late(srv.port());
  EXPECT_FALSE(late.connected());
}

TEST(Server, ReportsBindFailures) {
  TestServer first(echo);
  ServerOptions same;
  same.port = first.port();
  Server second(same, echo);
  auto taken = second.start();
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();

  ServerOptions bad;
  bad.address = "localhost";
  Server third(bad, echo);
  auto invalid = third.start();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().find("invalid IP address"), std::string::npos);

  EXPECT_EQ(first.server().local_address(), "127.0.0.1:" + std::to_string(first.port()));
}

TEST(Server, ListensOnIpv6Loopback) {
  ServerOptions opt;
  opt.address = "::1";
  Server srv(opt, echo);
  auto port = srv.start();
  if (!port) GTEST_SKIP() << "no IPv6 loopback here: " << port.error();
  EXPECT_EQ(srv.local_address(), "[::1]:" + std::to_string(*port));
  const std::string out =
      testing::run_command("curl -s -g 'http://[::1]:" + std::to_string(*port) + "/six'");
  EXPECT_EQ(out, "GET /six v11 body=");
  srv.stop();
}

// The server's listening socket, found among this process's descriptors.
int find_listener(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST(Server, KeepsAcceptingAfterAcceptFails) {
  LogCapture log("tallvane::http");
  ServerOptions opt;
  opt.port = free_loopback_port();  // a fixed port stays bound while the listener is re-armed
  opt.accept_backoff = std::chrono::milliseconds(5);
  TestServer srv(echo, opt);
  const int listener = find_listener(srv.port());
  ASSERT_GE(listener, 0);

  // Shutting a listening socket down makes every accept() fail (EINVAL).
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  EXPECT_TRUE(log.wait_for("accept failed"));
  // Listening again: the server, still retrying after each pause, serves.
  ASSERT_EQ(::listen(listener, 16), 0);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(get_request("/after")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after v11 body=");
}

}  // namespace
}  // namespace tallvane::http

namespace tallvane::http {
namespace {

using testing::Event;
using testing::RawClient;
using testing::TestServer;

TEST(Server, BeyondItsConnectionCapClosesTheConnectionIdleLongestOrRefusesWhenAllWork) {
  ServerOptions opt;
  opt.max_connections = 4;
  Event release;
  std::atomic<int> slow_running{0};
  TestServer srv(
      [&](Request& req) {
        if (req.path == "/slow") {
          ++slow_running;
          release.wait();
        }
        return Response::text(200, "answered " + req.path);
      },
      opt);

  // Four idle connections, the first the oldest; each new one under the
  // cap closes the one idle longest and is served.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(srv.port()));
    // A served request makes the connection registered and idle again.
    ASSERT_TRUE(idle.back()->send(get_request("/warm")));
    ASSERT_TRUE(idle.back()->read_response());
  }
  // The server marks a connection idle just after its answer went out, so
  // on a busy machine the first one's mark may come after the second's
  // answer: a second round on the others leaves the first idle longest by
  // three round trips.
  for (std::size_t i = 1; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->send(get_request("/warm")));
    ASSERT_TRUE(idle[i]->read_response());
  }
  {
    RawClient fifth(srv.port());
    ASSERT_TRUE(fifth.send(get_request("/fifth")));
    auto answer = fifth.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "answered /fifth");
    EXPECT_TRUE(idle.front()->peer_closed()) << "the oldest idle connection makes room";
    for (std::size_t i = 1; i < idle.size(); ++i) {
      ASSERT_TRUE(idle[i]->send(get_request("/again")));
      auto again = idle[i]->read_response();
      ASSERT_TRUE(again) << "connection " << i << " was not the oldest idle one";
    }
    idle.clear();
  }
  // Let the server see those connections end, so none is left to make room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Four connections each with a request in progress: a fifth is refused,
  // none of theirs is cut, and once they finish there is room again.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(busy.back()->send(get_request("/slow")));
  }
  for (int wait = 0; wait < 1000 && slow_running.load() < 4; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(slow_running.load(), 4);
  RawClient refused(srv.port());
  refused.send(get_request("/refused"));
  EXPECT_FALSE(refused.read_response()) << "no room while every connection works";
  release.set();
  for (auto& c : busy) {
    auto done = c->read_response();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "answered /slow");
  }
  RawClient later(srv.port());
  ASSERT_TRUE(later.send(get_request("/later")));
  auto served = later.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "answered /later");
}

// Connections are accepted on a thread of their own and started on their
// I/O thread: those accepted while that thread is busy count under the cap
// as they are accepted, not once it gets to them.
TEST(Server, ConnectionsAcceptedWhileTheirIoThreadIsBusyCountUnderTheCap) {
  ServerOptions opt;
  opt.max_connections = 4;
  opt.io_threads = 1;
  Event blocking;
  Event release;
  // The park hook runs on the I/O thread: holding it there holds the thread.
  opt.park = [&](Request& req, std::function<void()> go) {
    if (req.path == "/hold") {
      blocking.set();
      release.wait();
    }
    go();
  };
  TestServer srv([](Request& req) { return Response::text(200, "answered " + req.path); }, opt);
  RawClient holder(srv.port());
  ASSERT_TRUE(holder.send(get_request("/hold")));
  ASSERT_TRUE(blocking.wait());
  constexpr int kLater = 8;
  std::vector<std::unique_ptr<RawClient>> later;
  for (int i = 0; i < kLater; ++i) {
    later.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(later.back()->send(get_request("/later")));
  }
  // Every one accepted meanwhile (the accepting thread is not held).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set();
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "answered /hold");
  int answered = 0;
  for (auto& c : later) {
    if (auto r = c->read_response(); r && r->body == "answered /later") ++answered;
  }
  // The holder and at most three others at once; the oldest idle ones made
  // room for the newer.
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, static_cast<int>(opt.max_connections) - 1);
}

// Connections closed for room still hold their descriptors until their I/O
// thread gets to them: while that thread is busy, a crowd of new idle
// connections gets only a bounded number of them closing, the rest closed at
// once where they are accepted, so the process never runs out of
// descriptors beyond its cap's reserve.
TEST(Server, ConnectionsClosedForRoomWhileTheirIoThreadIsBusyHoldBoundedDescriptors) {
  ServerOptions opt;
  opt.max_connections = 4;
  opt.io_threads = 1;
  Event blocking;
  Event release;
  opt.park = [&](Request& req, std::function<void()> go) {
    if (req.path == "/hold") {
      blocking.set();
      // Held past the crowd's wait below (each wait is bounded).
      for (int i = 0; i < 3 && !release.wait(); ++i) {
      }
    }
    go();
  };
  TestServer srv([](Request& req) { return Response::text(200, "answered " + req.path); }, opt);
  RawClient holder(srv.port());
  ASSERT_TRUE(holder.send(get_request("/hold")));
  ASSERT_TRUE(blocking.wait());
  constexpr std::size_t kCrowd = 160;
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(crowd.back()->connected());
  }
  // Closed by the server: an end or a reset waiting, without blocking.
  auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : crowd) {
      char byte = 0;
      const ssize_t got = ::recv(c->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  };
  // Open on the server's side at most: the cap and those closing for room.
  const std::size_t held_at_most = opt.max_connections + kClosingForRoomAtMost;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t seen_closed = closed();
  while (seen_closed + held_at_most < kCrowd && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen_closed = closed();
  }
  release.set();
  EXPECT_GE(seen_closed + held_at_most, kCrowd);
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "answered /hold");
  crowd.clear();
  // Once the thread has closed those, a new connection is served again.
  std::optional<std::string> served;
  const auto again_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served && std::chrono::steady_clock::now() < again_by) {
    RawClient later(srv.port());
    if (later.send(get_request("/later"))) {
      if (auto r = later.read_response()) served = r->body;
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(served, std::optional<std::string>("answered /later"));
}

}  // namespace
}  // namespace tallvane::http

namespace tallvane::http {
namespace {

// Connections ending on one I/O thread while the acceptor makes room on
// another under the cap: short connections without keep-alive from several
// threads and slow heads (from 50 loopback addresses) that the cap keeps
// closing. Every request is answered or refused, never left hanging, and
// stop() then ends the server.
TEST(Server, ConnectionsEndingWhileOthersAreAcceptedUnderTheCapNeverHangIt) {
  ServerOptions opt;
  opt.max_connections = 32;
  opt.io_threads = 2;
  opt.shutdown_grace = std::chrono::seconds(2);
  auto server = std::make_unique<Server>(opt, [](Request&) { return Response::text(200, "ok"); });
  auto port = server->start();
  ASSERT_TRUE(port) << port.error();

  tallvane::testing::ChurnResult result;
  {
    tallvane::testing::ConnectionChurn churn({.port = *port,
                                              .client_threads = 8,
                                              .requests_per_thread = 150,
                                              .slow_heads = 200,
                                              .source_addresses = 50});
    result = churn.finish();
  }
  EXPECT_EQ(result.hung, 0u) << result.answered << " answered, " << result.refused << " refused";
  EXPECT_GT(result.answered, 0u);
  EXPECT_GT(result.slow_heads_opened, opt.max_connections);
  for (const auto& [status, count] : result.statuses) EXPECT_EQ(status, 200) << count;

  // A server whose registry deadlocked never stops: fail without hanging.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "stop() did not return: the server hangs";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  RawClient late(*port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace tallvane::http

namespace tallvane::http {
namespace {

// A reader who takes an answer held whole far slower than a person's browser
// keeps it no longer than the rate allows: its connection is ended and what
// the answer held goes, long before the idle time-out, although every
// slice of it moves a little.
TEST(Http1, ATrickleReaderOfALargeAnswerIsCutOffAtTheRateAndItsHoldGoes) {
  std::atomic<bool> released{false};
  ServerOptions opt;
  opt.idle_timeout = std::chrono::seconds(600);
  opt.answer_min_rate = 1024 * 1024;
  opt.answer_rate_grace = std::chrono::milliseconds(500);
  testing::TestServer server(
      [&](Request&) {
        Response r = Response::text(200, std::string(std::size_t{64} * 1024 * 1024, 'x'));
        r.hold = std::shared_ptr<void>(new int(0), [&](void* p) {
          delete static_cast<int*>(p);
          released = true;
        });
        return r;
      },
      opt);
  testing::RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\nhost: t\r\n\r\n"));
  // About 40 KiB a second, for at most a minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::array<char, 4096> buf{};
  bool ended = false;
  while (!released.load() && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) ended = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(released.load()) << "the answer was still held after a minute";
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), 0);
    ended = n <= 0;
  }
  EXPECT_TRUE(ended) << "the connection was not ended";
}

}  // namespace
}  // namespace tallvane::http
