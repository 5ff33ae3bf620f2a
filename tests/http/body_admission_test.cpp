// Large bodies are admitted from the request head before the server reads or
// spools them: a refused one is answered without its body, over HTTP/1.1 and
// HTTP/2, and admitted bodies in flight are capped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/body_file.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::Event;
using testing::h2_exchange;
using testing::H2Request;
using testing::RawClient;
using testing::TestServer;

namespace fs = std::filesystem;

constexpr std::size_t kLargeLimit = 512 * 1024 * 1024;

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// A spooled body's file goes once its request is done with it, which may be
// a moment after the answer reached the client.
std::size_t files_left_in(const fs::path& folder) {
  for (int i = 0; i < 200 && files_in(folder) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return files_in(folder);
}

// A server whose "/upload" takes large spooled bodies, admitted only with
// "x-pass: yes"; the admission can be held open by the test.
class AdmissionServer {
 public:
  explicit AdmissionServer(std::size_t max_admitted = 8,
                           std::chrono::milliseconds upload_window = std::chrono::seconds(10),
                           std::size_t max_admitting = ServerOptions{}.max_admitting_bodies) {
    ServerOptions opt;
    opt.max_admitting_bodies = max_admitting;
    opt.upload_window = upload_window;
    opt.spool_folder = spool_.path();
    opt.body_limit = [](std::string_view, std::string_view path) -> std::size_t {
      return path == "/upload" ? kLargeLimit : 2 * 1024 * 1024;
    };
    opt.spool_body = [](std::string_view, std::string_view path) { return path == "/upload"; };
    opt.max_admitted_bodies = max_admitted;
    opt.admit_body = [this](Request& head) -> std::optional<Response> {
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head.method + " " + head.target + " body " +
                         std::to_string(head.body.size()) + " peer " + head.peer_address);
      }
      if (head.header("x-slow") == std::optional<std::string_view>("yes")) {
        const int now = ++admitting_now_;
        int seen = most_admitting_.load();
        while (now > seen && !most_admitting_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --admitting_now_;
      }
      if (head.header("x-hold") == std::optional<std::string_view>("yes")) {
        admitting_.set();
        release_.wait();
      }
      if (head.header("x-pass") == std::optional<std::string_view>("yes")) {
        // What the hook holds for the body lives as long as its place.
        head.set_extension(BodyHold{holds_});
        return std::nullopt;
      }
      return Response::text(401, "not signed in");
    };
    server_ = std::make_unique<TestServer>(
        [this](Request& req) {
          auto bytes = BodyBytes::of(req);
          std::lock_guard lock(mutex_);
          handled_.push_back(bytes ? std::string(bytes->bytes()) : std::string("?"));
          return Response::text(200, "stored");
        },
        opt);
  }

  std::uint16_t port() const { return server_->port(); }
  const fs::path& spool() const { return spool_.path(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::vector<std::string> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  // Copies held by admitted bodies, beside this one.
  long holds() const { return holds_.use_count() - 1; }
  // The most admissions that ran at once (of those with "x-slow: yes").
  int most_admitting() const { return most_admitting_.load(); }
  Event admitting_;
  Event release_;

 private:
  tallvane::testing::TempDir spool_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::string> handled_;
  std::shared_ptr<void> holds_ = std::make_shared<int>(0);
  std::atomic<int> admitting_now_{0};
  std::atomic<int> most_admitting_{0};
  std::unique_ptr<TestServer> server_;
};

std::string upload_head(std::size_t length, std::string_view extra) {
  return "POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(length) + "\r\n" +
         std::string(extra) + "\r\n";
}

TEST(BodyAdmission, Http1RefusalArrivesBeforeTheBodyAndSpoolsNothing) {
  AdmissionServer srv;
  // 100 MiB announced, 64 KiB sent: the answer must not wait for the rest.
  for (const std::string_view expect : {"", "expect: 100-continue\r\n"}) {
    SCOPED_TRACE(std::string(expect));
    RawClient client(srv.port());
    ASSERT_TRUE(client.send(upload_head(100 * 1024 * 1024, expect)));
    if (expect.empty()) {
      ASSERT_TRUE(client.send(std::string(64 * 1024, 'x')));
    }
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);  // no "100 Continue" before it
    EXPECT_EQ(r->body, "not signed in");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(files_in(srv.spool()), 0u);
  }
  EXPECT_TRUE(srv.handled().empty());
  ASSERT_EQ(srv.heads().size(), 2u);
  EXPECT_EQ(srv.heads()[0], "POST /upload body 0 peer 127.0.0.1");
}

TEST(BodyAdmission, Http1AdmittedBodyContinuesAndSmallRoutesAreNotAsked) {
  AdmissionServer srv;
  RawClient client(srv.port());
  ASSERT_TRUE(client.send(upload_head(5, "x-pass: yes\r\nexpect: 100-continue\r\n")));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("12345"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The connection stays usable, and a route with the default limit is not asked.
  ASSERT_TRUE(client.send("POST /small HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc"));
  r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(srv.handled(), (std::vector<std::string>{"12345", "abc"}));
  EXPECT_EQ(srv.heads().size(), 1u);
}

TEST(BodyAdmission, AdmittedBodiesInFlightAreCapped) {
  AdmissionServer srv(1);
  RawClient first(srv.port());
  ASSERT_TRUE(first.send(upload_head(6, "x-pass: yes\r\n")));
  // Admitted, its body not complete yet: it holds the one place.
  for (int i = 0; i < 200 && srv.heads().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    RawClient second(srv.port());
    ASSERT_TRUE(second.send(upload_head(6, "x-pass: yes\r\n")));
    auto busy = second.read_response();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), "5");
    EXPECT_NE(busy->body.find(R"("error_key":"error.upload.busy")"), std::string::npos)
        << busy->body;
  }
  ASSERT_TRUE(first.send("abcdef"));
  auto done = first.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  // The place is given back once the request is let go.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    RawClient third(srv.port());
    ASSERT_TRUE(third.send(upload_head(3, "x-pass: yes\r\n") + "xyz"));
    auto r = third.read_response();
    ASSERT_TRUE(r);
    admitted = r->status == 200;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(admitted);
}

