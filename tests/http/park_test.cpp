// The server's park hook: a request it holds costs no handler thread, is
// handed to the handlers when it is let go (from any thread, with what the
// hook attached), over HTTP/1.1, HTTP/2 and the h2c upgrade alike; a stop
// with requests still parked ends, and a later `go` is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::RawClient;
using testing::TestServer;

// What the test attaches to a request as it lets it go.
struct ReleaseTag {
  std::string text;
};

// The requests a hook holds, in the order they were parked.
class Parked {
 public:
  void hold(Request& req, std::function<void()> go) {
    {
      std::lock_guard lock(mu_);
      held_.push_back({&req, req.path, std::move(go)});
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_.size() >= n; });
  }
  struct Held {
    Request* request;
    std::string path;
    std::function<void()> go;
  };
  std::size_t size() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::vector<Held> take() {
    std::lock_guard lock(mu_);
    return std::move(held_);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Held> held_;
};

std::string parked_get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: t\r\n\r\n";
}

testing::H2Request parked_stream(std::string path) {
  testing::H2Request r;
  r.path = std::move(path);
  return r;
}

TEST(Park, ParkedRequestsCostNoThreadAndRunInTheOrderLetGoWhateverTheProtocol) {
  Parked parked;
  std::mutex mu;
  std::vector<std::string> handled;
  ServerOptions options;
  options.handler_threads = 1;
  options.max_handler_threads = 1;
  options.park = [&](Request& req, std::function<void()> go) {
    if (req.path.starts_with("/held")) return parked.hold(req, std::move(go));
    go();
  };
  TestServer srv(
      [&](Request& req) {
        {
          std::lock_guard lock(mu);
          handled.push_back(req.path);
        }
        const ReleaseTag* tag = req.extension<ReleaseTag>();
        return Response::text(200, req.path + " " + (tag != nullptr ? tag->text : "untagged"));
      },
      options);

  constexpr int kEach = 6;
  std::vector<std::unique_ptr<RawClient>> h1;
  for (int i = 0; i < kEach; ++i) {
    h1.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(h1.back()->send(parked_get("/held/h1-" + std::to_string(i))));
  }
  std::vector<testing::H2Request> streams;
  for (int i = 0; i < kEach; ++i) streams.push_back(parked_stream("/held/h2-" + std::to_string(i)));
  auto h2 =
      std::async(std::launch::async, [&] { return testing::h2_exchange(srv.port(), streams); });
  // curl asks for the h2c upgrade: the upgrade request is parked as stream 1.
  auto upgraded = std::async(std::launch::async, [&] {
    return testing::run_command("curl -s --http2 -w '|%{http_version}|%{http_code}' '" +
                                srv.url("/held/up") + "'");
  });
  ASSERT_TRUE(parked.wait_for(2 * kEach + 1));
  // Held by the server too, not only handed to the hook: a `go` between the
  // hook's return and that is posted from the I/O thread, after later ones.
  const auto held_by_server = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (srv.server().parked_requests() < 2 * kEach + 1 &&
         std::chrono::steady_clock::now() < held_by_server) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(srv.server().parked_requests(), static_cast<std::size_t>(2 * kEach + 1));

  // The one handler thread is free for others while they all wait.
  RawClient quick(srv.port());
  ASSERT_TRUE(quick.send(parked_get("/quick")));
  auto quick_answer = quick.read_response();
  ASSERT_TRUE(quick_answer);
  EXPECT_EQ(quick_answer->body, "/quick untagged");

  // Let go last parked first, from this thread, each with a tag.
  std::vector<Parked::Held> held = parked.take();
  std::reverse(held.begin(), held.end());
  std::vector<std::string> let_go;
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].request->set_extension(ReleaseTag{"released " + std::to_string(i)});
    let_go.push_back(held[i].path);
    held[i].go();
  }
  auto tag_of = [&](const std::string& path) {
    const auto at = std::find(let_go.begin(), let_go.end(), path);
    return "released " + std::to_string(at - let_go.begin());
  };
  for (int i = 0; i < kEach; ++i) {
    const std::string path = "/held/h1-" + std::to_string(i);
    auto r = h1[i]->read_response();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, path + " " + tag_of(path));
  }
  const std::vector<testing::H2Result> answers = h2.get();
  ASSERT_EQ(answers.size(), streams.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].response.status, 200) << streams[i].path;
    EXPECT_EQ(answers[i].response.body, streams[i].path + " " + tag_of(streams[i].path));
  }
  EXPECT_EQ(upgraded.get(), "/held/up " + tag_of("/held/up") + "|2|200");
  // One handler thread took them in the order they were let go.
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), let_go.size() + 1);
  EXPECT_EQ(std::vector<std::string>(handled.begin() + 1, handled.end()), let_go);
}

TEST(Park, AStopWithParkedRequestsEndsAndALaterGoIsDropped) {
  Parked parked;
  std::atomic<int> handled{0};
  ServerOptions options;
  options.shutdown_grace = std::chrono::seconds(1);
  options.park = [&](Request& req, std::function<void()> go) { parked.hold(req, std::move(go)); };
  auto server = std::make_unique<Server>(options, [&](Request&) {
    ++handled;
    return Response::text(200, "ran");
  });
  auto port = server->start();
  ASSERT_TRUE(port) << port.error();
  RawClient h1(*port);
  ASSERT_TRUE(h1.send(parked_get("/held/h1")));
  const std::vector<testing::H2Request> streams = {parked_stream("/held/h2")};
  auto h2 = std::async(std::launch::async, [&] { return testing::h2_exchange(*port, streams); });
  ASSERT_TRUE(parked.wait_for(2));

  // Nothing lets them go: the stop ends anyway, their connections closed.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(h1.peer_closed());
  const std::vector<testing::H2Result> answers = h2.get();
  for (const auto& a : answers) EXPECT_NE(a.response.status, 200);
  server.reset();
  // Let go after the server is gone: dropped, never run.
  for (Parked::Held& h : parked.take()) h.go();
  EXPECT_EQ(handled.load(), 0);
}

// A line whose waits all end at once lets a burst of refusals go: they run
// a few at a time on the pool, not a thread each, while a request let go
// with its turn runs beside them at once; every one is answered.
TEST(Park, ABurstOfParkedRefusalsRunsAFewAtATimeBesideTheRest) {
  Parked parked;
  std::atomic<int> refusals_running{0};
  std::atomic<int> most_at_once{0};
  ServerOptions options;
  options.handler_threads = 2;
  options.max_handler_threads = 64;
  options.max_parked_refusals = 3;
  options.park = [&](Request& req, std::function<void()> go) {
    if (req.path.starts_with("/held")) return parked.hold(req, std::move(go));
    go();
  };
  TestServer srv(
      [&](Request& req) {
        if (!req.parked_refusal) return Response::text(200, "served");
        const int now = ++refusals_running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --refusals_running;
        return Response::text(429, "refused");
      },
      options);
  constexpr std::size_t kHeld = 40;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kHeld; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->send(parked_get("/held/" + std::to_string(i))));
  }
  ASSERT_TRUE(parked.wait_for(kHeld));
  for (Parked::Held& held : parked.take()) {
    held.request->parked_refusal = true;
    held.go();
  }
  // Not behind the refusals: a request let go with its turn.
  RawClient quick(srv.port());
  ASSERT_TRUE(quick.send(parked_get("/quick")));
  auto quick_answer = quick.read_response();
  ASSERT_TRUE(quick_answer);
  EXPECT_EQ(quick_answer->body, "served");
  for (auto& client : clients) {
    auto answer = client->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429);
  }
  EXPECT_LE(most_at_once.load(), 3);
  EXPECT_GE(most_at_once.load(), 1);
}