// A burst of heads (thousands of connections posting at once) is admitted a
// few at a time: each waiting head holds no handler thread, and every one of
// them, over either protocol, is admitted in its turn.
TEST(BodyAdmission, ABurstOfHeadsIsAdmittedAFewAtATimeAndEveryOneIsAnswered) {
  constexpr std::size_t kAtOnce = 4;
  AdmissionServer srv(200, std::chrono::seconds(10), kAtOnce);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->send(upload_head(4, "x-pass: yes\r\nx-slow: yes\r\n") + "h1-" +
                                     std::to_string(i % 10)));
  }
  std::vector<H2Request> streams;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(H2Request{"POST", "/upload", {{"x-pass", "yes"}, {"x-slow", "yes"}}, "h2"});
  }
  const std::vector<testing::H2Result> results = h2_exchange(srv.port(), streams);
  for (auto& client : clients) {
    auto r = client->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(results.size(), streams.size());
  for (const auto& result : results) EXPECT_EQ(result.response.status, 200);
  EXPECT_EQ(srv.handled().size(), 64u);
  EXPECT_GE(srv.most_admitting(), 2);
  EXPECT_LE(srv.most_admitting(), static_cast<int>(kAtOnce));
}

TEST(BodyAdmission, Http1StalledBodyIsEndedAfterAWindowAndGivesItsPlaceBack) {
  AdmissionServer srv(1, std::chrono::milliseconds(200));
  RawClient stalled(srv.port());
  ASSERT_TRUE(stalled.send(upload_head(100000, "x-pass: yes\r\n") + "abc"));
  auto ended = stalled.read_response();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 408);
  EXPECT_NE(ended->body.find(R"("error_key":"error.upload.too_slow")"), std::string::npos)
      << ended->body;
  EXPECT_NE(ended->body.find(R"("min_bytes":"65536")"), std::string::npos) << ended->body;
  EXPECT_TRUE(srv.handled().empty());
  // The place and what the admission held for it are free again.
  for (int i = 0; i < 100 && srv.holds() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv.holds(), 0);
  RawClient next(srv.port());
  ASSERT_TRUE(next.send(upload_head(3, "x-pass: yes\r\n") + "xyz"));
  auto r = next.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A body that keeps coming, if slowly, is not ended: a rest smaller than
  // the minimum is due by the end of its window.
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.send(upload_head(6, "x-pass: yes\r\n") + "abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(slow.send("def"));
  auto whole = slow.read_response();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
}

TEST(BodyAdmission, Http2StalledBodyIsEndedAfterAWindowAndGivesItsPlaceBack) {
  AdmissionServer srv(1, std::chrono::milliseconds(200));
  const auto stalled = h2_exchange(
      srv.port(), {H2Request{"POST", "/upload", {{"x-pass", "yes"}}, std::string(100000, 's'), 3}});
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].response.status, 408);
  EXPECT_NE(stalled[0].response.body.find(R"("error_key":"error.upload.too_slow")"),
            std::string::npos)
      << stalled[0].response.body;
  EXPECT_TRUE(srv.handled().empty());
  for (int i = 0; i < 100 && srv.holds() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv.holds(), 0);
  const auto next =
      h2_exchange(srv.port(), {H2Request{"POST", "/upload", {{"x-pass", "yes"}}, std::string("xyz")}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].response.status, 200);
}

TEST(BodyAdmission, Http2RefusedStreamIsResetWithoutItsBodyWhileOthersGoOn) {
  AdmissionServer srv;
  const std::string big(3 * 1024 * 1024, 'b');
  const auto results =
      h2_exchange(srv.port(), {H2Request{"POST", "/upload", {}, big},
                               H2Request{"POST", "/upload", {{"x-pass", "yes"}}, big},
                               H2Request{"POST", "/small", {}, std::string("small")}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].response.status, 401);
  EXPECT_EQ(results[0].response.body, "not signed in");
  EXPECT_EQ(results[1].response.status, 200);
  EXPECT_EQ(results[2].response.status, 200);
  const auto handled = srv.handled();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_TRUE(handled[0] == big || handled[1] == big);
  EXPECT_TRUE(handled[0] == "small" || handled[1] == "small");
  EXPECT_EQ(files_left_in(srv.spool()), 0u);
}

TEST(BodyAdmission, Http2BodyWaitsForItsAdmission) {
  AdmissionServer srv;
  const std::string big(1024 * 1024 + 7, 'w');
  std::vector<testing::H2Result> results;
  std::thread client([&] {
    results = h2_exchange(
        srv.port(), {H2Request{"POST", "/upload", {{"x-pass", "yes"}, {"x-hold", "yes"}}, big}});
  });
  ASSERT_TRUE(srv.admitting_.wait());
  // While it is asked about, nothing is spooled and the stream's window stays shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(files_in(srv.spool()), 0u);
  EXPECT_TRUE(srv.handled().empty());
  srv.release_.set();
  client.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].response.status, 200);
  ASSERT_EQ(srv.handled().size(), 1u);
  EXPECT_TRUE(srv.handled()[0] == big);
}

}  // namespace
}  // namespace tallvane::http