// HEADERS then RST_STREAM while the request waits parked: once let go it
// never reaches its handler; a stream of the same connection asked after the
// reset (so seen by the server after it) is parked and answered as usual.
TEST(Park, AStreamResetWhileParkedNeverReachesItsHandler) {
  Parked parked;
  std::mutex mu;
  std::vector<std::string> handled;
  ServerOptions options;
  options.park = [&](Request& req, std::function<void()> go) { parked.hold(req, std::move(go)); };
  Server server(options, [&](Request& req) {
    std::lock_guard lock(mu);
    handled.push_back(req.path);
    return Response::text(200, "ran");
  });
  auto port = server.start();
  ASSERT_TRUE(port) << port.error();
  using Unread = testing::UnreadH2Connection;
  Unread conn(*port);
  const std::int32_t reset = conn.get("/held/reset");
  ASSERT_GT(reset, 0);
  conn.pump_until([&] { return parked.size() == 1; }, std::chrono::seconds(60));
  ASSERT_EQ(parked.size(), 1u);
  conn.reset(reset);
  ASSERT_GT(conn.get("/held/after"), 0);
  conn.pump_until([&] { return parked.size() == 2; }, std::chrono::seconds(60));
  ASSERT_TRUE(parked.wait_for(2));
  for (Parked::Held& h : parked.take()) h.go();
  conn.pump_until([&] { return conn.count(Unread::Event::Kind::head) == 1; },
                  std::chrono::seconds(60));
  EXPECT_EQ(conn.count(Unread::Event::Kind::head), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(handled, std::vector<std::string>{"/held/after"});
}

// The paths whose clients the server reported gone (Request::cancellation),
// as a park hook that holds a place for them would hear of it.
class GoneSeen {
 public:
  void watch(Request& req) {
    const std::string path = req.path;
    req.cancellation->on_cancel([this, path] {
      {
        std::lock_guard lock(mu_);
        gone_.push_back(path);
      }
      changed_.notify_all();
    });
  }
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(gone_.begin(), gone_.end(), path) != gone_.end();
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  bool has(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::find(gone_.begin(), gone_.end(), path) != gone_.end();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> gone_;
};

// A parked request hears at once that its client left: its HTTP/2 stream
// reset, its HTTP/1.1 connection closed. A pipelined request behind a parked
// one is no leaving: both are answered, neither reported gone.
TEST(Park, AParkedRequestHearsAtOnceThatItsClientLeftWhateverTheProtocol) {
  Parked parked;
  GoneSeen gone;
  ServerOptions options;
  options.park = [&](Request& req, std::function<void()> go) {
    gone.watch(req);
    if (req.path.starts_with("/held")) return parked.hold(req, std::move(go));
    go();
  };
  TestServer srv([&](Request& req) { return Response::text(200, req.path); }, options);

  using Unread = testing::UnreadH2Connection;
  Unread conn(srv.port());
  const std::int32_t reset = conn.get("/held/h2");
  ASSERT_GT(reset, 0);
  conn.pump_until([&] { return parked.size() == 1; }, std::chrono::seconds(60));
  ASSERT_EQ(parked.size(), 1u);
  conn.reset(reset);
  conn.pump_until([&] { return gone.has("/held/h2"); }, std::chrono::seconds(60));
  EXPECT_TRUE(gone.wait_for("/held/h2"));

  {
    RawClient h1(srv.port());
    ASSERT_TRUE(h1.send(parked_get("/held/h1")));
    ASSERT_TRUE(parked.wait_for(2));
  }  // closed while parked
  EXPECT_TRUE(gone.wait_for("/held/h1"));

  RawClient piped(srv.port());
  ASSERT_TRUE(piped.send(parked_get("/held/first") + parked_get("/second")));
  ASSERT_TRUE(parked.wait_for(3));
  for (Parked::Held& h : parked.take()) h.go();
  auto first = piped.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/held/first");
  auto second = piped.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/second");
  const std::vector<std::string> seen = gone.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/held/first"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/second"), 0);
}

}  // namespace
}  // namespace tallvane::http
